// Feature re-apply and the refresh gates the running status drives.
#include "app/state/tunnel_controller_test_util.h"
#include "gtest/gtest.h"

namespace velmora::state {
namespace {

bool Contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// With nothing saved and every switch off, a connect still tells the engine its routes and lists
// the account's tunnels. Each other feature must stay silent instead of being switched off
// explicitly.
TEST_F(TunnelControllerTest, WithEverySwitchOffOnlyRoutesAndTunnelsAreReapplied) {
  SignInAsGuest();
  // Drops the requests that signing in made, so what Recorded() holds later comes from the
  // connect.
  svc_->Admin("DELETE", "/admin/recorded");
  TunnelController& c = Make();
  Emit(Running(1));
  WaitUntil([&] { return c.featuresReapplied(); });
  ASSERT_EQ(Count("setAdvertiseRoutes"), 1u);
  // The "?" fallback makes a missing argument fail here; the empty text has to have been sent.
  EXPECT_EQ(channel::Text(LastArgs("setAdvertiseRoutes"), "routes", "?"), "");
  for (const char* m : {"startProxy", "setSystemProxy", "enableMeshFS", "enableMeshExec", "enableDeskStream",
                        "setAdvertiseExitNode", "setAcceptRoutes"}) {
    EXPECT_EQ(Count(m), 0u) << m;
  }
  EXPECT_TRUE(Contains(Recorded(), "GET /api/v1/me/tunnels"));
}

TEST_F(TunnelControllerTest, EverySwitchOnIsHandedToTheEngine) {
  // Each setter is driven to completion before the controller exists, so the switches are already
  // stored when the first running status arrives.
  for (const util::Pending<util::Unit>& set : {prefs_->setMeshExecEnabled(true), prefs_->setAcceptRoutesEnabled(true),
                                               prefs_->setMeshFSEnabled(true), prefs_->setDeskStreamEnabled(true)}) {
    ASSERT_TRUE(Drive(set).ok());
  }
  ASSERT_TRUE(Drive(prefs_->setShareLocalNetworkRoutes({"192.168.1.0/24", "10.0.0.0/8"})).ok());
  TunnelController& c = Make();
  Emit(Running(1));
  WaitUntil([&] { return c.featuresReapplied(); });
  EXPECT_TRUE(channel::Bool(LastArgs("enableMeshExec"), "enable"));
  EXPECT_TRUE(channel::Bool(LastArgs("setAcceptRoutes"), "enable"));
  EXPECT_TRUE(channel::Bool(LastArgs("enableMeshFS"), "enable"));
  EXPECT_TRUE(channel::Bool(LastArgs("enableDeskStream"), "enable"));
  // The saved list goes out as one string joined with a comma and a space, in saved order.
  EXPECT_EQ(channel::Text(LastArgs("setAdvertiseRoutes"), "routes"), "192.168.1.0/24, 10.0.0.0/8");
}

TEST_F(TunnelControllerTest, TheLocalAndSystemProxyFollowTheirSwitches) {
  ASSERT_TRUE(Drive(prefs_->setProxyEnabled(true)).ok());
  TunnelController& c = Make();
  Emit(Running(1));
  WaitUntil([&] { return c.featuresReapplied(); });
  ASSERT_EQ(Count("startProxy"), 1u);
  EXPECT_EQ(channel::Text(LastArgs("startProxy"), "listenAddr"), "127.0.0.1:8015");
  EXPECT_EQ(channel::Text(LastArgs("startProxy"), "mode"), "both");
  // Running(1) names no exit node, so the local proxy alone does not touch the system setting.
  EXPECT_EQ(Count("setSystemProxy"), 0u);
  // An exit node in use sets the system proxy; disconnect clears it.
  ASSERT_TRUE(Drive(prefs_->setProxyEnabled(false)).ok());
  // The stop ends the first connection, so the next running status starts a new re-apply.
  Emit({{"state", "Stopped"}});
  Emit(Running(2, "exit-1"));
  // The proxy switch is off by now, so it is the exit node that brings up the local proxy and
  // points the system at it.
  WaitUntil([&] { return Count("setSystemProxy") == 1; });
  EXPECT_TRUE(channel::Bool(LastArgs("setSystemProxy"), "enable"));
  EXPECT_EQ(channel::Text(LastArgs("setSystemProxy"), "proxyUrl"), "127.0.0.1:8015");
  ASSERT_TRUE(Drive(c.disconnect()).ok());
  ASSERT_EQ(Count("setSystemProxy"), 2u);
  // The fallback of true makes a call without the argument fail, so the clearing must be explicit.
  EXPECT_FALSE(channel::Bool(LastArgs("setSystemProxy"), "enable", true));
  // A proxy without an address: no system proxy.
  fake_.Script("startProxy", {FakeReply::Text(R"({"running":true,"mode":"both","addr":""})")});
  Emit(Running(3, "exit-1"));
  WaitUntil([&] { return c.featuresReapplied(); });
  // One start for the switch and one for each of the two connects with an exit node. The last
  // answers with an empty address, which leaves the system proxy calls at the earlier set and
  // clear.
  EXPECT_EQ(Count("startProxy"), 3u);
  EXPECT_EQ(Count("setSystemProxy"), 2u);
}

TEST_F(TunnelControllerTest, ExitRoutesAreApprovedOnlyAfterTheEngineAdvertises) {
  SignInAsGuest();
  ASSERT_TRUE(Drive(prefs_->setExitNodeEnabled(true)).ok());
  fake_.Script("selfStatus", {FakeReply::Text(R"({"nodeID":"42","ipv4":"100.64.0.7"})")});
  // The first connect is refused and the second accepted, so one test sees both sides of the gate.
  fake_.Script("setAdvertiseExitNode", {FakeReply::Text(R"({"ok":false,"errorCode":"x","error":"no"})"),
                                        FakeReply::Text(R"({"ok":true})")});
  svc_->Admin("DELETE", "/admin/recorded");
  TunnelController& c = Make();
  Emit(Running(1));
  WaitUntil([&] { return c.featuresReapplied(); });
  // The re-apply still finishes after the refusal; it just never asks the service to approve
  // routes that the engine does not advertise.
  EXPECT_FALSE(Contains(Recorded(), "POST /api/v1/me/nodes/42/approve-exit-routes"));
  Emit({{"state", "Stopped"}});
  Emit(Running(2));
  WaitUntil([&] { return c.featuresReapplied(); });
  // The 42 in the path is the nodeID that selfStatus answered.
  EXPECT_TRUE(Contains(Recorded(), "POST /api/v1/me/nodes/42/approve-exit-routes"));
}

TEST_F(TunnelControllerTest, ADropDuringTheReapplyLeavesItUnfinished) {
  // The held reply stops the re-apply in the middle, which leaves room for the error status to
  // arrive before it continues.
  fake_.Script("setAdvertiseRoutes", {FakeReply::Held(channel::MethodResult::Success(std::string(R"({"ok":true})")))});
  TunnelController& c = Make();
  Emit(Running(1));
  Emit({{"state", "Error"}});
  // A successful release proves that the call really was waiting when the error came.
  ASSERT_TRUE(fake_.Release("setAdvertiseRoutes"));
  Pump();
  // The late success must not mark a connection that has already dropped as re-applied.
  EXPECT_FALSE(c.featuresReapplied());
}

// Running fetches at 0 s, skips at 1 s, fetches at 3 s and again at 4 s because the exit node
// changed. The status at 5 s is too soon, so its fetch is put off until 7 s, three seconds after
// the last one.
TEST_F(TunnelControllerTest, PeerRefreshGate) {
  Make();
  Emit(Running(1));
  ASSERT_EQ(Count("peers"), 1u);
  Emit(Running(1));
  EXPECT_EQ(Count("peers"), 1u) << "same sequence";
  Advance(seconds(1));
  Emit(Running(2));
  EXPECT_EQ(Count("peers"), 1u) << "1 s after the last";
  Advance(seconds(2));
  Emit(Running(3));
  EXPECT_EQ(Count("peers"), 2u) << "3 s after the last";
  Advance(seconds(1));
  Emit(Running(4, "exit-1"));
  EXPECT_EQ(Count("peers"), 3u) << "the exit node changed";
  // A status skipped as too soon is not lost: its peers come once the
  // spacing has passed, though no status follows.
  Advance(seconds(1));
  Emit(Running(5, "exit-1"));
  EXPECT_EQ(Count("peers"), 3u);
  Advance(seconds(2));
  EXPECT_EQ(Count("peers"), 4u) << "owed since 1 s after the last";
  // With no new status, a long wait must not turn the one postponed fetch into a repeating one.
  Advance(seconds(10));
  EXPECT_EQ(Count("peers"), 4u) << "owed once";
}

// An unchanged sequence refreshes again after 5 s, not after 4 s, while a new sequence does not
// wait at all.
TEST_F(TunnelControllerTest, ForwardsRefreshGate) {
  Make();
  Emit(Running(5));
  ASSERT_EQ(forwardRefreshes_, 1);
  Advance(seconds(4));
  Emit(Running(5));
  EXPECT_EQ(forwardRefreshes_, 1);
  Advance(seconds(1));
  Emit(Running(5));
  EXPECT_EQ(forwardRefreshes_, 2);
  Emit(Running(6));
  EXPECT_EQ(forwardRefreshes_, 3) << "a new sequence runs at once";
}

TEST_F(TunnelControllerTest, ASelfStatusWithoutIdKeepsTheOneWithAnId) {
  fake_.Script("selfStatus", {FakeReply::Text(R"({"nodeID":"n7DEV","ipv4":"100.64.0.7"})"),
                              FakeReply::Text(R"({"ipv4":"100.64.0.8"})")});
  TunnelController& c = Make();
  Emit(Running(1));
  Advance(seconds(3));
  Emit(Running(2));
  // Three calls mean that the second scripted reply, the one without an id, has been delivered.
  EXPECT_GE(Count("selfStatus"), 3u);
  EXPECT_EQ(c.selfStatus().nodeID, "n7DEV");
  // The address stays at the old value too: the reply without an id is dropped whole and not
  // merged field by field.
  EXPECT_EQ(c.selfStatus().ipv4, "100.64.0.7");
  EXPECT_EQ(prefs_->selfNodeID(), "n7DEV");
}

TEST_F(TunnelControllerTest, TheLanKickWaitsForAnOnlinePeer) {
  // In the first list p1 has an address but is offline, and p2 is online but has no address, so
  // neither can be pinged.
  fake_.Script("peers", {FakeReply::Text(R"([{"id":"p1","online":false,"ipv4":"100.64.0.8"},{"id":"p2","online":true}])"),
                         FakeReply::Text(R"([{"id":"p1","online":true,"ipv4":"100.64.0.8"},
                                             {"id":"p2","online":true,"ipv6":"fd7a::2"}])")});
  Make();
  Emit(Running(1));
  EXPECT_EQ(Count("ping"), 0u);
  // Three seconds pass the peer refresh spacing, so the second scripted list is read.
  Advance(seconds(3));
  Emit(Running(2));
  ASSERT_EQ(Count("ping"), 2u);
  EXPECT_EQ(channel::Text(fake_.CallsOf("ping")[0].arguments, "target"), "100.64.0.8");
  // A peer without an IPv4 address is pinged at its IPv6 one.
  EXPECT_EQ(channel::Text(fake_.CallsOf("ping")[1].arguments, "target"), "fd7a::2");
  EXPECT_EQ(channel::Int64(LastArgs("ping"), "timeoutMs"), 2000);
  Advance(seconds(3));
  Emit(Running(3));
  // The two pings belong to one kick, one for each reachable peer; later peer lists on the same
  // connection add none.
  EXPECT_EQ(Count("ping"), 2u) << "once per connection";
}

}  // namespace
}  // namespace velmora::state
