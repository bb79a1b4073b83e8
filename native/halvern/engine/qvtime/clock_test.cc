#include "qvtime/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <initializer_list>
#include <vector>

#include "qvtime/fake_clock.h"
#include "runtime/callback_pool.h"
#include "runtime/context.h"
#include "runtime/runtimetest/task_limit.h"
#include "runtime/task.h"
#include "runtime/waitgroup.h"

namespace halvern::qvtime {
namespace {

TEST(FakeClockTest, TimersFireInDeadlineOrderWithNowAtEachDeadline) {
  auto clock = FakeClock::New();
  const Time start = clock->Now();
  std::vector<std::pair<int, Duration>> fired;
  auto t3 = clock->AfterFunc(3 * kSecond, [&] { fired.push_back({3, clock->Since(start)}); });
  auto t1 = clock->AfterFunc(1 * kSecond, [&] { fired.push_back({1, clock->Since(start)}); });
  auto t2 = clock->AfterFunc(2 * kSecond, [&] { fired.push_back({2, clock->Since(start)}); });
  clock->Advance(2500 * kMillisecond);
  ASSERT_EQ(fired.size(), 2u);
  EXPECT_EQ(fired[0], std::make_pair(1, 1 * kSecond));
  EXPECT_EQ(fired[1], std::make_pair(2, 2 * kSecond));
  EXPECT_EQ(clock->Since(start), 2500 * kMillisecond);
  EXPECT_TRUE(t3->Stop());
  EXPECT_FALSE(t3->Stop());
  EXPECT_FALSE(t1->Stop());  // already fired
  clock->Advance(kHour);
  EXPECT_EQ(fired.size(), 2u);
}

TEST(FakeClockTest, TimerResetAndTickerDropsWhenFull) {
  auto clock = FakeClock::New();
  Timer t = clock->NewTimer(kSecond);
  EXPECT_TRUE(t.ctl->Reset(5 * kSecond));
  clock->Advance(4 * kSecond);
  Time v;
  EXPECT_FALSE(t.C.TryRecv(&v));
  clock->Advance(kSecond);
  EXPECT_TRUE(t.C.TryRecv(&v));
  EXPECT_FALSE(t.ctl->Reset(kSecond));  // had fired

  Ticker tk = clock->NewTicker(kSecond);
  clock->Advance(3 * kSecond);  // three ticks; the queue holds one
  EXPECT_TRUE(tk.C.TryRecv(&v));
  EXPECT_FALSE(tk.C.TryRecv(&v));
  tk.ctl->Reset(10 * kSecond);
  clock->Advance(9 * kSecond);
  EXPECT_FALSE(tk.C.TryRecv(&v));
  clock->Advance(kSecond);
  EXPECT_TRUE(tk.C.TryRecv(&v));
  tk.ctl->Stop();
  clock->Advance(kHour);
  EXPECT_FALSE(tk.C.TryRecv(&v));
}

TEST(StdClockTest, TimerAndAfterFuncFire) {
  StdClock clock;
  Timer t = clock.NewTimer(kMillisecond);
  Time v;
  EXPECT_TRUE(t.C.Recv(&v));
  WaitGroup wg;
  wg.Add(1);
  auto af = clock.AfterFunc(kMillisecond, [&] { wg.Done(); });
  wg.Wait();
  Timer never = clock.NewTimer(kHour);
  EXPECT_TRUE(never.ctl->Stop());
}

TEST(DefaultClockTest, ZeroValueIsTheSystemClock) {
  DefaultClock zero;
  DefaultClock std_backed(std::make_shared<StdClock>());
  const Time a = zero.Now(), b = std_backed.Now();
  EXPECT_LT(b.Sub(a), kMinute);
  EXPECT_GE(b.Sub(a), Duration(0));
  auto fake = FakeClock::New();
  DefaultClock faked(fake);
  EXPECT_EQ(faked.Now(), fake->Now());
}

}  // namespace
}  // namespace halvern::qvtime

