// Two members of the client group against one helper, in a network
// namespace of the test's own: while A holds the private network, nothing C
// can ask of the helper moves or removes what A holds, and C is told why;
// once A's last connection closes, A's routes, addresses and DNS override
// are gone, and C can take the network. With either DNS backend: the
// resolv.conf file, or resolved's link settings (a fake resolve1).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "helper/in_process_daemon_test_util.h"
#include "helper/net/fake_resolved_test_util.h"
#include "helper/net/file_dns.h"
#include "helper/net/resolved_dns.h"
#include "host/testing/temp_dir.h"
#include "platform/nstest/nstest.h"
#include "build_paths.h"

namespace velmora::helper::daemontest {
namespace {

constexpr uid_t kA = 64001, kC = 64002;
const std::string kOriginal = "# the host's own\nnameserver 192.0.2.53\nsearch corp.example\n";
const std::string kInUse = net::kNetworkInUse;

class TwoUsers : public ::testing::TestWithParam<std::string> {
 protected:
  bool Resolved() const { return GetParam() == "resolved"; }
  void SetUp() override {
    if (std::string why = halvern::nstest::Unavailable({"ip"}); !why.empty()) GTEST_SKIP() << why;
    if (Resolved()) {
      if (std::string why = net::FakeResolved::Unavailable(); !why.empty()) GTEST_SKIP() << why;
      ASSERT_EQ(resolved_.Start(FAKE_RESOLVE1), "");
    }
    halvern::Result<halvern::nstest::Namespace> ns =
        halvern::nstest::Namespace::Create("h2u" + halvern::nstest::UniqueSuffix());
    ASSERT_TRUE(ns.ok()) << ns.error().Message();
    ns_.emplace(std::move(*ns));
    chmod(dir_.path().c_str(), 0755);
    std::ofstream(dir_ / "resolv.conf") << kOriginal;
  }

