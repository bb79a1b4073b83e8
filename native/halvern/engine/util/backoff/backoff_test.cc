#include "util/backoff/backoff.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "qvtime/fake_clock.h"
#include "runtime/task.h"

namespace halvern::backoff {
namespace {

const Error& ErrFail() {
  static const Error& e = *new Error(Error::New("failed"));
  return e;
}

struct Fixture {
  std::shared_ptr<qvtime::FakeClock> clock = qvtime::FakeClock::New();
  Mutex mu;
  std::vector<std::string> lines;
  std::shared_ptr<Backoff> b = NewBackoff(
      "mapsession",
      logger::FromLines([this](std::string_view l) {
        MutexLock lk(mu);
        lines.emplace_back(l);
      }),
      30 * kSecond);
  Fixture() { b->Clock = clock; }

  // Runs one failed BackOff and checks that its wait lies in [lo, hi] by
  // moving the fake clock to just before lo, then to hi.
  void FailAndExpectWait(Duration lo, Duration hi) {
    Task t = Go("backoff", [this] { b->BackOff(Background(), ErrFail()); });
    while (clock->PendingTimers() == 0) std::this_thread::yield();
    clock->Advance(lo - kNanosecond);
    EXPECT_EQ(clock->PendingTimers(), 1u) << "waited less than " << lo.count() << "ns";
    clock->Advance(hi - lo + kNanosecond);
    EXPECT_EQ(clock->PendingTimers(), 0u) << "waits more than " << hi.count() << "ns";
    t.Join();
  }
};

TEST(BackoffTest, WaitsGrowAndReset) {
  Fixture f;
  f.FailAndExpectWait(5 * kMillisecond, 15 * kMillisecond);
  f.FailAndExpectWait(20 * kMillisecond, 60 * kMillisecond);
  f.FailAndExpectWait(45 * kMillisecond, 135 * kMillisecond);
  f.b->BackOff(Background(), Error());  // success restarts the sequence
  f.FailAndExpectWait(5 * kMillisecond, 15 * kMillisecond);
}

TEST(BackoffTest, CapFromTheFiftyFifthFailure) {
  Fixture f;
  for (int64_t n = 1; n <= 53; n++) {
    const Duration base = Duration(n * n * 10 * 1000 * 1000);
    f.FailAndExpectWait(base / 2, base * 3 / 2);
  }
  f.FailAndExpectWait(14580 * kMillisecond, 43740 * kMillisecond);  // 54th: 29.16s, below the cap
  f.FailAndExpectWait(15 * kSecond, 45 * kSecond);                  // 55th: capped at 30s
  f.FailAndExpectWait(15 * kSecond, 45 * kSecond);
}

TEST(BackoffTest, EndedContextReturnsAtOnceAndCountsNothing) {
  Fixture f;
  f.FailAndExpectWait(5 * kMillisecond, 15 * kMillisecond);
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  f.b->BackOff(ctx, ErrFail());  // must not block
  EXPECT_EQ(f.clock->PendingTimers(), 0u);
  f.FailAndExpectWait(20 * kMillisecond, 60 * kMillisecond);  // still the second failure
}

TEST(BackoffTest, CancelReleasesTheWait) {
  Fixture f;
  auto [ctx, cancel] = WithCancel(Background());
  Task t = Go("backoff", [&, ctx = ctx] { f.b->BackOff(ctx, ErrFail()); });
  while (f.clock->PendingTimers() == 0) std::this_thread::yield();
  cancel();
  t.Join();
  EXPECT_EQ(f.clock->PendingTimers(), 0u);  // the timer was stopped
}

TEST(BackoffTest, LogLongerThan) {
  Fixture f;
  f.FailAndExpectWait(5 * kMillisecond, 15 * kMillisecond);
  {
    MutexLock lk(f.mu);
    ASSERT_EQ(f.lines.size(), 1u);
    const std::string& l = f.lines[0];
    const std::string prefix = "mapsession: [v1] backoff: ";
    ASSERT_EQ(l.rfind(prefix, 0), 0u) << l;
    const long ms = std::stol(l.substr(prefix.size()));
    EXPECT_TRUE(ms >= 5 && ms <= 15) << l;
    EXPECT_EQ(l.substr(l.size() - 5), " msec");
    f.lines.clear();
  }
  f.b->Reset();
  f.b->LogLongerThan = kSecond;
  f.FailAndExpectWait(5 * kMillisecond, 15 * kMillisecond);
  for (int64_t n = 2; n <= 14; n++) {
    const Duration base = Duration(n * n * 10 * 1000 * 1000);
    f.FailAndExpectWait(base / 2, base * 3 / 2);
  }
  // Waits of the 15th failure are 1.125s to 3.375s: logged.
  f.FailAndExpectWait(1125 * kMillisecond, 3375 * kMillisecond);
  MutexLock lk(f.mu);
  ASSERT_FALSE(f.lines.empty());
  for (const std::string& l : f.lines) {
    const long ms = std::stol(l.substr(l.rfind(": ") + 2));
    EXPECT_GE(ms, 1000) << l;
  }
}

}  // namespace
}  // namespace halvern::backoff
