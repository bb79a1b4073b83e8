// File: host/halvern/desk/audio/pulse_source.h
//
// `PulseSource`: system audio from PulseAudio (pipewire-pulse speaks the
// same API) as an `AudioInput`. It records VELMORA_DESK_AUDIO_SOURCE
// (default "@DEFAULT_MONITOR@") in that source's own sample spec, in
// fragments of about 10 ms, and hands each fragment on as it is. A monitor
// hears everything the sink plays, this process's own playback included:
// PulseAudio has no way to leave one client out of a monitor.
#pragma once

#include <memory>
#include <string>

#include "host/halvern/desk/audio/audio_devices.h"
#include "host/halvern/desk/audio/pulse_context.h"

namespace velmora::desk {

class PulseSource : public AudioInput {
 public:
  // The source VELMORA_DESK_AUDIO_SOURCE names, or the default monitor.
  static std::string ConfiguredSource();
  explicit PulseSource(std::string source = ConfiguredSource()) : source_(std::move(source)) {}
  ~PulseSource() override { Stop(); }
  // Connects and starts recording within 10 s; the server's error otherwise.
  halvern::Error Start(BufferFn on_buffer) override;
  void Stop() override;

 private:
  static void OnRead(pa_stream* stream, size_t bytes, void* self);

  const std::string source_;
  BufferFn on_buffer_;
  std::unique_ptr<PulseConnection> conn_;
  pa_stream* stream_ = nullptr;
  pa_sample_spec spec_{};
};

}  // namespace velmora::desk