  void Serve(const std::function<void()>& body) {
    ServeOptions opts;
    opts.dir = dir_.path();
    opts.dns = [this](net::LogFn log) -> std::unique_ptr<net::DnsBackend> {
      if (Resolved()) return net::ResolvedDns::Connect(log);
      return std::make_unique<net::FileDns>(
          net::FileDnsOptions{(dir_ / "resolv.conf").string(), (dir_ / "saved-dns.json").string(), log});
    };
    const halvern::Error err = halvern::nstest::InNamespace(
        ns_->name(), [&] { return ServeHere(opts, [&](Daemon&, net::NetService&) { body(); }); });
    ASSERT_FALSE(err) << err.Message();
  }
  std::string Socket() const { return (dir_ / "helper.sock").string(); }
  std::string Ip(std::vector<std::string> args) {
    args.insert(args.begin(), "ip");
    std::string out;
    const halvern::Error err = ns_->Exec(args, &out);
    return err ? err.Message() : out;
  }
  // Everything of ours the system holds: routes of our protocol, the mesh
  // addresses of every device, and the DNS settings.
  std::string Held() {
    return Ip({"route", "show", "proto", "77"}) + Ip({"-6", "route", "show", "proto", "77"}) +
           Ip({"-o", "addr", "show", "to", "100.64.0.0/10"}) + Ip({"-o", "addr", "show", "to", "fd7a:115c:a1e0::/48"}) +
           Dns();
  }
  std::string Dns() {
    std::string calls;
    for (const std::string& l : resolved_.Lines()) calls += l + "\n";
    return hosttest::ReadFile(dir_ / "resolv.conf") + calls;
  }
  // How many times resolved's settings for the device's link were set,
  // less the times they were reverted.
  int ResolvedLinkSettings(const std::string& dev) {
    const std::string link = Ip({"-o", "link", "show", "dev", dev});
    const std::string index = link.substr(0, link.find(':'));
    int n = 0;
    for (const std::string& l : resolved_.Lines()) {
      n += l.starts_with("SetLinkDNS " + index + " ") ? 1 : l == "RevertLink " + index ? -1 : 0;
    }
    return n;
  }
  // Whether the system's resolver points at the mesh through dev.
  bool DnsThrough(const std::string& dev) {
    if (Resolved()) return ResolvedLinkSettings(dev) == 1;
    return hosttest::ReadFile(dir_ / "resolv.conf").find("while " + dev + " is up") != std::string::npos;
  }
  // Whether nothing of dev's is left in the DNS settings; with no one
  // holding the network, the resolv.conf file is the original again.
  bool DnsAsItWas(const std::string& dev) {
    if (Resolved()) return ResolvedLinkSettings(dev) == 0;
    return !DnsThrough(dev) && (SomeoneHolds() || hosttest::ReadFile(dir_ / "resolv.conf") == kOriginal);
  }
  bool SomeoneHolds() { return hosttest::ReadFile(dir_ / "resolv.conf").find("while velmora") != std::string::npos; }
  std::string RouteLog() { return hosttest::ReadFile(dir_ / "log" / "route.log"); }
  // A user's connection and device, with its address and routes when asked.
  struct Client {
    int sock = -1, tun = -1;
    std::string dev;
  };
  Client Open(uid_t uid) {
    Client c;
    c.sock = ConnectAs(Socket(), uid);
    EXPECT_GE(c.sock, 0);
    EXPECT_EQ(Call(c.sock, Op::kOpenTun, {{"mtu", 1280}}, &c.tun), "");
    c.dev = TunName(c.tun);
    return c;
  }
  std::vector<std::string> TakeNetwork(const Client& c, const std::string& v4, const std::string& v6) {
    return {Call(c.sock, Op::kAssignAddress, {{"interfaceName", c.dev}, {"address", v4}, {"prefixLen", 32}}),
            Call(c.sock, Op::kAssignAddress, {{"interfaceName", c.dev}, {"address", v6}, {"prefixLen", 128}}),
            Call(c.sock, Op::kAddCorvnetRoutes,
                 {{"interfaceName", c.dev}, {"prefixes", {"100.64.0.0/10", "fd7a:115c:a1e0::/48"}}}),
            Call(c.sock, Op::kAddExitNodeRoutes, {{"interfaceName", c.dev}})};
  }
  // Waits (a hang guard) until pred holds.
  static bool Eventually(const std::function<bool()>& pred) {
    for (int i = 0; i < 1000; i++) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
  }

