#include "util/race/race.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "qvtime/fake_clock.h"

namespace halvern::race {
namespace {

using Str = std::string;

// An attempt that waits for its context to end and reports that.
Result<Str> UntilDone(const Context& c) {
  c.Done().Recv();
  return c.Err();
}

TEST(RaceTest, ZeroDelayStartsBothAndFirstSuccessWins) {
  // Either attempt may be the one that succeeds; the other waits for its
  // context, which the win ends.
  for (bool second_wins : {false, true}) {
    Func<Str> win = [](const Context&) -> Result<Str> { return Str("answer"); };
    auto r = New<Str>(Duration::zero(), second_wins ? Func<Str>(UntilDone) : win,
                      second_wins ? win : Func<Str>(UntilDone), qvtime::FakeClock::New());
    Result<Str> got = r.Start(Background());
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, "answer");
  }
}

TEST(RaceTest, FirstFailureStartsSecondWithoutWaitingForDelay) {
  // The fake clock never moves, so only the first attempt's failure can
  // start the second one.
  auto clock = qvtime::FakeClock::New();
  std::atomic<bool> second_called{false};
  auto r = New<Str>(
      2 * kSecond, [](const Context&) -> Result<Str> { return Error::New("udp: timeout"); },
      [&](const Context&) -> Result<Str> {
        second_called = true;
        return Str("tcp answer");
      },
      clock);
  Result<Str> got = r.Start(Background());
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, "tcp answer");
  EXPECT_TRUE(second_called);
}

TEST(RaceTest, SecondFailingFirstKeepsWaitingForFirst) {
  Chan<Unit> second_failed(1);
  auto r = New<Str>(
      Duration::zero(),
      [&](const Context&) -> Result<Str> {
        second_failed.Recv();
        return Str("udp answer");
      },
      [&](const Context&) -> Result<Str> {
        second_failed.Send(Unit{});
        return Error::New("tcp: refused");
      },
      qvtime::FakeClock::New());
  Result<Str> got = r.Start(Background());
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, "udp answer");
}

TEST(RaceTest, FirstSuccessBeforeDelayNeverCallsSecond) {
  auto clock = qvtime::FakeClock::New();
  std::atomic<bool> second_called{false};
  auto r = New<Str>(
      2 * kSecond, [](const Context&) -> Result<Str> { return Str("udp answer"); },
      [&](const Context&) -> Result<Str> {
        second_called = true;
        return Str("tcp answer");
      },
      clock);
  Result<Str> got = r.Start(Background());
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "udp answer");
  // The second attempt stops its timer once it saw the context end; moving
  // the clock past the delay afterwards must not start it either.
  while (clock->PendingTimers() != 0) std::this_thread::yield();
  clock->Advance(3 * kSecond);
  EXPECT_FALSE(second_called);
}

TEST(RaceTest, BothFailJoinsErrorsInArrivalOrder) {
  // The second attempt can only start after the first failed (the clock never
  // moves), so the arrival order is fixed.
  const Error udp = Error::New("udp: timeout");
  const Error tcp = Error::New("tcp: refused");
  auto r = New<Str>(
      2 * kSecond, [&](const Context&) -> Result<Str> { return udp; },
      [&](const Context&) -> Result<Str> { return tcp; }, qvtime::FakeClock::New());
  Result<Str> got = r.Start(Background());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "udp: timeout\ntcp: refused");
  EXPECT_TRUE(Is(got.error(), udp));
  EXPECT_TRUE(Is(got.error(), tcp));
}

TEST(RaceTest, CallerContextEndingBeforeSecondStartsReportsIt) {
  auto [ctx, cancel] = WithCancel(Background());
  std::atomic<bool> second_called{false};
  const Error aborted = Error::New("udp: aborted");
  auto r = New<Str>(
      2 * kSecond,
      [&](const Context& c) -> Result<Str> {
        c.Done().Recv();
        return aborted;
      },
      [&](const Context&) -> Result<Str> {
        second_called = true;
        return Str("tcp answer");
      },
      qvtime::FakeClock::New());
  Task canceller = Go("cancel", [&cancel = cancel] { cancel(); });
  Result<Str> got = r.Start(ctx);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(Is(got.error(), aborted));
  EXPECT_TRUE(Is(got.error(), ErrContextCanceled()));
  EXPECT_FALSE(second_called);
}

}  // namespace
}  // namespace halvern::race
