// The network operations as root runs them, inside a network namespace of
// the test's own: real TUN devices, rtnetlink and the kernel's answers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "helper/net/file_dns.h"
#include "helper/net/net_service.h"
#include "host/testing/temp_dir.h"
#include "platform/nstest/nstest.h"
#include "platform/rtnl/rtnl.h"
#include "platform/tun/tun.h"

namespace velmora::helper::net {
namespace {

using halvern::Error;
using nlohmann::json;

constexpr uid_t kUser = 4242;
const std::string kResolv = "nameserver 192.168.1.1\n";

class NetServiceInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = halvern::nstest::Unavailable({"ip"}); !why.empty()) GTEST_SKIP() << why;
    halvern::Result<halvern::nstest::Namespace> ns =
        halvern::nstest::Namespace::Create("hnet" + halvern::nstest::UniqueSuffix());
    ASSERT_TRUE(ns.ok()) << ns.error().Message();
    ns_.emplace(std::move(*ns));
    std::ofstream(root_ / "resolv.conf") << kResolv;
  }

  // Runs body inside the namespace with a service of its own there.
  void InNamespace(const std::function<void(NetService&)>& body) {
    Error err = halvern::nstest::InNamespace(ns_->name(), [&]() -> Error {
      NetOptions opts;
      opts.dns = std::make_unique<FileDns>(
          FileDnsOptions{(root_ / "resolv.conf").string(), (root_ / "saved.json").string(), [](const std::string&) {}});
      opts.route_log = [this](const std::string& l) { log_.push_back(l); };
      opts.service_log = opts.route_log;
      halvern::Result<std::unique_ptr<NetService>> s = NetService::Open(std::move(opts));
      if (!s.ok()) return s.error();
      body(**s);
      return Error();
    });
    EXPECT_FALSE(err) << err.Message();
  }

  json IpJson(std::vector<std::string> args) {
    args.insert(args.begin(), {"ip", "-j"});
    std::string out;
    if (Error err = ns_->Exec(args, &out)) return json::array();
    return json::parse(out, nullptr, false);
  }
  std::string Ip(std::vector<std::string> args) {
    args.insert(args.begin(), "ip");
    std::string out;
    Error err = ns_->Exec(args, &out);
    return err ? err.Message() : out;
  }
  std::vector<std::string> OurRoutes(const std::string& family) {
    std::vector<std::string> out;
    for (const json& r : IpJson({family, "route", "show", "proto", "77"})) {
      out.push_back(r.value("dst", "") + " " + r.value("dev", ""));
    }
    return out;
  }
  // A device of kUser's with its descriptor.
  std::pair<int, std::string> Tun(NetService& s, int64_t mtu = 1280) {
    NetService::TunOutcome t = s.OpenTun(mtu, {kUser});
    EXPECT_FALSE(t.error) << t.error->message;
    return {t.fd, halvern::tun::InterfaceName(t.fd).value_or("?")};
  }

  std::optional<halvern::nstest::Namespace> ns_;
  hosttest::TempDir root_{"netsvc"};
  std::vector<std::string> log_;
};

TEST_F(NetServiceInterop, EachOpenTunIsANewDeviceOfTheMTU) {
  InNamespace([&](NetService& s) {
    auto [fd1, dev1] = Tun(s);
    auto [fd2, dev2] = Tun(s);
    EXPECT_NE(dev1, dev2);
    json link = IpJson({"link", "show", "dev", dev1});
    EXPECT_EQ(link.at(0).value("mtu", 0), 1280) << link.dump();
    NetService::TunOutcome bad = s.OpenTun(65536, {kUser});
    EXPECT_EQ(bad.fd, -1);
    EXPECT_EQ(bad.error, (HelperError{"HelperService", -1, "openTun refused invalid mtu 65536"}));
    ::close(fd1);
    ::close(fd2);
  });
}

