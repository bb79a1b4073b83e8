// File: host/halvern/desk/audio/audio_capturer.h
//
// `DeskAudioCapturer`: the host's system audio as the bridge drives it.
// Buffers from an `AudioInput`, in whatever rate and sample format the
// source has, are turned into 48 kHz stereo floats, resampled by linear
// interpolation, and encoded with Opus in 10 ms packets of 480 frames; each
// packet goes to `on_audio` with the metadata {"t":<index × 10000>}.
//
// Threads: `Start`, `Stop` and `SetBitrate` come from the bridge's tasks;
// conversion, resampling, encoding and `on_audio` run on the capturer's
// audio queue, and so does a bitrate change, so the encoder is never used
// by two threads. `mu_` guards the input and the encoder handle; it is
// never held across the input's calls, an encode or the callback. Teardown
// stops the input, drains the queue, then destroys the encoder, so no
// buffer still in flight can reach a destroyed encoder.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "host/halvern/desk/audio/audio_devices.h"
#include "util/execqueue/execqueue.h"

struct OpusEncoder;

namespace velmora::desk {

inline constexpr int kDefaultAudioBitrate = 96000;

// The bitrate of a start configuration: its "bitrate", or 96000 when the
// text is empty, not an object, or the key is absent or out of range.
int CaptureBitrate(std::string_view config);

class DeskAudioCapturer {
 public:
  using PacketFn = std::function<void(std::span<const uint8_t> packet, const std::string& meta)>;
  using InputFactory = std::function<std::unique_ptr<AudioInput>()>;

  DeskAudioCapturer(InputFactory open_input, PacketFn on_audio);
  ~DeskAudioCapturer();
  DeskAudioCapturer(const DeskAudioCapturer&) = delete;
  DeskAudioCapturer& operator=(const DeskAudioCapturer&) = delete;

  // Tears down a running capture, then starts anew ("t" from 0). Code 1
  // when the encoder or the input cannot be started.
  halvern::Error Start(std::string_view config);
  void Stop();
  // Applies from the next packet; below 1, or with no capture running, it
  // does nothing. Code 1 when the encoder refuses.
  halvern::Error SetBitrate(int32_t bitrate);

  // Waits until every buffer handed in so far has been handled.
  void Flush();

 private:
  void Teardown();
  void OnBuffer(const AudioBuffer& buffer);
  // Runs on the audio queue.
  void HandleAudio(const AudioBuffer& buffer);
  void DrainPool(double source_rate);

  const InputFactory open_input_;
  const PacketFn on_audio_;
  halvern::execqueue::ExecQueue audio_queue_;

  halvern::Mutex mu_;
  std::unique_ptr<AudioInput> input_ HV_GUARDED_BY(mu_);
  OpusEncoder* encoder_ HV_GUARDED_BY(mu_) = nullptr;

  // Audio queue only (or while the input is stopped and the queue idle).
  std::vector<float> pool_;
  int64_t resample_start_ = 0;
  double resample_fraction_ = 0;
  int64_t frame_index_ = 0;
  std::vector<float> pcm_ = std::vector<float>(960);
  std::vector<uint8_t> packet_ = std::vector<uint8_t>(4000);
};

}  // namespace velmora::desk
