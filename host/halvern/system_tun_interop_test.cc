// System-TUN mode end to end, as the app runs it: the engine starts through
// the channel with useSystemTun on a TUN the privileged helper opened, the
// kernel then reaches a peer by address and by name, an exit node takes the
// default route while the engine's own sockets keep to the physical link,
// and `down` leaves the routes and the DNS as they were.
//
//   ns srv: bridge 10.69.0.1/24, devnet-control, devnet-zuzu
//   ns A:   veth 10.69.0.2/24, velmora-helper as root with a resolv.conf
//           bind-mounted over the system's, and the driver: this program
//           again, as an unprivileged member of the helper's group, whose
//           engine it drives through the channel
//   ns B:   veth 10.69.0.3/24, velmora-host "peer-b" (userspace), an
//           approved exit node
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "devnettest/devnet.h"
#include "host/halvern/channel_ui_test_util.h"
#include "host/halvern/helper_route_manager.h"
#include "host/halvern/helper_system_tun_road.h"
#include "host/halvern/system_helper.h"
#include "host/helper_client/helper_manager.h"
#include "platform/nstest/nstest.h"
#include "build_paths.h"

namespace velmora::core {
namespace {

namespace fs = std::filesystem;
namespace nstest = halvern::nstest;
namespace devnettest = halvern::devnettest;
using channel::Map;
using channel::MethodResult;
using nlohmann::json;
using uitest::Ui;

constexpr gid_t kClientGroup = 64997;
constexpr uid_t kNobody = 65534;
constexpr const char* kAnswer = "@@ ";
const std::string kOriginalDns = "# the host's own\nnameserver 192.0.2.53\nsearch corp.example\n";

// The driver's side: line commands on standard input, one answer line each
// (after kAnswer) on standard output. Runs only when the test below starts
// it.
TEST(SystemTunEndToEnd, DISABLED_Driver) {
  const char* socket_path = getenv("VELMORA_E2E_HELPER");
  const char* state_dir = getenv("VELMORA_E2E_STATE");
  if (socket_path == nullptr || state_dir == nullptr) GTEST_SKIP() << "only as the end-to-end test's driver";
  // As `velmora --helper-socket` does.
  helper::HelperManager::UseHandStartedHelper(socket_path);
  const std::shared_ptr<SystemHelper> helper = SharedSystemHelper();
  const auto log = [](const std::string& line) { std::cerr << line << std::endl; };
  DispatchDeps seams;
  seams.routes = std::make_shared<HelperRouteManager>(
      RouteManagerDeps{helper, std::make_shared<halvern::qvtime::StdClock>(), {}, {}, {}, log});
  seams.system_tun = std::make_shared<HelperSystemTunRoad>(helper);
  Ui ui(state_dir, seams);

  auto answer = [](const std::string& text) {
    std::string line = text;
    for (char& c : line) c = c == '\n' ? ' ' : c;
    std::cout << kAnswer << line << std::endl;
  };
  auto outcome = [](const std::optional<MethodResult>& r) -> std::string {
    if (!r) return "no reply";
    return *r == MethodResult::Success({}) ? "ok" : "error " + r->code + ": " + r->message;
  };
  std::string pending;
  for (;;) {
    pollfd p{0, POLLIN, 0};
    if (poll(&p, 1, 0) > 0) {
      char buf[4096];
      const ssize_t n = read(0, buf, sizeof buf);
      if (n <= 0) break;
      pending.append(buf, static_cast<size_t>(n));
    }
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      std::istringstream in(pending.substr(0, nl));
      pending.erase(0, nl + 1);
      std::string cmd, arg, arg2;
      in >> cmd >> arg >> arg2;
      if (cmd == "quit") return;
      if (cmd == "up") {
        answer(outcome(ui.Call("up", Map{{"controlURL", arg},
                                         {"authKey", arg2},
                                         {"hostname", std::string("node-a")},
                                         {"useSystemTun", true}})));
      } else if (cmd == "down") {
        answer(outcome(ui.Call("down")));
      } else if (cmd == "exit") {
        answer(ui.Text("setExitNode", Map{{"nodeID", arg}}));
      } else {
        answer(ui.Text(cmd));
      }
    }
    // Status documents reach the routes through the GUI thread's queue.
    ui.Pump();
  }
}

class SystemTunEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = nstest::Unavailable({"ip", "unshare", "mount", "setpriv", "ping", "getent"});
    if (!why.empty()) GTEST_SKIP() << "skipped: " << why;
    // Under /tmp itself: the helper's socket path must fit a sockaddr_un,
    // whatever TMPDIR an engine of an earlier test set in this process.
    std::string tmpl = "/tmp/systun-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    // The driver runs as nobody: it reaches the helper's socket and its own
    // state directory.
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    const std::string sfx = nstest::UniqueSuffix();
    const halvern::Error err = servers_.Start({.dir = dir_,
                                               .ns_name = "stesrv-" + sfx,
                                               .subnet = "10.69.0",
                                               .control_program = DEVNET_CONTROL_PROGRAM,
                                               .zuzu_program = DEVNET_ZUZU_PROGRAM,
                                               .wait = Ui::kWait});
    ASSERT_FALSE(err) << err.Message();
    veth_a_ = ("vstea" + sfx).substr(0, 15);
    auto a = servers_.Join("stea-" + sfx, veth_a_, ("pstea" + sfx).substr(0, 15), "10.69.0.2");
    ASSERT_TRUE(a.ok()) << a.error().Message();
    ns_a_.emplace(std::move(*a));
    auto b = servers_.Join("steb-" + sfx, ("vsteb" + sfx).substr(0, 15), ("psteb" + sfx).substr(0, 15), "10.69.0.3");
    ASSERT_TRUE(b.ok()) << b.error().Message();
    ns_b_.emplace(std::move(*b));
    std::ofstream(Resolv()) << kOriginalDns;
  }
  void TearDown() override {
    if (driver_input_ >= 0) {
      (void)!write(driver_input_, "quit\n", 5);
      driver_.Wait(10);
      close(driver_input_);
    }
    driver_.Stop();
    helper_.Stop();
    peer_.Stop();
    if (peer_input_ >= 0) close(peer_input_);
    if (!HasFailure() && !dir_.empty()) fs::remove_all(dir_);
  }

  std::string Resolv() const { return dir_ + "/resolv.conf"; }
  std::string HelperSocket() const { return dir_ + "/helper.sock"; }
  // A shell line run in ns A with the test's resolv.conf over the system's.
  std::vector<std::string> WithResolv(const std::string& line) const {
    return ns_a_->ExecArgv({"unshare", "-m", "/bin/sh", "-c",
                            "mount --make-rprivate / && mount --bind " + Resolv() + " /etc/resolv.conf && " + line});
  }
  std::string InA(const std::vector<std::string>& argv) {
    std::string out;
    const halvern::Error err = ns_a_->Exec(argv, &out);
    return err ? "failed: " + err.Message() : out;
  }
  // A FIFO opened read-write, so that opening it blocks neither side.
  int Fifo(const std::string& path) {
    EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
    return open(path.c_str(), O_RDWR | O_CLOEXEC);
  }

  // velmora-host in ns B, offering itself as exit node with the offer
  // approved; its node's stable id.
  void StartExitPeer() {
    const std::string pdir = dir_ + "/b";
    fs::create_directories(pdir);
    peer_input_ = Fifo(pdir + "/in");
    ASSERT_GE(peer_input_, 0);
    auto key = servers_.NewAuthKey();
    ASSERT_TRUE(key.ok()) << key.error().Message();
    auto p = nstest::Process::Start(
        devnettest::WithLog(*ns_b_, pdir + "/host.log",
                            {VELMORA_HOST_PROGRAM, "--state", pdir, "--control", servers_.https(), "--control-ca",
                             servers_.roots(), "--authkey", *key, "--hostname", "peer-b"}),
        {.stdin_path = pdir + "/in", .stdout_path = pdir + "/out.jsonl"});
    ASSERT_TRUE(p.ok()) << p.error().Message();
    peer_ = std::move(*p);
    ASSERT_TRUE(devnettest::WaitUntil(
        [&] { return devnettest::ReadFile(pdir + "/out.jsonl").find("\"state\":\"Running\"") != std::string::npos; },
        Ui::kWait))
        << devnettest::ReadFile(pdir + "/host.log");
    const std::string offer = "advertise-exit on\n";
    ASSERT_EQ(write(peer_input_, offer.data(), offer.size()), static_cast<ssize_t>(offer.size()));
    std::optional<int64_t> id;
    ASSERT_TRUE(devnettest::WaitUntil(
        [&] {
          const json nodes = json::parse(servers_.Admin("GET", "/admin/nodes", "").value_or("[]"), nullptr, false);
          for (const json& n : nodes.is_array() ? nodes : json::array()) {
            const bool offers = n["advertisedRoutes"].dump().find("0.0.0.0/0") != std::string::npos;
            if (n.value("hostName", "") == "peer-b" && offers) {
              id = n.value("id", int64_t{0});
            }
          }
          return id.has_value();
        },
        Ui::kWait));
    const halvern::Result<std::string> approved = servers_.Admin(
        "POST", "/admin/nodes/" + std::to_string(*id) + "/approve-routes", R"({"routes":["0.0.0.0/0","::/0"]})");
    ASSERT_TRUE(approved.ok()) << approved.error().Message();
  }

  // The helper as root in ns A over the test's resolv.conf.
  void StartHelper() {
    auto p = nstest::Process::Start(WithResolv("exec " + std::string(VELMORA_HELPER_BINARY) + " --listen " + HelperSocket() +
                                               " --socket-mode 0666 --group " + std::to_string(kClientGroup) +
                                               " --state-dir " + dir_ + "/helper-state 2>&1"),
                                    {.stdout_path = dir_ + "/helper.log"});
    ASSERT_TRUE(p.ok()) << p.error().Message();
    helper_ = std::move(*p);
    ASSERT_TRUE(devnettest::WaitUntil([&] { return fs::exists(HelperSocket()); }, Ui::kWait))
        << devnettest::ReadFile(dir_ + "/helper.log");
  }

  // This program as the driver, an unprivileged client of the helper.
  void StartDriver() {
    const std::string state = dir_ + "/a";
    fs::create_directories(state);
    ASSERT_EQ(chown(state.c_str(), kNobody, kNobody), 0);
    driver_input_ = Fifo(dir_ + "/driver.in");
    ASSERT_GE(driver_input_, 0);
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    auto p = nstest::Process::Start(
        devnettest::WithLog(*ns_a_, dir_ + "/driver.log",
                            {"setpriv", "--reuid=" + std::to_string(kNobody), "--regid=" + std::to_string(kNobody),
                             "--groups=" + std::to_string(kClientGroup), "--", "env", "HOME=" + state,
                             "VELMORA_E2E_HELPER=" + HelperSocket(), "VELMORA_E2E_STATE=" + state,
                             "SSL_CERT_FILE=" + servers_.roots(), self, "--gtest_also_run_disabled_tests",
                             "--gtest_filter=SystemTunEndToEnd.DISABLED_Driver"}),
        {.stdin_path = dir_ + "/driver.in", .stdout_path = dir_ + "/driver.out"});
    ASSERT_TRUE(p.ok()) << p.error().Message();
    driver_ = std::move(*p);
  }
  // One driver command and its answer line.
  std::string Ask(const std::string& command) {
    const size_t before = Answers().size();
    const std::string line = command + "\n";
    if (write(driver_input_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return "<write>";
    std::vector<std::string> got;
    devnettest::WaitUntil(
        [&] {
          got = Answers();
          return got.size() > before;
        },
        Ui::kWait);
    return got.size() > before ? got[before] : "<no answer> " + devnettest::ReadFile(dir_ + "/driver.log");
  }
  std::vector<std::string> Answers() const {
    std::istringstream out(devnettest::ReadFile(dir_ + "/driver.out"));
    std::vector<std::string> lines;
    for (std::string l; std::getline(out, l);) {
      if (l.starts_with(kAnswer)) lines.push_back(l.substr(std::string(kAnswer).size()));
    }
    return lines;
  }
  json AskJson(const std::string& command) { return json::parse(Ask(command), nullptr, false); }
  std::string TunDevice() {
    const json links = json::parse(InA({"ip", "-j", "link", "show"}), nullptr, false);
    for (const json& l : links.is_array() ? links : json::array()) {
      if (l.value("ifname", "").starts_with("velmora")) return l.value("ifname", "");
    }
    return "";
  }
  std::string OurRoutes() {
    return InA({"ip", "route", "show", "proto", "77"}) + InA({"ip", "-6", "route", "show", "proto", "77"});
  }

  std::string dir_, veth_a_;
  devnettest::Servers servers_;
  std::optional<nstest::Namespace> ns_a_, ns_b_;
  nstest::Process peer_, helper_, driver_;
  int peer_input_ = -1, driver_input_ = -1;
};

// The source address the kernel picks for a datagram to dst, with the
// socket bound to ifindex (0: unbound); run inside ns A.
std::string SourceFor(const std::string& dst, unsigned ifindex) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "<socket>";
  if (ifindex != 0) {
    const int index = static_cast<int>(ifindex);
    if (setsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &index, sizeof index) != 0) {
      close(fd);
      return "<SO_BINDTOIFINDEX>";
    }
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(53);
  inet_pton(AF_INET, dst.c_str(), &to.sin_addr);
  sockaddr_in from{};
  socklen_t len = sizeof from;
  std::string out = "<connect>";
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&from), &len) == 0) {
    char text[INET_ADDRSTRLEN] = {};
    out = inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
  }
  close(fd);
  return out;
}

