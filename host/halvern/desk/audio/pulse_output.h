// File: host/halvern/desk/audio/pulse_output.h
//
// `PulseOutput`: the viewer's playback through PulseAudio as an
// `AudioOutput`. A 48 kHz stereo float stream on VELMORA_DESK_AUDIO_SINK
// (default: the server's sink); its write callback, on the loop's thread,
// is the render thread: it pulls planar left and right from the render
// function into scratch areas made at start and interleaves them into the
// stream's own buffer.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "host/halvern/desk/audio/audio_devices.h"
#include "host/halvern/desk/audio/pulse_context.h"

namespace velmora::desk {

class PulseOutput : public AudioOutput {
 public:
  // The sink VELMORA_DESK_AUDIO_SINK names; empty for the server's default.
  static std::string ConfiguredSink();
  explicit PulseOutput(std::string sink = ConfiguredSink()) : sink_(std::move(sink)) {}
  ~PulseOutput() override { Stop(); }
  // Connects and starts the stream within 5 s; the server's error otherwise.
  halvern::Error Start(RenderFn render) override;
  void Stop() override;

 private:
  static constexpr int kChunk = 8192;
  static void OnWrite(pa_stream* stream, size_t bytes, void* self);

  const std::string sink_;
  RenderFn render_;
  std::unique_ptr<PulseConnection> conn_;
  pa_stream* stream_ = nullptr;
  std::vector<float> left_ = std::vector<float>(kChunk);
  std::vector<float> right_ = std::vector<float>(kChunk);
};

}  // namespace velmora::desk
