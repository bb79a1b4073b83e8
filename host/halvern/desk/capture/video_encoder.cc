/*
 * Converts BGRX pictures into a small pool of YUV frames with libswscale and encodes them with
 * libavcodec. A picture moves from a free slot through conversion to the encoder, which gives the
 * slot back; whoever holds the slot owns its frame, so the mutex guards just the taken flags. The
 * scaler belongs to the converting thread and the codec context to the encoding one, and neither
 * is locked.
 */
#include "host/halvern/desk/capture/video_encoder.h"

#include <cstdlib>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

namespace velmora::desk {

namespace {

std::string AvError(int rc) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(rc, buf, sizeof buf);
  return buf;
}

halvern::Error Failure(std::string what, int rc) { return halvern::Error::New(what + ": " + AvError(rc)); }

// The cap equals the average, and the buffer holds about 66 ms of it: 4,000,000 bit/s gives
// roughly 264,000 bits. This limits how far one large picture can overshoot.
void ApplyRates(AVCodecContext* ctx, int bps) {
  ctx->bit_rate = bps;
  ctx->rc_max_rate = bps;
  ctx->rc_buffer_size = static_cast<int>(bps * 0.066);
}

bool HevcWanted() {
  const char* knob = std::getenv("VELMORA_DESK_HEVC");
  return knob && std::string_view(knob) == "1";
}

}  // namespace

halvern::Result<std::unique_ptr<VideoEncoder>> VideoEncoder::Open(const EncoderSettings& settings) {
  std::unique_ptr<VideoEncoder> enc(new VideoEncoder(settings));
  if (auto err = enc->Init()) return err;
  return enc;
}

// The 64x64 HEVC encoder is opened as a trial and dropped at once. Nothing is cached, so each call
// with HEVC enabled opens one again.
std::vector<std::string> VideoEncoder::EncodeCodecs() {
  std::vector<std::string> codecs = {"h264"};
  if (HevcWanted() && Open({.size = {64, 64}, .codec = "hevc"}).ok()) codecs.push_back("hevc");
  return codecs;
}

// May stop halfway and leave members null; the destructor copes with that. The codec options have
// to be set before avcodec_open2, which reads them.
halvern::Error VideoEncoder::Init() {
  bool hevc = settings_.codec == "hevc";
  // Any codec name other than "hevc" selects libx264.
  const AVCodec* codec = avcodec_find_encoder_by_name(hevc ? "libx265" : "libx264");
  if (!codec) return halvern::Error::New(std::string(hevc ? "libx265" : "libx264") + " is not available");
  ctx_ = avcodec_alloc_context3(codec);
  packet_ = av_packet_alloc();
  if (!ctx_ || !packet_) return halvern::Error::New("out of memory");
  int fps = std::max(1, settings_.fps);
  ctx_->width = settings_.size.width;
  ctx_->height = settings_.size.height;
  ctx_->pix_fmt = AV_PIX_FMT_YUV420P;
  ctx_->color_range = AVCOL_RANGE_JPEG;
  // Ticks are microseconds, so Encode can use pts_us unchanged.
  ctx_->time_base = {1, 1000000};
  ctx_->framerate = {fps, 1};
  // Counted in pictures: at 30 fps an unforced key picture comes after at most 300 of them, which
  // takes longer than 10 s when pictures arrive more slowly.
  ctx_->gop_size = 10 * fps;
  // B-frames refer to later pictures, so the encoder would have to hold pictures back.
  ctx_->max_b_frames = 0;
  ctx_->thread_count = kThreads;
  // With global headers the parameter sets would go to extradata instead of into the stream in
  // front of the IDRs.
  ctx_->flags &= ~AV_CODEC_FLAG_GLOBAL_HEADER;
  ApplyRates(ctx_, settings_.bitrate);
  av_opt_set(ctx_->priv_data, "preset", "ultrafast", 0);
  av_opt_set(ctx_->priv_data, "tune", "zerolatency", 0);
  av_opt_set_int(ctx_->priv_data, "forced-idr", 1, 0);
  if (int rc = avcodec_open2(ctx_, codec, nullptr); rc < 0) return Failure("open encoder", rc);
  for (AVFrame*& frame : frames_) {
    frame = av_frame_alloc();
    if (!frame) return halvern::Error::New("out of memory");
    frame->format = ctx_->pix_fmt;
    frame->width = ctx_->width;
    frame->height = ctx_->height;
    frame->color_range = AVCOL_RANGE_JPEG;
    if (int rc = av_frame_get_buffer(frame, 0); rc < 0) return Failure("frame buffer", rc);
  }
  return {};
}

VideoEncoder::~VideoEncoder() {
  sws_freeContext(sws_);
  av_packet_free(&packet_);
  for (AVFrame*& frame : frames_) av_frame_free(&frame);
  avcodec_free_context(&ctx_);
}

