// The deadlock watchdog on the backend's fake clock.
#include <gtest/gtest.h>

#include <thread>

#include "envknob/envknob.h"
#include "ipn/ipnlocal/lifecycle_test_util.h"

namespace halvern::ipnlocal::testing {

// Outside the anonymous namespace so that -rdynamic exports its name to the
// stack dump. Holds the backend lock until released.
[[gnu::noinline]] void HoldBackendLockForWatchdog(LocalBackend& b, std::atomic<bool>* held, DoneChan release) {
  // The flag is set only once the lock is held, so a test that sees it true knows that later
  // takers will block.
  BackendAccess::whileLocked(b, [&] {
    held->store(true);
    release.Recv();
  });
}

namespace {

// Polls in real time, as the awaited changes come from other threads: 6000 rounds of 5 ms, about
// 30 s at least. The last call of cond catches a change made during the final sleep.
bool waitUntil(const std::function<bool()>& cond) {
  for (int i = 0; i < 6000; i++) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

class DeadlockWatchdogTest : public BackendTest {
 protected:
  size_t pending() { return ts_.clock->PendingTimers(); }
};

TEST_F(DeadlockWatchdogTest, OverlappingChecksArmTheProbeOnce) {
  // Counts are compared with this baseline because the backend may have timers of its own pending
  // on the same clock.
  const size_t base = pending();
  {
    auto first = b_->CheckDeadlocks();
    EXPECT_EQ(pending(), base + 1);
    auto second = b_->CheckDeadlocks();
    EXPECT_EQ(pending(), base + 1);
    first.Done();
    EXPECT_EQ(pending(), base + 1) << "one check still in flight";
  }
  // The guard of first goes here too, after its explicit Done; it must not end the check a second
  // time, as an unmatched end is fatal.
  EXPECT_EQ(pending(), base) << "both done stops the probe";
}

TEST_F(DeadlockWatchdogTest, SecondCheckInTheSameSecondDoesNotReArm) {
  const size_t base = pending();
  // The fake clock moves only through Advance, so this check and the next begin in the same
  // second.
  b_->CheckDeadlocks().Done();
  auto again = b_->CheckDeadlocks();
  EXPECT_EQ(pending(), base);
  again.Done();
  ts_.clock->Advance(kSecond);
  auto later = b_->CheckDeadlocks();
  EXPECT_EQ(pending(), base + 1);
}

TEST_F(DeadlockWatchdogTest, ProbeWithoutChecksArmsNoReport) {
  LifecycleAccess::runDeadlockProbe(*b_);
  EXPECT_FALSE(LifecycleAccess::reportTimerArmed(*b_));
}

TEST_F(DeadlockWatchdogTest, StuckLockIsReportedAndRecovers) {
  std::atomic<bool> held{false};
  DoneChan release(0);
  std::thread stuck([&] { HoldBackendLockForWatchdog(*b_, &held, release); });
  ASSERT_TRUE(waitUntil([&] { return held.load(); }));

  auto check = b_->CheckDeadlocks();
  ts_.clock->Advance(5 * kSecond);
  // The probe runs on another task. Without this wait the clock could move on before the probe has
  // begun, and the report would come later than the times checked below.
  ASSERT_TRUE(waitUntil([&] { return LifecycleAccess::deadlockProbing(*b_); }));
  // 5 s + 29 s = 34 s, one second short of the report, which is due 30 s into the probe.
  ts_.clock->Advance(29 * kSecond);
  EXPECT_EQ(ts_.log->Count("ipnlocal: watchdog:"), 0);
  ts_.clock->Advance(kSecond);  // 35 s after the check began
  EXPECT_EQ(ts_.log->Count("ipnlocal: watchdog: a lock has been held for 35s; stacks of all tasks follow"), 1);
  EXPECT_GE(ts_.log->Count("HoldBackendLockForWatchdog"), 1);
  EXPECT_TRUE(HasWarning(*b_, "backend-stalled"));
  // This is the text the fatal ending logs, so a count of zero shows that the report took the path
  // that keeps the process alive.
  EXPECT_EQ(ts_.log->Count("ipnlocal: watchdog timeout"), 0);
  ts_.clock->Advance(5 * kSecond);

  release.Close();
  stuck.join();
  // Once the holder lets go, the blocked probe can finish and log the recovery. The warning is
  // polled for separately, so the test does not depend on which of the two comes first.
  ASSERT_TRUE(ts_.log->WaitFor("ipnlocal: watchdog: recovered after"));
  EXPECT_TRUE(waitUntil([&] { return !HasWarning(*b_, "backend-stalled"); }));
}

// Entry points that wait for the backend lock are watched while they wait
// and no longer once they are through.
TEST_F(DeadlockWatchdogTest, EntryPointsWaitingForTheLockAreWatched) {
  // Gives the backend a fake client for any it creates during the cases, such as in Start.
  BackendAccess::setCCGen(*b_, [this](const controlclient::Options&) {
    return Result<std::shared_ptr<controlclient::Client>>(
        std::shared_ptr<controlclient::Client>(std::make_shared<FakeControlClient>(ts_.log)));
  });
  FakeControlClient other(ts_.log);
  struct Case {
    const char* name;
    std::function<void()> call;
  };
  const std::vector<Case> cases = {
      {"Start", [&] { (void)b_->Start(ipn::Options{}); }},
      {"SetControlClientStatus", [&] { b_->SetControlClientStatus(other, controlclient::Status{}); }},
      {"netmap expiry", [&] { LifecycleAccess::handleNetmapExpiry(*b_, other); }},
      {"WatchNotifications",
       [&] {
         // The callback cancels the watch's own context, so WatchNotifications can return and the
         // caller thread can be joined.
         auto [ctx, cancel] = WithCancel(Background());
         b_->WatchNotifications(ctx, ipn::NotifyWatchOpt{}, [c = cancel] { c(); },
                                [](const std::shared_ptr<const ipn::Notify>&) { return true; });
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting from zero ties the count of 1 seen below to this case's call.
    ASSERT_EQ(LifecycleAccess::deadlockChecksInFlight(*b_), 0);
    std::atomic<bool> held{false}, done{false};
    DoneChan release(0);
    std::thread holder([&] {
      BackendAccess::whileLocked(*b_, [&] {
        held = true;
        release.Recv();
      });
    });
    ASSERT_TRUE(waitUntil([&] { return held.load(); }));
    std::thread caller([&] {
      c.call();
      done = true;
    });
    // A count of 1 while the lock is still held shows that the check begins before the wait for
    // the lock; done being false shows that the call has not got through.
    EXPECT_TRUE(waitUntil([&] { return LifecycleAccess::deadlockChecksInFlight(*b_) == 1; }));
    EXPECT_FALSE(done.load());
    release.Close();
    holder.join();
    caller.join();
    EXPECT_TRUE(waitUntil([&] { return LifecycleAccess::deadlockChecksInFlight(*b_) == 0; }));
  }
}

using DeadlockWatchdogDeathTest = DeadlockWatchdogTest;

TEST_F(DeadlockWatchdogDeathTest, FatalKnobEndsTheProcess) {
  // This style runs the statement in a freshly executed copy of the test binary instead of a bare
  // fork, which matters because the process may already have several threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        envknob::Setenv("QV_DEBUG_DEADLOCK_FATAL", "true");
        TestSystem s;
        auto b = *s.NewBackend();
        std::atomic<bool> held{false};
        DoneChan release(0);
        std::thread stuck([&] { HoldBackendLockForWatchdog(*b, &held, release); });
        stuck.detach();
        waitUntil([&] { return held.load(); });
        auto check = b->CheckDeadlocks();
        s.clock->Advance(5 * kSecond);
        waitUntil([&] { return LifecycleAccess::deadlockProbing(*b); });
        s.clock->Advance(30 * kSecond);
      },
      "ipnlocal: watchdog timeout");
}

TEST_F(DeadlockWatchdogDeathTest, UnbalancedDoneIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(LifecycleAccess::doneDeadlockCheck(*b_), "doneDeadlockCheck called without matching CheckDeadlocks");
}

}  // namespace
}  // namespace halvern::ipnlocal::testing
