// The sink's callers race its render thread: submits, statistics and
// session closes from three threads while the null output pulls. Run under
// ThreadSanitizer, this shows the slot table and the sessions need no more
// than they take.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "host/halvern/desk/audio/audio_sink.h"
#include "host/halvern/desk/audio/null_devices.h"
#include "host/halvern/desk/audio/opus_test_util.h"

namespace velmora::desk {
namespace {

TEST(DeskAudioSinkRace, SubmitStatsAndCloseRaceRender) {
  std::atomic<int64_t> pulled{0};
  DeskAudioSink::Options o;
  o.output = std::make_unique<NullOutput>([&](const float*, const float*, int n) { pulled += n; });
  o.dump = false;
  DeskAudioSink sink(std::move(o));
  ASSERT_FALSE(sink.Start(R"({"sessionId":1})"));

  std::vector<std::vector<uint8_t>> packets;
  audiotest::ToneEncoder tone;
  for (int i = 0; i < 200; ++i) packets.push_back(tone.Next());

  std::atomic<bool> stop{false};
  auto start = std::chrono::steady_clock::now();
  std::thread submitter([&] {
    for (uint32_t seq = 0; !stop; ++seq) {
      for (int32_t id = 1; id <= 4; ++id) sink.SubmitAudio(id, packets[seq % 200], 0, static_cast<int32_t>(seq * 480));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  std::thread stats([&] {
    while (!stop) {
      for (int32_t id = 1; id <= 4; ++id) (void)sink.Stats(id);
      std::this_thread::yield();
    }
  });
  std::thread closer([&] {
    for (int i = 0; !stop; ++i) {
      sink.CloseSession(1 + i % 4);
      if (i % 7 == 0) sink.DiagTick();
      std::this_thread::sleep_for(std::chrono::milliseconds(15));
    }
  });
  // Two seconds of output (200 pulls); the bound only guards against a hang.
  while (pulled < 48000 * 2 && std::chrono::steady_clock::now() - start < std::chrono::seconds(6))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  stop = true;
  submitter.join();
  stats.join();
  closer.join();
  std::printf("pulled %lld frames in %.2f s\n", static_cast<long long>(pulled.load()),
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  EXPECT_GE(pulled.load(), 48000 * 2);
  sink.Stop();
}

}  // namespace
}  // namespace velmora::desk
