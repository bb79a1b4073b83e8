// The connection controller over the real app host and engine library,
// against devnet-svc, devnet-control and devnet-zuzu:
//
//   ns srv: bridge 10.69.0.1/24, devnet-control, devnet-zuzu, devnet-svc
//   ns A:   veth 10.69.0.2/24, this process (its GUI thread moves in) with
//           the controller's engine (userspace) and a web server on
//           127.0.0.1
//   ns B:   veth 10.69.0.3/24, velmora-host "peer-b" of the same account,
//           whose local proxy curl goes through
//
// A guest connects and reaches Running with its features applied; a public
// tunnel made through the service reaches A's web server from B; expiring
// A's node drops it to NeedsLogin and the automatic reconnect brings it
// back with a fresh key; signing in with a full account moves A's node to
// that account.
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "app/bridge/halvern/halvern.h"
#include "app/services/app_services.h"
#include "app/state/app_prefs.h"
#include "app/state/app_host_interop_test_util.h"
#include "app/state/bridge_calls.h"
#include "app/state/tunnel_controller.h"
#include "app/util/test_wait.h"
#include "app/util/ui_clock.h"
#include "devnettest/devnet.h"
#include "gtest/gtest.h"
#include "host/testing/temp_dir.h"
#include "nlohmann/json.hpp"
#include "platform/nstest/nstest.h"
#include "build_paths.h"

