/*
 * Loads one backend from many tasks at once, then checks its state and teardown. Watchers start
 * first, and one hands its session ID over a channel; senders, engine statuses and the resume
 * follow. Senders finish before the watchers are cancelled, and after shutdown no watcher may
 * remain registered.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "ipn/ipnlocal/ipnlocal_test_util.h"
#include "runtime/task.h"

namespace halvern::ipnlocal {
namespace {

using testing::BackendAccess;
using testing::TestSystem;

// Eight watchers receive while four tasks send, engine statuses arrive and
// one watcher resumes: every path through mu_ at once.
TEST(LocalBackendRace, WatchersSendersStatusesAndResume) {
  TestSystem s;
  auto b = *s.NewBackend();
  BackendAccess::setControlClient(*b, std::make_shared<testing::FakeControlClient>(s.log));
  BackendAccess::setPrefs(*b, true, false, true);
  b->currentNode()->SetNetMap(testing::TestNetMap());
  BackendAccess::stateMachine(*b);

  auto [ctx, cancel] = WithCancel(Background());
  std::atomic<int> received{0};
  Chan<std::string> firstSession(1);
  TaskGroup watchers;
  for (int i = 0; i < 8; i++) {
    const ipn::NotifyWatchOpt mask =
        i == 0 ? ipn::NotifyInitialState | ipn::NotifySuspendWhenBehind : ipn::NotifyPeerChanges;
    watchers.Go("watch", [&, mask, i, ctx = ctx] {
      b->WatchNotifications(ctx, mask, nullptr, [&, i](const std::shared_ptr<const ipn::Notify>& n) {
        // The one-slot channel and TrySend keep this callback from blocking if later notifies also
        // carry a session ID.
        if (i == 0 && !n->SessionID.empty()) firstSession.TrySend(n->SessionID);
        received++;
        return true;
      });
    });
  }
  const std::string id = firstSession.Recv();

  TaskGroup senders;
  for (int t = 0; t < 4; t++) {
    senders.Go("send", [&] {
      for (int i = 0; i < 200; i++) {
        ipn::Notify n;
        n.ErrMessage = "m";
        b->SendNotify(n);
      }
    });
  }
  senders.Go("status", [&] {
    const Time t0 = s.clock->Now();
    // Times rise with i, and the last status passes 100 % 3 = 1, not 0, as its first argument.
    for (int i = 1; i <= 100; i++) s.engine->ReportStatus(i % 3, 0, t0.Add(Duration(i)));
  });
  senders.Go("resume", [&] { (void)b->ResumeWatchNotifications(Background(), id); });
  senders.Wait();
  EXPECT_EQ(b->State(), ipn::State::Running);
  EXPECT_GT(received.load(), 0);
  // The callbacks always return true, so the watchers need this cancel before the wait below can
  // finish.
  cancel();
  watchers.Wait();
  b->Shutdown();
  EXPECT_EQ(BackendAccess::watchers(*b), 0u);
}

}  // namespace
}  // namespace halvern::ipnlocal
