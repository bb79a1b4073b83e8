// File: halvern/bridge/desktest/barcode_decoder.h
//
// `BarcodeDecoder`: decodes H.264 access units (Annex B) with libavcodec and
// reads the synthetic screen's barcode from each picture, so a test learns
// which frame a viewer could show. Frames must come in decoding order, from a
// key frame on; one task uses a decoder at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "base/result.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace halvern::desktest {

class BarcodeDecoder {
 public:
  static Result<std::unique_ptr<BarcodeDecoder>> Open();
  ~BarcodeDecoder();
  BarcodeDecoder(const BarcodeDecoder&) = delete;
  BarcodeDecoder& operator=(const BarcodeDecoder&) = delete;

  // The frame number the access unit's picture shows; an error when it does
  // not decode or its barcode is damaged.
  Result<uint32_t> Decode(std::span<const uint8_t> au);
  // The size of the last decoded picture.
  int width() const { return width_; }
  int height() const { return height_; }

 private:
  BarcodeDecoder() = default;

  AVCodecContext* ctx_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* pkt_ = nullptr;
  int width_ = 0, height_ = 0;
};

}  // namespace halvern::desktest
