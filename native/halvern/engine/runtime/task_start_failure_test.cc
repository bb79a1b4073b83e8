// What a task start that fails leaves behind: nothing to wait for, its
// function destroyed unrun, the counts as before, and an error that names it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "runtime/callback_pool.h"
#include "runtime/chan.h"
#include "runtime/context.h"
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
// caller; Submit leaves it to a busy worker.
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

// With no worker alive and none to be had, Submit keeps the function for the
// next worker that starts: it runs first, in order. What no worker ever took
// goes, unrun, with Close.
TEST(TaskStartFailureTest, SubmitWithNoWorkerWaitsForTheNextOne) {
  CallbackPool pool({.name = "pool-later", .max_workers = 2, .idle_timeout = kHour});
  Probe first;
  Mutex mu;
  std::vector<int> order;
  {
    runtimetest::TaskLimit limit;
    pool.Submit(first.Fn());
    pool.Submit([&] {
      MutexLock lk(mu);
      order.push_back(1);
    });
  }
  EXPECT_EQ(first.ran, 0);
  EXPECT_EQ(pool.Workers(), 0u);
  DoneChan done(0);
  pool.Submit([&, done] {
    {
      MutexLock lk(mu);
      order.push_back(2);
    }
    done.Close();
  });
  done.Recv();
  EXPECT_EQ(first.ran, 1);
  {
    MutexLock lk(mu);
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
  }

  CallbackPool never_started({.name = "pool-never"});
  Probe stranded;
  {
    runtimetest::TaskLimit limit;
    never_started.Submit(stranded.Fn());
    never_started.Close();
  }
  EXPECT_TRUE(stranded.Dropped());
}

// Workers up to `min_workers` stay however idle, so the pool goes on running
// work, TrySubmit's too, when no thread can be had; the rest retire.
TEST(TaskStartFailureTest, KeptWorkersServeUnderAThreadCap) {
  CallbackPool pool({.name = "pool-kept", .max_workers = 2, .idle_timeout = kMillisecond, .min_workers = 1});
  const int64_t started = TasksStarted();
  DoneChan gate(0), busy(0), second(0);
  pool.Submit([gate, busy] {
    busy.Close();
    gate.Recv();
  });
  busy.Recv();
  pool.Submit([second] { second.Close(); });
  second.Recv();
  EXPECT_EQ(TasksStarted() - started, 2) << "the second ran beside the blocked first";
  gate.Close();
  for (int i = 0; i < 3000 && pool.Workers() > 1; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // many idle timeouts
  EXPECT_EQ(pool.Workers(), 1u);

  runtimetest::TaskLimit limit;
  DoneChan ran(0), tried(0);
  pool.Submit([ran] { ran.Close(); });
  ran.Recv();
  // Refused only while the kept worker is still busy with the one before.
  Error err;
  for (int i = 0; i < 3000 && (err = pool.TrySubmit([tried] { tried.Close(); })); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(err) << err.Message();
  tried.Recv();
}

// A context's AfterFunc functions run when no task can start for them: on
// the timer pool's worker, which stays once started.
TEST(TaskStartFailureTest, AfterFuncRunsWithNoTaskToBeHad) {
  DoneChan warm(0);
  TimerCallbackPool().Submit([warm] { warm.Close(); });
  warm.Recv();
  auto [ctx, cancel] = WithCancel(Background());
  DoneChan on_cancel(0), on_ended(0);
  runtimetest::TaskLimit limit;
  (void)AfterFunc(ctx, [on_cancel] { on_cancel.Close(); });
  cancel();
  on_cancel.Recv();
  (void)AfterFunc(ctx, [on_ended] { on_ended.Close(); });
  on_ended.Recv();
}

TEST(TaskStartFailureDeathTest, PlainFormsEndTheProcessNamingTheTask) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        LimitLiveTasksForTest(LiveTasks());
        Go("needed-task", [] {});
      },
      "cannot start task needed-task: .*cannot go on without it");
}

}  // namespace
}  // namespace halvern
