#include "host/halvern/desk/audio/null_devices.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <numbers>
#include <utility>

namespace velmora::desk {

class ToneGenerator::Input : public AudioInput {
 public:
  explicit Input(std::shared_ptr<ToneGenerator> gen) : gen_(std::move(gen)) {}
  ~Input() override { Stop(); }
  halvern::Error Start(BufferFn on_buffer) override {
    halvern::MutexLock lock(gen_->mu_);
    gen_->on_buffer_ = std::move(on_buffer);
    ++gen_->starts_;
    return {};
  }
  void Stop() override {
    halvern::MutexLock lock(gen_->mu_);
    gen_->on_buffer_ = nullptr;
  }

 private:
  std::shared_ptr<ToneGenerator> gen_;
};

std::shared_ptr<ToneGenerator> ToneGenerator::New(ToneFormat format) {
  return std::shared_ptr<ToneGenerator>(new ToneGenerator(format));
}

std::unique_ptr<AudioInput> ToneGenerator::Open() { return std::make_unique<Input>(shared_from_this()); }

int ToneGenerator::starts() {
  halvern::MutexLock lock(mu_);
  return starts_;
}

void ToneGenerator::Encode(double value, uint8_t* out) const {
  const int width = format_.bits >= 9 ? format_.bits / 8 : 1;
  if (format_.is_float && width == 4) {
    auto f = static_cast<float>(value);
    std::memcpy(out, &f, 4);
    return;
  }
  auto v = static_cast<int64_t>(std::lround(value * std::ldexp(1.0, 8 * width - 1)));
  v = std::clamp<int64_t>(v, -(int64_t{1} << (8 * width - 1)), (int64_t{1} << (8 * width - 1)) - 1);
  for (int i = 0; i < width; ++i) out[i] = static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i));
}

bool ToneGenerator::Push(int64_t frames) {
  // Held across the delivery, so a Stop cannot pass a buffer in flight.
  halvern::MutexLock lock(mu_);
  if (!on_buffer_) return false;
  const int width = format_.bits >= 9 ? format_.bits / 8 : 1;
  const int channels = format_.channels;
  const int plane_count = format_.interleaved ? 1 : channels;
  const int per_plane = format_.interleaved ? channels : 1;
  std::vector<std::vector<uint8_t>> planes(plane_count,
                                           std::vector<uint8_t>(static_cast<size_t>(frames * per_plane * width)));
  for (int64_t i = 0; i < frames; ++i) {
    double t = static_cast<double>(position_ + i) / format_.rate;
    for (int c = 0; c < channels; ++c) {
      // The right channel leads by a quarter turn, so a layout error shows.
      double value = format_.amplitude * std::sin(2 * std::numbers::pi * format_.frequency * t + c * std::numbers::pi / 2);
      int plane = format_.interleaved ? 0 : c;
      int64_t index = format_.interleaved ? i * channels + c : i;
      Encode(value, planes[plane].data() + index * width);
    }
  }
  position_ += frames;
  AudioBuffer buffer{format_.rate, channels, format_.bits, format_.is_float, format_.interleaved, {}, frames};
  for (const auto& p : planes) buffer.planes.emplace_back(p);
  on_buffer_(buffer);
  return true;
}

halvern::Error NullOutput::Start(RenderFn render) {
  Stop();
  stop_ = false;
  thread_ = std::thread([this, render = std::move(render)] {
    std::vector<float> left(480), right(480);
    auto next = std::chrono::steady_clock::now();
    while (!stop_.load()) {
      render(left.data(), right.data(), 480);
      if (tap_) tap_(left.data(), right.data(), 480);
      next += std::chrono::milliseconds(10);
      std::this_thread::sleep_until(next);
    }
  });
  return {};
}

void NullOutput::Stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

}  // namespace velmora::desk
