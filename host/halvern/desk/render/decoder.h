// File: host/halvern/desk/render/decoder.h
//
// `Decoder`: one libavcodec H.264 or HEVC software decoder built from a
// stream's parameter sets: slice threads only (no frame delay), low delay,
// and at most kMaxPixels per picture. One thread at a time decodes with it;
// it is freed by whoever drops it last.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "host/halvern/desk/render/nal_units.h"

extern "C" {
struct AVCodecContext;
struct AVFrame;
struct AVPacket;
}

namespace velmora::desk {

inline constexpr int64_t kMaxPixels = int64_t{7680} * 4320;

class Decoder {
 public:
  // Null when the codec is missing or refuses the parameter sets, which
  // become the decoder's extradata (Annex B).
  static std::unique_ptr<Decoder> Build(bool hevc, const Bytes& parameter_sets);
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Feeds one Annex B packet and hands every picture it yields to
  // `picture` (valid only during the call). Returns the AVERROR of a
  // refused packet, else 0; pictures the decoder reports broken are skipped.
  int Decode(std::span<const uint8_t> packet, const std::function<void(const AVFrame&)>& picture);

 private:
  Decoder(AVCodecContext* ctx, AVPacket* packet, AVFrame* frame) : ctx_(ctx), packet_(packet), frame_(frame) {}

  AVCodecContext* ctx_;
  AVPacket* packet_;
  AVFrame* frame_;
};

}  // namespace velmora::desk
