// The monitor and the snapshots against the kernel, in a namespace built
// with `ip`: "en0" and "awdl0" (veth links) and a TUN holding a mesh address.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "net/netmon/monitor.h"
#include "platform/nstest/nstest.h"
#include "util/clientmetric/clientmetric.h"

namespace halvern::netmon {
namespace {

// Counters belong to the process and outlive a test, so callers should compare differences, not
// absolute values.
int64_t Counter(const char* name) {
  return (*clientmetric::Default().GetOrCreate(name, clientmetric::Type::kCounter))->Value();
}

// Builds a fresh network namespace for each test, so the tests can change links, addresses and
// routes without touching the host or each other.
class NetmonInteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // This must come first: the skip returns from SetUp before anything tries to create a
    // namespace, and ns_ then stays empty.
    if (std::string why = nstest::Unavailable({}); !why.empty()) GTEST_SKIP() << why;
    auto ns = nstest::Namespace::Create("netmon" + nstest::UniqueSuffix());
    ASSERT_TRUE(ns.ok()) << ns.error().Message();
    ns_.emplace(std::move(*ns));
    // No IPv6 link-local addresses or duplicate detection: their late
    // messages would race the changes under test.
    Ip({"sysctl", "-qw", "net.ipv6.conf.default.addr_gen_mode=1"});
    Ip({"sysctl", "-qw", "net.ipv6.conf.default.accept_dad=0"});
    for (const char* link : {"en0", "awdl0", "en1"}) {
      // A veth end has carrier only while its peer is up, so both ends are raised. Taking a peer
      // such as awdl0p down later is how a test removes the carrier from awdl0.
      Ip({"ip", "link", "add", link, "type", "veth", "peer", "name", std::string(link) + "p"});
      Ip({"ip", "link", "set", std::string(link) + "p", "up"});
      Ip({"ip", "link", "set", link, "up"});
    }
    Ip({"ip", "addr", "add", "192.168.1.5/24", "dev", "en0"});
    // Three addresses in one /64, one more than LocalAddresses is expected to return for a single
    // prefix.
    for (const char* a : {"2001:db8::1/64", "2001:db8::2/64", "2001:db8::3/64"}) {
      Ip({"ip", "addr", "add", a, "dev", "en0", "nodad"});
    }
    // awdl0 gets a routable address of both families, so a test can show that its IPv6 address
    // alone does not make HaveV6 true.
    Ip({"ip", "addr", "add", "10.9.9.9/24", "dev", "awdl0"});
    Ip({"ip", "addr", "add", "2001:db8:9::1/64", "dev", "awdl0", "nodad"});
    Ip({"ip", "addr", "add", "192.168.2.5/24", "dev", "en1"});
    Ip({"ip", "tuntap", "add", "velmora0", "mode", "tun"});
    Ip({"ip", "link", "set", "velmora0", "up"});
    Ip({"ip", "addr", "add", "100.64.0.5/32", "dev", "velmora0"});
    Ip({"ip", "route", "add", "default", "via", "192.168.1.1", "dev", "en0"});
  }

  // A failed ASSERT here returns from this helper only; the test is marked as failed but runs on.
  void Ip(std::vector<std::string> argv) {
    Error e = ns_->Exec(std::move(argv));
    ASSERT_FALSE(e) << e.Message();
  }
  // Runs the body on a task inside the namespace; tasks it starts stay there.
  void InNs(const std::function<void()>& body) {
    Error e = nstest::InNamespace(ns_->name(), [&] {
      body();
      return Error();
    });
    // This sees only an error from entering or running the namespace task. An ASSERT that fails
    // inside body leaves just body, so a test that needs its results must check them again
    // afterwards.
    ASSERT_FALSE(e) << e.Message();
  }

  std::optional<nstest::Namespace> ns_;
};

