// What a task start that fails leaves behind: nothing to wait for, its
// function destroyed unrun, the counts as before, and an error that names it.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "runtime/callback_pool.h"
#include "runtime/chan.h"
#include "runtime/runtimetest/task_limit.h"
#include "runtime/task.h"

namespace halvern {
namespace {

// A function's captures, to see that a refused function is destroyed unrun.
struct Probe {
  std::atomic<int> ran{0};
  std::shared_ptr<int> held = std::make_shared<int>(0);
  std::function<void()> Fn() {
    return [this, h = held] { ran++; };
  }
  bool Dropped() const { return held.use_count() == 1 && ran == 0; }
};

TEST(TaskStartFailureTest, TryFormsReportAndLeaveTheCountsAsBefore) {
  const int64_t live = LiveTasks(), started = TasksStarted();
  Probe p, q;
  {
    runtimetest::TaskLimit limit;
    Result<Task> t = TryGo("refused-task", p.Fn());
    ASSERT_FALSE(t.ok());
    EXPECT_NE(t.error().Message().find("cannot start task refused-task"), std::string::npos) << t.error().Message();
    EXPECT_TRUE(TryGoDetached("refused-detached", q.Fn()));
  }
  EXPECT_TRUE(p.Dropped());
  EXPECT_TRUE(q.Dropped());
  EXPECT_EQ(LiveTasks(), live);
  EXPECT_EQ(TasksStarted(), started);
  Result<Task> t = TryGo("allowed", p.Fn());
  ASSERT_TRUE(t.ok());
  t->Join();
  EXPECT_EQ(p.ran, 1);
}

// The group keeps no entry for a task that did not start: Wait returns, and
// the group starts tasks again once threads are to be had.
TEST(TaskStartFailureTest, GroupWaitDoesNotWaitForATaskThatNeverStarted) {
  TaskGroup g;
  DoneChan release(0);
  std::atomic<int> ran{0};
  Probe p;
  {
    runtimetest::TaskLimit limit(1);
    ASSERT_FALSE(g.TryGo("first", [&, release] {
      release.Recv();
      ran++;
    }));
    EXPECT_TRUE(g.TryGo("second", p.Fn()));
  }
  EXPECT_TRUE(p.Dropped());
  release.Close();
  g.Wait();
  EXPECT_EQ(ran, 1);
  EXPECT_FALSE(g.TryGo("again", p.Fn()));
  g.Wait();
  EXPECT_EQ(p.ran, 1);
}

// A function that needs a worker that cannot start is handed back to TrySubmit's
// caller; Submit leaves it to a busy worker when there is one.
TEST(TaskStartFailureTest, PoolDropsWhatNoWorkerCanTakeAndCloseReturns) {
  CallbackPool pool({.name = "pool-refuse", .max_workers = 4, .idle_timeout = kHour});
  Probe p;
  {
    runtimetest::TaskLimit limit;
    EXPECT_TRUE(pool.TrySubmit(p.Fn()));
  }
  EXPECT_TRUE(p.Dropped());
  EXPECT_EQ(pool.Workers(), 0u);

  DoneChan gate(0), busy(0);
  pool.Submit([gate, busy] {
    busy.Close();
    gate.Recv();
  });
  busy.Recv();
  Probe queued;
  {
    runtimetest::TaskLimit limit;
    EXPECT_TRUE(pool.TrySubmit(p.Fn())) << "a busy worker does not count as one for it";
    pool.Submit(queued.Fn());
  }
  EXPECT_TRUE(p.Dropped());
  EXPECT_EQ(pool.Workers(), 1u);
  gate.Close();
  pool.Close();
  EXPECT_EQ(queued.ran, 1) << "the busy worker took it once free";
  EXPECT_TRUE(pool.TrySubmit(p.Fn())) << "closed";
  EXPECT_TRUE(p.Dropped());
}

TEST(TaskStartFailureDeathTest, PlainFormsEndTheProcessNamingTheTask) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        LimitLiveTasksForTest(LiveTasks());
        Go("needed-task", [] {});
      },
      "cannot start task needed-task: .*cannot go on without it");
  EXPECT_DEATH(
      {
        LimitLiveTasksForTest(LiveTasks());
        CallbackPool pool({.name = "needed-pool"});
        pool.Submit([] {});
      },
      "needed-pool: no worker to run a callback");
}

}  // namespace
}  // namespace halvern
