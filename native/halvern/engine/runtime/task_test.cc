#include "runtime/task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "runtime/chan.h"
#include "runtime/runtimetest/footprint.h"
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

// A long-lived group that runs one short task after another (a task per
// connection) joins the ended ones as it goes: an unjoined thread keeps its
// stack mapped.
TEST(TaskTest, GroupJoinsEndedTasksAsItGoes) {
  TaskGroup g;
  auto runOne = [&g] {
    DoneChan done(0);
    g.Go("short", [done] { done.Close(); });
    done.Recv();
  };
  const runtimetest::Footprint before = runtimetest::ReadFootprint();
  for (int i = 0; i < 3000; ++i) runOne();
  // The last tasks may still be on their way out after saying done; on a
  // busy machine a few can be, so let them leave before counting threads.
  runtimetest::Footprint after = runtimetest::ReadFootprint();
  for (int i = 0; i < 100 && after.threads - before.threads > 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    after = runtimetest::ReadFootprint();
  }
  std::printf("3000 sequential tasks: before %s; after %s\n", before.String().c_str(), after.String().c_str());
  // Unjoined, they would add two mappings each (stack and guard page), 6,000
  // in all; the sanitizers map some hundreds of their own as threads come and go.
  EXPECT_LT(after.mappings - before.mappings, 1000);
#if !defined(__SANITIZE_THREAD__)
  // ThreadSanitizer starts threads of its own as the process runs.
  EXPECT_LE(after.threads - before.threads, 2);
#endif
}

// A task of the group may wait for the others; Wait from outside still
// waits for every task, including those started by tasks.
TEST(TaskTest, GroupWaitFromAMemberAndNestedStarts) {
  TaskGroup g;
  DoneChan release(0);
  std::atomic<int> finished{0};
  std::atomic<bool> saw_all_others{false};
  for (int i = 0; i < 3; ++i) {
    g.Go("other", [&, release] {
      release.Recv();
      finished++;
    });
  }
  g.Go("waiter", [&] {
    g.Go("nested", [&] {
      release.Recv();
      finished++;
    });
    release.Close();
    g.Wait();
    saw_all_others = finished == 4;
  });
  g.Wait();
  EXPECT_TRUE(saw_all_others);
  EXPECT_EQ(finished, 4);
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

namespace halvern {
namespace {

// Captures whose destructor goes back to the timer service.
struct ArmsOnDestroy {
  explicit ArmsOnDestroy(DoneChan d) : done(std::move(d)) {}
  ~ArmsOnDestroy() {
    CancelTimer(ScheduleTimer(std::chrono::steady_clock::now() + std::chrono::hours(1), [] {}));
    ScheduleTimer(std::chrono::steady_clock::now(), [d = done] { d.Close(); });
  }
  DoneChan done;
};

// The service drops a function (after firing it, or on cancel) without its
// lock held, so the function's captures may arm and cancel timers.
TEST(TimerServiceTest, FunctionDestroyedOutsideTheServiceLock) {
  for (const bool cancel : {false, true}) {
    DoneChan done(0);
    const auto when = std::chrono::steady_clock::now() + (cancel ? std::chrono::hours(1) : std::chrono::hours(0));
    const TimerId id = ScheduleTimer(when, [g = std::make_shared<ArmsOnDestroy>(done)] {});
    if (cancel) {
      EXPECT_TRUE(CancelTimer(id));
    }
    Unit u;
    done.Recv(&u);
  }
}

TEST(TaskTest, TasksStartedCountsEveryStart) {
  const int64_t before = TasksStarted();
  Go("a", [] {}).Join();
  TaskGroup g;
  g.Go("b", [] {});
  g.Wait();
  EXPECT_EQ(TasksStarted() - before, 2);
}

}  // namespace
}  // namespace halvern
