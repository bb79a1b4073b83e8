/*
 * Tests how contexts end and what they pass on: cancels and deadlines reach descendants but not
 * ancestors, values are found through any node, and WithoutCancel cuts off the ending alone.
 * Deadlines here run on the system clock, so the one test that waits for a deadline uses a short
 * timeout, and the others use past or hour-long ones.
 */
#include "runtime/context.h"

#include <gtest/gtest.h>

#include <atomic>

#include "runtime/task.h"

namespace halvern {
namespace {

bool IsRaised(const DoneChan& c) {
  Unit u;
  // Nothing is sent on these channels, so a receive that can proceed means the channel is closed.
  return c.TryRecv(&u);
}

TEST(ContextTest, BackgroundNeverEnds) {
  Context bg = Background();
  EXPECT_TRUE(bg.Done().IsNil());
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Deadline().has_value());
}

TEST(ContextTest, CancelPropagatesToChildrenNotParents) {
  auto [parent, cancel_parent] = WithCancel(Background());
  auto [child, cancel_child] = WithCancel(parent);
  // The value node in between is not cancellable, so the grandchild registers with child directly.
  auto [grandchild, cancel_gc] = WithCancel(WithValue(child, "k", 1));
  cancel_child();
  EXPECT_TRUE(IsRaised(child.Done()));
  EXPECT_TRUE(IsRaised(grandchild.Done()));
  EXPECT_TRUE(Is(grandchild.Err(), ErrContextCanceled()));
  EXPECT_FALSE(IsRaised(parent.Done()));
  EXPECT_FALSE(parent.Err());
  cancel_child();  // idempotent
  cancel_parent();
  cancel_gc();
}

TEST(ContextTest, ChildOfEndedParentStartsEnded) {
  auto [parent, cancel] = WithCancel(Background());
  cancel();
  auto [child, cc] = WithCancel(parent);
  EXPECT_TRUE(IsRaised(child.Done()));
  EXPECT_EQ(child.Err(), ErrContextCanceled());
  cc();
}

TEST(ContextTest, DeadlineEndsContextAndItsChildren) {
  auto [ctx, cancel] = WithTimeout(Background(), 20 * kMillisecond);
  auto [child, cc] = WithCancel(ctx);
  ASSERT_TRUE(ctx.Deadline().has_value());
  // The child has no deadline of its own; the lookup climbs to ctx.
  EXPECT_EQ(child.Deadline()->UnixNano(), ctx.Deadline()->UnixNano());
  Unit u;
  child.Done().Recv(&u);  // blocks until the deadline
  EXPECT_EQ(ctx.Err(), ErrDeadlineExceeded());
  EXPECT_EQ(child.Err(), ErrDeadlineExceeded());
  EXPECT_EQ(child.Err().Message(), "context deadline exceeded");
  cancel();
  cc();
}

TEST(ContextTest, PastDeadlineEndsAtOnceAndEarlierParentDeadlineWins) {
  // The time left is negative, so the context ends inside the call and no timer is scheduled.
  auto [past, c1] = WithDeadline(Background(), Time::Now().Add(-kSecond));
  EXPECT_EQ(past.Err(), ErrDeadlineExceeded());
  auto [parent, c2] = WithTimeout(Background(), kHour);
  auto [child, c3] = WithTimeout(parent, 2 * kHour);
  // 2 hours is later than the parent's 1, so the child takes over the parent's deadline.
  EXPECT_EQ(child.Deadline()->UnixNano(), parent.Deadline()->UnixNano());
  c1();
  c2();
  c3();
}

TEST(ContextTest, ValuesAndCauses) {
  // Both keys hold 0 on purpose: they are told apart by address, not by content.
  static const int kKeyA = 0, kKeyB = 0;
  Context c = WithValue(WithValue(Background(), &kKeyA, std::string("a")), &kKeyB, 2);
  ASSERT_NE(c.Value(&kKeyA), nullptr);
  EXPECT_EQ(std::any_cast<std::string>(*c.Value(&kKeyA)), "a");
  EXPECT_EQ(std::any_cast<int>(*c.Value(&kKeyB)), 2);
  static const int kMissing = 0;
  EXPECT_EQ(c.Value(&kMissing), nullptr);

  auto [cc, cancel] = WithCancelCause(c);
  const Error why = Error::New("peer went away");
  cancel(why);
  EXPECT_EQ(cc.Err(), ErrContextCanceled());
  // Err() stays the general cancel error while Cause() gives the caller's own.
  EXPECT_EQ(cc.Cause(), why);
  EXPECT_NE(cc.Value(&kKeyA), nullptr);
}

TEST(ContextTest, WithoutCancelKeepsValuesButNeverEnds) {
  static const int kKey = 0;
  auto [parent, cancel] = WithCancel(WithValue(Background(), &kKey, 1));
  Context detached = WithoutCancel(parent);
  cancel();
  EXPECT_FALSE(detached.Err());
  EXPECT_TRUE(detached.Done().IsNil());
  EXPECT_NE(detached.Value(&kKey), nullptr);
}

TEST(ContextTest, ConcurrentCancelAndDerive) {
  // Repeated so that the cancel lands before, during and after the derivations. A child that
  // missed it would wait out its one-hour deadline and hang the test.
  for (int round = 0; round < 50; ++round) {
    auto [root, cancel] = WithCancel(Background());
    TaskGroup g;
    for (int i = 0; i < 4; ++i) {
      g.Go("derive", [root = root] {
        auto [c, cc] = WithTimeout(root, kHour);
        Unit u;
        c.Done().Recv(&u);
        EXPECT_TRUE(c.Err());
        cc();
      });
    }
    cancel();
    g.Wait();
  }
}

}  // namespace
}  // namespace halvern

namespace halvern {
namespace {

TEST(ContextAfterFuncTest, RunsOnEndAndStopPreventsIt) {
  auto [ctx, cancel] = WithCancel(Background());
  DoneChan ran(0);
  auto stop1 = AfterFunc(ctx, [ran] { ran.Close(); });
  std::atomic<bool> other{false};
  auto stop2 = AfterFunc(ctx, [&] { other = true; });
  EXPECT_TRUE(stop2());
  // The first call already removed the function, so the second has nothing left to stop.
  EXPECT_FALSE(stop2());
  cancel();
  Unit u;
  ran.Recv(&u);  // ran
  // Ending the context emptied its list of functions, so stopping comes too late.
  EXPECT_FALSE(stop1());
  EXPECT_FALSE(other);
  EXPECT_FALSE(AfterFunc(Background(), [] {})());
}

}  // namespace
}  // namespace halvern
