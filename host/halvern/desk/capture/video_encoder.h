// File: host/halvern/desk/capture/video_encoder.h
//
// `VideoEncoder`: real-time H.264 through libx264 (HEVC through libx265 when
// VELMORA_DESK_HEVC=1 and the encoder opens). Pictures go in as BGRX at any
// size and are scaled to the encoded size as full-range yuv420p; each
// picture comes out at once as one Annex B packet with SPS and PPS in front
// of every IDR, as the bridge forwards it.
//
// It holds two converted pictures, so that one thread can convert the next
// grab while another encodes the last: `Convert` on one thread at a time,
// `Encode` and `SetBitrate` on one thread at a time, each its own.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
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

// One of the encoder's converted pictures, taken by Convert until Encode or
// Release gives it back.
struct Picture {
  int slot = -1;
};

class VideoEncoder {
 public:
  static halvern::Result<std::unique_ptr<VideoEncoder>> Open(const EncoderSettings& settings);
  ~VideoEncoder();
  VideoEncoder(const VideoEncoder&) = delete;
  VideoEncoder& operator=(const VideoEncoder&) = delete;

  // "h264", plus "hevc" when enabled and its encoder opens.
  static std::vector<std::string> EncodeCodecs();

  // Converts a grab into a free picture, waiting while both are taken.
  halvern::Result<Picture> Convert(const BgrxImage& image);
  // Encodes a converted picture and gives it back; no frame (empty data)
  // when the encoder held it back.
  halvern::Result<EncodedFrame> Encode(Picture picture, int64_t pts_us, bool force_key);
  // Gives back a converted picture that will not be encoded.
  void Release(Picture picture);
  // Convert and Encode in one step.
  halvern::Result<EncodedFrame> Encode(const BgrxImage& image, int64_t pts_us, bool force_key);
  // Average bitrate, its cap and the 66 ms buffer; libx264 takes them at
  // the next picture without a rebuild.
  void SetBitrate(int bps);

  const EncoderSettings& settings() const { return settings_; }

 private:
  explicit VideoEncoder(const EncoderSettings& settings) : settings_(settings) {}
  halvern::Error Init();
  halvern::Error PrepareScaler(const BgrxImage& image);
  halvern::Error Scale(const BgrxImage& image, AVFrame* into);
  int TakeSlot();

  static constexpr int kThreads = 4;
  static constexpr int kPictures = 2;

  EncoderSettings settings_;
  AVCodecContext* ctx_ = nullptr;
  AVFrame* frames_[kPictures] = {};
  halvern::Mutex slots_mu_;
  halvern::CondVar slot_freed_;
  bool taken_[kPictures] HV_GUARDED_BY(slots_mu_) = {};
  AVPacket* packet_ = nullptr;
  SwsContext* sws_ = nullptr;
  Size scaler_source_;  // the picture size sws_ was built for
};

}  // namespace velmora::desk