TEST_F(NetServiceInterop, OnlyTheUsersOwnDevicesAreTouched) {
  ASSERT_EQ(Ip({"tuntap", "add", "mode", "tun", "name", "velmora77"}), "");
  ASSERT_EQ(Ip({"link", "add", "eth0", "type", "veth", "peer", "name", "eth0p"}), "");
  InNamespace([&](NetService& s) {
    auto [fd, dev] = Tun(s);
    for (const std::string& name : {std::string("eth0"), std::string("velmora77")}) {
      std::optional<HelperError> e = s.AddCorvnetRoutes(name, {"100.64.0.0/10"}, {kUser});
      EXPECT_EQ(e, (HelperError{"HelperService", -1, "addCorvnetRoutes refused non-utun interface " + name}));
      e = s.AssignAddress(name, "100.64.0.5", 32, {kUser});
      EXPECT_EQ(e->message, "assignAddress refused non-utun interface " + name);
      EXPECT_EQ(s.AddExitNodeRoutes(name, {kUser})->code, -1);
      EXPECT_EQ(s.RemoveExitNodeRoutes(name, {kUser})->code, -1);
    }
    EXPECT_EQ(s.AssignAddress(dev, "100.64.0.5", 32, {kUser + 1})->code, -1) << "another user's device";
    EXPECT_EQ(s.AssignAddress(dev, "192.168.1.9", 32, {kUser})->code, -1) << "outside the mesh";
    EXPECT_EQ(Ip({"-4", "addr", "show", "dev", "eth0"}), "");
    ::close(fd);
  });
}

// The address moves to the new device of a start; another user's device is
// refused while the first user holds the network.
TEST_F(NetServiceInterop, AnAddressLeavesTheUsersStaleDevice) {
  InNamespace([&](NetService& s) {
    auto [old_fd, old_dev] = Tun(s);
    NetService::TunOutcome foreign = s.OpenTun(1280, {kUser + 1});
    const std::string foreign_dev = halvern::tun::InterfaceName(foreign.fd).value_or("?");
    ASSERT_FALSE(s.AssignAddress(old_dev, "100.64.0.5", 32, {kUser}));
    EXPECT_EQ(s.AssignAddress(foreign_dev, "100.64.0.6", 32, {kUser + 1}),
              (HelperError{"HelperService", -1, kNetworkInUse}));
    auto [fd, dev] = Tun(s);
    ASSERT_FALSE(s.AssignAddress(dev, "100.64.0.5", 32, {kUser}));
    EXPECT_EQ(Ip({"-4", "-o", "addr", "show", "dev", old_dev}), "");
    EXPECT_NE(Ip({"-4", "-o", "addr", "show", "dev", dev}).find("100.64.0.5/32"), std::string::npos);
    EXPECT_EQ(Ip({"-4", "-o", "addr", "show", "dev", foreign_dev}), "");
    EXPECT_NE(std::find(log_.begin(), log_.end(), "assignAddress: removing 100.64.0.5 from stale " + old_dev),
              log_.end());
    ::close(fd);
    ::close(old_fd);
    ::close(foreign.fd);
  });
}

TEST_F(NetServiceInterop, MeshRoutesAreTaggedAndReinstalledIdempotently) {
  InNamespace([&](NetService& s) {
    auto [fd, dev] = Tun(s);
    ASSERT_FALSE(s.AssignAddress(dev, "100.64.0.5", 32, {kUser}));
    ASSERT_FALSE(s.AssignAddress(dev, "fd7a:115c:a1e0::5", 128, {kUser}));
    const std::vector<std::string> prefixes = {" 100.64.0.0/10 ", "fd7a:115c:a1e0::/48", "100.64.0.7", "0.0.0.0/0",
                                               "-1.2.3.4/32"};
    for (int round = 0; round < 2; ++round) {
      std::optional<HelperError> e = s.AddCorvnetRoutes(dev, prefixes, {kUser});
      EXPECT_EQ(e, (HelperError{"HelperService", -2, "addCorvnetRoutes: invalid CIDR 100.64.0.7"})) << "the first";
      EXPECT_EQ(OurRoutes("-4"), std::vector<std::string>{"100.64.0.0/10 " + dev});
      EXPECT_EQ(OurRoutes("-6"), std::vector<std::string>{"fd7a:115c:a1e0::/48 " + dev});
    }
    EXPECT_NE(Ip({"route", "get", "100.100.1.1"}).find("dev " + dev), std::string::npos);
    EXPECT_TRUE(s.AddCorvnetRoutes(dev, {}, {kUser}) == std::nullopt);
    // The route log has a line a real change: the second round changed nothing.
    EXPECT_EQ(std::count(log_.begin(), log_.end(), "addCorvnetRoutes: added 100.64.0.0/10 via " + dev), 1);
    ::close(fd);
  });
}

