// File: halvern/bridge/desktest/h264_encoder.h
//
// `H264Encoder`: BGRA pictures through swscale into libx264 (ultrafast,
// zero latency, no B-frames, slice threads when given more than one), one
// Annex B access unit per picture. Headers
// are not global, so SPS and PPS lead every IDR and a decoder can start at
// any key frame. One task uses an encoder at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/result.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwsContext;

namespace halvern::desktest {

struct EncodedFrame {
  std::vector<uint8_t> data;  // Annex B
  bool key = false;           // an IDR
};

class H264Encoder {
 public:
  static Result<std::unique_ptr<H264Encoder>> Open(int width, int height, int fps, int64_t bitrate, int threads = 1);
  ~H264Encoder();
  H264Encoder(const H264Encoder&) = delete;
  H264Encoder& operator=(const H264Encoder&) = delete;

  // One picture of the encoder's size; `idr` forces a key frame.
  Result<EncodedFrame> Encode(const uint8_t* bgra, int stride, bool idr);
  // Each takes effect from the next picture.
  void SetBitrate(int64_t bps);
  // The rate pictures come at.
  void SetFrameRate(int fps);
  int width() const { return width_; }
  int height() const { return height_; }

 private:
  H264Encoder(int width, int height, int fps, int64_t bitrate)
      : width_(width), height_(height), opened_fps_(fps), fps_(fps), bitrate_(bitrate) {}

  const int width_, height_, opened_fps_;
  int fps_;
  int64_t bitrate_;
  AVCodecContext* ctx_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* pkt_ = nullptr;
  SwsContext* sws_ = nullptr;
  int64_t pts_ = 0;
};

}  // namespace halvern::desktest
