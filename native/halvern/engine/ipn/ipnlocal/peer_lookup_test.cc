/*
 * Runs the lookups against real node backends built from small maps, with the current backend held
 * in an atomic value that tests can replace or clear. The lookups receive a function that reads
 * this value, so the tests can tell two kinds of change apart: swapping in a whole new backend,
 * and updating the map inside the one in use. Names, owned addresses and subnet routes all come
 * from the shared fixture map unless a test builds its own.
 */
#include "ipn/ipnlocal/peer_lookup.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ipn/ipnlocal/node_backend_test_util.h"
#include "syncs/atomic_value.h"

namespace halvern::ipnlocal {
namespace {

using testing::TestNetMap;
using testing::TestNode;
using testing::TestNodeKey;

class PeerLookupTest : public ::testing::Test {
 protected:
  void SetUp() override { current_.Store(NewBackend(Fixture())); }
  // Lets go of the current backend before closing the bus it was created with.
  void TearDown() override {
    current_.Store(nullptr);
    bus_->Close();
  }

  // Self 1; dual-stack 2 (IPv6 listed first); 3 routes 10.3.0.0/16 and a
  // /24 over 2's address; IPv4-only 4; IPv6-only 5; extra records.
  static std::shared_ptr<netmap::NetworkMap> Fixture() {
    auto nm = TestNetMap(TestNode(1, "self.corp.example.net.", {"100.64.0.1/32", "fd7a:115c:a1e0::1/128"}),
                         {TestNode(2, "dual.corp.example.net.", {"fd7a:115c:a1e0::2/128", "100.64.0.2/32"}),
                          TestNode(3, "router.corp.example.net.", {"100.64.0.3/32"}, {"10.3.0.0/16", "100.64.0.0/24"}),
                          TestNode(4, "four.corp.example.net.", {"100.64.0.4/32"}),
                          TestNode(5, "six.corp.example.net.", {"fd7a:115c:a1e0::5/128"})});
    // The first record names its type and the other two leave it blank. The resolve test expects
    // only the blank ones to be found, each in the family of its value.
    nm->DNS.ExtraRecords = std::vector<corvcfg::DNSRecord>{{"typed.example.", "A", "192.0.2.1"},
                                                           {"plain4.example.", "", "192.0.2.2"},
                                                           {"plain6.example.", "", "2001:db8::6"}};
    return nm;
  }

  std::shared_ptr<nodeBackend> NewBackend(std::shared_ptr<netmap::NetworkMap> nm) {
    auto nb = std::make_shared<nodeBackend>(Background(), logs_.Logf(), bus_);
    nb->updateRouteManagerPrefs(corvcfg::StableNodeID(), false, true, false);
    nb->SetNetMap(std::move(nm));
    return nb;
  }

