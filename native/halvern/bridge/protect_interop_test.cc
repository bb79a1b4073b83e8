// A node whose namespace sends its default route into a TUN device nobody
// reads: it reaches the coordination server and the relay only with the
// protector set (a peer elsewhere gives its engine a reason to use the
// relay), and with the protector and the system DNS servers, it resolves
// names through a name server beside them:
//
//   ns srv:  bridge 10.97.0.1/24, devnet-control, devnet-zuzu,
//            a name server on 10.97.0.1:53 and a web server
//   ns peer: veth 10.97.0.3/24, default via 10.97.0.1
//   ns node: veth 10.97.0.2/32, default via 10.97.0.1 onlink metric 100,
//            default dev <tun> metric 10 (the black hole)
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <cstring>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "devnettest/devnet.h"
#include "halvern/bridge/bridge.h"
#include "halvern/bridge/bridge_test_util.h"
#include "halvern/bridge/mesh_server_factory.h"
#include "halvern/bridge/protect.h"
#include "net/dnsclient/resolver.h"
#include "net/dnsmessage/builder.h"
#include "net/dnsmessage/parser.h"
#include "net/httpserve/httpserve.h"
#include "net/netio/socket.h"
#include "net/netio/system_resolver.h"
#include "platform/nstest/nstest.h"
#if __has_include("build_paths.h")
#include "build_paths.h"
#endif

namespace halvern::bridge {
namespace {

// Answers every A query with one address and every AAAA query with fd00::7.
class TinyDNS {
 public:
  bool Start(const std::string& ip, const netip::Addr& answer_a) {
    answer_a_ = answer_a.As4();
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(53);
    ::inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return false;
    t_ = std::thread([this] { Serve(); });
    return true;
  }
  ~TinyDNS() {
    stop_ = true;
    if (t_.joinable()) t_.join();
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      uint8_t buf[1500];
      sockaddr_storage from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      dnsmessage::Parser parser;
      Result<dnsmessage::Header> h = parser.Start(std::span<const uint8_t>(buf, static_cast<size_t>(n)));
      if (!h.ok()) continue;
      Result<dnsmessage::Question> q = parser.Question();
      if (!q.ok()) continue;
      dnsmessage::Header rh = *h;
      rh.Response = true;
      dnsmessage::Builder b(rh);
      b.StartQuestions();
      b.Question(*q);
      b.StartAnswers();
      dnsmessage::ResourceHeader res;
      res.Name = q->Name;
      res.Class = dnsmessage::Class::INET;
      res.TTL = 60;
      if (q->Type == dnsmessage::Type::A) {
        b.Resource(res, dnsmessage::AResource{answer_a_});
      } else {
        dnsmessage::AAAAResource a;
        a.AAAA = netip::MustParseAddr("fd00::7").As16();
        b.Resource(res, a);
      }
      Result<std::vector<uint8_t>> out = b.Finish();
      if (out.ok()) ::sendto(fd_, out->data(), out->size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  std::array<uint8_t, 4> answer_a_{};
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread t_;
};

#ifdef DEVNET_CONTROL_PROGRAM
constexpr const char* kProtectControlProgram = DEVNET_CONTROL_PROGRAM;
constexpr const char* kProtectZuzuProgram = DEVNET_ZUZU_PROGRAM;
#else
constexpr const char* kProtectControlProgram = "devnet-control";
constexpr const char* kProtectZuzuProgram = "devnet-zuzu";
#endif

// Guards against hangs only; a quiet machine needs a few seconds.
constexpr auto kProtectWait = std::chrono::seconds(90);
// How long the unprotected node is given to get anywhere.
constexpr auto kUnprotectedWindow = std::chrono::seconds(10);

class BridgeProtectorInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = nstest::Unavailable({"sysctl"}); !why.empty()) GTEST_SKIP() << why;
    const std::string sfx = nstest::UniqueSuffix();
    Error err = servers_.Start({.dir = dir_,
                                .ns_name = "h97srv-" + sfx,
                                .subnet = "10.97.0",
                                .control_program = kProtectControlProgram,
                                .zuzu_program = kProtectZuzuProgram,
                                .wait = kProtectWait});
    ASSERT_FALSE(err) << err.Message();
    // The node reaches the others only through the gateway: with no
    // forwarding there, the peer answers through the relay alone.
    err = servers_.ns().Exec({"sysctl", "-q", "-w", "net.ipv4.ip_forward=0"});
    ASSERT_FALSE(err) << err.Message();
    auto peer_ns = servers_.Join("h97peer-" + sfx, ("w97" + sfx).substr(0, 15), ("q97" + sfx).substr(0, 15),
                                 "10.97.0.3");
    ASSERT_TRUE(peer_ns.ok()) << peer_ns.error().Message();
    peer_ns_.emplace(std::move(*peer_ns));
    err = nstest::InNamespace(peer_ns_->name(), [&]() -> Error {
      peer_ = NewNode("peer");
      return peer_->Up(servers_.https(), AuthKey(), "peer");
    });
    ASSERT_FALSE(err) << err.Message();
    ASSERT_TRUE(devnettest::WaitUntil(
        [&] { return nlohmann::json::parse(peer_->Status())["state"] == "Running"; }, kProtectWait))
        << peer_->Logs(0);
    const std::string veth = ("v97" + sfx).substr(0, 15), tun = ("t97" + sfx).substr(0, 15);
    auto ns = servers_.Join("h97node-" + sfx, veth, ("p97" + sfx).substr(0, 15), "10.97.0.2");
    ASSERT_TRUE(ns.ok()) << ns.error().Message();
    node_.emplace(std::move(*ns));
    // No subnet route: the servers are reached through a default route only,
    // and the TUN's wins. The strict reverse-path filter would drop their
    // answers, which arrive on the veth.
    for (const std::vector<std::string>& argv : std::vector<std::vector<std::string>>{
             {"sysctl", "-q", "-w", "net.ipv4.conf.all.rp_filter=0"},
             {"sysctl", "-q", "-w", "net.ipv4.conf." + veth + ".rp_filter=0"},
             {"ip", "route", "del", "default"},
             {"ip", "addr", "del", "10.97.0.2/24", "dev", veth},
             {"ip", "addr", "add", "10.97.0.2/32", "dev", veth},
             {"ip", "route", "add", "default", "via", servers_.gateway(), "dev", veth, "onlink", "metric", "100"},
             {"ip", "tuntap", "add", "dev", tun, "mode", "tun"},
             {"ip", "link", "set", tun, "up"},
             {"ip", "route", "add", "default", "dev", tun, "metric", "10"}}) {
      err = node_->Exec(argv);
      ASSERT_FALSE(err) << err.Message();
    }
  }

