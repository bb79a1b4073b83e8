/*
 * Takes a session's frames from bytes to an announced texture image. Submit splits and classifies
 * a frame, replaces the decoder when complete parameter sets change, and decodes; each picture
 * reaches DecodedFrame, which keeps a reference for GrabPng, converts into a pooled image and
 * notifies the registry. Start and Teardown bracket this by posting registration and
 * unregistration to the GUI queue. Under mu_, shared state is mostly copied or moved out, so that
 * slow work can follow without the lock.
 */
#include "host/halvern/desk/render/session_renderer.h"

#include <utility>

#include "base/check.h"
#include "host/halvern/desk/render/sink_error.h"
#include "host/halvern/desk/render/sps_size.h"

extern "C" {
#include <libavutil/frame.h>
}

namespace velmora::desk {

using halvern::CondVar;
using halvern::Mutex;
using halvern::MutexLock;

namespace {

// The missed-registration test advances its fake clock by exactly this long, so change both
// together.
constexpr auto kRegistrationWait = std::chrono::seconds(5);

// One registration: the GUI thread registers unless the waiter gave up
// first, so a texture is never registered behind a failed start.
struct Registration {
  Mutex mu;
  CondVar cv;
  // Negative means not registered yet; the waiter in Start tests for that.
  int64_t id HV_GUARDED_BY(mu) = -1;
  bool timed_out HV_GUARDED_BY(mu) = false;
  bool abandoned HV_GUARDED_BY(mu) = false;
};

}  // namespace

SessionRenderer::SessionRenderer(std::shared_ptr<texture::TextureRegistry> registry, int64_t token,
                                 int32_t session_id, std::shared_ptr<halvern::qvtime::Clock> clock,
                                 halvern::logger::Logf logf)
    : token_(token),
      session_id_(session_id),
      registry_(std::move(registry)),
      clock_(std::move(clock)),
      logf_(std::move(logf)) {}

std::shared_ptr<SessionRenderer> SessionRenderer::New(std::shared_ptr<texture::TextureRegistry> registry,
                                                      int64_t token, int32_t session_id,
                                                      std::shared_ptr<halvern::qvtime::Clock> clock,
                                                      halvern::logger::Logf logf) {
  // The constructor is private, so make_shared cannot reach it. A shared_ptr owner is required
  // because Start uses weak_from_this.
  return std::shared_ptr<SessionRenderer>(
      new SessionRenderer(std::move(registry), token, session_id, std::move(clock), std::move(logf)));
}

SessionRenderer::~SessionRenderer() {
  MutexLock l(mu_);
  // av_frame_free accepts a null frame, so this also holds after Teardown or when no picture ever
  // came.
  av_frame_free(&latest_);
}

std::optional<int64_t> SessionRenderer::Start(int, int, const std::string& codec) {
  // On the GUI thread this wait would block the very queue that has to run the registration.
  HV_DCHECK(!registry_->queue().IsMain(), "SessionRenderer::Start waits for the GUI thread");
  auto reg = std::make_shared<Registration>();
  // Only a weak pointer is captured, so a task left in the queue does not keep the renderer alive.
  registry_->queue().Post([reg, weak = weak_from_this()] {
    MutexLock l(reg->mu);
    auto self = weak.lock();
    if (reg->abandoned || !self) return;
    // Registering with reg->mu held means the waiter cannot give up between the abandoned check
    // and the new id.
    reg->id = self->registry_->registerTexture(self);
    reg->cv.SignalAll();
  });
  auto timer = clock_->AfterFunc(kRegistrationWait, [reg] {
    MutexLock l(reg->mu);
    reg->timed_out = true;
    reg->cv.SignalAll();
  });
  int64_t id;
  {
    MutexLock l(reg->mu);
    while (reg->id < 0 && !reg->timed_out) reg->cv.Wait(reg->mu);
    id = reg->id;
    // Set under the same lock that read id. If registration and timeout both happened, the id
    // wins; otherwise the queued task will find this flag and do nothing.
    reg->abandoned = id < 0;
  }
  timer->Stop();
  if (id < 0) return std::nullopt;
  MutexLock l(mu_);
  // texture_id_ is used to announce pictures, registered_texture_id_ to unregister exactly once.
  texture_id_ = registered_texture_id_ = id;
  codec_name_ = codec;
  return id;
}

bool SessionRenderer::ParameterSetsDifferLocked(const FrameUnits& f) const {
  // The bytes are compared, so keyframes repeating the same sets keep their decoder. Before the
  // first build the stored sets are empty, so a complete set always differs.
  return f.vps != current_vps_ || f.sps != current_sps_ || f.pps != current_pps_;
}

void SessionRenderer::BuildDecoderLocked(const FrameUnits& f, bool hevc) {
  const std::optional<PictureSize> size = SpsPictureSize(*f.sps, hevc);
  if (!size || size->width <= 0 || size->height <= 0 || size->width * size->height > kMaxPixels) {
    // The flag is never reset, so a renderer logs this once however many frames are dropped. An
    // unreadable SPS is logged as 0x0.
    if (!std::exchange(oversize_logged_, true)) {
      logf_("desk render: session %d: dropping a stream of %dx%d pictures (unreadable or over %d pixels)",
            session_id_, size ? size->width : 0, size ? size->height : 0, kMaxPixels);
    }
    return;
  }
  std::unique_ptr<Decoder> built = Decoder::Build(hevc, ParameterSetPacket(f.vps, *f.sps, *f.pps));
  if (!built) return;
  decoder_ = std::move(built);
  ++decoder_builds_;
  // Recorded only after a successful build, so these sets describe a decoder that really was made.
  current_vps_ = f.vps;
  current_sps_ = f.sps;
  current_pps_ = f.pps;
}

halvern::Error SessionRenderer::Submit(std::span<const uint8_t> frame, bool* produced) {
  const std::vector<Unit> units = SplitAnnexB(frame);
  if (units.empty()) return {};
  bool hevc;
  {
    MutexLock l(mu_);
    // Any codec name other than "hevc" is handled as H.264.
    hevc = codec_name_ == "hevc";
  }
  const FrameUnits parts = ClassifyUnits(units, hevc);
  std::shared_ptr<Decoder> decoder;
  std::shared_ptr<Decoder> replaced;  // freed after the lock
  {
    MutexLock l(mu_);
    if (torn_down_) return {};
    if (parts.HasCompleteParameterSets(hevc) && ParameterSetsDifferLocked(parts)) {
      replaced = std::move(decoder_);
      BuildDecoderLocked(parts, hevc);
    }
    // This reference keeps the decoder alive through Decode even if Teardown drops decoder_
    // meanwhile.
    decoder = decoder_;
  }
  replaced.reset();
  // A frame with parameter sets alone ends here, after its decoder was built. Early returns leave
  // *produced untouched, so callers should initialise it.
  if (!decoder || parts.slices.empty()) return {};
  bool got_picture = false;
  const int rc = decoder->Decode(DecoderPacket(parts), [&](const AVFrame& picture) {
    DecodedFrame(picture);
    got_picture = true;
  });
  if (rc < 0) return SinkFailure(rc, "VTDecompressionSessionDecodeFrame failed");
  if (produced) *produced = got_picture;
  return {};
}

void SessionRenderer::DecodedFrame(const AVFrame& picture) {
  // The clone shares the picture's buffers by reference count, so keeping it copies no pixels.
  AVFrame* ref = av_frame_clone(&picture);
  if (ref == nullptr) return;
  QSize display;
  bool kept = false;
  {
    MutexLock l(mu_);
    if (!torn_down_) {
      // After the swap ref holds the previous picture, which can then be freed outside the lock.
      std::swap(latest_, ref);
      display = display_size_;
      kept = true;
    }
  }
  av_frame_free(&ref);  // the picture replaced, or this one after teardown
  if (!kept) return;
  // When no pooled image is available the conversion is skipped, but latest_ already holds the
  // picture for GrabPng.
  if (auto w = pool_->Acquire(ShownSize(QSize(picture.width, picture.height), display))) {
    if (scaler_.Convert(picture, *w->image)) {
      pool_->Publish(*w);
    } else {
      pool_->Abandon(*w);
    }
  }
  int64_t id;
  {
    MutexLock l(mu_);
    id = texture_id_;
  }
  if (id != -1) registry_->textureFrameAvailable(id);
}

std::shared_ptr<const QImage> SessionRenderer::copyPixelBuffer() { return pool_->Newest(); }

// Takes effect with the next decoded picture. An oversized view is stored as an empty size, which
// makes ShownSize return the picture's own size. The product is taken in 64 bits, since
// 100000×100000 would overflow int.
void SessionRenderer::setDisplaySize(QSize size) {
  // A view larger than any picture would only make conversion allocate.
  if (int64_t{size.width()} * size.height() > kMaxPixels) size = QSize();
  MutexLock l(mu_);
  display_size_ = size;
}

std::optional<std::vector<uint8_t>> SessionRenderer::GrabPng() {
  AVFrame* newest = nullptr;
  {
    MutexLock l(mu_);
    // Cloning under the lock lets the slow PNG encoding run without it, while the decode task may
    // replace latest_.
    if (latest_ != nullptr) newest = av_frame_clone(latest_);
  }
  if (newest == nullptr) return std::nullopt;
  std::optional<std::vector<uint8_t>> png = EncodePng(*newest);
  av_frame_free(&newest);
  return png;
}

void SessionRenderer::Teardown() {
  std::shared_ptr<Decoder> decoder;
  AVFrame* latest;
  int64_t registered;
  {
    MutexLock l(mu_);
    torn_down_ = true;
    decoder = std::move(decoder_);
    current_vps_.reset();
    current_sps_.reset();
    current_pps_.reset();
    latest = std::exchange(latest_, nullptr);
    // The exchange leaves -1 behind, so a second Teardown posts no unregistration.
    registered = std::exchange(registered_texture_id_, -1);
    texture_id_ = -1;
  }
  pool_->Clear();
  av_frame_free(&latest);
  decoder.reset();  // a decode in flight keeps its own reference
  if (registered != -1) {
    // The registry's owners keep it; once they all let go there is nothing
    // left to unregister from.
    registry_->queue().Post([weak = std::weak_ptr<texture::TextureRegistry>(registry_), registered] {
      if (auto registry = weak.lock()) registry->unregisterTexture(registered);
    });
  }
}

int64_t SessionRenderer::texture_id() {
  MutexLock l(mu_);
  return texture_id_;
}

int SessionRenderer::DecoderBuildsForTest() {
  MutexLock l(mu_);
  return decoder_builds_;
}

}  // namespace velmora::desk
