#include "halvern/bridge/desktest/pump.h"

#include <atomic>
#include <cstdio>
#include <thread>

#include <gtest/gtest.h>

#include "halvern/bridge/bridge_test_util.h"
#include "qvtime/fake_clock.h"

namespace halvern::desktest {
namespace {

using namespace std::chrono_literals;
using bridgetest::WaitUntil;

// A pump on a fake clock and what it delivered, in order.
struct PumpBench {
  std::shared_ptr<qvtime::FakeClock> clock = qvtime::FakeClock::New();
  Pump pump{clock, 7};
  Mutex mu;
  std::vector<int> got HV_GUARDED_BY(mu);

  void Datagram(int id, size_t size = 100) {
    pump.SendDatagram(size, [this, id] {
      MutexLock l(mu);
      got.push_back(id);
    });
  }
  std::vector<int> Got() {
    MutexLock l(mu);
    return got;
  }
  size_t Count() { return Got().size(); }
  // Moves the clock and waits until `want` items have arrived.
  bool AdvanceUntil(Duration d, size_t want) {
    clock->Advance(d);
    return WaitUntil([&] { return Count() >= want; });
  }
  // No delivery happens within a moment of real time.
  bool StaysAt(size_t n) {
    std::this_thread::sleep_for(30ms);
    return Count() == n;
  }
};

TEST(Pump, DelayWithJitterHoldsOnTheClock) {
  PumpBench t;
  t.pump.Set({.delay = 40ms});
  t.Datagram(1);
  t.clock->Advance(39ms);
  EXPECT_TRUE(t.StaysAt(0));
  EXPECT_TRUE(t.AdvanceUntil(1ms, 1));

  // Jitter adds [0, 10ms): nothing before 40 ms, everything by 50 ms.
  t.pump.Set({.delay = 40ms, .jitter = 10ms});
  for (int i = 0; i < 20; ++i) t.Datagram(100 + i);
  t.clock->Advance(39ms);
  EXPECT_TRUE(t.StaysAt(1));
  EXPECT_TRUE(t.AdvanceUntil(11ms, 21));
}

TEST(Pump, TokenBucketPacesToTheRate) {
  PumpBench t;
  // 80 kbit/s is 10,000 bytes a second: a 1,000-byte burst, then one
  // 1,000-byte datagram every 100 ms.
  t.pump.Set({.rate_bps = 80'000, .burst_bytes = 1000});
  for (int i = 0; i < 5; ++i) t.Datagram(i, 1000);
  ASSERT_TRUE(WaitUntil([&] { return t.Count() == 1; }));
  for (size_t k = 2; k <= 5; ++k) {
    t.clock->Advance(99ms);
    EXPECT_TRUE(t.StaysAt(k - 1)) << k;
    EXPECT_TRUE(t.AdvanceUntil(1ms, k)) << k;
  }
  EXPECT_EQ(t.Got(), (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(Pump, SeededLossDropsTheSameDatagrams) {
  // Seed 7 at 2 %: the same 10,000 draws on every run and machine.
  PumpBench t;
  t.pump.Set({.loss = 0.02});
  constexpr int kSent = 10'000;
  for (int i = 0; i < kSent; ++i) t.Datagram(i);
  ASSERT_TRUE(WaitUntil([&] { return t.pump.Counts().delivered + t.pump.Counts().lost == kSent; }));
  const PumpCounts c = t.pump.Counts();
  std::printf("seed 7, 2%% loss: %lld of %d lost\n", static_cast<long long>(c.lost), kSent);
  EXPECT_EQ(c.lost, 211);
  EXPECT_NEAR(static_cast<double>(c.lost), 0.02 * kSent, 60);
  EXPECT_EQ(t.Count(), static_cast<size_t>(kSent - c.lost));
}

TEST(Pump, DuplicatesAndReordering) {
  PumpBench t;
  t.pump.Set({.duplicate = 1});
  t.Datagram(1);
  ASSERT_TRUE(WaitUntil([&] { return t.Count() == 2; }));
  EXPECT_EQ(t.Got(), (std::vector<int>{1, 1}));

  // Every datagram that frees none is held back behind its successor.
  PumpBench r;
  r.pump.Set({.reorder = 1});
  r.Datagram(1);
  r.Datagram(2);
  r.Datagram(3);
  ASSERT_TRUE(WaitUntil([&] { return r.Count() == 2; }));
  // The last one waits for a successor until the hold ends.
  EXPECT_TRUE(r.StaysAt(2));
  EXPECT_TRUE(r.AdvanceUntil(Pump::kReorderHold, 3));
  EXPECT_EQ(r.Got(), (std::vector<int>{2, 1, 3}));
}

TEST(Pump, CutDropsDatagramsAndHoldsStreams) {
  PumpBench t;
  std::atomic<size_t> released{0};
  t.pump.Set({.delay = 10ms});
  t.Datagram(1);
  t.pump.SendStream(500, [&] { released += 500; });
  // Cut while both are on their way: the datagram is lost, the bytes wait.
  t.pump.Set({.delay = 10ms, .cut = true});
  t.Datagram(2);
  t.clock->Advance(20ms);
  ASSERT_TRUE(WaitUntil([&] { return t.pump.Counts().lost == 2; }));
  EXPECT_TRUE(t.StaysAt(0));
  EXPECT_EQ(released.load(), 0u);
  t.pump.Set({.delay = 10ms});
  EXPECT_TRUE(WaitUntil([&] { return released.load() == 500; }));
  EXPECT_EQ(t.Count(), 0u);
}

TEST(Pump, StreamBytesKeepTheirOrderUnderJitter) {
  PumpBench t;
  t.pump.Set({.delay = 5ms, .jitter = 20ms});
  Mutex mu;
  std::vector<int> order;
  for (int i = 0; i < 50; ++i) {
    t.pump.SendStream(10, [&, i] {
      MutexLock l(mu);
      order.push_back(i);
    });
  }
  t.clock->Advance(30ms);
  ASSERT_TRUE(WaitUntil([&] {
    MutexLock l(mu);
    return order.size() == 50;
  }));
  MutexLock l(mu);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
  EXPECT_EQ(t.pump.Counts().stream_bytes, 500);
}

}  // namespace
}  // namespace halvern::desktest
