// File: util/zstdframe/zstdframe.h
//
// Whole buffers as Zstandard frames (RFC 8878), and pooled streaming coders.
// The coder is libzstd's; this package fixes the settings coders are made
// with, reuses coders through process-wide pools keyed by those settings, and
// enforces the decoded-size limit.
//
//   std::string body;
//   zstdframe::AppendEncode(body, json, {zstdframe::EncoderLevel{1}});
//   std::string out;
//   if (Error err = zstdframe::AppendDecode(out, body, {zstdframe::MaxDecodedSize(4 << 20)})) ...
//
// Every function is safe to call from any number of tasks at once. A coder
// taken with GetStreamingEncoder or GetDecoder belongs to its holder until
// the holder is destroyed (or GiveBack is called), and must not be used after.
#pragma once

#include <zstd.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "util/zstdframe/options.h"
#include "util/zstdframe/pool.h"

namespace halvern::zstdframe {

// Appends one complete frame of src to dst: single-segment (the header
// carries the content size), and a frame even for empty src. Never fails.
void AppendEncode(std::string& dst, std::string_view src, std::span<const Option> opts = {});
inline void AppendEncode(std::string& dst, std::string_view src, Options opts) {
  AppendEncode(dst, src, std::span<const Option>(opts.begin(), opts.size()));
}

// Appends the content of every frame in src to dst. Decoding stops as soon
// as the output passes the decoded-size limit, with ErrDecodedSizeExceeded.
// On any error dst is left as it was.
Error AppendDecode(std::string& dst, std::string_view src, std::span<const Option> opts = {});
inline Error AppendDecode(std::string& dst, std::string_view src, Options opts) {
  return AppendDecode(dst, src, std::span<const Option>(opts.begin(), opts.size()));
}

// The error for a decode whose output passes its limit.
const Error& ErrDecodedSizeExceeded();

// A streaming encoder from its pool. Drive it with ZSTD_compressStream2 and
// end the frame with ZSTD_e_end; it goes back to its pool (ready for a new
// frame) when the handle is destroyed.
class StreamingEncoder {
 public:
  StreamingEncoder(StreamingEncoder&&) noexcept = default;
  StreamingEncoder& operator=(StreamingEncoder&&) = delete;
  ~StreamingEncoder() { GiveBack(); }

  ZSTD_CCtx* get() const { return ctx_.get(); }
  void GiveBack();

 private:
  friend StreamingEncoder GetStreamingEncoder(std::span<const Option>);
  StreamingEncoder(EncoderPool::Ptr ctx, EncoderPool* pool) : ctx_(std::move(ctx)), pool_(pool) {}
  EncoderPool::Ptr ctx_;
  EncoderPool* pool_;
};
StreamingEncoder GetStreamingEncoder(std::span<const Option> opts = {});

// A decoder from its pool, for ZSTD_decompressStream. The caller enforces
// max_size() on what it decodes.
class Decoder {
 public:
  Decoder(Decoder&&) noexcept = default;
  Decoder& operator=(Decoder&&) = delete;
  ~Decoder() { GiveBack(); }

  ZSTD_DCtx* get() const { return ctx_.get(); }
  uint64_t max_size() const { return max_size_; }
  void GiveBack();

 private:
  friend Decoder GetDecoder(std::span<const Option>);
  Decoder(DecoderPool::Ptr ctx, DecoderPool* pool, uint64_t max_size)
      : ctx_(std::move(ctx)), pool_(pool), max_size_(max_size) {}
  DecoderPool::Ptr ctx_;
  DecoderPool* pool_;
  uint64_t max_size_;
};
Decoder GetDecoder(std::span<const Option> opts = {});

}  // namespace halvern::zstdframe
