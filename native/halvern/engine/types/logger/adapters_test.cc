#include "types/logger/adapters.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "qvtime/fake_clock.h"
#include "runtime/task.h"

namespace halvern::logger {
namespace {

// Collects lines from any task.
struct Sink {
  Mutex mu;
  std::vector<std::string> lines HV_GUARDED_BY(mu);
  std::atomic<int> n{0};
  Logf logf = FromLines([this](std::string_view l) {
    MutexLock lk(mu);
    lines.emplace_back(l);
    n++;
  });
  std::vector<std::string> Take() {
    MutexLock lk(mu);
    return std::exchange(lines, {});
  }
};

// Waits for another task to reach a state; correctness never depends on how
// long that takes.
template <typename Pred>
void AwaitState(Pred pred) {
  while (!pred()) std::this_thread::yield();
}

TEST(LogOnChangeTest, RepeatsWithinTheWindowAreDropped) {
  auto clock = qvtime::FakeClock::New();
  Sink out;
  Logf logf = LogOnChange(out.logf, 5 * kMinute, [clock] { return clock->Now(); });

  logf("");  // equals the initial empty text
  logf("keys %d", 1);
  logf("keys %d", 1);
  clock->Advance(5 * kMinute - kNanosecond);
  logf("keys %d", 1);
  EXPECT_EQ(out.Take(), (std::vector<std::string>{"keys 1"}));

  clock->Advance(kNanosecond);  // a whole window since it was logged
  logf("keys %d", 1);
  logf("stats");  // a different text resets the comparison
  logf("keys %d", 1);
  logf("keys 1");  // compared as formatted text
  EXPECT_EQ(out.Take(), (std::vector<std::string>{"keys 1", "stats", "keys 1"}));
}

TEST(LogOnChangeTest, EmptyTextAfterAWindowIsLogged) {
  auto clock = qvtime::FakeClock::New();
  Sink out;
  Logf logf = LogOnChange(out.logf, kSecond, [clock] { return clock->Now(); });
  clock->Advance(kSecond);
  logf("");
  EXPECT_EQ(out.Take(), (std::vector<std::string>{""}));
}

class SlowLoggerTest : public ::testing::Test {
 protected:
  static constexpr Duration kInterval = 20 * kMillisecond;
  static constexpr int kBurst = 60, kLines = 100;

  // Posts kLines lines from their own task, as a burst of requests would.
  void Post() {
    poster_.Go("post", [this] {
      for (int i = 0; i < kLines; ++i) logf_("line %d", i);
      posted_ = true;
    });
  }
  // Waits until the poster waits for a token or has posted everything.
  void AwaitBlockedOrDone() { AwaitState([this] { return posted_ || clock_->PendingTimers() == 1; }); }

  std::shared_ptr<qvtime::FakeClock> clock_ = qvtime::FakeClock::New();
  Sink out_;
  std::pair<Context, CancelFunc> ctx_ = WithCancel(Background());
  Logf logf_ = SlowLoggerWithClock(ctx_.first, out_.logf, kInterval, kBurst, clock_);
  std::atomic<bool> posted_{false};
  TaskGroup poster_;
};

TEST_F(SlowLoggerTest, BurstAtOnceThenOneLinePerInterval) {
  Post();
  AwaitBlockedOrDone();
  EXPECT_EQ(out_.n.load(), kBurst) << "the burst goes out without waiting";

  // Each wait is two intervals and yields two lines: one per interval on average.
  int rounds = 0;
  while (!posted_) {
    const int before = out_.n.load();
    clock_->Advance(2 * kInterval);
    rounds++;
    AwaitBlockedOrDone();
    ASSERT_EQ(out_.n.load(), std::min(before + 2, kLines)) << "round " << rounds;
  }
  poster_.Wait();
  EXPECT_EQ(rounds, (kLines - kBurst) / 2);
  const std::vector<std::string> lines = out_.Take();
  ASSERT_EQ(lines.size(), size_t{kLines});
  EXPECT_EQ(lines.front(), "line 0");
  EXPECT_EQ(lines.back(), "line 99");
}

TEST_F(SlowLoggerTest, CancellationDropsWhatIsNotLoggedYet) {
  Post();
  AwaitBlockedOrDone();
  clock_->Advance(2 * kInterval);
  AwaitBlockedOrDone();
  ASSERT_EQ(out_.n.load(), kBurst + 2);

  ctx_.second();  // wakes the waiting call; the rest are dropped at once
  poster_.Wait();
  EXPECT_EQ(out_.n.load(), kBurst + 2);
  logf_("after");
  EXPECT_EQ(out_.n.load(), kBurst + 2);
}

}  // namespace
}  // namespace halvern::logger