namespace velmora::state {
namespace {

namespace nstest = halvern::nstest;
namespace devnettest = halvern::devnettest;
using nlohmann::json;

// Guards against hangs only: three times what a quiet machine needs.
constexpr auto kWait = std::chrono::seconds(90);

class TunnelControllerInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = nstest::Unavailable({"ip", "curl", "python3"}); !why.empty()) GTEST_SKIP() << why;
    const std::string sfx = nstest::UniqueSuffix();
    srvNs_ = "h124srv-" + sfx;
    auto nodes = state::StartTwoNodeDevnet(servers_,
                                           {.dir = dir_,
                                            .ns_name = srvNs_,
                                            .subnet = "10.69.0",
                                            .control_program = DEVNET_CONTROL_PROGRAM,
                                            .zuzu_program = DEVNET_ZUZU_PROGRAM,
                                            .svc_program = DEVNET_SVC_PROGRAM,
                                            .wait = kWait},
                                           "h124", sfx);
    ASSERT_TRUE(nodes.ok()) << nodes.error().Message();
    ns_a_.emplace(std::move(nodes->a));
    ns_b_.emplace(std::move(nodes->b));
  }
  void TearDown() override {
    controller_.reset();
    prefs_.reset();
    host_.Stop();
    peer_.Stop();
    web_.Stop();
    if (input_ >= 0) close(input_);
    netns_.reset();
  }

  // Pumps the GUI thread until done() holds; false after kWait.
  template <typename F>
  bool WaitUntil(F done) {
    return util::WaitUntil(done, kWait);
  }
  template <typename T>
  halvern::Result<T> Drive(const util::Pending<T>& p) {
    return util::ResultWithin(p, kWait);
  }

  // The app host of this process: the engine library behind the window
  // channels, as the velmora program sets it up.
  void StartAppHost() {
    ASSERT_FALSE(host_.Start(servers_, dir_, store_));
    prefs_ = AppPrefs::load(store_);
    ASSERT_TRUE(Drive(prefs_->setUseSystemTun(false)).ok());
    ASSERT_TRUE(Drive(prefs_->setProxyEnabled(true)).ok());
    ASSERT_TRUE(Drive(prefs_->setProxyListenPort(18015)).ok());
    controller_ = std::make_unique<TunnelController>(bridge::Halvern::instance(0), services::AppServices::of(0),
                                                     *prefs_, clock_);
  }

  // A web server on 127.0.0.1:port of namespace A.
  void StartWebServer(int port) {
    std::filesystem::create_directories(dir_ + "/www");
    std::ofstream(dir_ + "/www/hello.txt") << "hello from a\n";
    auto p = nstest::Process::Start({"python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory",
                                     dir_ + "/www", std::to_string(port)},
                                    {.stdout_path = dir_ + "/www.log"});
    ASSERT_TRUE(p.ok()) << p.error().Message();
    web_ = std::move(*p);
  }

  // velmora-host in namespace B with a key of the signed-in account, its
  // local proxy on 127.0.0.1:18016.
  void StartPeer(const std::string& authKey) {
    const std::string pdir = dir_ + "/b";
    std::filesystem::create_directories(pdir);
    const std::string fifo = pdir + "/in";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    input_ = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(input_, 0);
    auto p = nstest::Process::Start(
        devnettest::WithLog(*ns_b_, pdir + "/host.log",
                            {VELMORA_HOST_PROGRAM, "--state", pdir, "--control", servers_.https(), "--control-ca",
                             servers_.roots(), "--authkey", authKey, "--hostname", "peer-b"}),
        {.stdin_path = fifo, .stdout_path = pdir + "/out.jsonl"});
    ASSERT_TRUE(p.ok()) << p.error().Message();
    peer_ = std::move(*p);
    const std::string line = "proxy start both 127.0.0.1:18016\n";
    ASSERT_EQ(write(input_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  std::string CurlFromPeer(const std::string& url) const {
    std::string out;
    (void)ns_b_->Exec({"curl", "-s", "--max-time", "5", "--noproxy", "", "--socks5-hostname", "127.0.0.1:18016", url},
                      &out, {.timeout_seconds = 20});
    return out;
  }

  // devnet-control's record of this device.
  json ControlNode(const std::string& stableId) const {
    halvern::Result<std::string> nodes = servers_.Admin("GET", "/admin/nodes", "");
    if (!nodes.ok()) return json();
    for (const json& n : json::parse(*nodes, nullptr, false)) {
      if (n.is_object() && n.value("stableId", "") == stableId) return n;
    }
    return json();
  }
  // Calls devnet-svc's admin API, which listens on the servers' loopback;
  // the reply's HTTP status.
  int SvcAdmin(const std::string& method, const std::string& path, const std::string& body) const {
    const json listen = json::parse(devnettest::ReadFile(dir_ + "/svc/listen.json"), nullptr, false);
    std::string token = devnettest::ReadFile(dir_ + "/svc/admin.token");
    while (!token.empty() && token.back() == '\n') token.pop_back();
    std::ofstream(dir_ + "/svc-admin.h") << "Authorization: Bearer " << token << "\n";
    std::string out;
    (void)nstest::Run({"ip", "netns", "exec", srvNs_, "curl", "-s", "--max-time", "30", "-o", "/dev/null", "-w",
                       "%{http_code}", "-X", method, "-H", "@" + dir_ + "/svc-admin.h", "--data-binary", body,
                       "http://" + listen.value("admin", "") + path},
                      &out);
    return std::atoi(out.c_str());
  }

  bool Running() const { return controller_->status().state == TunnelState::running; }

  // First, so it goes after everything that writes into it.
  hosttest::TempDir tmp_{"controller-interop"};
  std::string dir_ = tmp_.str(), srvNs_;
  devnettest::Servers servers_;
  std::optional<nstest::Namespace> ns_a_, ns_b_;
  std::unique_ptr<InNetns> netns_;
  InProcessAppHost host_;
  std::shared_ptr<util::MemoryPrefStore> store_ = std::make_shared<util::MemoryPrefStore>();
  std::unique_ptr<AppPrefs> prefs_;
  util::QtUiClock clock_;
  std::unique_ptr<TunnelController> controller_;
  nstest::Process peer_, web_;
  int input_ = -1;
};

TEST_F(TunnelControllerInterop, GuestConnectTunnelReconnectAndMove) {
  netns_ = std::make_unique<InNetns>(ns_a_->name());
  ASSERT_TRUE(netns_->entered()) << "cannot enter " << ns_a_->name();
  StartAppHost();
  services::AppServices& svc = services::AppServices::of(0);
  TunnelController& c = *controller_;

  // A guest connects with the service's key; the re-apply starts the proxy.
  ASSERT_TRUE(Drive(svc.auth().loginAsGuest()).ok());
  ASSERT_TRUE(Drive(c.connect()).ok());
  ASSERT_TRUE(WaitUntil([&] { return Running() && c.featuresReapplied(); }))
      << TunnelStateText(c.status().state) << " " << c.lastError().value_or("") << " " << c.status().error;
  ASSERT_TRUE(WaitUntil([&] { return !c.selfStatus().nodeID.empty(); }));
  const std::string stableId = c.selfStatus().nodeID;
  EXPECT_EQ(prefs_->selfNodeID(), stableId);
  const json node = ControlNode(stableId);
  ASSERT_TRUE(node.is_object()) << stableId;
  EXPECT_TRUE(node.value("user", "").ends_with("-guest")) << node.dump();
  halvern::Result<bridge::ProxyStatus> proxy = Drive(Ask<bridge::ProxyStatus>(
      [&](auto done) { bridge::Halvern::instance(0).proxyStatus(nullptr, done); }));
  ASSERT_TRUE(proxy.ok());
  EXPECT_TRUE(proxy->running);
  EXPECT_EQ(proxy->addr, "127.0.0.1:18015");

  // A tunnel made through the service reaches the web server from peer B.
  const int webPort = static_cast<int>(nstest::FreeLoopbackPort());
  StartWebServer(webPort);
  halvern::Result<services::ConnectParams> peerKey = Drive(svc.auth().meConnect());
  ASSERT_TRUE(peerKey.ok());
  StartPeer(peerKey->authKey);
  halvern::Result<services::PublicTunnel> tunnel =
      Drive(svc.publicAccess().createTunnel(webPort, "web" + nstest::UniqueSuffix()));
  ASSERT_TRUE(tunnel.ok()) << tunnel.error().Message();
  const std::string url =
      "http://" + c.status().ipv4 + ":" + std::to_string(tunnel->ingressPort) + "/hello.txt";
  EXPECT_TRUE(WaitUntil([&] { return CurlFromPeer(url) == "hello from a\n"; }))
      << url << ": " << CurlFromPeer(url) << "\n" << devnettest::ReadFile(dir_ + "/b/host.log");

  // Expired at the coordination server: NeedsLogin, then the automatic
  // reconnect with a fresh key from the service.
  ASSERT_TRUE(servers_.Admin("POST", "/admin/nodes/" + std::to_string(node.value("id", int64_t{0})) + "/expire", "")
                  .ok());
  ASSERT_TRUE(WaitUntil([&] { return c.status().state == TunnelState::needsLogin || c.reconnectAttempts() > 0; }))
      << TunnelStateText(c.status().state);
  EXPECT_TRUE(WaitUntil([&] { return Running() && c.reconnectAttempts() == 0; }))
      << TunnelStateText(c.status().state) << " " << c.lastError().value_or("");

  // Signed in with a full account, the guest's node moves to it.
  const std::string email = "owner" + nstest::UniqueSuffix() + "@example.com";
  ASSERT_EQ(SvcAdmin("POST", "/admin/accounts", json{{"email", email}, {"password", "long-password"}}.dump()),
            200);
  ASSERT_TRUE(Drive(svc.auth().login(email, "long-password")).ok());
  ASSERT_TRUE(WaitUntil([&] { return Running(); }));
  ASSERT_TRUE(Drive(c.migrateCurrentNodeAfterSignIn()).ok());
  EXPECT_TRUE(WaitUntil([&] { return ControlNode(c.selfStatus().nodeID).value("user", "") == email; }))
      << ControlNode(c.selfStatus().nodeID).dump();
  EXPECT_TRUE(WaitUntil([&] { return Running(); })) << c.lastError().value_or("");
  EXPECT_NE(c.lastError(), "device_recovery_failed");
}

}  // namespace
}  // namespace velmora::state
