// Session-state reports from several engine tasks race a watch that asks
// for peer WireGuard state: the watch's initial state plus what follows it
// must add up to the backend's final record.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "ipn/ipnlocal/node_services_test_util.h"
#include "ipn/ipnlocal/prefs_test_util.h"
#include "runtime/task.h"

namespace halvern::ipnlocal {
namespace {

using testing::BackendAccess;
using testing::NodeServicesAccess;
using testing::PrefsFixture;
using testing::TestNetMap;
using testing::TestNode;

TEST(PeerWireGuardStateRace, ReportsFromFourTasksAndAWatchAgree) {
  PrefsFixture f;
  corvcfg::Node self = TestNode(1, "self.", {"100.64.0.1/32"});
  std::vector<corvcfg::Node> peers;
  for (int i = 2; i <= 5; i++) peers.push_back(TestNode(i, "p.", {"100.64.0." + std::to_string(i) + "/32"}));
  BackendAccess::setNetMap(*f.b, TestNetMap(std::move(self), std::move(peers)));

  Mutex mu;
  std::map<corvcfg::StableNodeID, ipn::PeerWireGuardState> seen;
  auto [ctx, cancel] = WithCancel(Background());
  DoneChan added(0);
  using S = wgengine::PeerWireGuardState;
  std::vector<Task> reporters;
  for (int i = 2; i <= 5; i++) {
    reporters.push_back(Go("wg-report", [&f, i] {
      const key::NodePublic k = testing::TestNodeKey(i);
      for (int round = 0; round < 50; round++) {
        f.ts.engine->ReportPeerState(k, S::kHandshake);
        f.ts.engine->ReportPeerState(k, S::kEstablished);
        if (round % 3 == 0) f.ts.engine->ReportPeerState(k, S::kNone);
      }
      f.ts.engine->ReportPeerState(k, S::kEstablished);
    }));
  }
  Task watcher = Go("wg-watch", [&, ctx = ctx] {
    f.b->WatchNotifications(
        // The reports outpace any queue; the sender waits rather than drop
        // the watch.
        ctx, ipn::NotifyPeerWireGuardState | ipn::NotifyInProcessNoDisconnect, [added] { added.Close(); },
        [&](const std::shared_ptr<const ipn::Notify>& n) {
          if (n->PeerState) {
            MutexLock l(mu);
            for (const auto& [id, st] : *n->PeerState) {
              if (st.PeerWireGuardState == ipn::PeerWireGuardStateNone) {
                seen.erase(id);
              } else {
                seen[id] = st.PeerWireGuardState;
              }
            }
          }
          return true;
        });
  });
  added.Recv();
  for (auto& t : reporters) t.Join();
  NodeServicesAccess::drainWGStates(*f.b);

  const auto final = NodeServicesAccess::wgStates(*f.b);
  ASSERT_EQ(final.size(), 4u);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    bool same = false;
    {
      MutexLock l(mu);
      same = seen.size() == final.size();
      for (const auto& [id, st] : final) same = same && seen.count(id) && seen[id] == st.PeerWireGuardState;
    }
    if (same || std::chrono::steady_clock::now() > deadline) {
      EXPECT_TRUE(same);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  cancel();
  watcher.Join();
}

}  // namespace
}  // namespace halvern::ipnlocal