  void TearDown() override {
    SetAndroidProtector(nullptr);
    if (peer_) (void)peer_->Down();
    peer_.reset();
    node_.reset();
    peer_ns_.reset();
    servers_.Stop();
  }

  struct Outcome {
    bool running = false, relay = false;
    std::chrono::milliseconds took{0};
    std::string logs, self, ping;
  };

  std::string AuthKey() {
    auto key = servers_.NewAuthKey();
    EXPECT_TRUE(key.ok()) << key.error().Message();
    return key.ok() ? *key : "";
  }

  std::shared_ptr<Bridge> NewNode(const std::string& name) {
    BridgeOptions o;
    o.new_server = DefaultMeshServerFactory();
    o.heartbeat = Duration::zero();
    o.arm_crash_capture = false;
    o.set_env = false;
    auto b = std::make_shared<Bridge>(dir_ + "/" + name, std::move(o));
    b->SetExtraRootCAs(devnettest::ReadFile(servers_.roots()));
    return b;
  }

  // A node in the node namespace (every task it starts stays there) until
  // it runs, has a home relay and its ping reaches the peer, or until `wait`
  // has passed.
  Outcome RunNode(const std::string& name, std::chrono::seconds wait) {
    Outcome out;
    const std::string key = AuthKey();
    const std::string peer_ipv4 = nlohmann::json::parse(peer_->Status()).value("ipv4", "");
    Error err = nstest::InNamespace(node_->name(), [&]() -> Error {
      auto b = NewNode(name);
      const auto start = std::chrono::steady_clock::now();
      if (Error e = b->Up(servers_.https(), key, name)) return e;
      (void)devnettest::WaitUntil(
          [&] {
            out.logs = b->Logs(0);
            out.running = nlohmann::json::parse(b->Status())["state"] == "Running";
            // The engine names its home relay once its probes reached one,
            // and the peer answers through the relay or its own address.
            out.self = b->SelfStatus();
            out.relay = nlohmann::json::parse(out.self).value("relay", "") != "";
            if (out.running && out.relay) out.ping = b->Ping(peer_ipv4, 2000);
            return out.running && out.relay && nlohmann::json::parse(out.ping).value("ok", false);
          },
          wait);
      out.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      // The bare node's close may outlive Down's limit while its dials hang.
      (void)b->Down();
      return Error();
    });
    EXPECT_FALSE(err) << err.Message();
    return out;
  }