TEST_F(NetmonInteropTest, SnapshotAndAddresses) {
  InNs([&] {
    auto s = GetState();
    ASSERT_TRUE(s.ok()) << s.error().Message();
    const State& st = **s;
    EXPECT_TRUE(st.HaveV4);
    EXPECT_TRUE(st.HaveV6);
    EXPECT_EQ(st.DefaultRouteInterface, "en0");
    // velmora0 is missing from the text although it is up and has an address; the next check shows
    // that the state itself still holds it.
    EXPECT_EQ(st.String(),
              "interfaces.State{defaultRoute=en0 ifs={awdl0:[10.9.9.9/24 2001:db8:9::1/64] "
              "en0:[192.168.1.5/24 2001:db8::1/64 2001:db8::2/64 2001:db8::3/64] en1:[192.168.2.5/24]} "
              "v4=true v6=true}");
    EXPECT_TRUE(st.Interface.at("velmora0").Interface->kind == "tun");

    auto la = LocalAddresses();
    ASSERT_TRUE(la.ok());
    std::vector<std::string> regular;
    for (const auto& a : la->regular) regular.push_back(a.String());
    // Two of en0's three in one /64 (the kernel lists the newest first);
    // the mesh address never.
    EXPECT_EQ(regular, (std::vector<std::string>{"10.9.9.9", "192.168.1.5", "192.168.2.5", "2001:db8::2",
                                                 "2001:db8::3", "2001:db8:9::1"}));

    // The gateway comes from en0's default route, and self is en0's own address in the same /24.
    auto hr = LikelyHomeRouterIP();
    EXPECT_TRUE(hr.found);
    EXPECT_EQ(hr.gateway.String(), "192.168.1.1");
    EXPECT_EQ(hr.self.String(), "192.168.1.5");
    auto dr = DefaultRoute();
    ASSERT_TRUE(dr.ok());
    EXPECT_EQ(dr->name, "en0");
  });
  // IPv6 on awdl0 alone does not count.
  for (const char* a : {"2001:db8::1/64", "2001:db8::2/64", "2001:db8::3/64"}) Ip({"ip", "addr", "del", a, "dev", "en0"});
  // A new snapshot is taken after the removal. awdl0 still has 2001:db8:9::1, so a false HaveV6
  // shows that it was left out.
  InNs([&] {
    auto s = GetState();
    ASSERT_TRUE(s.ok());
    EXPECT_FALSE((*s)->HaveV6);
    EXPECT_TRUE((*s)->HaveV4);
  });
  Ip({"ip", "route", "del", "default"});
  InNs([&] {
    // Without a default route the index lookup reports a dedicated error, while the snapshot still
    // succeeds and leaves the name empty.
    EXPECT_TRUE(Is(DefaultRouteInterfaceIndex().error(), ErrNoGatewayIndexFound()));
    EXPECT_EQ((*GetState())->DefaultRouteInterface, "");
  });
}

TEST_F(NetmonInteropTest, OnlyInterestingChurnWakesTheMonitor) {
  InNs([&] {
    // The monitor is opened before the churn, so that the messages the changes cause are there for
    // Receive to read or skip.
    auto om = NewRouteMonitor(logger::Discard);
    ASSERT_TRUE(om.ok()) << om.error().Message();
    // Churn on the TUN and on awdl0: addresses, routes, link state.
    Ip({"ip", "addr", "add", "100.64.0.6/32", "dev", "velmora0"});
    Ip({"ip", "route", "add", "10.50.0.0/16", "dev", "velmora0"});
    Ip({"ip", "addr", "add", "10.9.8.1/24", "dev", "awdl0"});
    Ip({"ip", "route", "add", "10.60.0.0/16", "via", "10.9.9.1", "dev", "awdl0"});
    Ip({"ip", "link", "set", "velmora0", "down"});
    Ip({"ip", "link", "set", "velmora0", "up"});
    Ip({"ip", "route", "add", "169.254.0.0/16", "dev", "en0"});
    // Although this route uses en0, it sits in table 100 and not in the main table, so it must not
    // wake the monitor either.
    Ip({"ip", "route", "add", "10.70.0.0/16", "via", "192.168.1.1", "table", "100"});
    // The first wake-up is this one.
    Ip({"ip", "addr", "add", "192.168.1.77/24", "dev", "en0"});
    auto msg = (*om)->Receive();
    ASSERT_TRUE(msg.ok()) << msg.error().Message();
    // Had any of the earlier changes got through, Receive would have returned that one first and
    // the text would name something else.
    EXPECT_NE(msg->what.find("192.168.1.77/24"), std::string::npos) << msg->what;
    EXPECT_FALSE((*om)->Close());
    // The second call checks that closing twice is harmless and still reports no error.
    EXPECT_FALSE((*om)->Close());
  });
}

