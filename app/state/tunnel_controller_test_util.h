// File: app/state/tunnel_controller_test_util.h
//
// The connection controller over a scripted engine (FakeChannelHost), a
// fake clock and the shared devnet-svc, with the helpers its tests share.
#pragma once

#include <QCoreApplication>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/bridge/halvern/halvern.h"
#include "app/bridge/halvern/testing/fake_channel_host.h"
#include "app/services/app_services.h"
#include "app/services/offline_services_test_util.h"
#include "app/services/svc_test_util.h"
#include "app/state/app_prefs.h"
#include "app/state/tunnel_controller.h"
#include "app/util/fake_ui_clock.h"
#include "app/util/pref_store.h"
#include "app/util/test_wait.h"
#include "devnet/control/program_test_util.h"
#include "gtest/gtest.h"
#include "host/testing/temp_dir.h"
#include "nlohmann/json.hpp"
#include "types/key/machine.h"
#include "types/key/node.h"

namespace velmora::state {

using bridge::testing::FakeChannelHost;
using bridge::testing::FakeReply;
using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

inline constexpr int64_t kEngineToken = 0;

// Counts the forwards refreshes; the replays have nothing to do.
class CountingForwards final : public ForwardsReplay {
 public:
  explicit CountingForwards(int* refreshes) : refreshes_(refreshes) {}
  util::Pending<util::Unit> refreshForwardsNow() override {
    ++*refreshes_;
    return util::Pending<util::Unit>::Ready(util::Unit());
  }

 private:
  int* refreshes_;
};

class TunnelControllerTest : public services::SvcTest {
 protected:
  void SetUp() override {
    SvcTest::SetUp();
    if (IsSkipped()) return;
    svc_->Admin("DELETE", "/admin/recorded");
    svc_->Admin("POST", "/admin/connect-hostname", R"({"hostname":""})");
    bridge::Halvern::Attach(fake_.host(), "http://control.test");
    fake_.Open(kEngineToken);
    for (const char* m : {"up", "down", "deviceId"}) fake_.Script(m, {FakeReply::Null()});
    fake_.Script("status", {FakeReply::Text(R"({"state":"Stopped"})")});
    fake_.Script("selfStatus", {FakeReply::Text(R"({"nodeID":"n7DEV","ipv4":"100.64.0.7","userName":"ada"})")});
    fake_.Script("peers", {FakeReply::Text("[]")});
    for (const char* m : {"setAdvertiseRoutes", "setAcceptRoutes", "setAdvertiseExitNode", "setExitNode",
                          "clearRoutePrefs", "logout", "ping", "closeIngressForward"}) {
      fake_.Script(m, {FakeReply::Text(R"({"ok":true})")});
    }
    fake_.Script("startProxy", {FakeReply::Text(R"({"running":true,"mode":"both","addr":"127.0.0.1:8015"})")});
    fake_.Script("setSystemProxy", {FakeReply::Text(R"({"applied":true,"available":true})")});
    fake_.Script("enableMeshFS", {FakeReply::Text(R"({"running":true})")});
    fake_.Script("enableMeshExec", {FakeReply::Text(R"({"running":true})")});
    fake_.Script("enableDeskStream", {FakeReply::Text(R"({"running":true,"supported":true})")});
    fake_.Script("openIngressForward", {FakeReply::Text(R"({"ok":true,"token":"ing-1"})")});
    store_ = std::make_shared<util::MemoryPrefStore>();
    prefs_ = AppPrefs::load(store_);
    const std::filesystem::path dir = tmp_.path();
    services::AppServices::Configure(
        {.baseUrl = "http://" + svc_->http,
         .prefs = store_,
         .credentials = services::FileCredentials(dir),
         .clock = [] { return std::make_unique<util::FakeUiClock>(); }});
  }
  void TearDown() override {
    controller_.reset();
    services::AppServices::Release(kEngineToken);
    bridge::Halvern::Attach(nullptr, "");
  }

  services::AppServices& services() { return services::AppServices::of(kEngineToken); }

  TunnelController& Make(TunnelControllerSeams seams = {}) {
    if (!seams.forwards) seams.forwards = std::make_unique<CountingForwards>(&forwardRefreshes_);
    controller_ = std::make_unique<TunnelController>(bridge::Halvern::instance(kEngineToken), services(), *prefs_,
                                                     clock_, std::move(seams));
    Pump();
    return *controller_;
  }