  halvern::basetest::TempDir tmp_{"bridge_test"};
  std::string dir_ = tmp_.str();
  devnettest::Servers servers_;
  std::optional<nstest::Namespace> node_, peer_ns_;
  std::shared_ptr<Bridge> peer_;
};

TEST_F(BridgeProtectorInterop, OnlyAProtectedNodeGetsPastTheTUN) {
  Outcome bare = RunNode("bare", kUnprotectedWindow);
  EXPECT_FALSE(bare.running) << bare.logs;
  EXPECT_FALSE(bare.relay) << bare.self;

  SetAndroidProtector(NewDefaultRouteProtector());
  Outcome prot = RunNode("protected", kProtectWait);
  EXPECT_TRUE(prot.running) << prot.logs;
  EXPECT_TRUE(prot.relay) << prot.self;
  // Through the relay: the gateway forwards nothing, so no direct address answers.
  const nlohmann::json ping = nlohmann::json::parse(prot.ping.empty() ? "{}" : prot.ping);
  EXPECT_TRUE(ping.value("ok", false)) << prot.ping;
  EXPECT_EQ(ping.value("via", "").find(':'), std::string::npos) << prot.ping;
  std::printf("protected node running, relay %s, peer ping %s after %lld ms (hang guard %lld s)\n",
              nlohmann::json::parse(prot.self).value("relay", "").c_str(), prot.ping.c_str(),
              static_cast<long long>(prot.took.count()), static_cast<long long>(kProtectWait.count()));
}

TEST_F(BridgeProtectorInterop, ProtectedSystemDNSResolvesPastTheTUN) {
  const std::string gateway = servers_.gateway();
  TinyDNS dns;
  std::unique_ptr<httpserve::Server> web;
  Error err = nstest::InNamespace(servers_.ns().name(), [&]() -> Error {
    if (!dns.Start(gateway, netip::MustParseAddr(gateway))) return Error::New("serving DNS on the gateway");
    HV_ASSIGN_OR_RETURN(auto ln, netio::ListenTCP(netip::AddrPort(netip::MustParseAddr(gateway), 0)));
    web = std::make_unique<httpserve::Server>(ln, [](httpapi::ResponseWriter& w, const httpapi::Request&) {
      w.Write("beside the tunnel");
    });
    return Error();
  });
  ASSERT_FALSE(err) << err.Message();
  const std::string url = "http://web.test:" + std::to_string(web->Addr().ip.port()) + "/";
  const std::shared_ptr<netio::SystemResolver> original = netio::DefaultSystemResolver();
  auto b = NewNode("resolving");

  Result<std::vector<netip::Addr>> bare, prot;
  std::string fetched;
  std::chrono::milliseconds took{0};
  err = nstest::InNamespace(node_->name(), [&]() -> Error {
    // The same resolver without the protector: its queries go into the TUN.
    auto [bctx, bcancel] = WithTimeout(Background(), kUnprotectedWindow);
    bare = dnsclient::NewResolver(NameServerDial({gateway}, /*trim=*/true, {}))->LookupNetIP(bctx, "peer.test");
    bcancel();

    SetAndroidProtector(NewDefaultRouteProtector());
    b->SetSystemDNS(gateway);
    const auto start = std::chrono::steady_clock::now();
    auto [ctx, cancel] = WithTimeout(Background(), kProtectWait);
    prot = netio::DefaultSystemResolver()->LookupNetIP(ctx, "peer.test");
    cancel();
    took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    fetched = b->NativeHTTP("GET", url, "", "");
    return Error();
  });
  netio::SetDefaultSystemResolver(original);
  b->SetSystemDNS("");
  ASSERT_FALSE(err) << err.Message();

  EXPECT_FALSE(bare.ok());
  ASSERT_TRUE(prot.ok()) << prot.error().Message();
  EXPECT_EQ(*prot, (std::vector<netip::Addr>{netip::MustParseAddr(gateway), netip::MustParseAddr("fd00::7")}));
  const nlohmann::json page = nlohmann::json::parse(fetched);
  EXPECT_EQ(page.value("status", 0), 200) << fetched;
  EXPECT_EQ(page.value("body", ""), "beside the tunnel") << fetched;
  std::printf("unprotected lookup: %s; protected lookup answered after %lld ms (hang guard %lld s)\n",
              bare.ok() ? "answered" : bare.error().Message().c_str(), static_cast<long long>(took.count()),
              static_cast<long long>(kProtectWait.count()));
}

}  // namespace
}  // namespace halvern::bridge
