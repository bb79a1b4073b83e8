/*
 * Tests how callers of one key share a run, first through Do and then through DoChanContext.
 * Channels, not sleeps, fix the order of events: a function signals that it has started, the test
 * lets others join or cancels a context, and only then releases the function. Lambdas capture
 * locals by reference, so the tests wait for their runs before those locals go away.
 */
#include "util/singleflight/singleflight.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>

namespace halvern::singleflight {
namespace {

using G = Group<std::string, int>;

// Waits (without a clock) until n callers have joined the run for key.
void AwaitJoiners(G& g, const std::string& key, int64_t n) {
  while (g.DupsForTest(key) < n) std::this_thread::yield();
}

TEST(DoTest, ConcurrentCallersShareOneRun) {
  G g;
  std::atomic<int> runs{0};
  // With capacity 0 a Send completes only when it is received, so once started.Recv returns, the
  // first run is inside its function and its key is registered.
  Chan<Unit> started(0), release(0);
  Result<int> first, second;
  Task t1 = Go("first", [&] {
    first = g.Do("k", [&]() -> halvern::Result<int> {
      runs++;
      started.Send(Unit{});
      release.Recv();
      return 42;
    });
  });
  started.Recv();
  Task t2 = Go("second", [&] {
    second = g.Do("k", [&]() -> halvern::Result<int> {
      runs++;
      return -1;
    });
  });
  // Releasing before the second caller has joined could let the first run finish and free the key;
  // the second would then run its own function and get -1.
  AwaitJoiners(g, "k", 1);
  release.Send(Unit{});
  t1.Join();
  t2.Join();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(first.Val, 42);
  EXPECT_EQ(second.Val, 42);
  EXPECT_TRUE(first.Shared);
  EXPECT_TRUE(second.Shared);
}

TEST(DoTest, LoneCallerIsNotSharedAndResultsAreNotCached) {
  G g;
  // A plain int is enough because Do runs the function in the calling task.
  int runs = 0;
  auto fn = [&]() -> halvern::Result<int> { return ++runs; };
  Result<int> a = g.Do("k", fn);
  Result<int> b = g.Do("k", fn);
  EXPECT_FALSE(a.Shared);
  EXPECT_EQ(a.Val, 1);
  EXPECT_EQ(b.Val, 2);
}

TEST(DoTest, ErrorIsSharedUnchangedAndNextCallRunsAgain) {
  G g;
  const Error boom = Error::New("boom");
  Chan<Unit> started(0), release(0);
  Result<int> first, second;
  Task t1 = Go("first", [&] {
    first = g.Do("k", [&]() -> halvern::Result<int> {
      started.Send(Unit{});
      release.Recv();
      return boom;
    });
  });
  started.Recv();
  Task t2 = Go("second", [&] { second = g.Do("k", [&]() -> halvern::Result<int> { return 1; }); });
  AwaitJoiners(g, "k", 1);
  release.Send(Unit{});
  t1.Join();
  t2.Join();
  EXPECT_EQ(first.Err, boom);
  EXPECT_EQ(second.Err, boom);
  // Finishing a run removes its key whether it failed or not, so this call runs its own function.
  EXPECT_EQ(g.Do("k", []() -> halvern::Result<int> { return 7; }).Val, 7);
}

TEST(DoTest, ExceptionReachesEveryCaller) {
  G g;
  Chan<Unit> started(0), release(0);
  std::atomic<int> caught{0};
  Task t1 = Go("first", [&] {
    try {
      g.Do("k", [&]() -> halvern::Result<int> {
        started.Send(Unit{});
        release.Recv();
        throw std::runtime_error("kaput");
      });
    } catch (const std::runtime_error& e) {
      if (std::string(e.what()) == "kaput") caught++;
    }
  });
  started.Recv();
  Task t2 = Go("second", [&] {
    try {
      // This function never runs; the joiner waits for the first run and has that run's exception
      // rethrown to it.
      g.Do("k", []() -> halvern::Result<int> { return 1; });
    } catch (const std::runtime_error& e) {
      if (std::string(e.what()) == "kaput") caught++;
    }
  });
  AwaitJoiners(g, "k", 1);
  release.Send(Unit{});
  t1.Join();
  t2.Join();
  EXPECT_EQ(caught.load(), 2);
}

TEST(PanicErrorTest, TextIsValueBlankLineAndStack) {
  Error err;
  try {
    throw std::logic_error("bad state");
  } catch (...) {
    err = MakePanicError(std::current_exception());
  }
  const PanicError* p = As<PanicError>(err);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->value(), "bad state");
  EXPECT_FALSE(p->stack().empty());
  EXPECT_EQ(err.Message(), "bad state\n\n" + p->stack());
}

// A function for DoChanContext that reports its start and the end of its
// context, then waits for release.
struct BlockingFn {
  // started and saw_cancel have room for one item, so the function can signal without a reader.
  // release has none, so the test's Send waits until the function takes it.
  Chan<Unit> started{1}, saw_cancel{1}, release{0};
  std::atomic<bool> returned{false};
  std::atomic<int> runs{0};

