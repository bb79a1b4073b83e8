#include "host/halvern/desk/audio/audio_capturer.h"

#include <opus.h>

#include <cmath>
#include <cstring>
#include <future>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "host/halvern/desk/audio/audio_error.h"
#include "runtime/context.h"

namespace velmora::desk {

namespace {

constexpr int kPacketFrames = 480;

// A buffer copied off the input's thread for the audio queue.
struct OwnedBuffer {
  std::vector<std::vector<uint8_t>> planes;
  AudioBuffer view;
};

// One sample of `width` bytes at `index`, as a float in [-1, 1].
float ReadSample(std::span<const uint8_t> plane, int64_t index, int width, bool is_float) {
  auto offset = static_cast<size_t>(index) * static_cast<size_t>(width);
  if (plane.data() == nullptr || offset + static_cast<size_t>(width) > plane.size()) return 0;
  const uint8_t* p = plane.data() + offset;
  switch (width) {
    case 4: {
      if (is_float) {
        float f;
        std::memcpy(&f, p, 4);
        return f;
      }
      int32_t v;
      std::memcpy(&v, p, 4);
      return static_cast<float>(v * 0x1p-31);
    }
    case 3: {
      int32_t v = static_cast<int32_t>(static_cast<uint32_t>(p[0]) << 8 | static_cast<uint32_t>(p[1]) << 16 |
                                       static_cast<uint32_t>(p[2]) << 24) >>
                  8;
      return static_cast<float>(v * 0x1p-23);
    }
    case 2: {
      int16_t v;
      std::memcpy(&v, p, 2);
      return static_cast<float>(v * 0x1p-15);
    }
    default:
      return 0;
  }
}

halvern::Error Failure(std::string text) { return AudioFailure(kCapturerDomain, 1, std::move(text)); }

}  // namespace

int CaptureBitrate(std::string_view config) {
  auto doc = nlohmann::json::parse(config, nullptr, false);
  if (!doc.is_object()) return kDefaultAudioBitrate;
  auto it = doc.find("bitrate");
  if (it == doc.end() || !it->is_number_integer()) return kDefaultAudioBitrate;
  if (it->is_number_unsigned()) {
    auto v = it->get<uint64_t>();
    return v > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()) ? kDefaultAudioBitrate
                                                                          : static_cast<int>(v);
  }
  auto v = it->get<int64_t>();
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) return kDefaultAudioBitrate;
  return static_cast<int>(v);
}

DeskAudioCapturer::DeskAudioCapturer(InputFactory open_input, PacketFn on_audio)
    : open_input_(std::move(open_input)), on_audio_(std::move(on_audio)) {}

DeskAudioCapturer::~DeskAudioCapturer() { Teardown(); }

halvern::Error DeskAudioCapturer::Start(std::string_view config) {
  Teardown();
  int bitrate = CaptureBitrate(config);
  int err = 0;
  OpusEncoder* encoder = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &err);
  if (encoder == nullptr) return Failure("opus_encoder_create failed (" + std::to_string(err) + ")");
  opus_encoder_ctl(encoder, OPUS_SET_BITRATE(bitrate));
  opus_encoder_ctl(encoder, OPUS_SET_VBR(1));
  opus_encoder_ctl(encoder, OPUS_SET_COMPLEXITY(10));
  opus_encoder_ctl(encoder, OPUS_SET_INBAND_FEC(0));
  opus_encoder_ctl(encoder, OPUS_SET_DTX(0));

  std::unique_ptr<AudioInput> input = open_input_ ? open_input_() : nullptr;
  if (!input) {
    opus_encoder_destroy(encoder);
    return Failure("no audio source available");
  }
  AudioInput* started = input.get();
  {
    halvern::MutexLock lock(mu_);
    input_ = std::move(input);
    encoder_ = encoder;
  }
  if (auto start_err = started->Start([this](const AudioBuffer& b) { OnBuffer(b); })) {
    Teardown();
    return Failure(start_err.Message());
  }
  return {};
}

void DeskAudioCapturer::Stop() { Teardown(); }

void DeskAudioCapturer::Teardown() {
  std::unique_ptr<AudioInput> input;
  OpusEncoder* encoder = nullptr;
  {
    halvern::MutexLock lock(mu_);
    input = std::move(input_);
    encoder = std::exchange(encoder_, nullptr);
  }
  if (!input && encoder == nullptr) return;
  if (input) input->Stop();
  Flush();
  if (encoder != nullptr) opus_encoder_destroy(encoder);
  // The input is stopped and the queue idle: nothing else touches these.
  pool_.clear();
  resample_start_ = 0;
  resample_fraction_ = 0;
  frame_index_ = 0;
}

