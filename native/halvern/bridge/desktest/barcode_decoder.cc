#include "halvern/bridge/desktest/barcode_decoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

#include <vector>

#include "base/sprintf.h"
#include "halvern/bridge/desktest/barcode.h"

namespace halvern::desktest {

Result<std::unique_ptr<BarcodeDecoder>> BarcodeDecoder::Open() {
  // The library's own reports would only crowd the test output.
  av_log_set_level(AV_LOG_FATAL);
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  if (codec == nullptr) return Error::New("no H.264 decoder in libavcodec");
  std::unique_ptr<BarcodeDecoder> d(new BarcodeDecoder());
  d->ctx_ = avcodec_alloc_context3(codec);
  d->frame_ = av_frame_alloc();
  d->pkt_ = av_packet_alloc();
  if (!d->ctx_ || !d->frame_ || !d->pkt_) return Error::New("decoder: out of memory");
  // One picture out for every access unit in.
  d->ctx_->flags |= AV_CODEC_FLAG_LOW_DELAY;
  d->ctx_->thread_count = 1;
  if (avcodec_open2(d->ctx_, codec, nullptr) < 0) return Error::New("open H.264 decoder");
  return d;
}

BarcodeDecoder::~BarcodeDecoder() {
  av_packet_free(&pkt_);
  av_frame_free(&frame_);
  avcodec_free_context(&ctx_);
}

Result<uint32_t> BarcodeDecoder::Decode(std::span<const uint8_t> au) {
  if (au.empty()) return Error::New("empty frame");
  // The decoder reads a little past the end of its input.
  std::vector<uint8_t> padded(au.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
  std::copy(au.begin(), au.end(), padded.begin());
  pkt_->data = padded.data();
  pkt_->size = static_cast<int>(au.size());
  const int sent = avcodec_send_packet(ctx_, pkt_);
  pkt_->data = nullptr;
  pkt_->size = 0;
  if (sent < 0) return Errorf("decode: error %d", sent);
  if (avcodec_receive_frame(ctx_, frame_) < 0) return Error::New("decode: no picture");
  width_ = frame_->width;
  height_ = frame_->height;
  Result<uint32_t> n = ReadBarcode(frame_->data[0], frame_->linesize[0], frame_->width, frame_->height);
  av_frame_unref(frame_);
  return n;
}

}  // namespace halvern::desktest