  halvern::Result<int> operator()(const Context& ctx) {
    runs++;
    started.Send(Unit{});
    // Select returns the index of the case that fired, so 1 means the context ended. The function
    // then still waits for release, which lets a test observe a run that is cancelled but not
    // finished.
    if (Select(Recv(release), Recv(ctx.Done())) == 1) {
      saw_cancel.Send(Unit{});
      release.Recv();
    }
    returned = true;
    return 5;
  }
};

TEST(DoChanContextTest, CancelledCallerLeavesWhileOthersStillWait) {
  G g;
  BlockingFn fn;
  auto [ctx1, cancel1] = WithCancel(Background());
  auto ch1 = g.DoChanContext(ctx1, "k", [&](const Context& c) { return fn(c); });
  // DoChanContext registers the caller before it returns, so both waiters are counted before
  // cancel1 runs, with no need for AwaitJoiners.
  auto ch2 = g.DoChanContext(Background(), "k", [&](const Context& c) { return fn(c); });
  fn.started.Recv();
  cancel1();
  // The waiter count drops from 2 to 1, so this caller is not the last: it neither cancels the run
  // nor waits for it.
  Result<int> r1 = ch1.Recv();  // at once, with the run still blocked
  EXPECT_EQ(r1.Err, ErrContextCanceled());
  EXPECT_EQ(r1.Val, 0);
  EXPECT_FALSE(r1.Shared);
  EXPECT_FALSE(fn.returned.load());

  fn.release.Send(Unit{});
  Result<int> r2 = ch2.Recv();
  EXPECT_FALSE(r2.Err);
  EXPECT_EQ(r2.Val, 5);
  // Shared counts callers that joined, so it stays true although one of them has left.
  EXPECT_TRUE(r2.Shared);
  EXPECT_EQ(fn.runs.load(), 1);
  // TrySelect gives -1 when no case is ready. The last waiter does cancel the run's context, but
  // only after the result arrived, when the function had already returned.
  EXPECT_EQ(TrySelect(Recv(fn.saw_cancel)), -1);  // the run was not cancelled
}

TEST(DoChanContextTest, LastCallerCancelsTheRunAndWaitsForIt) {
  G g;
  BlockingFn fn;
  auto [ctx, cancel] = WithCancel(Background());
  auto ch = g.DoChanContext(ctx, "k", [&](const Context& c) { return fn(c); });
  fn.started.Recv();
  cancel();
  fn.saw_cancel.Recv();  // the run's own context was cancelled
  std::atomic<bool> returned_when_answered{false};
  Task reader = Go("reader", [&] {
    Result<int> r = ch.Recv();
    // Sampled right after the answer arrives: the waiter holds it back until the run's done
    // channel closes, which happens after the function has returned.
    returned_when_answered = fn.returned.load();
    EXPECT_EQ(r.Err, ErrContextCanceled());
    // The run itself produced 5, but the ended context replaces the whole result, value included.
    EXPECT_EQ(r.Val, 0);
  });
  fn.release.Send(Unit{});
  reader.Join();
  EXPECT_TRUE(returned_when_answered.load());
}

TEST(DoChanContextTest, EndedContextWinsOverADeliveredValue) {
  // Whichever event the waiter sees first, a context that has ended by the
  // time the answer is ready yields its error, never the value.
  for (int i = 0; i < 50; i++) {
    G g;
    auto [ctx, cancel] = WithCancel(Background());
    // Cancelled before the call, so the waiter may see the ended context or the finished run
    // first; repeating gives both orders a chance to occur.
    cancel();
    auto ch = g.DoChanContext(ctx, "k", [](const Context&) -> halvern::Result<int> { return 9; });
    Result<int> r = ch.Recv();
    ASSERT_EQ(r.Err, ErrContextCanceled()) << "iteration " << i;
    ASSERT_EQ(r.Val, 0);
  }
}

TEST(DoChanContextTest, ExceptionReachesWaitersAsError) {
  G g;
  Chan<Unit> release(0);
  auto fn = [&](const Context&) -> halvern::Result<int> {
    release.Recv();
    throw std::runtime_error("exploded");
  };
  auto ch1 = g.DoChanContext(Background(), "k", fn);
  auto ch2 = g.DoChanContext(Background(), "k", fn);
  // One Send is enough, since the second call joined the first run and its copy of fn is never
  // called.
  release.Send(Unit{});
  for (auto* ch : {&ch1, &ch2}) {
    Result<int> r = ch->Recv();
    const PanicError* p = As<PanicError>(r.Err);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->value(), "exploded");
    EXPECT_TRUE(r.Shared);
  }
  // The key is free again afterwards.
  auto ch3 = g.DoChanContext(Background(), "k", [](const Context&) -> halvern::Result<int> { return 3; });
  // The key is erased before any result is sent, so a caller that has its answer can start a new
  // run at once.
  EXPECT_EQ(ch3.Recv().Val, 3);
}

TEST(DoChanContextTest, GroupMayGoAwayWhileARunIsInFlight) {
  Chan<Unit> release(0);
  Chan<Result<int>> ch;
  {
    // g is destroyed at the end of this block while the run is blocked. The detached tasks keep
    // the state and the call alive through shared pointers; release is declared outside because
    // the function refers to it.
    G g;
    ch = g.DoChanContext(Background(), "k", [&](const Context&) -> halvern::Result<int> {
      release.Recv();
      return 1;
    });
  }
  release.Send(Unit{});
  EXPECT_EQ(ch.Recv().Val, 1);
}

}  // namespace
}  // namespace halvern::singleflight