  // Runs the engine's replies and the GUI thread's queue until both rest.
  // The credential store reads on a worker thread of its own, in order: a
  // read waited for is a barrier behind those the controller started.
  void Pump() {
    for (int round = 0; round < 4; ++round) {
      for (int i = 0; i < 10; ++i) {
        fake_.RunPending();
        util::RunQueued();
      }
      (void)util::WaitFor(services().auth().isAuthenticated());
    }
  }
  // Pumps until p is done; service calls take real time.
  template <typename T>
  halvern::Result<T> Drive(const util::Pending<T>& p) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!p.done() && std::chrono::steady_clock::now() < deadline) {
      fake_.RunPending();
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    Pump();
    return services::WaitResult(p);
  }
  // Pumps until done() holds (at most 30 s).
  template <typename F>
  void WaitUntil(F done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      fake_.RunPending();
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    ASSERT_TRUE(done()) << "not within 30 s";
  }
  // A device of the signed-in account, registered at devnet-control with
  // the account's connect key; its record in the service's device list.
  bridge::PeerInfo Enrol() {
    halvern::Result<services::ConnectParams> p = Drive(services().auth().meConnect());
    EXPECT_TRUE(p.ok());
    const std::string origin = "http://" + svc_->http;
    const halvern::svc::CurlReply keys = halvern::svc::Curl(svc_->dir, {}, origin + "/key?v=148");
    const auto r = halvern::devcontrol::RegisterThrough(origin, keys.body, halvern::key::NewMachine(),
                                                        halvern::key::NewNode(), p.ok() ? p->authKey : "");
    EXPECT_TRUE(r.Error.empty()) << r.Error;
    halvern::Result<std::vector<bridge::PeerInfo>> nodes = Drive(services().api().getMyNodes(true));
    EXPECT_TRUE(nodes.ok() && !nodes->empty());
    return nodes.ok() && !nodes->empty() ? nodes->back() : bridge::PeerInfo{};
  }
  void Emit(const json& doc) {
    ASSERT_TRUE(fake_.Emit(kEngineToken, doc.dump()));
    Pump();
  }
  void Advance(milliseconds by) {
    clock_.Advance(by);
    Pump();
  }
  size_t Count(const std::string& method) const { return fake_.CallsOf(method).size(); }
  channel::Value LastArgs(const std::string& method) const {
    const std::vector<bridge::testing::LoggedCall> calls = fake_.CallsOf(method);
    EXPECT_FALSE(calls.empty()) << method;
    return calls.empty() ? channel::Value() : calls.back().arguments;
  }
  void ClearCalls() { calls_seen_ = fake_.calls().size(); }
  // The methods called since ClearCalls, in order.
  std::vector<std::string> MethodsSince() const {
    std::vector<std::string> out;
    for (size_t i = calls_seen_; i < fake_.calls().size(); ++i) out.push_back(fake_.calls()[i].method);
    return out;
  }
  void SignInAsGuest() {
    halvern::Result<services::AuthUser> user = Drive(services().auth().loginAsGuest());
    ASSERT_TRUE(user.ok()) << user.error().Message();
  }
  // The service requests recorded since SetUp, as "METHOD path".
  std::vector<std::string> Recorded() const {
    std::vector<std::string> out;
    for (const json& r : json::parse(svc_->Admin("GET", "/admin/recorded").body, nullptr, false)) {
      out.push_back(r.value("method", "") + " " + r.value("path", ""));
    }
    return out;
  }

  hosttest::TempDir tmp_{"tunnel-controller"};
  FakeChannelHost fake_;
  util::FakeUiClock clock_;
  std::shared_ptr<util::MemoryPrefStore> store_;
  std::unique_ptr<AppPrefs> prefs_;
  int forwardRefreshes_ = 0;
  std::unique_ptr<TunnelController> controller_;
  size_t calls_seen_ = 0;
};

inline json Running(int64_t seq, std::string exitNode = "") {
  return {{"state", "Running"}, {"eventSeq", seq}, {"ipv4", "100.64.0.7"}, {"exitNodeID", std::move(exitNode)}};
}

}  // namespace velmora::state