  // Members are destroyed in reverse order, so current_ drops its backend while the bus and the
  // log it was given still exist. Keep current_ below both.
  testing::LogLines logs_;
  std::shared_ptr<eventbus::Bus> bus_ = eventbus::Bus::New();
  syncs::AtomicValue<std::shared_ptr<nodeBackend>> current_;
  // Loads the value at each call and not when the function is created, so a later Store or Swap
  // reaches lookups that already hold this function. It captures the fixture and must not outlive
  // it.
  const currentNodeFunc current_fn_ = [this] { return current_.Load(); };
};

TEST_F(PeerLookupTest, PeerByIPAndPeerForIP) {
  const struct {
    const char* ip;
    int64_t want_node;  // 0: not found
    bool is_self;
    const char* route;
  } cases[] = {
      {"100.64.0.2", 2, false, "100.64.0.2/32"},  // owned, though 3's /24 covers it
      {"10.3.7.7", 3, false, "10.3.0.0/16"},      // inside a subnet route
      {"100.64.0.9", 3, false, "100.64.0.0/24"},  // a mesh address only a route covers
      {"100.64.0.1", 1, true, "100.64.0.1/32"},
      {"fd7a:115c:a1e0::1", 1, true, "fd7a:115c:a1e0::1/128"},
      {"100.64.5.5", 0, false, ""},               // nobody's
      {"192.0.2.77", 0, false, ""},
  };
  for (const auto& c : cases) {
    const auto ip = netip::MustParseAddr(c.ip);
    const auto key = lookupPeerByIP(current_fn_, ip);
    // Both lookups get the same address, so the table also checks that they agree on the peer
    // although they reach it by different steps.
    const auto peer = PeerForIP(current_fn_, ip, logs_.Logf());
    if (c.want_node == 0) {
      EXPECT_FALSE(key.has_value()) << c.ip;
      EXPECT_FALSE(peer.has_value()) << c.ip;
      continue;
    }
    EXPECT_EQ(key, TestNodeKey(c.want_node)) << c.ip;
    ASSERT_TRUE(peer.has_value()) << c.ip;
    EXPECT_EQ(peer->Node->ID, corvcfg::NodeID(c.want_node)) << c.ip;
    EXPECT_EQ(peer->IsSelf, c.is_self) << c.ip;
    EXPECT_EQ(peer->Route, netip::MustParsePrefix(c.route)) << c.ip;
  }
  // None of these addresses may hit the branch that logs an indexed owner whose node cannot be
  // found.
  EXPECT_TRUE(logs_.Lines().empty());
}

TEST_F(PeerLookupTest, PeerConfigOfKnownAndUnknownKeys) {
  const auto known = peerConfig(current_fn_, TestNodeKey(4));
  ASSERT_TRUE(known.has_value());
  // The allowed IPs are those of the peer with the requested key, here its single address.
  EXPECT_EQ(known->AllowedIPs, testing::TestPrefixes({"100.64.0.4/32"}));
  EXPECT_EQ(known->PresharedKey, (std::array<uint8_t, 32>{}));
  EXPECT_FALSE(peerConfig(current_fn_, TestNodeKey(42)).has_value());
}

TEST_F(PeerLookupTest, ResolveZividEZUByNetwork) {
  const char* const networks[] = {"tcp", "tcp4", "tcp6", "udp4"};
  const struct {
    const char* host;
    const char* want[4];  // per network; "" for not found
  } cases[] = {
      {"four", {"100.64.0.4", "100.64.0.4", "", "100.64.0.4"}},
      {"six.corp.example.net", {"fd7a:115c:a1e0::5", "", "fd7a:115c:a1e0::5", ""}},
      {"dual", {"100.64.0.2", "100.64.0.2", "fd7a:115c:a1e0::2", "100.64.0.2"}},
      {"typed.example", {"", "", "", ""}},
      {"plain4.example", {"192.0.2.2", "192.0.2.2", "", "192.0.2.2"}},
      {"plain6.example", {"2001:db8::6", "", "2001:db8::6", ""}},
      {"nobody", {"", "", "", ""}},
  };
  for (const auto& c : cases) {
    for (int i = 0; i < 4; ++i) {
      const auto got = resolveZividEZU(current_fn_, c.host, networks[i], logs_.Logf());
      // Turns a missing result into the empty text that the table uses for not found.
      const std::string text = got ? got->String() : "";
      EXPECT_EQ(text, c.want[i]) << c.host << " over " << networks[i];
    }
  }
}

TEST_F(PeerLookupTest, NextCallAfterASwapAnswersFromTheNewBackend) {
  zividEZUHosts hosts(current_fn_);
  const auto ip = netip::MustParseAddr("100.64.0.4");
  EXPECT_EQ(lookupPeerByIP(current_fn_, ip), TestNodeKey(4));
  EXPECT_TRUE(hosts.LookupHost(dnsname::FQDN("four.corp.example.net.")).second);

  // Reuses node 4's address under another node and key, so an answer from the old backend cannot
  // pass for one from the new.
  auto moved = TestNode(7, "seven.corp.example.net.", {"100.64.0.4/32"});
  // The swap installs the replacement first and returns the old backend, which is shut down only
  // afterwards, so lookups are never left without a current one.
  auto old = current_.Swap(NewBackend(TestNetMap(TestNode(1, "self.corp.example.net.", {"100.64.0.1/32"}), {moved})));
  old->shutdown(Error::New("profile changed"));
  EXPECT_EQ(lookupPeerByIP(current_fn_, ip), TestNodeKey(7));
  // The resolver view was created before the swap and is reused here: it must forget the old name
  // as well as learn the new one.
  EXPECT_FALSE(hosts.LookupHost(dnsname::FQDN("four.corp.example.net.")).second);
  const auto [addrs, found] = hosts.LookupHost(dnsname::FQDN("seven.corp.example.net."));
  EXPECT_TRUE(found);
  EXPECT_EQ(addrs, std::vector<netip::Addr>{ip});
  EXPECT_EQ(hosts.LookupPTR(ip).first.String(), "seven.corp.example.net.");
}

TEST_F(PeerLookupTest, RouteLookupsFollowEachCommit) {
  const auto ip = netip::MustParseAddr("10.3.7.7");
  EXPECT_EQ(lookupPeerByIP(current_fn_, ip), TestNodeKey(3));
  const auto nb = current_.Load();
  nb->UpdateNetmapDelta({netmap::NodeMutationRemove{3}});
  EXPECT_FALSE(lookupPeerByIP(current_fn_, ip).has_value());
  EXPECT_FALSE(PeerForIP(current_fn_, ip, logs_.Logf()).has_value());
  // A different node now brings the same route, and both lookups must name node 8 instead of a
  // remembered node 3.
  nb->UpdateNetmapDelta({netmap::NodeMutationUpsert{corvcfg::NodeView(
      TestNode(8, "router2.corp.example.net.", {"100.64.0.8/32"}, {"10.3.0.0/16"}))}});
  EXPECT_EQ(lookupPeerByIP(current_fn_, ip), TestNodeKey(8));
  EXPECT_EQ(PeerForIP(current_fn_, ip, logs_.Logf())->Node->ID, corvcfg::NodeID(8));
}

TEST_F(PeerLookupTest, NoCurrentBackendFindsNothing) {
  // Stands for the time before a backend exists. The lookups must report nothing found instead of
  // dereferencing the null pointer.
  current_.Store(nullptr);
  const auto ip = netip::MustParseAddr("100.64.0.4");
  EXPECT_FALSE(lookupPeerByIP(current_fn_, ip).has_value());
  EXPECT_FALSE(PeerForIP(current_fn_, ip, logs_.Logf()).has_value());
  EXPECT_FALSE(peerConfig(current_fn_, TestNodeKey(4)).has_value());
  EXPECT_FALSE(resolveZividEZU(current_fn_, "four", "tcp", logs_.Logf()).has_value());
  EXPECT_FALSE(zividEZUHosts(current_fn_).SubdomainHost(dnsname::FQDN("four.corp.example.net.")));
}

}  // namespace
}  // namespace halvern::ipnlocal
