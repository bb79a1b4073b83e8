#include "host/halvern/desk/audio/pulse_source.h"

#include <chrono>
#include <cstdlib>
#include <optional>

namespace velmora::desk {

namespace {

constexpr std::chrono::milliseconds kSourceLimit{10000};

struct SampleLayout {
  int bits;
  bool is_float;
};

// The sample formats the capturer reads; the server converts any other.
std::optional<SampleLayout> LayoutOf(pa_sample_format_t format) {
  switch (format) {
    case PA_SAMPLE_U8: return SampleLayout{8, false};
    case PA_SAMPLE_S16LE: return SampleLayout{16, false};
    case PA_SAMPLE_S24LE: return SampleLayout{24, false};
    case PA_SAMPLE_S32LE: return SampleLayout{32, false};
    case PA_SAMPLE_FLOAT32LE: return SampleLayout{32, true};
    default: return std::nullopt;
  }
}

}  // namespace

std::string PulseSource::ConfiguredSource() {
  const char* v = std::getenv("VELMORA_DESK_AUDIO_SOURCE");
  return v != nullptr && *v != '\0' ? v : "@DEFAULT_MONITOR@";
}

halvern::Error PulseSource::Start(BufferFn on_buffer) {
  Stop();
  auto conn = PulseConnection::Connect("velmora desk audio", kSourceLimit);
  if (!conn.ok()) return conn.error();
  conn_ = std::move(conn).value();
  on_buffer_ = std::move(on_buffer);

  PulseConnection::Lock lock(*conn_);
  // The source's own spec, so conversion and resampling stay ours.
  struct Query {
    bool done = false;
    bool found = false;
    pa_sample_spec spec{};
  } query;
  pa_operation* op = pa_context_get_source_info_by_name(
      conn_->context(), source_.c_str(),
      [](pa_context*, const pa_source_info* info, int eol, void* data) {
        auto* q = static_cast<Query*>(data);
        if (eol != 0) {
          q->done = true;
          return;
        }
        if (info != nullptr) q->found = true, q->spec = info->sample_spec;
      },
      &query);
  if (op == nullptr) return halvern::Error::New("pulseaudio: " + conn_->LastError());
  bool answered = conn_->WaitLocked([&query] { return query.done; }, kSourceLimit);
  if (!answered) pa_operation_cancel(op);
  pa_operation_unref(op);
  if (!answered) return halvern::Error::New("pulseaudio: no answer about source " + source_);
  if (!query.found) return halvern::Error::New("pulseaudio: no source " + source_);
  spec_ = query.spec;
  if (!LayoutOf(spec_.format)) spec_.format = PA_SAMPLE_FLOAT32LE;

  stream_ = pa_stream_new(conn_->context(), "desk audio capture", &spec_, nullptr);
  if (stream_ == nullptr) return halvern::Error::New("pulseaudio: " + conn_->LastError());
  pa_stream_set_read_callback(stream_, &PulseSource::OnRead, this);
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<uint32_t>(-1);
  attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(10000, &spec_));
  if (pa_stream_connect_record(stream_, source_.c_str(), &attr, PA_STREAM_ADJUST_LATENCY) < 0)
    return halvern::Error::New("pulseaudio: " + conn_->LastError());
  return conn_->AwaitStreamReady(stream_, "record", kSourceLimit);
}

void PulseSource::OnRead(pa_stream* stream, size_t, void* self_ptr) {
  auto* self = static_cast<PulseSource*>(self_ptr);
  const auto layout = *LayoutOf(self->spec_.format);
  const void* data = nullptr;
  size_t bytes = 0;
  while (pa_stream_readable_size(stream) > 0) {
    if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
    if (data != nullptr) {  // a hole (no data) is skipped
      AudioBuffer buffer;
      buffer.rate = self->spec_.rate;
      buffer.channels = self->spec_.channels;
      buffer.bits = layout.bits;
      buffer.is_float = layout.is_float;
      buffer.interleaved = true;
      buffer.planes.emplace_back(static_cast<const uint8_t*>(data), bytes);
      buffer.frames = static_cast<int64_t>(bytes / pa_frame_size(&self->spec_));
      self->on_buffer_(buffer);
    }
    pa_stream_drop(stream);
  }
}

void PulseSource::Stop() {
  if (!conn_) return;
  {
    PulseConnection::Lock lock(*conn_);
    if (stream_ != nullptr) {
      pa_stream_set_read_callback(stream_, nullptr, nullptr);
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
      stream_ = nullptr;
    }
  }
  conn_.reset();  // stops the loop: no callback runs after this
  on_buffer_ = nullptr;
}

}  // namespace velmora::desk
