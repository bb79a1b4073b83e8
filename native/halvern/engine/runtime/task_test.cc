#include "runtime/task.h"

#include <gtest/gtest.h>

#include <atomic>

#include "runtime/chan.h"
#include "runtime/timer_service.h"
#include "runtime/waitgroup.h"

namespace halvern {
namespace {

TEST(TaskTest, GroupWaitsForEveryTaskAndLiveCountReturns) {
  const int64_t before = LiveTasks();
  std::atomic<int> ran{0};
  {
    TaskGroup g;
    for (int i = 0; i < 8; ++i) g.Go("worker", [&] { ran++; });
    g.Wait();
    EXPECT_EQ(ran, 8);
  }
  EXPECT_EQ(LiveTasks(), before);
}

TEST(TaskTest, DestructorJoins) {
  std::atomic<bool> done{false};
  {
    Task t = Go("slow", [&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      done = true;
    });
  }
  EXPECT_TRUE(done);
}

TEST(WaitGroupTest, WaitReturnsWhenCountReachesZero) {
  WaitGroup wg;
  std::atomic<int> n{0};
  wg.Add(3);
  TaskGroup g;
  for (int i = 0; i < 3; ++i) {
    g.Go("w", [&] {
      n++;
      wg.Done();
    });
  }
  wg.Wait();
  EXPECT_EQ(n, 3);
}

TEST(WaitGroupDeathTest, NegativeCounterAborts) {
  WaitGroup wg;
  EXPECT_DEATH(wg.Done(), "negative WaitGroup counter");
}

}  // namespace
}  // namespace halvern

namespace halvern {
namespace {

// The timer task sleeps until its earliest entry; cancelling that entry
// while it sleeps must not leave it reading the freed entry, and later
// timers still fire.
TEST(TimerServiceTest, CancelTheEntryBeingWaitedFor) {
  for (int i = 0; i < 20; ++i) {
    const TimerId far = ScheduleTimer(std::chrono::steady_clock::now() + std::chrono::hours(1), [] {});
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(CancelTimer(far));
    DoneChan fired(0);
    ScheduleTimer(std::chrono::steady_clock::now() + std::chrono::milliseconds(1), [fired] { fired.Close(); });
    Unit u;
    fired.Recv(&u);
  }
}

}  // namespace
}  // namespace halvern