TEST_F(SystemTunEndToEndTest, PingNamesExitNodeAndDown) {
  StartExitPeer();
  if (HasFatalFailure()) return;
  StartHelper();
  if (HasFatalFailure()) return;
  StartDriver();
  if (HasFatalFailure()) return;
  const std::string before_routes = InA({"ip", "route", "show"}) + InA({"ip", "-6", "route", "show"});
  auto key = servers_.NewAuthKey();
  ASSERT_TRUE(key.ok()) << key.error().Message();

  ASSERT_EQ(Ask("up " + servers_.https() + " " + *key), "ok") << devnettest::ReadFile(dir_ + "/helper.log");
  json peer;
  ASSERT_TRUE(devnettest::WaitUntil(
      [&] {
        const json peers = AskJson("peers");
        for (const json& p : peers.is_array() ? peers : json::array()) {
          if (p.value("hostname", "") == "peer-b" && p.contains("ipv4") && p.contains("fqdn")) peer = p;
        }
        return peer.is_object();
      },
      Ui::kWait))
      << Ask("status");
  json self;
  ASSERT_TRUE(devnettest::WaitUntil(
      [&] {
        self = AskJson("status");
        return self.value("state", "") == "Running" && self.contains("ipv4");
      },
      Ui::kWait))
      << self.dump();
  const std::string tun = TunDevice();
  ASSERT_FALSE(tun.empty()) << InA({"ip", "link"});
  EXPECT_NE(InA({"ip", "-o", "link", "show", "dev", tun}).find(" mtu 1280 "), std::string::npos);
  EXPECT_TRUE(devnettest::WaitUntil([&] { return OurRoutes().find("100.64.0.0/10 dev " + tun) != std::string::npos; },
                                    Ui::kWait))
      << OurRoutes() << devnettest::ReadFile(dir_ + "/driver.log");

  // The kernel's own ping, and a name through the system resolver.
  const std::string peer_ip = peer["ipv4"];
  EXPECT_TRUE(devnettest::WaitUntil(
      [&] { return InA({"ping", "-c", "1", "-W", "2", peer_ip}).find(" 0% packet loss") != std::string::npos; },
      Ui::kWait))
      << InA({"ping", "-c", "1", "-W", "2", peer_ip});
  EXPECT_NE(devnettest::ReadFile(Resolv()).find("nameserver 100.100.100.100\n"), std::string::npos)
      << devnettest::ReadFile(Resolv());
  std::string resolved;
  EXPECT_TRUE(devnettest::WaitUntil(
      [&] {
        resolved.clear();
        (void)nstest::Run(WithResolv("exec getent hosts " + peer["fqdn"].get<std::string>()), &resolved);
        return resolved.find(peer_ip) != std::string::npos;
      },
      Ui::kWait))
      << peer["fqdn"] << ": " << resolved;

  // The exit node takes the default route; a socket bound to the physical
  // link, as the engine binds its own, still leaves through it.
  const std::string set = Ask("exit " + peer["id"].get<std::string>());
  EXPECT_EQ(set.find("error"), std::string::npos) << set;
  EXPECT_TRUE(devnettest::WaitUntil(
      [&] { return InA({"ip", "route", "get", "1.1.1.1"}).find("dev " + tun) != std::string::npos; }, Ui::kWait))
      << InA({"ip", "route", "get", "1.1.1.1"}) << OurRoutes();
  std::string bound, unbound;
  const halvern::Error in_a = nstest::InNamespace(ns_a_->name(), [&]() -> halvern::Error {
    bound = SourceFor("1.1.1.1", if_nametoindex(veth_a_.c_str()));
    unbound = SourceFor("1.1.1.1", 0);
    return {};
  });
  ASSERT_FALSE(in_a) << in_a.Message();
  EXPECT_EQ(bound, "10.69.0.2");
  EXPECT_EQ(unbound, self.value("ipv4", ""));

  // Down: the device goes, and with it our routes and the DNS override.
  ASSERT_EQ(Ask("down"), "ok");
  EXPECT_TRUE(devnettest::WaitUntil([&] { return TunDevice().empty(); }, Ui::kWait)) << InA({"ip", "link"});
  EXPECT_TRUE(devnettest::WaitUntil([&] { return devnettest::ReadFile(Resolv()) == kOriginalDns; }, Ui::kWait))
      << devnettest::ReadFile(Resolv());
  EXPECT_EQ(OurRoutes(), "");
  EXPECT_EQ(InA({"ip", "route", "show"}) + InA({"ip", "-6", "route", "show"}), before_routes);
}

}  // namespace
}  // namespace velmora::core
