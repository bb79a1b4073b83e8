// The notification bus under load: watchers join, resume and leave on their
// own tasks while notifications and client versions are sent and map
// updates arrive; the SSH server is asked for while preference edits shut
// it down. Leaving, counting and asking for the SSH server take none of the
// backend's lock, so without the components' own locks ThreadSanitizer
// reports a race here.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "ipn/ipnlocal/node_services_test_util.h"
#include "ipn/ipnlocal/prefs_test_util.h"
#include "runtime/task.h"
#include "util/eventbus/eventbus.h"

namespace halvern::ipnlocal {
namespace {

using testing::BackendAccess;
using testing::ExitNetMap;
using testing::ExitPeer;
using testing::PrefsAccess;
using testing::PrefsFixture;

constexpr int kRounds = 40;

class nullSSHServer final : public SSHServer {
 public:
  Error HandleSSHConn(std::shared_ptr<netio::Conn>) override { return Error(); }
  int NumActiveConns() override { return 0; }
  void OnPolicyChange() override {}
  void Shutdown() override {}
};

// Watches until it has seen two notifications, resuming once in between.
void watchBriefly(LocalBackend& b) {
  auto [ctx, cancel] = WithCancel(Background());
  int seen = 0;
  b.WatchNotifications(ctx, ipn::NotifyInitialState | ipn::NotifyPeerChanges, nullptr,
                       [&](const std::shared_ptr<const ipn::Notify>& n) {
                         if (++seen == 1 && !n->SessionID.empty()) {
                           (void)b.ResumeWatchNotifications(Background(), n->SessionID);
                         }
                         return seen < 2;
                       });
  cancel();
}

TEST(NotificationBusRace, WatchersComeAndGoWhileNotificationsFlow) {
  PrefsFixture f;
  ipn::Prefs prefs = ipn::NewPrefs();
  prefs.WantRunning = true;
  prefs.RunSSH = true;
  prefs.Persist.emplace();
  prefs.Persist->PrivateNodeKey = key::NewNode();
  f.Seed(prefs);
  auto bus = f.ts.bus->Client("race-client-version");
  auto versions = eventbus::Publish<corvcfg::ClientVersion>(bus);

  constexpr int kWatchers = 3;
  std::atomic<int> watching{kWatchers};
  TaskGroup g;
  for (int w = 0; w < kWatchers; w++) {
    g.Go("watcher", [&] {
      for (int i = 0; i < kRounds / 2; i++) watchBriefly(*f.b);
      watching--;
    });
  }
  // Until the watchers are done: one whose resume lost a race waits for a
  // second notification from here.
  g.Go("notifications", [&] {
    for (int i = 0; i < kRounds * 4 || watching.load() > 0; i++) {
      ipn::Notify n;
      n.ErrMessage = "note " + std::to_string(i);
      f.b->SendNotify(n);
      (void)BackendAccess::watchers(*f.b);
    }
  });
  g.Go("client versions", [&] {
    for (int i = 0; i < kRounds; i++) {
      versions->Publish(corvcfg::ClientVersion{.LatestVersion = "1." + std::to_string(i)});
    }
  });
  g.Go("map updates", [&] {
    for (int i = 0; i < kRounds; i++) {
      BackendAccess::setNetMap(*f.b, ExitNetMap(false, {ExitPeer(2, i % 2), ExitPeer(3, 2)}));
    }
  });
  g.Go("ssh", [&] {
    for (int i = 0; i < kRounds; i++) {
      BackendAccess::setSSHServer(*f.b, std::make_shared<nullSSHServer>());
      ipn::Prefs p = prefs;
      p.RunSSH = i % 2 == 0;
      (void)PrefsAccess::setPrefs(*f.b, p);
    }
  });
  g.Wait();

  // Every watch left the bus when it ended.
  EXPECT_EQ(BackendAccess::watchers(*f.b), 0u);
}

}  // namespace
}  // namespace halvern::ipnlocal