namespace halvern::qvtime {
namespace {

// Functions run on a bounded pool: many firings, one after another and all
// at once, start no more tasks than the pool may hold.
TEST(StdClockTest, AfterFuncFiringsReuseAFewTasks) {
  StdClock clock;
  const int64_t before = TasksStarted();
  for (int i = 0; i < 300; ++i) {
    DoneChan ran(0);
    auto t = clock.AfterFunc(Duration(0), [ran] { ran.Close(); });
    Unit u;
    ran.Recv(&u);
  }
  WaitGroup wg;
  wg.Add(300);
  std::vector<std::shared_ptr<TimerController>> timers;
  for (int i = 0; i < 300; ++i) timers.push_back(clock.AfterFunc(kMillisecond, [&] { wg.Done(); }));
  wg.Wait();
  EXPECT_LE(TasksStarted() - before, int64_t{kTimerPoolWorkers});
}

// A function that blocks does not hold back other timers' functions.
TEST(StdClockTest, BlockedAfterFuncDoesNotHoldOtherTimers) {
  StdClock clock;
  DoneChan release(0), blocked_done(0), other_ran(0);
  auto blocked = clock.AfterFunc(Duration(0), [=] {
    Unit u;
    release.Recv(&u);
    blocked_done.Close();
  });
  auto other = clock.AfterFunc(kMillisecond, [=] { other_ran.Close(); });
  Unit u;
  other_ran.Recv(&u);
  EXPECT_FALSE(blocked_done.TryRecv(&u));
  release.Close();
  blocked_done.Recv(&u);
}

// With a pool of its own, functions run there; once the owner closes the
// pool, its tasks are gone and a timer that fires later runs nothing.
TEST(StdClockTest, AfterFuncOnOwnPoolEndsWithThePool) {
  auto pool = std::make_shared<CallbackPool>(CallbackPool::Options{.name = "own-timers", .max_workers = 2});
  StdClock clock(pool);
  DoneChan ran(0);
  auto t = clock.AfterFunc(Duration(0), [ran] { ran.Close(); });
  Unit u;
  ran.Recv(&u);
  EXPECT_EQ(pool->Workers(), 1u);
  pool->Close();
  EXPECT_EQ(pool->Workers(), 0u);

  DoneChan late(0), probe(0);
  auto after_close = clock.AfterFunc(Duration(0), [late] { late.Close(); });
  // Timers fire in deadline order on one task: once a later one has fired,
  // the earlier one has too.
  auto marker = StdClock().AfterFunc(kMillisecond, [probe] { probe.Close(); });
  probe.Recv(&u);
  EXPECT_FALSE(late.TryRecv(&u));
}

}  // namespace
}  // namespace halvern::qvtime

namespace halvern::qvtime {
namespace {

bool Ended(const Context& ctx) {
  Unit u;
  return ctx.Done().TryRecv(&u);
}

// A context on the system clock ends at its deadline when no task can start:
// its timer needs none.
TEST(StdClockTest, ContextDeadlineNeedsNoTask) {
  StdClock clock;
  DefaultClock forwarding;
  for (Clock* c : std::initializer_list<Clock*>{&clock, &forwarding}) {
    runtimetest::TaskLimit limit;
    auto [ctx, cancel] = WithTimeout(Background(), 20 * kMillisecond, *c);
    Timer guard = clock.NewTimer(30 * kSecond);  // a hang guard only
    EXPECT_EQ(Select(Recv(ctx.Done()), Recv(guard.C)), 0);
    EXPECT_EQ(ctx.Err(), ErrDeadlineExceeded());
    cancel();
  }
}

// A context's deadline follows the clock it was given: it ends exactly when
// the fake clock reaches it, and cancelling first releases the fake timer.
TEST(FakeClockTest, ContextDeadlineFollowsTheClock) {
  auto clock = FakeClock::New();
  const Time start = clock->Now();
  auto [ctx, cancel] = WithTimeout(Background(), 5 * kSecond, *clock);
  auto [child, cancel_child] = WithCancel(ctx);
  EXPECT_EQ(*ctx.Deadline(), start.Add(5 * kSecond));
  clock->Advance(5 * kSecond - kNanosecond);
  EXPECT_FALSE(Ended(ctx));
  EXPECT_FALSE(ctx.Err());
  clock->Advance(kNanosecond);
  EXPECT_TRUE(Ended(ctx));
  EXPECT_TRUE(Ended(child));
  EXPECT_EQ(ctx.Err(), ErrDeadlineExceeded());
  EXPECT_EQ(clock->PendingTimers(), 0u);

  auto [early, cancel_early] = WithDeadline(Background(), start.Add(kHour), *clock);
  EXPECT_EQ(clock->PendingTimers(), 1u);
  auto [same, cancel_same] = WithDeadline(Background(), start.Add(kHour), *clock);
  EXPECT_EQ(clock->ArmedAt(start.Add(kHour)), 2u);
  EXPECT_EQ(clock->ArmedAt(start.Add(kHour - kNanosecond)), 0u);
  cancel_same();
  cancel_early();
  EXPECT_EQ(clock->PendingTimers(), 0u);
  EXPECT_EQ(clock->ArmedAt(start.Add(kHour)), 0u);
  EXPECT_EQ(early.Err(), ErrContextCanceled());

  auto [past, cancel_past] = WithDeadline(Background(), start, *clock);
  EXPECT_EQ(past.Err(), ErrDeadlineExceeded());
  cancel();
  cancel_child();
  cancel_past();
}

}  // namespace
}  // namespace halvern::qvtime
