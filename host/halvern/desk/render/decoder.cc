#include "host/halvern/desk/render/decoder.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

namespace velmora::desk {

std::unique_ptr<Decoder> Decoder::Build(bool hevc, const Bytes& parameter_sets) {
  const AVCodec* codec = avcodec_find_decoder_by_name(hevc ? "hevc" : "h264");
  if (codec == nullptr) return nullptr;
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  std::unique_ptr<Decoder> d(new Decoder(ctx, packet, frame));
  if (ctx == nullptr || packet == nullptr || frame == nullptr) return nullptr;
  ctx->thread_type = FF_THREAD_SLICE;
  // Slices only: frame threads would hold each picture back a frame. A few
  // threads suffice for a desktop stream, and each session has its own.
  ctx->thread_count = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
  ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
  ctx->max_pixels = kMaxPixels;
  ctx->extradata = static_cast<uint8_t*>(av_mallocz(parameter_sets.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  if (ctx->extradata == nullptr) return nullptr;
  std::memcpy(ctx->extradata, parameter_sets.data(), parameter_sets.size());
  ctx->extradata_size = static_cast<int>(parameter_sets.size());
  if (avcodec_open2(ctx, codec, nullptr) < 0) return nullptr;
  return d;
}

Decoder::~Decoder() {
  av_frame_free(&frame_);
  av_packet_free(&packet_);
  avcodec_free_context(&ctx_);
}

int Decoder::Decode(std::span<const uint8_t> packet, const std::function<void(const AVFrame&)>& picture) {
  if (packet.size() > size_t{INT32_MAX} - AV_INPUT_BUFFER_PADDING_SIZE) return AVERROR(EINVAL);
  if (int rc = av_new_packet(packet_, static_cast<int>(packet.size())); rc < 0) return rc;
  std::memcpy(packet_->data, packet.data(), packet.size());
  const int sent = avcodec_send_packet(ctx_, packet_);
  av_packet_unref(packet_);
  if (sent < 0) return sent;
  while (avcodec_receive_frame(ctx_, frame_) == 0) {
    if ((frame_->flags & AV_FRAME_FLAG_CORRUPT) == 0 && frame_->decode_error_flags == 0) picture(*frame_);
    av_frame_unref(frame_);
  }
  return 0;
}

}  // namespace velmora::desk