  net::FakeResolved resolved_;
  std::optional<halvern::nstest::Namespace> ns_;
  hosttest::TempDir dir_{"two-users"};
};

TEST_P(TwoUsers, WhatAHoldsSurvivesEveryCallOfCsUntilAsConnectionCloses) {
  Serve([&] {
    Client a = Open(kA);
    ASSERT_EQ(a.dev.rfind("velmora", 0), 0u) << a.dev;
    EXPECT_EQ(TakeNetwork(a, "100.64.0.5", "fd7a:115c:a1e0::5"), std::vector<std::string>(4, ""));
    const std::string held = Held();
    for (const std::string& want :
         {"100.64.0.0/10 dev " + a.dev, "0.0.0.0/1 dev " + a.dev, "128.0.0.0/1 dev " + a.dev,
          "fd7a:115c:a1e0::/48 dev " + a.dev, "::/1 dev " + a.dev, "8000::/1 dev " + a.dev}) {
      EXPECT_NE(held.find(want), std::string::npos) << want << " in " << held;
    }
    EXPECT_TRUE(DnsThrough(a.dev)) << Dns();
    const std::string log_before = RouteLog();

    Client c = Open(kC);
    ASSERT_EQ(c.dev.rfind("velmora", 0), 0u) << c.dev;
    struct Case {
      const char* what;
      Op op;
      nlohmann::json args;
      std::string want;
    };
    const std::string refused_a = " refused non-utun interface " + a.dev;
    const Case cases[] = {
        {"its own address", Op::kAssignAddress,
         {{"interfaceName", c.dev}, {"address", "100.64.0.7"}, {"prefixLen", 32}}, kInUse},
        {"A's address", Op::kAssignAddress,
         {{"interfaceName", c.dev}, {"address", "100.64.0.5"}, {"prefixLen", 32}}, kInUse},
        {"the mesh prefixes", Op::kAddCorvnetRoutes,
         {{"interfaceName", c.dev}, {"prefixes", {"100.64.0.0/10", "fd7a:115c:a1e0::/48"}}}, kInUse},
        {"a narrower prefix", Op::kAddCorvnetRoutes,
         {{"interfaceName", c.dev}, {"prefixes", {"100.100.100.100/32"}}}, kInUse},
        {"exit routes", Op::kAddExitNodeRoutes, {{"interfaceName", c.dev}}, kInUse},
        {"removing exit routes", Op::kRemoveExitNodeRoutes, {{"interfaceName", c.dev}}, ""},
        {"A's device: address", Op::kAssignAddress,
         {{"interfaceName", a.dev}, {"address", "100.64.0.7"}, {"prefixLen", 32}}, "assignAddress" + refused_a},
        {"A's device: routes", Op::kAddCorvnetRoutes,
         {{"interfaceName", a.dev}, {"prefixes", {"100.64.0.0/10"}}}, "addCorvnetRoutes" + refused_a},
        {"A's device: exit routes", Op::kAddExitNodeRoutes, {{"interfaceName", a.dev}},
         "addExitNodeRoutes" + refused_a},
        {"A's device: removing exit routes", Op::kRemoveExitNodeRoutes, {{"interfaceName", a.dev}},
         "removeExitNodeRoutes" + refused_a},
    };
    for (const Case& k : cases) {
      EXPECT_EQ(Call(c.sock, k.op, k.args), k.want) << k.what;
      EXPECT_EQ(Held(), held) << k.what;
    }
    // C's device going, and C's last connection closing, restore nothing of A's.
    close(c.tun);
    EXPECT_TRUE(Eventually([&] { return RouteLog().find("link " + c.dev + " removed") != std::string::npos; }));
    close(c.sock);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(Held(), held);
    EXPECT_EQ(RouteLog().substr(0, log_before.size()), log_before);
    EXPECT_EQ(RouteLog().find("release:"), std::string::npos) << RouteLog();

    // A's last connection closes while A keeps its device.
    close(a.sock);
    EXPECT_TRUE(Eventually([&] { return DnsAsItWas(a.dev) && Held() == Dns(); })) << Held();
    EXPECT_TRUE(DnsAsItWas(c.dev)) << Dns();
    for (const char* gone : {"100.64.0.0/10", "0.0.0.0/1", "fd7a:115c:a1e0::5/128", "100.64.0.5/32"}) {
      EXPECT_NE(RouteLog().find(std::string("release: removed ") + gone), std::string::npos)
          << gone << "\n" << RouteLog();
    }
    EXPECT_NE(Ip({"link", "show", "dev", a.dev}).find(a.dev), std::string::npos) << "the device is A's to close";

    // Now C takes the network.
    c = Open(kC);
    EXPECT_EQ(TakeNetwork(c, "100.64.0.7", "fd7a:115c:a1e0::7"), std::vector<std::string>(4, ""));
    const std::string now = Held();
    EXPECT_NE(now.find("100.64.0.0/10 dev " + c.dev), std::string::npos) << now;
    EXPECT_EQ(now.substr(0, now.size() - Dns().size()).find(a.dev), std::string::npos) << "nothing of A's: " << now;
    EXPECT_TRUE(DnsThrough(c.dev)) << Dns();
    EXPECT_TRUE(DnsAsItWas(a.dev)) << Dns();
    const std::string c_dev = c.dev;
    close(c.sock);
    EXPECT_TRUE(Eventually([&] { return DnsAsItWas(c_dev); })) << Dns();
    close(c.tun);
    close(a.tun);
  });
}

INSTANTIATE_TEST_SUITE_P(DnsBackends, TwoUsers, ::testing::Values("file", "resolved"),
                         [](const ::testing::TestParamInfo<std::string>& p) { return p.param; });

}  // namespace
}  // namespace velmora::helper::daemontest
