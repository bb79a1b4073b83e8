/*
 * Exercises Pending, the helpers that take or answer one, and TrailingThrottle, with the test's
 * own thread as the GUI thread. Completions are only posted, so a test completes by hand, turns
 * the event loop with RunQueued or WaitFor, and then looks at the outcome. Timed tests move time
 * by advancing a FakeUiClock, so none of them waits for real intervals.
 */
#include "app/util/pending.h"

#include <gtest/gtest.h>

#include <QObject>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/util/coalescer.h"
#include "app/util/fake_ui_clock.h"
#include "app/util/single_flight.h"
#include "app/util/test_wait.h"
#include "app/util/trailing_throttle.h"
#include "app/util/with_timeout.h"
#include "app/util/write_chain.h"

namespace velmora::util {
namespace {

using halvern::Error;
using halvern::Result;
using std::chrono::milliseconds;

TEST(PendingTest, CompletesOnceAndNeverInsideTheCall) {
  Completer<int> complete;
  const auto pending = complete.pending();
  std::vector<int> seen;
  pending.Then([&seen](Result<int> r) { seen.push_back(*r); });
  complete(1);
  // Both completions are queued; when the loop runs, the second finds the outcome set and returns,
  // so seen gets 1 and not 2.
  complete(2);
  EXPECT_TRUE(seen.empty());  // not inside complete()
  RunQueued();
  EXPECT_EQ(seen, std::vector<int>{1});
  // Attached after the result: runs from the event loop too.
  pending.Then([&seen](Result<int> r) { seen.push_back(*r + 10); });
  EXPECT_EQ(seen.size(), 1u);
  RunQueued();
  EXPECT_EQ(seen, (std::vector<int>{1, 11}));
}

TEST(PendingTest, CompletesOnTheGuiThreadFromAnyThread) {
  Completer<std::string> complete;
  const auto pending = complete.pending();
  std::thread::id ran_on;
  const auto chained = pending.Then([&ran_on](const Result<std::string>& r) {
    ran_on = std::this_thread::get_id();
    return *r + "!";
  });
  // The worker has ended before the loop turns, so its outcome is already queued and this thread
  // is left to run the continuation.
  std::thread worker([complete = complete] { complete(std::string("hi")); });
  worker.join();
  const auto got = WaitFor(chained);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(**got, "hi!");
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

TEST(PendingTest, ReleasedGuardDropsItsContinuation) {
  Completer<int> complete;
  const auto pending = complete.pending();
  auto guard = std::make_unique<QObject>();
  bool ran = false;
  const auto chained = pending.Then(guard.get(), [&ran](Result<int>) { ran = true; });
  // The guard is looked at when the outcome is delivered, not when Then is called, so destroying
  // it in between is enough to skip the lambda.
  guard.reset();
  complete(5);
  const auto got = WaitFor(chained);
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(ran);
  EXPECT_TRUE(halvern::Is(got->error(), ErrGuardGone()));
}

TEST(PendingTest, ThrowingContinuationBecomesAnError) {
  // The written return type matters: a body that only throws would deduce void, and the chain
  // would be a Pending of Unit instead of int.
  const auto chained = Pending<int>::Ready(1).Then([](Result<int>) -> int { throw std::runtime_error("boom"); });
  const auto got = WaitFor(chained);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->error().Message(), "continuation threw: boom");
}

TEST(PendingTest, ThenFlattensResultsAndPendings) {
  const auto failed = Pending<int>::Ready(1).Then([](Result<int>) -> Result<int> { return Error::New("no"); });
  // The outer Pending completes only after the inner one has, and with its value: 2 * 10 arrives
  // as 20, not as a Pending inside a Pending.
  const auto nested = Pending<int>::Ready(2).Then([](Result<int> r) { return Pending<int>::Ready(*r * 10); });
  // A default-constructed Error stands for success, so this chain completes with an ok Unit.
  const auto unit = Pending<int>::Ready(3).Then([](Result<int>) { return Error(); });
  EXPECT_EQ(WaitFor(failed)->error().Message(), "no");
  EXPECT_EQ(**WaitFor(nested), 20);
  EXPECT_TRUE(WaitFor(unit)->ok());
}

// An operation of the bridge client's shape: it answers later on the GUI
// thread, and never once its context is gone.
struct FakeOperation {
  // Completions are kept in the caller's vector, which must outlive the operation. A test answers
  // by calling one; leaving it uncalled plays an operation that never completes.
  std::vector<std::function<void(Result<int>)>>* calls;
  void operator()(QObject*, std::function<void(Result<int>)> completion) const { calls->push_back(completion); }
};

TEST(PendingTest, OfWrapsAContextOperation) {
  std::vector<std::function<void(Result<int>)>> calls;
  QObject context;
  const auto answered = Pending<int>::Of(&context, FakeOperation{&calls});
  ASSERT_EQ(calls.size(), 1u);
  calls[0](7);
  EXPECT_EQ(**WaitFor(answered), 7);

  auto doomed_context = std::make_unique<QObject>();
  const auto abandoned = Pending<int>::Of(doomed_context.get(), FakeOperation{&calls});
  // calls[1] is never called: the answer comes from the context's destroyed signal, which Of
  // connects to.
  doomed_context.reset();
  EXPECT_TRUE(halvern::Is(WaitFor(abandoned)->error(), ErrContextGone()));
}

TEST(WithTimeoutTest, TimedOutOperationStillCompletesAndIsDropped) {
  FakeUiClock clock;
  Completer<int> complete;
  const auto operation = complete.pending();
  const auto raced = WithTimeout(clock, operation, milliseconds(3000));
  // One millisecond short of the limit. The loop is turned as well, or a result posted too early
  // would not show in done().
  clock.Advance(milliseconds(2999));
  RunQueued();
  EXPECT_FALSE(raced.done());
  clock.Advance(milliseconds(1));
  EXPECT_TRUE(halvern::Is(WaitFor(raced)->error(), ErrTimedOut()));
  complete(9);  // late: the operation completes, the race keeps its answer
  RunQueued();
  EXPECT_EQ(**WaitFor(operation), 9);
  EXPECT_TRUE(halvern::Is(raced.outcome()->error(), ErrTimedOut()));

  Completer<int> quick_done;
  const auto quick = quick_done.pending();
  const auto in_time = WithTimeout(clock, quick, milliseconds(100));
  quick_done(4);
  EXPECT_EQ(**WaitFor(in_time), 4);
  // The operation won the race, so its 100 ms timer must not be left on the clock.
  EXPECT_EQ(clock.pending_timers(), 0u);
}

TEST(WriteChainTest, KeepsOrderAfterAFailure) {
  WriteChain chain;
  std::vector<std::string> log;
  std::vector<Completer<Unit>> running;
  // A step logs its start, then either throws or parks a Completer in running. b throws before it
  // gets there, so running holds a at index 0 and c at index 1.
  const auto step = [&](std::string name, bool fail) {
    return [&log, &running, name, fail]() -> Pending<Unit> {
      log.push_back("start " + name);
      if (fail) throw std::runtime_error(name + " failed");
      Completer<Unit> complete;
      const auto p = complete.pending();
      running.push_back(complete);
      return p;
    };
  };
  const auto first = chain.Append<Unit>(step("a", false));
  const auto second = chain.Append<Unit>(step("b", true));
  const auto third = chain.Append<Unit>(step("c", false));
  RunQueued();
  EXPECT_EQ(log, std::vector<std::string>{"start a"});  // b waits for a
  // The failure of a stays with first: b starts next and throws, and c still starts, all within
  // the one RunQueued below.
  running.at(0)(Error::New("a failed"));
  RunQueued();
  EXPECT_EQ(log, (std::vector<std::string>{"start a", "start b", "start c"}));
  running.at(1)(Unit());
  EXPECT_EQ(WaitFor(first)->error().Message(), "a failed");
  EXPECT_EQ(WaitFor(second)->error().Message(), "b failed");
  EXPECT_TRUE(WaitFor(third)->ok());
}

TEST(WriteChainTest, StepsNotStartedWhenTheChainGoesAreDropped) {
  auto chain = std::make_unique<WriteChain>();
  Completer<Unit> finish_first;
  const auto first_step = finish_first.pending();
  const auto first = chain->Append<Unit>([first_step = first_step] { return first_step; });
  bool second_ran = false;
  const auto second = chain->Append<Unit>([&second_ran] {
    second_ran = true;
    return Pending<Unit>::Ready(Unit());
  });
  // Gets the first step started before the chain is destroyed. A started step still delivers its
  // result, while the waiting one ends with ErrGuardGone.
  RunQueued();
  chain.reset();
  finish_first(Unit());
  EXPECT_TRUE(WaitFor(first)->ok());
  EXPECT_TRUE(halvern::Is(WaitFor(second)->error(), ErrGuardGone()));
  EXPECT_FALSE(second_ran);
}

TEST(SingleFlightTest, SharesOneRunUntilItCompletes) {
  SingleFlight<int> flight;
  int starts = 0;
  std::vector<Completer<int>> runs;
  const auto start = [&]() {
    ++starts;
    Completer<int> complete;
    const auto p = complete.pending();
    runs.push_back(complete);
    return p;
  };
  const auto a = flight.Run(start);
  const auto b = flight.Run(start);
  EXPECT_EQ(starts, 1);
  runs[0](3);
  EXPECT_EQ(**WaitFor(a), 3);
  EXPECT_EQ(**WaitFor(b), 3);
  // Lets the flight see that its run has ended, after which the next Run starts a new one instead
  // of joining.
  RunQueued();
  EXPECT_FALSE(flight.running());
  (void)flight.Run(start);
  EXPECT_EQ(starts, 2);
}

TEST(CoalescerTest, RequestsDuringARunCauseOneMoreRun) {
  std::vector<Completer<Unit>> runs;
  Coalescer coalescer([&runs] {
    Completer<Unit> complete;
    const auto p = complete.pending();
    runs.push_back(complete);
    return p;
  });
  // The first request starts a run at once. The other two, made while it is going, fold into one
  // follow-up run, which a failure does not cancel.
  coalescer.Request();
  coalescer.Request();
  coalescer.Request();
  EXPECT_EQ(runs.size(), 1u);
  EXPECT_TRUE(coalescer.applying());
  runs[0](Error::New("failed run"));
  RunQueued();
  EXPECT_EQ(runs.size(), 2u);
  runs[1](Unit());
  RunQueued();
  EXPECT_EQ(runs.size(), 2u);
  EXPECT_FALSE(coalescer.applying());
}

TEST(TrailingThrottleTest, RunsAtMostOncePerIntervalAndAfterTheLastPoke) {
  FakeUiClock clock;
  std::vector<int64_t> runs;
  TrailingThrottle throttle(clock, milliseconds(500), [&] { runs.push_back(clock.Now().count()); });
  // In milliseconds: the first poke runs at 0, the second, also at 0, waits for 500, and the third
  // at 100 joins it. The clock then stands at 1100, 600 past the last run, so the last poke runs
  // without a further wait.
  throttle.Poke();
  clock.Advance(milliseconds(0));
  throttle.Poke();
  clock.Advance(milliseconds(100));
  throttle.Poke();  // already scheduled
  clock.Advance(milliseconds(1000));
  EXPECT_EQ(runs, (std::vector<int64_t>{0, 500}));
  throttle.Poke();  // long after the last run: at once
  clock.Advance(milliseconds(0));
  EXPECT_EQ(runs, (std::vector<int64_t>{0, 500, 1100}));
}

}  // namespace
}  // namespace velmora::util