halvern::Error VideoEncoder::PrepareScaler(const BgrxImage& image) {
  // Only the source size is compared, because the encoded size is fixed once Init has run.
  if (sws_ && scaler_source_ == Size{image.width, image.height}) return {};
  sws_freeContext(sws_);
  sws_ = sws_alloc_context();
  if (!sws_) return halvern::Error::New("out of memory");
  scaler_source_ = {image.width, image.height};
  av_opt_set_int(sws_, "srcw", image.width, 0);
  av_opt_set_int(sws_, "srch", image.height, 0);
  av_opt_set_int(sws_, "src_format", AV_PIX_FMT_BGR0, 0);
  av_opt_set_int(sws_, "dstw", ctx_->width, 0);
  av_opt_set_int(sws_, "dsth", ctx_->height, 0);
  av_opt_set_int(sws_, "dst_format", AV_PIX_FMT_YUV420P, 0);
  av_opt_set_int(sws_, "sws_flags", SWS_BILINEAR, 0);
  // Source RGB is full range by nature; the output is asked for in full range too.
  av_opt_set_int(sws_, "src_range", 1, 0);
  av_opt_set_int(sws_, "dst_range", 1, 0);
  // On one thread a 1080p picture's conversion takes about as long as the
  // encoder's sliced encode of it; slices of it share the encoder's threads.
  av_opt_set_int(sws_, "threads", kThreads, 0);
  if (sws_init_context(sws_, nullptr, nullptr) < 0) {
    sws_freeContext(sws_);
    // Null makes the next call build again, although scaler_source_ already holds this size.
    sws_ = nullptr;
    return halvern::Error::New("no scaler for the grabbed picture");
  }
  return {};
}

halvern::Error VideoEncoder::Scale(const BgrxImage& image, AVFrame* into) {
  if (auto err = PrepareScaler(image)) return err;
  // If the encoder still refers to this frame's buffer, the frame gets a new one, so the picture
  // being encoded is not overwritten.
  if (int rc = av_frame_make_writable(into); rc < 0) return Failure("frame buffer", rc);
  // The grab is lent, not copied: the scaler takes frames by reference and
  // would copy a frame that owns no buffer.
  AVFrame* src = av_frame_alloc();
  if (!src) return halvern::Error::New("out of memory");
  // The wrapper's free callback does nothing, so av_frame_free drops the reference and leaves the
  // caller's pixels alone. The grab has to stay valid until the scaler returns.
  src->buf[0] = av_buffer_create(image.data, static_cast<size_t>(image.stride) * image.height,
                                 [](void*, uint8_t*) {}, nullptr, AV_BUFFER_FLAG_READONLY);
  src->data[0] = image.data;
  src->linesize[0] = image.stride;
  src->width = image.width;
  src->height = image.height;
  src->format = AV_PIX_FMT_BGR0;
  int rc = src->buf[0] ? sws_scale_frame(sws_, into, src) : AVERROR(ENOMEM);
  av_frame_free(&src);
  if (rc < 0) return Failure("convert", rc);
  return {};
}

// Waits without a time limit, so a thread that keeps both pictures and converts a third would
// block for good. The flags are checked again after each wake-up, as another thread may have taken
// the slot.
int VideoEncoder::TakeSlot() {
  halvern::MutexLock l(slots_mu_);
  while (true) {
    for (int i = 0; i < kPictures; ++i) {
      if (!taken_[i]) {
        taken_[i] = true;
        return i;
      }
    }
    slot_freed_.Wait(slots_mu_);
  }
}

// A picture is given back once: a late second release could free a slot that has since been taken
// again. The default slot of -1 is ignored.
void VideoEncoder::Release(Picture picture) {
  if (picture.slot < 0 || picture.slot >= kPictures) return;
  {
    halvern::MutexLock l(slots_mu_);
    taken_[picture.slot] = false;
  }
  slot_freed_.SignalAll();
}

halvern::Result<Picture> VideoEncoder::Convert(const BgrxImage& image) {
  Picture picture{TakeSlot()};
  if (auto err = Scale(image, frames_[picture.slot])) {
    // Without this, two failed conversions would use up both slots and the next would wait
    // forever.
    Release(picture);
    return err;
  }
  return picture;
}

halvern::Result<EncodedFrame> VideoEncoder::Encode(Picture picture, int64_t pts_us, bool force_key) {
  if (picture.slot < 0 || picture.slot >= kPictures) return halvern::Error::New("encode: no picture");
  AVFrame* frame = frames_[picture.slot];
  frame->pts = pts_us;
  frame->pict_type = force_key ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
  // libx264 copies the picture in; the slot is free once the call is back.
  int rc = avcodec_send_frame(ctx_, frame);
  // Comes before the error check, so a failed send does not lose the slot.
  Release(picture);
  if (rc < 0) return Failure("encode", rc);
  EncodedFrame out;
  while (true) {
    rc = avcodec_receive_packet(ctx_, packet_);
    // EAGAIN is the normal end: the encoder wants another picture first. If it comes on the first
    // pass, the result is empty but not an error.
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) break;
    if (rc < 0) return Failure("encode", rc);
    out.data.insert(out.data.end(), packet_->data, packet_->data + packet_->size);
    out.key |= (packet_->flags & AV_PKT_FLAG_KEY) != 0;
    av_packet_unref(packet_);
  }
  return out;
}

halvern::Result<EncodedFrame> VideoEncoder::Encode(const BgrxImage& image, int64_t pts_us, bool force_key) {
  auto picture = Convert(image);
  if (!picture) return picture.error();
  return Encode(*picture, pts_us, force_key);
}

// Writes to the codec context without a lock, hence the rule that it shares a thread with Encode.
void VideoEncoder::SetBitrate(int bps) {
  ApplyRates(ctx_, bps);
  settings_.bitrate = bps;
}

}  // namespace velmora::desk
