// File: host/halvern/desk/render/session_renderer.h
//
// `SessionRenderer`: the picture side of one viewer session. It registers
// itself as a texture in its window's registry, decodes the session's
// Annex B frames in software on the submitting task, converts each picture
// once into a pooled RGB32 image at the size the view last asked for, and
// announces it to the registry.
//
// Threads: the session's decode task calls `Submit`, one frame at a time;
// the GUI thread calls `copyPixelBuffer` and runs registration and
// unregistration; `Start`, `GrabPng` and `Teardown` come from the sink's
// callers. `mu_` guards the fields below it and is held across a decoder
// build, never during decoding, conversion, PNG encoding or teardown's
// freeing, and never together with the sink's lock. Owners share the
// renderer (std::shared_ptr): a frame still decoding when it is torn down
// finishes on its own reference, and its picture is dropped.
#pragma once

#include <QImage>
#include <QSize>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "host/halvern/desk/render/decoder.h"
#include "host/halvern/desk/render/image_pool.h"
#include "host/halvern/desk/render/nal_units.h"
#include "host/halvern/desk/render/picture_convert.h"
#include "host/texture/texture_registry.h"
#include "qvtime/clock.h"
#include "types/logger/logger.h"

extern "C" {
struct AVFrame;
}

namespace velmora::desk {

class SessionRenderer final : public texture::TextureSource, public std::enable_shared_from_this<SessionRenderer> {
 public:
  static std::shared_ptr<SessionRenderer> New(std::shared_ptr<texture::TextureRegistry> registry, int64_t token,
                                              int32_t session_id, std::shared_ptr<halvern::qvtime::Clock> clock,
                                              halvern::logger::Logf logf);
  ~SessionRenderer() override;

  int64_t token() const { return token_; }
  int32_t session_id() const { return session_id_; }
  // The registered texture's id; -1 before Start and after Teardown.
  int64_t texture_id();

  // Registers the texture on the registry's GUI thread and waits up to 5 s
  // (on the clock) for it; never call it on that thread. The texture id, or
  // none when the GUI thread did not get to it in time: the registration
  // then never happens. `codec` is "h264" or "hevc". The size is the
  // welcome's; pictures take theirs from the stream.
  std::optional<int64_t> Start(int width, int height, const std::string& codec);

  // Decodes one Annex B frame. Frames before complete parameter sets, and
  // streams over kMaxPixels, are dropped without error; a frame the decoder
  // refuses fails with code = its AVERROR. `*produced`, when given, is set
  // after a decode to whether a picture came out.
  halvern::Error Submit(std::span<const uint8_t> frame, bool* produced);

  // The PNG of the newest picture at its own size, or none.
  std::optional<std::vector<uint8_t>> GrabPng();

  // Ends decoding and unregisters the texture (posted, never awaited); a
  // second call does nothing.
  void Teardown();

  // TextureSource implementation.
  std::shared_ptr<const QImage> copyPixelBuffer() override;
  void setDisplaySize(QSize size) override;

  int DecoderBuildsForTest();

 private:
  SessionRenderer(std::shared_ptr<texture::TextureRegistry> registry, int64_t token, int32_t session_id,
                  std::shared_ptr<halvern::qvtime::Clock> clock, halvern::logger::Logf logf);

  bool ParameterSetsDifferLocked(const FrameUnits& f) const HV_REQUIRES(mu_);
  void BuildDecoderLocked(const FrameUnits& f, bool hevc) HV_REQUIRES(mu_);
  void DecodedFrame(const AVFrame& picture);

  const int64_t token_;
  const int32_t session_id_;
  const std::shared_ptr<texture::TextureRegistry> registry_;
  const std::shared_ptr<halvern::qvtime::Clock> clock_;
  const halvern::logger::Logf logf_;
  const std::shared_ptr<ImagePool> pool_ = ImagePool::New();
  Scaler scaler_;  // the submitting task's

  halvern::Mutex mu_;
  int64_t texture_id_ HV_GUARDED_BY(mu_) = -1;
  int64_t registered_texture_id_ HV_GUARDED_BY(mu_) = -1;
  AVFrame* latest_ HV_GUARDED_BY(mu_) = nullptr;
  std::shared_ptr<Decoder> decoder_ HV_GUARDED_BY(mu_);
  std::optional<Bytes> current_vps_ HV_GUARDED_BY(mu_);
  std::optional<Bytes> current_sps_ HV_GUARDED_BY(mu_);
  std::optional<Bytes> current_pps_ HV_GUARDED_BY(mu_);
  std::string codec_name_ HV_GUARDED_BY(mu_) = "h264";
  QSize display_size_ HV_GUARDED_BY(mu_);
  bool torn_down_ HV_GUARDED_BY(mu_) = false;
  bool oversize_logged_ HV_GUARDED_BY(mu_) = false;
  int decoder_builds_ HV_GUARDED_BY(mu_) = 0;
};

}  // namespace velmora::desk
