// File: host/halvern/desk/audio/null_devices.h
//
// Devices without a sound server. `ToneGenerator` is a source of a sine
// tone in any rate, sample format and layout, driven by `Push`: each call
// delivers one buffer of that many frames to the input it opened, on the
// caller's thread. `NullOutput` pulls 480 frames every 10 ms from a thread
// of its own and throws them away (or hands them to a tap).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "host/halvern/desk/audio/audio_devices.h"

namespace velmora::desk {

struct ToneFormat {
  double rate = 48000;
  int channels = 2;
  int bits = 32;
  bool is_float = true;
  bool interleaved = true;
  double frequency = 1000;
  double amplitude = 0.5;
};

class ToneGenerator : public std::enable_shared_from_this<ToneGenerator> {
 public:
  static std::shared_ptr<ToneGenerator> New(ToneFormat format);
  // An input for the capturer; every input opened shares this generator.
  std::unique_ptr<AudioInput> Open();
  // Delivers `frames` frames to the started input; false when none runs.
  bool Push(int64_t frames) HV_EXCLUDES(mu_);
  int starts() HV_EXCLUDES(mu_);

 private:
  class Input;
  explicit ToneGenerator(ToneFormat format) : format_(format) {}
  void Encode(double value, uint8_t* out) const;

  const ToneFormat format_;
  halvern::Mutex mu_;
  AudioInput::BufferFn on_buffer_ HV_GUARDED_BY(mu_);
  int64_t position_ HV_GUARDED_BY(mu_) = 0;
  int starts_ HV_GUARDED_BY(mu_) = 0;
};

class NullOutput : public AudioOutput {
 public:
  // Sees every pulled block (left, right, frames) on the render thread.
  using Tap = std::function<void(const float* left, const float* right, int frames)>;
  explicit NullOutput(Tap tap = nullptr) : tap_(std::move(tap)) {}
  ~NullOutput() override { Stop(); }
  halvern::Error Start(RenderFn render) override;
  void Stop() override;

 private:
  const Tap tap_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace velmora::desk
