/*
 * Stresses authReconfig from four tasks on one backend while a fifth feeds in control statuses
 * with new maps and a sixth reports engine statuses. The control client, prefs and node key are
 * set up before the tasks start, and all six then share the backend until Wait joins them. Only
 * after that are the pending flag, the call count and the engine's reconfigure count read.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "ipn/ipnlocal/ipnlocal_test_util.h"
#include "ipn/ipnlocal/node_backend_test_util.h"
#include "runtime/task.h"

namespace halvern::ipnlocal {
namespace {

using testing::BackendAccess;
using testing::TestSystem;

// Four tasks reconfigure while control statuses with changing maps and
// engine statuses arrive; the pending flag lets at most one caller wait.
TEST(ReconfigRace, ConcurrentCallersStatusesAndMaps) {
  TestSystem s;
  auto b = *s.NewBackend();
  auto cc = std::make_shared<testing::FakeControlClient>(s.log);
  BackendAccess::setControlClient(*b, cc);
  BackendAccess::setPrefs(*b, true, false, true);
  const key::NodePublic self = BackendAccess::prefs(*b)->Persist->PrivateNodeKey.Public();

  std::atomic<int> calls{0};
  TaskGroup g;
  for (int t = 0; t < 4; t++) {
    g.Go("reconfig", [&] {
      for (int i = 0; i < 200; i++) {
        b->authReconfig();
        calls++;
      }
    });
  }
  g.Go("control", [&] {
    for (int i = 0; i < 50; i++) {
      corvcfg::Node n = testing::TestNode(1, "self", {Sprintf("100.64.0.%d/32", 1 + i % 4)});
      n.Key = self;
      controlclient::Status st;
      st.LoggedIn = true;
      st.NetMap = testing::TestNetMap(n, {testing::TestNode(2, "peer", {"100.64.1.2/32"}, {"10.0.0.0/8"})});
      BackendAccess::applyStatus(*b, cc.get(), st);
    }
  });
  g.Go("engine", [&] {
    const Time t0 = s.clock->Now();
    for (int i = 1; i <= 100; i++) s.engine->ReportStatus(i % 2, 1, t0.Add(Duration(i)));
  });
  g.Wait();
  EXPECT_FALSE(BackendAccess::reconfigPending(*b));
  EXPECT_EQ(calls.load(), 800);
  EXPECT_GT(s.engine->Reconfigs(), 0);
  b->Shutdown();
}

}  // namespace
}  // namespace halvern::ipnlocal
