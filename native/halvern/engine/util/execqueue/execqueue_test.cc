/*
 * Checks ordering, waiting, shutdown and worker reuse of ExecQueue. Most tests park a function on
 * an unbuffered release channel, which holds the worker busy while the test queues more work,
 * waits or shuts down. Sending on release then lets the worker go on, so the outcomes do not
 * depend on timing.
 */
#include "util/execqueue/execqueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

namespace halvern::execqueue {
namespace {

TEST(ExecQueueTest, WaitOnFreshQueueReturnsAtOnce) {
  ExecQueue q;
  EXPECT_FALSE(q.Wait(Background()));
  EXPECT_FALSE(q.ShutdownAndWait(Background()));
}

TEST(ExecQueueTest, RunsInOrderAndWaitCoversLaterAdds) {
  ExecQueue q;
  Mutex mu;
  std::vector<int> order;
  Chan<Unit> release(0);
  auto record = [&](int i) {
    MutexLock lk(mu);
    order.push_back(i);
  };
  // Blocks until release, so functions 2 and 3 are both queued before the queue can become idle,
  // whenever the waiter task gets to run.
  q.Add([&] {
    release.Recv();
    record(1);
  });
  // Starts as an error, so the check below fails unless Wait really assigned a result.
  Error werr = Error::New("not returned");
  Task waiter = Go("wait", [&] { werr = q.Wait(Background()); });
  q.Add([&] { record(2); });
  q.Add([&] { record(3); });
  release.Send(Unit{});
  waiter.Join();
  EXPECT_FALSE(werr);
  MutexLock lk(mu);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(ExecQueueTest, AddFromInsideRunsAfterCurrentOnSameWorker) {
  ExecQueue q;
  std::vector<int> order;  // only touched by the worker, read after Wait
  // Room for both ids: they are received only after Wait, and a blocked send would keep the worker
  // from ever going idle.
  Chan<std::thread::id> ids(2);
  q.Add([&] {
    q.Add([&] {
      order.push_back(2);
      ids.Send(std::this_thread::get_id());
    });
    order.push_back(1);
    ids.Send(std::this_thread::get_id());
  });
  EXPECT_FALSE(q.Wait(Background()));
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_EQ(ids.Recv(), ids.Recv());
}

TEST(ExecQueueTest, ShutdownWhileRunningDropsQueuedAndLaterWork) {
  ExecQueue q;
  Chan<Unit> started(0), release(0);
  std::atomic<bool> first_done{false}, queued_ran{false}, late_ran{false};
  q.Add([&] {
    started.Send(Unit{});
    release.Recv();
    first_done = true;
  });
  started.Recv();
  q.Add([&] { queued_ran = true; });

  // A Wait in progress returns the shutdown error while the worker still runs.
  Error werr;
  Chan<Unit> wait_returned(1);
  Task waiter = Go("wait", [&] {
    werr = q.Wait(Background());
    wait_returned.Send(Unit{});
  });
  // The waiter may enter Wait before or after this. It gets the same error either way, from the
  // cancelled queue context or from the closed_ check.
  q.Shutdown();  // returns at once, the function is still blocked
  wait_returned.Recv();
  waiter.Join();
  EXPECT_EQ(werr, ErrExecQueueShutdown());
  EXPECT_FALSE(first_done.load());

  q.Add([&] { late_ran = true; });
  release.Send(Unit{});
  // Returns without an error only after Work has ended, so the flags below are final.
  EXPECT_FALSE(q.ShutdownAndWait(Background()));
  EXPECT_TRUE(first_done.load());
  EXPECT_FALSE(queued_ran.load());
  EXPECT_FALSE(late_ran.load());
  EXPECT_EQ(q.Wait(Background()), ErrExecQueueShutdown());
}

TEST(ExecQueueTest, ShutdownAndWaitGivesUpWhenContextEnds) {
  ExecQueue q;
  Chan<Unit> started(0), release(0);
  q.Add([&] {
    started.Send(Unit{});
    release.Recv();
  });
  started.Recv();
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  // The function is still blocked, so the ended context is the only thing that can wake this call.
  EXPECT_EQ(q.ShutdownAndWait(ctx), ErrContextCanceled());
  // Wait looks at closed_ before it selects, so the shutdown error wins over the cancelled
  // context.
  EXPECT_EQ(q.Wait(ctx), ErrExecQueueShutdown());
  release.Send(Unit{});
  EXPECT_FALSE(q.ShutdownAndWait(Background()));
}

TEST(ExecQueueTest, WaitReturnsContextErrorWhileBusy) {
  ExecQueue q;
  Chan<Unit> release(0);
  q.Add([&] { release.Recv(); });
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  // Add marks the queue busy before it returns, so this holds even if the worker has not begun to
  // run.
  EXPECT_EQ(q.Wait(ctx), ErrContextCanceled());
  release.Send(Unit{});
  EXPECT_FALSE(q.Wait(Background()));
}

TEST(ExecQueueTest, IdleQueueStartsANewWorker) {
  ExecQueue q;
  for (int i = 0; i < 20; i++) {
    std::atomic<int> ran{0};
    q.Add([&] { ran++; });
    // Also keeps ran alive until the function that refers to it has finished.
    ASSERT_FALSE(q.Wait(Background()));
    ASSERT_EQ(ran.load(), 1);
  }
}

TEST(ExecQueueTest, DestructorJoinsTheWorker) {
  Chan<Unit> started(0), release(0);
  std::atomic<bool> ran_second{false};
  Task releaser;
  {
    ExecQueue q;
    q.Add([&] {
      started.Send(Unit{});
      release.Recv();
    });
    q.Add([&] { ran_second = true; });
    started.Recv();
    q.Shutdown();
    // Released from another task, since the destructor at the end of this scope blocks the test's
    // own. Shutdown comes first, so the second function is sure to be dropped.
    releaser = Go("release", [&] { release.Send(Unit{}); });
  }  // waits for the worker, which still touches the queue after release
  releaser.Join();
  EXPECT_FALSE(ran_second.load());
}

}  // namespace
}  // namespace halvern::execqueue
