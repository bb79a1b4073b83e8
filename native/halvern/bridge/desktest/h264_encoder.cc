#include "halvern/bridge/desktest/h264_encoder.h"

#include <algorithm>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include "base/sprintf.h"

namespace halvern::desktest {
namespace {

Error AVError(const char* what, int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, buf, sizeof buf);
  return Errorf("%s: %s", what, buf);
}

// The rate as a cap, as a screen encoder's data-rate limit holds it: busy
// content comes out at the cap, still content below it. The library gives
// each picture the cap's share at the frame rate it was opened with, so the
// cap it is told is scaled to the pictures' real rate. A buffer of less
// than two pictures makes it starve busy content far below the cap.
void ApplyRates(AVCodecContext* c, int64_t bps, int opened_fps, int fps) {
  c->rc_max_rate = bps * opened_fps / fps;
  c->rc_buffer_size = static_cast<int>(std::max(2 * bps / fps, bps / 10));
}

}  // namespace

Result<std::unique_ptr<H264Encoder>> H264Encoder::Open(int width, int height, int fps, int64_t bitrate, int threads) {
  if (width < 16 || height < 16 || width % 2 || height % 2) {
    return Errorf("encoder size %dx%d not supported", width, height);
  }
  // The library's own reports would only crowd the test output.
  av_log_set_level(AV_LOG_FATAL);
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  if (codec == nullptr) return Error::New("no libx264 encoder in libavcodec");
  std::unique_ptr<H264Encoder> e(new H264Encoder(width, height, fps, bitrate));
  e->ctx_ = avcodec_alloc_context3(codec);
  e->frame_ = av_frame_alloc();
  e->pkt_ = av_packet_alloc();
  if (!e->ctx_ || !e->frame_ || !e->pkt_) return Error::New("encoder: out of memory");
  AVCodecContext* c = e->ctx_;
  c->width = width;
  c->height = height;
  c->pix_fmt = AV_PIX_FMT_YUV420P;
  c->time_base = AVRational{1, fps};
  c->framerate = AVRational{fps, 1};
  ApplyRates(c, bitrate, fps, fps);
  // The library's default ceiling of 31 would keep noise far above any
  // cap; the encoder's whole range (beyond 51 it drops detail as a screen
  // encoder at its limit does) lets the cap hold on busy content.
  c->qmax = 69;
  c->max_b_frames = 0;
  // Key frames come when asked for, not on a schedule.
  c->gop_size = 1 << 20;
  c->thread_count = threads < 1 ? 1 : threads;
  c->flags &= ~AV_CODEC_FLAG_GLOBAL_HEADER;
  av_opt_set(c->priv_data, "preset", "ultrafast", 0);
  av_opt_set(c->priv_data, "tune", "zerolatency", 0);
  av_opt_set(c->priv_data, "forced-idr", "1", 0);
  // A constant quality under the cap (ApplyRates) instead of an average.
  av_opt_set(c->priv_data, "crf", "18", 0);
  av_opt_set(c->priv_data, "x264-params", "annexb=1:repeat-headers=1", 0);
  if (int r = avcodec_open2(c, codec, nullptr); r < 0) return AVError("open libx264", r);
  e->frame_->format = AV_PIX_FMT_YUV420P;
  e->frame_->width = width;
  e->frame_->height = height;
  if (int r = av_frame_get_buffer(e->frame_, 0); r < 0) return AVError("frame buffer", r);
  e->sws_ = sws_getContext(width, height, AV_PIX_FMT_BGRA, width, height, AV_PIX_FMT_YUV420P, SWS_POINT, nullptr,
                           nullptr, nullptr);
  if (e->sws_ == nullptr) return Error::New("swscale: no BGRA to YUV420P conversion");
  return e;
}

H264Encoder::~H264Encoder() {
  sws_freeContext(sws_);
  av_packet_free(&pkt_);
  av_frame_free(&frame_);
  avcodec_free_context(&ctx_);
}

void H264Encoder::SetBitrate(int64_t bps) {
  bitrate_ = bps;
  ApplyRates(ctx_, bitrate_, opened_fps_, fps_);
}

void H264Encoder::SetFrameRate(int fps) {
  fps_ = std::max(1, fps);
  ApplyRates(ctx_, bitrate_, opened_fps_, fps_);
}

Result<EncodedFrame> H264Encoder::Encode(const uint8_t* bgra, int stride, bool idr) {
  if (int r = av_frame_make_writable(frame_); r < 0) return AVError("frame", r);
  const uint8_t* src[1] = {bgra};
  const int src_stride[1] = {stride};
  sws_scale(sws_, src, src_stride, 0, height_, frame_->data, frame_->linesize);
  frame_->pts = pts_++;
  frame_->pict_type = idr ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
  if (int r = avcodec_send_frame(ctx_, frame_); r < 0) return AVError("encode", r);
  if (int r = avcodec_receive_packet(ctx_, pkt_); r < 0) return AVError("encode: no access unit", r);
  EncodedFrame out;
  out.data.assign(pkt_->data, pkt_->data + pkt_->size);
  out.key = (pkt_->flags & AV_PKT_FLAG_KEY) != 0;
  av_packet_unref(pkt_);
  return out;
}

}  // namespace halvern::desktest
