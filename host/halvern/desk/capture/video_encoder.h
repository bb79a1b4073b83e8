// File: host/halvern/desk/capture/video_encoder.h
//
// `VideoEncoder`: real-time H.264 through libx264 (HEVC through libx265 when
// VELMORA_DESK_HEVC=1 and the encoder opens). Pictures go in as BGRX at any
// size and are scaled to the encoded size as full-range yuv420p; each
// picture comes out at once as one Annex B packet with SPS and PPS in front
// of every IDR, as the bridge forwards it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "host/halvern/desk/capture/annexb.h"
#include "host/halvern/desk/capture/capture_rules.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwsContext;

namespace velmora::desk {

// One grabbed picture, 4 bytes a pixel (blue, green, red, unused).
struct BgrxImage {
  uint8_t* data = nullptr;
  int stride = 0;
  int width = 0;
  int height = 0;
};

struct EncoderSettings {
  Size size;
  int bitrate = kDefaultBitrate;
  int fps = kDefaultMaxFPS;
  std::string codec = "h264";  // normalised
};

struct EncodedFrame {
  Bytes data;
  bool key = false;
};

class VideoEncoder {
 public:
  static halvern::Result<std::unique_ptr<VideoEncoder>> Open(const EncoderSettings& settings);
  ~VideoEncoder();
  VideoEncoder(const VideoEncoder&) = delete;
  VideoEncoder& operator=(const VideoEncoder&) = delete;

  // "h264", plus "hevc" when enabled and its encoder opens.
  static std::vector<std::string> EncodeCodecs();

  // Encodes one picture; no frame (empty data) when the encoder held it back.
  halvern::Result<EncodedFrame> Encode(const BgrxImage& image, int64_t pts_us, bool force_key);
  // Average bitrate, its cap and the 66 ms buffer; libx264 takes them at
  // the next picture without a rebuild.
  void SetBitrate(int bps);

  const EncoderSettings& settings() const { return settings_; }

 private:
  explicit VideoEncoder(const EncoderSettings& settings) : settings_(settings) {}
  halvern::Error Init();
  halvern::Error PrepareScaler(const BgrxImage& image);
  halvern::Error Convert(const BgrxImage& image);

  static constexpr int kThreads = 4;

  EncoderSettings settings_;
  AVCodecContext* ctx_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  SwsContext* sws_ = nullptr;
  Size scaler_source_;  // the picture size sws_ was built for
};

}  // namespace velmora::desk
