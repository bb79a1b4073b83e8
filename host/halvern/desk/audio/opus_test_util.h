// File: host/halvern/desk/audio/opus_test_util.h
//
// Test support: real Opus packets of a sine tone, 480 frames (10 ms) each,
// numbered by their 48 kHz timestamp.
#pragma once

#include <opus.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

namespace velmora::desk::audiotest {

class ToneEncoder {
 public:
  explicit ToneEncoder(double amplitude = 0.5, double frequency = 1000) : amplitude_(amplitude), freq_(frequency) {
    int err = 0;
    enc_ = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &err);
  }
  ~ToneEncoder() { opus_encoder_destroy(enc_); }
  ToneEncoder(const ToneEncoder&) = delete;
  ToneEncoder& operator=(const ToneEncoder&) = delete;

  // The next 10 ms of the tone.
  std::vector<uint8_t> Next() {
    float pcm[960];
    for (int i = 0; i < 480; ++i) {
      double t = static_cast<double>(pos_ + i) / 48000;
      pcm[2 * i] = pcm[2 * i + 1] = static_cast<float>(amplitude_ * std::sin(2 * std::numbers::pi * freq_ * t));
    }
    pos_ += 480;
    std::vector<uint8_t> out(4000);
    int n = opus_encode_float(enc_, pcm, 480, out.data(), static_cast<int32_t>(out.size()));
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
  }

 private:
  OpusEncoder* enc_;
  double amplitude_, freq_;
  int64_t pos_ = 0;
};

}  // namespace velmora::desk::audiotest
