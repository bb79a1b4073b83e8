#include "host/halvern/desk/audio/pulse_output.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>

namespace velmora::desk {

namespace {
constexpr std::chrono::milliseconds kPlaybackLimit{5000};
constexpr pa_sample_spec kSpec{PA_SAMPLE_FLOAT32LE, 48000, 2};
}  // namespace

std::string PulseOutput::ConfiguredSink() {
  const char* v = std::getenv("VELMORA_DESK_AUDIO_SINK");
  return v != nullptr ? v : "";
}

halvern::Error PulseOutput::Start(RenderFn render) {
  Stop();
  auto conn = PulseConnection::Connect("velmora desk audio", kPlaybackLimit);
  if (!conn.ok()) return conn.error();
  conn_ = std::move(conn).value();
  render_ = std::move(render);

  PulseConnection::Lock lock(*conn_);
  stream_ = pa_stream_new(conn_->context(), "desk audio playback", &kSpec, nullptr);
  if (stream_ == nullptr) return halvern::Error::New("pulseaudio: " + conn_->LastError());
  pa_stream_set_write_callback(stream_, &PulseOutput::OnWrite, this);
  // About 20 ms in the server: the sink's own ring does the buffering.
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<uint32_t>(-1);
  attr.tlength = static_cast<uint32_t>(pa_usec_to_bytes(20000, &kSpec));
  attr.prebuf = static_cast<uint32_t>(-1);
  attr.minreq = static_cast<uint32_t>(pa_usec_to_bytes(10000, &kSpec));
  if (pa_stream_connect_playback(stream_, sink_.empty() ? nullptr : sink_.c_str(), &attr, PA_STREAM_ADJUST_LATENCY,
                                 nullptr, nullptr) < 0)
    return halvern::Error::New("pulseaudio: " + conn_->LastError());
  return conn_->AwaitStreamReady(stream_, "playback", kPlaybackLimit);
}

void PulseOutput::OnWrite(pa_stream* stream, size_t bytes, void* self_ptr) {
  auto* self = static_cast<PulseOutput*>(self_ptr);
  while (bytes >= pa_frame_size(&kSpec)) {
    void* data = nullptr;
    size_t room = bytes;
    if (pa_stream_begin_write(stream, &data, &room) < 0 || data == nullptr) return;
    int frames = static_cast<int>(std::min<size_t>(room / pa_frame_size(&kSpec), kChunk));
    self->render_(self->left_.data(), self->right_.data(), frames);
    auto* out = static_cast<float*>(data);
    for (int i = 0; i < frames; ++i) {
      out[2 * i] = self->left_[i];
      out[2 * i + 1] = self->right_[i];
    }
    size_t written = static_cast<size_t>(frames) * pa_frame_size(&kSpec);
    if (pa_stream_write(stream, data, written, nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
    bytes -= std::min(bytes, written);
  }
}

void PulseOutput::Stop() {
  if (!conn_) return;
  {
    PulseConnection::Lock lock(*conn_);
    if (stream_ != nullptr) {
      pa_stream_set_write_callback(stream_, nullptr, nullptr);
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
      stream_ = nullptr;
    }
  }
  conn_.reset();
  render_ = nullptr;
}

}  // namespace velmora::desk