void DeskAudioCapturer::Flush() { (void)audio_queue_.Wait(halvern::Background()); }

halvern::Error DeskAudioCapturer::SetBitrate(int32_t bitrate) {
  if (bitrate < 1) return {};
  std::promise<halvern::Error> done;
  auto result = done.get_future();
  audio_queue_.Add([this, bitrate, &done] {
    OpusEncoder* encoder;
    {
      halvern::MutexLock lock(mu_);
      encoder = encoder_;
    }
    int rc = encoder == nullptr ? OPUS_OK : opus_encoder_ctl(encoder, OPUS_SET_BITRATE(bitrate));
    done.set_value(rc == OPUS_OK ? halvern::Error()
                                 : Failure("opus set bitrate failed (" + std::to_string(rc) + ")"));
  });
  return result.get();
}

void DeskAudioCapturer::OnBuffer(const AudioBuffer& buffer) {
  auto owned = std::make_shared<OwnedBuffer>();
  owned->view = buffer;
  owned->view.planes.clear();
  for (auto plane : buffer.planes) {
    owned->planes.emplace_back(plane.begin(), plane.end());
    owned->view.planes.emplace_back(owned->planes.back());
  }
  audio_queue_.Add([this, owned] { HandleAudio(owned->view); });
}

void DeskAudioCapturer::HandleAudio(const AudioBuffer& b) {
  if (!(b.rate > 0) || b.channels <= 0) return;
  const int width = b.bits >= 9 ? b.bits / 8 : 1;
  const bool mono = b.channels == 1;
  const int64_t frames = std::max<int64_t>(b.frames, 0);
  pool_.reserve(pool_.size() + 2 * static_cast<size_t>(frames));
  for (int64_t i = 0; i < frames; ++i) {
    float left = 0, right = 0;
    if (!b.interleaved) {
      if (!b.planes.empty()) left = ReadSample(b.planes[0], i, width, b.is_float);
      right = mono || b.planes.size() < 2 ? left : ReadSample(b.planes[1], i, width, b.is_float);
    } else if (!b.planes.empty()) {
      const int64_t c = b.channels;
      left = ReadSample(b.planes[0], i * c, width, b.is_float);
      right = mono ? left : ReadSample(b.planes[0], i * c + 1, width, b.is_float);
    }
    pool_.push_back(left);
    pool_.push_back(right);
  }
  DrainPool(b.rate);
}

void DeskAudioCapturer::DrainPool(double source_rate) {
  OpusEncoder* encoder;
  {
    halvern::MutexLock lock(mu_);
    encoder = encoder_;
  }
  if (encoder == nullptr) return;
  const auto pool_frames = static_cast<int64_t>(pool_.size() / 2);
  const double r = source_rate / 48000.0;
  const double step = kPacketFrames * r;
  const auto whole_step = static_cast<int64_t>(std::floor(step));
  for (;;) {
    auto k = static_cast<int64_t>(std::floor(resample_fraction_ + (kPacketFrames - 1) * r));
    if (resample_start_ + k + 2 > pool_frames) break;
    for (int j = 0; j < kPacketFrames; ++j) {
      double p = j * r + resample_fraction_;
      auto m = static_cast<int64_t>(std::floor(p));
      auto w = static_cast<float>(p - static_cast<double>(m));
      int64_t s = resample_start_ + m;
      for (int c = 0; c < 2; ++c) {
        float x0 = pool_[2 * s + c], x1 = pool_[2 * (s + 1) + c];
        pcm_[2 * j + c] = x0 + (x1 - x0) * w;
      }
    }
    resample_start_ += whole_step;
    resample_fraction_ += step - static_cast<double>(whole_step);
    if (resample_fraction_ >= 1) {
      resample_start_ += 1;
      resample_fraction_ -= 1;
    }
    int n = opus_encode_float(encoder, pcm_.data(), kPacketFrames, packet_.data(),
                              static_cast<int32_t>(packet_.size()));
    if (n <= 0) continue;
    std::string meta = "{\"t\":" + std::to_string(frame_index_ * 10000) + "}";
    ++frame_index_;
    if (on_audio_) on_audio_(std::span<const uint8_t>(packet_.data(), static_cast<size_t>(n)), meta);
  }
  if (resample_start_ >= 1 && resample_start_ <= pool_frames) {
    pool_.erase(pool_.begin(), pool_.begin() + 2 * resample_start_);
    resample_start_ = 0;
  }
}

}  // namespace velmora::desk
