// The capturer on a real PulseAudio server: a 1 kHz tone played into null
// sink "hostout" by pacat (s16le at 44.1 kHz, the null sink's own spec) is
// recorded from "hostout.monitor", converted, resampled and encoded; the
// decoded packets carry 1 kHz. The same server plays through PulseOutput.
#include <gtest/gtest.h>
#include <opus.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <numbers>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "host/halvern/desk/audio/audio_capturer.h"
#include "host/halvern/desk/audio/pulse_output.h"
#include "host/halvern/desk/audio/pulse_source.h"
#include "host/testing/pulse_daemon.h"
#include "host/testing/temp_dir.h"

extern char** environ;

namespace velmora::desk {
namespace {

// Frequency of the left channel by counting upward zero crossings.
double Frequency(const std::vector<float>& stereo, double rate) {
  int crossings = 0;
  int64_t first = -1, last = -1;
  for (size_t i = 2; i < stereo.size(); i += 2) {
    if (stereo[i - 2] < 0 && stereo[i] >= 0) {
      auto frame = static_cast<int64_t>(i / 2);
      if (first < 0) first = frame;
      last = frame;
      ++crossings;
    }
  }
  if (crossings < 2) return 0;
  return (crossings - 1) * rate / static_cast<double>(last - first);
}

class PulseInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    daemon = hosttest::PulseDaemon::Start({"hostout"}, &why);
    if (!daemon) GTEST_SKIP() << why;
    server = std::make_unique<hosttest::ScopedPulseServer>(daemon->server());
  }
  std::unique_ptr<hosttest::PulseDaemon> daemon;
  std::unique_ptr<hosttest::ScopedPulseServer> server;
};

TEST_F(PulseInterop, CapturesAToneFromTheMonitor) {
  hosttest::TempDir dir("pulse-capture");
  const auto tone = dir / "tone.raw";
  {
    std::ofstream out(tone, std::ios::binary);
    for (int i = 0; i < 44100 * 4; ++i) {
      auto v = static_cast<int16_t>(std::lround(12000 * std::sin(2 * std::numbers::pi * 1000 * i / 44100.0)));
      int16_t frame[2] = {v, v};
      out.write(reinterpret_cast<const char*>(frame), sizeof frame);
    }
  }

  halvern::Mutex mu;
  std::vector<float> decoded;
  int err = 0;
  OpusDecoder* dec = opus_decoder_create(48000, 2, &err);
  DeskAudioCapturer capturer([] { return std::make_unique<PulseSource>("hostout.monitor"); },
                             [&](std::span<const uint8_t> packet, const std::string&) {
                               std::vector<float> pcm(2 * 5760);
                               int n = opus_decode_float(dec, packet.data(), static_cast<int32_t>(packet.size()),
                                                         pcm.data(), 5760, 0);
                               halvern::MutexLock lock(mu);
                               decoded.insert(decoded.end(), pcm.begin(), pcm.begin() + 2 * std::max(n, 0));
                             });
  ASSERT_FALSE(capturer.Start(""));

  std::string path = tone.string();
  std::vector<std::string> args = {"pacat", "--playback", "-d", "hostout", "--format=s16le", "--rate=44100",
                                   "--channels=2", "--raw", path};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "pacat", nullptr, nullptr, argv.data(), environ) != 0) {
    opus_decoder_destroy(dec);
    GTEST_SKIP() << "pacat is not installed";
  }
  // Two seconds of tone, about 4 s with the server's start-up; the bound
  // only guards against a hang.
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    {
      halvern::MutexLock lock(mu);
      if (decoded.size() >= 2u * 48000 * 2) break;
    }
    if (std::chrono::steady_clock::now() - start > std::chrono::seconds(15)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  capturer.Stop();
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  opus_decoder_destroy(dec);

  std::printf("captured %zu frames in %.2f s\n", decoded.size() / 2,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  ASSERT_GE(decoded.size(), 2u * 48000);
  // The last second: past the stream's start and the codec's.
  std::vector<float> tail(decoded.end() - 2 * 48000, decoded.end());
  EXPECT_NEAR(Frequency(tail, 48000), 1000, 10);
}

TEST_F(PulseInterop, OutputPullsTheRenderFunction) {
  std::atomic<int64_t> frames{0};
  PulseOutput output("hostout");
  ASSERT_FALSE(output.Start([&](float* l, float* r, int n) {
    for (int i = 0; i < n; ++i) l[i] = r[i] = 0;
    frames += n;
  }));
  const auto start = std::chrono::steady_clock::now();
  while (frames < 48000 / 2 && std::chrono::steady_clock::now() - start < std::chrono::seconds(3))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  output.Stop();
  EXPECT_GE(frames.load(), 48000 / 2);
}

TEST(PulseDevices, NoServerFailsInsteadOfHanging) {
  hosttest::ScopedPulseServer nowhere("unix:/nonexistent/velmora/native");
  PulseSource source("hostout.monitor");
  EXPECT_TRUE(source.Start([](const AudioBuffer&) {}));
  PulseOutput output;
  EXPECT_TRUE(output.Start([](float*, float*, int) {}));
}

}  // namespace
}  // namespace velmora::desk