TEST_F(NetmonInteropTest, MonitorPublishesChanges) {
  auto bus = eventbus::Bus::New();
  auto watcher = bus->Client("watcher");
  // Subscribing before the monitor starts means that no change it publishes can be missed.
  auto sub = eventbus::Subscribe<ChangeDelta>(watcher);
  // Declared outside the lambda because the monitor is used and closed after InNs has returned.
  std::shared_ptr<Monitor> mon;
  InNs([&] {
    auto m = Monitor::New(bus, logger::Discard);
    ASSERT_TRUE(m.ok()) << m.error().Message();
    mon = *m;
    mon->Start();  // its tasks live in the namespace
  });
  // The ASSERT inside the lambda ends only the lambda, so a failed New has to be caught here
  // before mon is used.
  ASSERT_TRUE(mon);
  // Waits for the first change that satisfies done.
  auto wait_for = [&](const std::function<bool(const ChangeDelta&)>& done) {
    ChangeDelta d;
    // Deltas that do not match are dropped, since one change may be reported in several steps. The
    // loop ends without a match only when Recv fails, which is recorded as a test failure.
    while (sub->Events().Recv(&d)) {
      if (done(d)) return d;
    }
    ADD_FAILURE() << "bus closed";
    return d;
  };

  Ip({"ip", "addr", "add", "192.168.1.6/24", "dev", "en0"});
  ChangeDelta d = wait_for([](const ChangeDelta& d) { return d.CurrentState()->HasIP(netip::MustParseAddr("192.168.1.6")); });
  EXPECT_TRUE(d.InterfaceIPsChanged);
  EXPECT_TRUE(d.RebindLikelyRequired);
  EXPECT_NE(d.StateDesc().find("rebind-reason=[ips-changed]"), std::string::npos) << d.StateDesc();

  // A burst of 50 changes gives at most two checks.
  const int64_t checks = Counter("netmon_link_change_eq") + Counter("netmon_link_change");
  std::string batch;
  for (int i = 1; i <= 50; ++i) batch += "addr add 192.168.2." + std::to_string(100 + i) + "/24 dev en1\n";
  const std::string path = ::testing::TempDir() + "netmon-batch" + nstest::UniqueSuffix();
  std::FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs(batch.c_str(), f);
  std::fclose(f);
  Ip({"ip", "-batch", path});
  // .150 is the last address of the batch, so a state that has it comes from after the whole
  // burst.
  wait_for([](const ChangeDelta& d) { return d.CurrentState()->HasIP(netip::MustParseAddr("192.168.2.150")); });
  EXPECT_LE(Counter("netmon_link_change_eq") + Counter("netmon_link_change") - checks, 2);
  std::remove(path.c_str());

  // Moving the default route to another link.
  Ip({"ip", "route", "replace", "default", "via", "192.168.2.1", "dev", "en1"});
  d = wait_for([](const ChangeDelta& d) { return d.DefaultRouteInterface == "en1"; });
  // The new default link already had its address, so this change is about the route alone.
  EXPECT_TRUE(d.DefaultInterfaceChanged);
  EXPECT_TRUE(d.RebindLikelyRequired);
  EXPECT_NE(d.StateDesc().find("default-if-changed"), std::string::npos) << d.StateDesc();

  // A default route over a link without carrier is no reason to rebind.
  Ip({"ip", "link", "set", "awdl0p", "down"});
  Ip({"ip", "route", "replace", "default", "via", "10.9.9.1", "dev", "awdl0"});
  d = wait_for([](const ChangeDelta& d) { return d.DefaultRouteInterface == "awdl0"; });
  EXPECT_TRUE(d.DefaultInterfaceChanged);
  // awdl0 is still set up, but with its peer down it has no carrier. The default interface did
  // change, and only its poor prospects hold back the rebind.
  EXPECT_FALSE(d.DefaultInterfaceMaybeViable);
  EXPECT_FALSE(d.RebindLikelyRequired);

  // The monitor is closed while the bus it publishes to is still open.
  EXPECT_FALSE(mon->Close());
  bus->Close();
}

}  // namespace
}  // namespace halvern::netmon
