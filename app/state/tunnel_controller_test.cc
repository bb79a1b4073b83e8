// The connection controller's connect path, status handling, start
// watchdog, reconnect back-off, exit node and logout, over a scripted
// engine and devnet-svc.
#include "app/state/tunnel_controller.h"

#include "app/services/api_error.h"
#include "app/state/tunnel_controller_test_util.h"
#include "gtest/gtest.h"

namespace velmora::state {
namespace {

using bridge::testing::FakeReply;

TEST_F(TunnelControllerTest, StateNamesAreExactAndOnlyRunningCountsPeers) {
  fake_.Script("peers", {FakeReply::Text(R"([{"id":"p1","online":true,"ipv4":"100.64.0.8"},
                                             {"id":"p2","online":true,"ipv4":"100.64.0.9"},
                                             {"id":"p3","online":false}])")});
  TunnelController& c = Make();
  Emit(Running(1));
  EXPECT_EQ(c.status().state, TunnelState::running);
  EXPECT_EQ(c.onlinePeerCount(), 2);
  for (const json& doc : {json{{"state", "running"}}, json{{"state", "Connected"}}, json::object()}) {
    Emit(doc);
    EXPECT_EQ(c.status().state, TunnelState::unknown) << doc.dump();
    EXPECT_EQ(c.onlinePeerCount(), 0);
  }
  EXPECT_EQ(TunnelStateText(TunnelState::needsLogin), "TunnelState.needsLogin");
}

// Signed out: the engine gets the form's key and the chosen name; a
// pre-connect down only when the engine is not stopped.
TEST_F(TunnelControllerTest, ConnectSignedOut) {
  struct Case {
    const char* state;
    ConnectOptions options;
    std::vector<std::string> calls;
    std::string authKey, hostname;
  };
  ASSERT_TRUE(Drive(prefs_->setCustomDeviceName(std::string("kitchen"))).ok());
  const std::vector<Case> cases = {
      {"Stopped", {}, {"up"}, "", "kitchen"},
      {"Error", {}, {"down", "up"}, "", "kitchen"},
      {"Stopped", {.authKey = "form-key", .hostname = "given"}, {"up"}, "form-key", "given"},
  };
  TunnelController& c = Make();
  for (const Case& k : cases) {
    Emit({{"state", k.state}});
    ClearCalls();
    ASSERT_TRUE(Drive(c.connect(k.options)).ok());
    std::vector<std::string> calls = MethodsSince();
    std::erase(calls, "deviceId");
    EXPECT_EQ(calls, k.calls) << k.state;
    EXPECT_EQ(channel::Text(LastArgs("up"), "authKey"), k.authKey);
    EXPECT_EQ(channel::Text(LastArgs("up"), "hostname"), k.hostname);
    EXPECT_EQ(channel::Text(LastArgs("up"), "controlURL"), "http://control.test");
    EXPECT_EQ(c.hostname(), k.hostname);
    EXPECT_FALSE(c.lastError());
  }
  EXPECT_TRUE(Recorded().empty()) << "signed out, the service is not asked";
}

TEST_F(TunnelControllerTest, APreConnectDownThatHangsDelaysUpByTenSeconds) {
  fake_.Script("down", {FakeReply::Held(channel::MethodResult::Success({}))});
  TunnelController& c = Make();
  Emit({{"state", "Error"}, {"error", "boom"}});
  util::Pending<util::Unit> done = c.connect();
  Pump();
  EXPECT_EQ(Count("down"), 1u);
  EXPECT_EQ(Count("up"), 0u);
  Advance(milliseconds(9900));
  EXPECT_EQ(Count("up"), 0u);
  Advance(milliseconds(100));
  EXPECT_EQ(Count("up"), 1u);
  EXPECT_TRUE(Drive(done).ok());
}

TEST_F(TunnelControllerTest, ConnectSignedInUsesTheServicesValues) {
  SignInAsGuest();
  TunnelController& c = Make();
  ASSERT_TRUE(Drive(c.connect({.hostname = "local-name"})).ok());
  EXPECT_FALSE(channel::Text(LastArgs("up"), "authKey").empty());
  EXPECT_EQ(channel::Text(LastArgs("up"), "hostname"), "local-name");
  ASSERT_EQ(svc_->Admin("POST", "/admin/connect-hostname", R"({"hostname":"from-service"})").status, 200);
  ASSERT_TRUE(Drive(c.connect({.hostname = "local-name"})).ok());
  EXPECT_EQ(channel::Text(LastArgs("up"), "hostname"), "from-service");
}

TEST_F(TunnelControllerTest, AServiceRefusalWithoutAFormKeyTouchesNoEngine) {
  SignInAsGuest();
  services().api().setToken("not-a-token");
  halvern::Result<services::ConnectParams> refused = Drive(services().auth().meConnect());
  ASSERT_FALSE(refused.ok());
  const auto* api = halvern::As<services::ApiException>(refused.error());
  ASSERT_NE(api, nullptr);
  ASSERT_EQ(api->statusCode, 401);
  TunnelController& c = Make();
  ClearCalls();
  ASSERT_TRUE(Drive(c.connect()).ok());
  std::vector<std::string> calls = MethodsSince();
  std::erase(calls, "deviceId");
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(c.lastError(), api->message + " " + api->hint.value_or(""));
  // With a form key the attempt goes on with it.
  ASSERT_TRUE(Drive(c.connect({.authKey = "form-key"})).ok());
  EXPECT_EQ(channel::Text(LastArgs("up"), "authKey"), "form-key");
}

TEST_F(TunnelControllerTest, UpFailuresLandInLastError) {
  fake_.Script("up", {FakeReply::Error("helper_error", "no helper"), FakeReply::Error("bad_args", "")});
  TunnelController& c = Make();
  ASSERT_TRUE(Drive(c.connect()).ok());
  EXPECT_EQ(c.lastError(), "no helper");
  ASSERT_TRUE(Drive(c.connect()).ok());
  EXPECT_EQ(c.lastError(), "bad_args");
  Emit({{"state", "Stopped"}});
  EXPECT_FALSE(c.lastError()) << "every status clears it";
}

TEST_F(TunnelControllerTest, AnEngineAlreadyRunningIsAdopted) {
  fake_.Script("up", {FakeReply::Error("embedded_error", "tunnel already running; call Down first")});
  fake_.Script("status", {FakeReply::Text(Running(9).dump()), FakeReply::Text(R"({"state":"Starting"})")});
  TunnelController& c = Make();
  ASSERT_TRUE(Drive(c.connect()).ok());
  EXPECT_EQ(c.status().state, TunnelState::running);
  EXPECT_FALSE(c.lastError());
  EXPECT_EQ(Count("setAdvertiseRoutes"), 1u) << "the features are applied again";
  EXPECT_TRUE(c.featuresReapplied());
  // Not running after all: the engine's message.
  ASSERT_TRUE(Drive(c.disconnect()).ok());
  ASSERT_TRUE(Drive(c.connect()).ok());
  EXPECT_EQ(c.lastError(), "tunnel already running; call Down first");
}

TEST_F(TunnelControllerTest, TheWatchdogCountsFromTheLastStartingReport) {
  TunnelController& c = Make();
  Emit({{"state", "Starting"}, {"hostname", "kitchen"}, {"ipv4", "100.64.0.7"}});
  Advance(seconds(20));
  Emit({{"state", "Starting"}, {"hostname", "kitchen"}, {"ipv4", "100.64.0.7"}});
  Advance(milliseconds(29900));
  EXPECT_EQ(c.status().state, TunnelState::starting);
  EXPECT_EQ(Count("down"), 0u);
  Advance(milliseconds(100));
  EXPECT_EQ(c.status().state, TunnelState::error);
  EXPECT_EQ(c.status().error, "Connect timed out after 30s \u2014 try reconnecting.");
  EXPECT_EQ(c.status().hostname, "kitchen");
  EXPECT_EQ(c.status().ipv4, "100.64.0.7");
  EXPECT_EQ(Count("down"), 1u);
  // The user's attempt timed out: nothing reconnects by itself.
  Advance(seconds(60));
  EXPECT_EQ(Count("up"), 0u);
}

// After a drop, attempt n runs min(2^n, 30) s after the previous one
// failed, up to ten attempts; only running or a user's connect resets.
TEST_F(TunnelControllerTest, ReconnectBacksOff) {
  TunnelController& c = Make();
  Emit(Running(1));
  Emit({{"state", "Error"}, {"error", "link lost"}});
  const std::vector<int> delays = {2, 4, 8, 16, 30, 30, 30, 30, 30, 30};
  for (size_t n = 0; n < delays.size(); ++n) {
    const size_t ups = Count("up");
    Advance(milliseconds(delays[n] * 1000 - 100));
    EXPECT_EQ(Count("up"), ups) << "attempt " << n + 1;
    Advance(milliseconds(100));
    ASSERT_EQ(Count("up"), ups + 1) << "attempt " << n + 1;
    EXPECT_EQ(channel::Text(LastArgs("up"), "hostname"), c.hostname());
    EXPECT_EQ(c.reconnectAttempts(), static_cast<int>(n + 1));
    // Each way an attempt can fail schedules the next.
    switch (n % 3) {
      case 0: Emit({{"state", "Error"}, {"error", "still down"}}); break;
      case 1: Emit({{"state", "NeedsLogin"}}); break;
      case 2:
        Emit({{"state", "Starting"}});
        Advance(seconds(30));  // the watchdog
        Emit({{"state", "Stopped"}});
        break;
    }
  }
  const size_t ups = Count("up");
  Advance(seconds(300));
  EXPECT_EQ(Count("up"), ups) << "after the tenth the error stays";
  // Running again resets the count; the next drop starts at 2 s.
  Emit(Running(2));
  EXPECT_EQ(c.reconnectAttempts(), 0);
  Emit({{"state", "NeedsLogin"}});
  Advance(seconds(2));
  EXPECT_EQ(Count("up"), ups + 1);
}

TEST_F(TunnelControllerTest, AFailedUpOfAnAutomaticAttemptSchedulesTheNext) {
  fake_.Script("up", {FakeReply::Error("embedded_error", "no route")});
  TunnelController& c = Make();
  Emit(Running(1));
  Emit({{"state", "Error"}});
  Advance(seconds(2));
  EXPECT_EQ(Count("up"), 1u);
  EXPECT_EQ(c.lastError(), "no route");
  Advance(seconds(4));
  EXPECT_EQ(Count("up"), 2u);
  // A user's connect starts afresh.
  ASSERT_TRUE(Drive(c.connect()).ok());
  EXPECT_EQ(c.reconnectAttempts(), 0);
}

TEST_F(TunnelControllerTest, StoppingFromRunningSchedulesNoReconnect) {
  TunnelController& c = Make();
  Emit(Running(1));
  ASSERT_TRUE(Drive(c.disconnect()).ok());
  Emit({{"state", "Stopped"}});
  Advance(seconds(120));
  EXPECT_EQ(Count("up"), 0u);
  EXPECT_EQ(c.status().state, TunnelState::stopped);
}

TEST_F(TunnelControllerTest, ClearingTheExitNodeTurnsTheSystemProxyOff) {
  TunnelController& c = Make();
  Emit(Running(1, "exit-1"));
  ClearCalls();
  halvern::Result<std::optional<BridgeError>> r = Drive(c.setExitNode(std::nullopt));
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);
  EXPECT_EQ(channel::Text(LastArgs("setExitNode"), "nodeID"), "");
  EXPECT_EQ(c.status().exitNodeID, "");
  EXPECT_FALSE(channel::Bool(LastArgs("setSystemProxy"), "enable", true));
  // The engine's refusal is answered and changes nothing.
  fake_.Script("setExitNode", {FakeReply::Text(R"({"ok":false,"errorCode":"no_peer","error":"unknown peer"})")});
  r = Drive(c.setExitNode("p9"));
  ASSERT_TRUE(r.ok() && *r);
  EXPECT_EQ((*r)->errorCode, "no_peer");
  EXPECT_EQ(c.status().exitNodeID, "");
}

TEST_F(TunnelControllerTest, AVanishedExitNodeIsClearedOnce) {
  Make();
  Emit(Running(1, "exit-1"));
  Emit(Running(2));
  Emit(Running(3));
  ASSERT_EQ(Count("setExitNode"), 1u);
  EXPECT_EQ(channel::Text(LastArgs("setExitNode"), "nodeID"), "");
  EXPECT_FALSE(channel::Bool(LastArgs("setSystemProxy"), "enable", true));
}

TEST_F(TunnelControllerTest, ExitNodeNameAndEffectiveId) {
  fake_.Script("peers", {FakeReply::Text(R"([{"id":"p1","hostname":"birch","online":true}])")});
  TunnelController& c = Make();
  EXPECT_FALSE(c.exitNodeName());
  Emit(Running(1, "p1"));
  EXPECT_EQ(c.effectiveExitNodeID(), "p1");
  EXPECT_EQ(c.exitNodeName(), "birch");
  Emit(Running(2, "p7"));
  EXPECT_EQ(c.exitNodeName(), "p7");
}

TEST_F(TunnelControllerTest, SignOutForgetsThePeersAndTheRoutes) {
  fake_.Script("peers", {FakeReply::Text(R"([{"id":"p1","online":true,"ipv4":"100.64.0.8"}])")});
  TunnelController& c = Make();
  Emit(Running(1));
  ASSERT_EQ(c.peers().size(), 1u);
  ASSERT_TRUE(Drive(c.signOut()).ok());
  EXPECT_TRUE(c.peers().empty());
  EXPECT_EQ(Count("clearRoutePrefs"), 1u);
  EXPECT_EQ(Count("down"), 1u);
  EXPECT_EQ(c.status().state, TunnelState::stopped);
}

TEST_F(TunnelControllerTest, LogoutDeletesTheServiceRecordAfterTheEngineLogout) {
  SignInAsGuest();
  fake_.Script("selfStatus", {FakeReply::Text(R"({"nodeID":"42","ipv4":"100.64.0.7"})")});
  fake_.Script("logout", {FakeReply::Held(channel::MethodResult::Success(std::string(R"({"ok":true})")))});
  TunnelController& c = Make();
  Emit(Running(1));
  WaitUntil([&] { return c.featuresReapplied(); });
  ASSERT_EQ(c.selfStatus().nodeID, "42");
  svc_->Admin("DELETE", "/admin/recorded");
  util::Pending<std::optional<std::string>> out = c.logout();
  Pump();
  EXPECT_TRUE(Recorded().empty()) << "nothing is deleted before the engine logs out";
  ASSERT_TRUE(fake_.Release("logout"));
  halvern::Result<std::optional<std::string>> r = Drive(out);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);
  EXPECT_EQ(Recorded(), std::vector<std::string>{"DELETE /api/v1/me/nodes/42"});
}

// A non-numeric id is matched by identity only: the stable id that the
// service lists as "id". A device that merely has this device's address is
// another device.
TEST_F(TunnelControllerTest, LogoutFindsTheRecordByStableIdOnly) {
  SignInAsGuest();
  const bridge::PeerInfo device = Enrol();
  ASSERT_FALSE(device.id.empty());
  ASSERT_FALSE(device.ipv4.empty());
  struct Case {
    std::string nodeID;
    std::vector<std::string> recorded;
  };
  const std::vector<Case> cases = {
      {"n999DEV", {"GET /api/v1/me/nodes"}},
      {device.id, {"GET /api/v1/me/nodes", "DELETE /api/v1/me/nodes/" + device.corvheadNodeId}},
  };
  for (const Case& k : cases) {
    fake_.Script("selfStatus", {FakeReply::Text(json{{"nodeID", k.nodeID}, {"ipv4", device.ipv4}}.dump())});
    fake_.Script("logout", {FakeReply::Text(R"({"ok":false,"error":"not logged in"})")});
    TunnelController& c = Make();
    Emit(Running(1));
    WaitUntil([&] { return c.featuresReapplied(); });
    services().api().setToken(*Drive(services().auth().getToken()));  // empties the device cache
    svc_->Admin("DELETE", "/admin/recorded");
    halvern::Result<std::optional<std::string>> r = Drive(c.logout());
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, "not logged in");
    EXPECT_EQ(Recorded(), k.recorded) << k.nodeID;
  }
}

TEST_F(TunnelControllerTest, NothingRunsAfterDispose) {
  TunnelController& c = Make();
  int notified = 0;
  c.AddListener([&] { ++notified; });
  Emit({{"state", "Starting"}});
  EXPECT_EQ(notified, 1);
  c.dispose();
  EXPECT_FALSE(fake_.Emit(kEngineToken, Running(1).dump())) << "the status subscription ended";
  Advance(seconds(60));
  EXPECT_EQ(Count("down"), 0u) << "the watchdog was cancelled";
  EXPECT_EQ(notified, 1);
}

}  // namespace
}  // namespace velmora::state