TEST_F(NetServiceInterop, ExitRoutesWinOverForeignOnesWhichSurvive) {
  // A veth pair stands in for a physical interface (no dummy module here).
  ASSERT_EQ(Ip({"link", "add", "dummy0", "type", "veth", "peer", "name", "dummy0p"}), "");
  ASSERT_EQ(Ip({"link", "set", "dummy0p", "up"}), "");
  ASSERT_EQ(Ip({"link", "set", "dummy0", "up"}), "");
  ASSERT_EQ(Ip({"addr", "add", "10.9.0.1/24", "dev", "dummy0"}), "");
  ASSERT_EQ(Ip({"route", "add", "0.0.0.0/1", "dev", "dummy0"}), "");
  InNamespace([&](NetService& s) {
    auto [fd6, dev6] = Tun(s);
    ASSERT_FALSE(s.AssignAddress(dev6, "fd7a:115c:a1e0::6", 128, {kUser}));
    const std::string before = Ip({"route", "show"}) + Ip({"-6", "route", "show"});
    std::optional<HelperError> e = s.AddExitNodeRoutes(dev6, {kUser});
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, -5);
    EXPECT_EQ(e->message, "addExitNodeRoutes refused " + dev6 +
                              ": no IPv4 address assigned (installing 0/1+128/1 would blackhole all IPv4 traffic)");
    EXPECT_EQ(Ip({"route", "show"}) + Ip({"-6", "route", "show"}), before);

    auto [fd, dev] = Tun(s);
    ASSERT_FALSE(s.AssignAddress(dev, "100.64.0.5", 32, {kUser}));
    EXPECT_FALSE(s.AddExitNodeRoutes(dev, {kUser}));
    EXPECT_EQ(OurRoutes("-4"), (std::vector<std::string>{"0.0.0.0/1 " + dev, "128.0.0.0/1 " + dev}));
    EXPECT_TRUE(OurRoutes("-6").empty()) << "no IPv6 on the device: no IPv6 half-spaces";
    EXPECT_NE(Ip({"route", "show", "0.0.0.0/1"}).find("dev dummy0"), std::string::npos) << "the foreign route stays";
    EXPECT_NE(Ip({"route", "get", "203.0.113.1"}).find("dev " + dev), std::string::npos);
    EXPECT_NE(std::find(log_.begin(), log_.end(), "addExitNodeRoutes: post-install: 203.0.113.1 -> " + dev),
              log_.end());

    const size_t lines = log_.size();
    EXPECT_FALSE(s.AddExitNodeRoutes(dev, {kUser}));
    EXPECT_EQ(log_.size(), lines) << "the same routes again change nothing";

    EXPECT_FALSE(s.RemoveExitNodeRoutes(dev, {kUser}));
    EXPECT_TRUE(OurRoutes("-4").empty());
    EXPECT_FALSE(s.RemoveExitNodeRoutes(dev, {kUser}));
    EXPECT_EQ(std::count(log_.begin(), log_.end(), "removeExitNodeRoutes: removed exit routes from " + dev), 1);
    EXPECT_NE(Ip({"route", "show", "0.0.0.0/1"}).find("dev dummy0"), std::string::npos);
    ::close(fd);
    ::close(fd6);
  });
}

// The descriptor's close removes the device: the registry forgets it and
// the DNS it overrode comes back.
TEST_F(NetServiceInterop, ADeviceThatGoesTakesItsDnsOverrideAlong) {
  InNamespace([&](NetService& s) {
    halvern::Result<std::unique_ptr<halvern::rtnl::LinkRemovalWatch>> watch =
        halvern::rtnl::LinkRemovalWatch::Open();
    ASSERT_TRUE(watch.ok());
    auto [fd, dev] = Tun(s);
    ASSERT_FALSE(s.AssignAddress(dev, "100.64.0.5", 32, {kUser}));
    EXPECT_NE(hosttest::ReadFile(root_ / "resolv.conf").find("nameserver 100.100.100.100"), std::string::npos);
    ::close(fd);
    std::optional<std::vector<halvern::rtnl::LinkRemovalWatch::Removed>> gone = (*watch)->Wait();
    ASSERT_TRUE(gone);
    for (const auto& r : *gone) s.LinkRemoved(r.ifindex);
    EXPECT_EQ(hosttest::ReadFile(root_ / "resolv.conf"), kResolv);
    EXPECT_EQ(s.AddCorvnetRoutes(dev, {"100.64.0.0/10"}, {kUser})->code, -1);
  });
}

}  // namespace
}  // namespace velmora::helper::net
