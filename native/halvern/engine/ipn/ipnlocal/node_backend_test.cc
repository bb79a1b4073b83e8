/*
 * Checks what a nodeBackend answers once a network map is in place, and what it answers before
 * that. Tests based on the fixture start with a fresh backend and bus, install a map with
 * SetNetMap and then query it; those about peer capabilities also store a filter in filterAtomic,
 * which decides the grants. Table-driven tests reuse one backend and replace its map for each row,
 * so they also show that nothing from the previous map lingers. The reachability test depends on
 * an environment knob as well, which outlives a single row.
 */
#include "ipn/ipnlocal/node_backend.h"

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvcfg/capability.h"
#include "envknob/envknob.h"
#include "ipn/ipnlocal/node_backend_test_util.h"
#include "net/routecheck/routecheck.h"
#include "wgengine/filter/match.h"

namespace halvern::ipnlocal {
namespace {

using testing::TestNetMap;
using testing::TestNode;

// A filter that grants caps from src to dst.
std::shared_ptr<const filter::Filter> NodeBackendCapFilter(const std::string& src, const std::string& dst,
                                                           const corvcfg::PeerCapMap& caps) {
  corvcfg::CapGrant grant;
  grant.Dsts = testing::TestPrefixes({dst});
  grant.CapMap = caps;
  corvcfg::FilterRule rule;
  rule.SrcIPs = std::vector<std::string>{src};
  rule.CapGrant = std::vector<corvcfg::CapGrant>{grant};
  auto [matches, err] = filter::MatchesFromFilterRules({rule});
  // An ASSERT would not compile here, as it returns without a value and this function has to
  // return one.
  EXPECT_FALSE(err);
  return filter::Filter::New(matches, {}, std::nullopt, std::nullopt, nullptr, logger::Discard);
}

// Wraps each value, unparsed, in a list of one: {{"cap/x", "1"}} becomes cap/x with the single raw
// value 1.
corvcfg::PeerCapMap CapValues(std::map<std::string, std::string> caps) {
  corvcfg::PeerCapMap m;
  for (const auto& [name, value] : caps) m[corvcfg::peercap::Cap(name)] = std::vector<corvcfg::RawMessage>{corvcfg::RawMessage(value)};
  return m;
}

// GoogleTest builds a new fixture for each test, so a test begins with a backend that has seen no
// map.
class NodeBackendReadTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The backend was built on the bus, so it is destroyed before the bus closes.
    nb_.reset();
    bus_->Close();
  }

  // Self 1 and peers 2 and 3 in corp.example.net.
  static std::shared_ptr<netmap::NetworkMap> Fixture() {
    // Peer 3 is listed before peer 2 and TestNetMap puts them in order. Peer 2 has a mixed-case
    // name and both address families, peer 3 has IPv4 only; the name and address tests rely on
    // these differences.
    return TestNetMap(TestNode(1, "self.corp.example.net.", {"100.64.0.1/32", "fd7a:115c:a1e0::1/128"}),
                      {TestNode(3, "beta.corp.example.net.", {"100.64.0.3/32"}),
                       TestNode(2, "Alpha.Corp.Example.Net.", {"100.64.0.2/32", "fd7a:115c:a1e0::2/128"})});
  }

  // Declaration order matters: nb_ is initialised from logs_ and bus_, so both must come before
  // it. Destruction runs the other way, which keeps the log alive for as long as the backend can
  // write to it.
  testing::LogLines logs_;
  std::shared_ptr<eventbus::Bus> bus_ = eventbus::Bus::New();
  std::unique_ptr<nodeBackend> nb_ = std::make_unique<nodeBackend>(Background(), logs_.Logf(), bus_);
};

TEST_F(NodeBackendReadTest, BeforeAnyMapEverythingIsEmpty) {
  EXPECT_FALSE(nb_->Self().Valid());
  // With no self node to ask, the second argument comes back as the answer.
  EXPECT_TRUE(nb_->SelfHasCapOr(corvcfg::nodecap::Cap("x"), true));
  EXPECT_FALSE(nb_->SelfHasCapOr(corvcfg::nodecap::Cap("x"), false));
  EXPECT_FALSE(nb_->NodeByID(1).Valid());
  EXPECT_TRUE(nb_->Peers().empty());
  EXPECT_FALSE(nb_->PeerCaps(netip::MustParseAddr("100.64.0.2")).has_value());
  EXPECT_EQ(nb_->netMapWithPeers(), nullptr);
  EXPECT_EQ(nb_->NetworkProfile().ZividEZUName, "");
  // The first filter lets nothing in.
  ASSERT_NE(nb_->filterAtomic.Load(), nullptr);
  EXPECT_EQ(nb_->filterAtomic.Load()->CheckTCP(netip::MustParseAddr("100.64.0.2"), netip::MustParseAddr("100.64.0.1"),
                                               22),
            filter::Response::kDrop);
}

TEST_F(NodeBackendReadTest, SelfIsANodeButNotAPeer) {
  nb_->SetNetMap(Fixture());
  EXPECT_EQ(nb_->NodeByID(1)->Name, "self.corp.example.net.");
  EXPECT_FALSE(nb_->PeerByID(1).Valid());
  // The stable ID index is filled from the peers alone, whereas the address, key and name indexes
  // also hold the self node.
  EXPECT_FALSE(nb_->PeerByStableID(corvcfg::StableNodeID("stable-1")).Valid());
  EXPECT_EQ(nb_->PeerByStableID(corvcfg::StableNodeID("stable-2"))->ID, corvcfg::NodeID(2));
  EXPECT_EQ(nb_->NodeByAddr(netip::MustParseAddr("fd7a:115c:a1e0::1")), corvcfg::NodeID(1));
  EXPECT_EQ(nb_->NodeByKey(testing::TestNodeKey(1)), corvcfg::NodeID(1));
  EXPECT_EQ(nb_->NodeByWireGuardString(testing::TestNodeKey(3).WireGuardGoString()), corvcfg::NodeID(3));
  EXPECT_EQ(nb_->NetworkProfile().ZividEZUName, "corp.example.net");
}

TEST_F(NodeBackendReadTest, NameIsFoundLowerCasedWithAndWithoutSuffix) {
  nb_->SetNetMap(Fixture());
  // Peer 2 is indexed as "alpha.corp.example.net" and "alpha". NodeByName compares its argument as
  // given, so a caller has to lower-case the name and drop the trailing dot first.
  const struct {
    const char* name;
    bool found;
  } cases[] = {
      {"alpha.corp.example.net", true},
      {"alpha", true},
      {"Alpha.Corp.Example.Net", false},
      {"alpha.corp.example.net.", false},
  };
  for (const auto& c : cases) {
    const auto id = nb_->NodeByName(c.name);
    EXPECT_EQ(id.has_value(), c.found) << c.name;
    if (c.found) {
      EXPECT_EQ(*id, corvcfg::NodeID(2)) << c.name;
    }
  }
}

TEST_F(NodeBackendReadTest, OnlyUntypedExtraRecordsAreIndexed) {
  auto nm = Fixture();
  // The first record is passed over for its type, the second is stored as "plain.example", and the
  // third is dropped because its value does not parse as an address.
  nm->DNS.ExtraRecords = std::vector<corvcfg::DNSRecord>{
      {"Typed.Example.", "A", "192.0.2.1"}, {"Plain.Example.", "", "192.0.2.2"}, {"broken.example.", "", "nope"}};
  nb_->SetNetMap(nm);
  EXPECT_EQ(nb_->ExtraDNSByName("plain.example"), netip::MustParseAddr("192.0.2.2"));
  EXPECT_FALSE(nb_->ExtraDNSByName("typed.example").has_value());
  EXPECT_FALSE(nb_->ExtraDNSByName("broken.example").has_value());
}

TEST_F(NodeBackendReadTest, PeerCapsNeedASelfAddressOfTheSourceFamily) {
  auto nm = TestNetMap(TestNode(1, "self.corp.example.net.", {"fd7a:115c:a1e0::1/128"}),
                       {TestNode(2, "alpha.corp.example.net.", {"100.64.0.2/32", "fd7a:115c:a1e0::2/128"})});
  nb_->SetNetMap(nm);
  // The grant covers any source and every IPv6 destination, so the outcome below turns only on
  // which self address is available.
  nb_->filterAtomic.Store(NodeBackendCapFilter("*", "::/0", CapValues({{"cap/x", "1"}})));
  // An IPv4 source is matched against an IPv4 self address, and this self has none.
  EXPECT_FALSE(nb_->PeerCaps(netip::MustParseAddr("100.64.0.2")).has_value());
  EXPECT_EQ(nb_->PeerCaps(netip::MustParseAddr("fd7a:115c:a1e0::2")), CapValues({{"cap/x", "1"}}));
}

TEST_F(NodeBackendReadTest, UnsignedPeerAPINodeKeepsOnlyIngress) {
  const std::string ingress = corvcfg::CapabilityName("ingress");
  auto unsigned_peer = TestNode(2, "alpha.corp.example.net.", {"100.64.0.2/32"});
  unsigned_peer.UnsignedPeerAPIOnly = true;
  nb_->SetNetMap(TestNetMap(TestNode(1, "self.corp.example.net.", {"100.64.0.1/32"}),
                            {unsigned_peer, TestNode(3, "beta.corp.example.net.", {"100.64.0.3/32"})}));
  const auto self = netip::MustParseAddr("100.64.0.1");
  const auto peer2 = netip::MustParseAddr("100.64.0.2");
  const auto peer3 = netip::MustParseAddr("100.64.0.3");

  // Both capabilities are granted to any source, so a difference between peers 2 and 3 can come
  // only from the unsigned flag.
  nb_->filterAtomic.Store(NodeBackendCapFilter("*", "100.64.0.1/32", CapValues({{ingress, "{\"a\":1}"}, {"cap/x", "2"}})));
  EXPECT_EQ(nb_->PeerCaps(peer2), CapValues({{ingress, "{\"a\":1}"}}));
  EXPECT_EQ(nb_->PeerCapsForIP(peer2, self), CapValues({{ingress, "{\"a\":1}"}}));
  EXPECT_EQ(nb_->PeerCaps(peer3), CapValues({{ingress, "{\"a\":1}"}, {"cap/x", "2"}}));
  EXPECT_TRUE(nb_->PeerHasCap(nb_->PeerByID(3), corvcfg::peercap::Cap("cap/x")));
  EXPECT_FALSE(nb_->PeerHasCap(nb_->PeerByID(2), corvcfg::peercap::Cap("cap/x")));

  // Once ingress is not granted, nothing is left for peer 2, and the answer is no value rather
  // than an empty map.
  nb_->filterAtomic.Store(NodeBackendCapFilter("*", "100.64.0.1/32", CapValues({{"cap/x", "2"}})));
  EXPECT_FALSE(nb_->PeerCaps(peer2).has_value());
  EXPECT_FALSE(nb_->PeerCapsForIP(peer2, self).has_value());
}

TEST_F(NodeBackendReadTest, PeerCapsForServiceUseTheServiceAddressOfTheSourceFamily) {
  auto self = TestNode(1, "self.corp.example.net.", {"100.64.0.1/32"});
  // The self node's capability lists the addresses of each service it hosts, here one per family.
  self.CapMap = corvcfg::NodeCapMap{
      {corvcfg::nodecap::Cap("service-host"),
       std::vector<corvcfg::RawMessage>{corvcfg::RawMessage(R"({"svc:web":["100.100.1.1","fd7a:115c:a1e0::aa"]})")}}};
  nb_->SetNetMap(TestNetMap(self, {TestNode(2, "alpha.corp.example.net.", {"100.64.0.2/32"})}));
  nb_->filterAtomic.Store(NodeBackendCapFilter("*", "100.100.1.1/32", CapValues({{"cap/web", "1"}})));
  EXPECT_EQ(nb_->PeerCapsForService(netip::MustParseAddr("100.64.0.2"), corvcfg::AsServiceName("svc:web")),
            CapValues({{"cap/web", "1"}}));
  // The service-host value has no entry for this service, so there is no address to check the
  // source against.
  EXPECT_FALSE(nb_->PeerCapsForService(netip::MustParseAddr("100.64.0.2"), corvcfg::AsServiceName("svc:other")));
}

TEST_F(NodeBackendReadTest, AppendMatchingPeersIsSortedAndItsPredicateMayCallBack) {
  for (int peers : {3, 9}) {  // within and beyond the inline snapshot
    std::vector<corvcfg::Node> list;
    for (int id = peers + 1; id >= 2; --id) {
      list.push_back(TestNode(id, "n" + std::to_string(id) + ".corp.example.net.",
                              {"100.64.1." + std::to_string(id) + "/32"}));
    }
    nb_->SetNetMap(TestNetMap(TestNode(1, "self.corp.example.net.", {"100.64.0.1/32"}), list));
    // Matches go after what the vector already holds, so the self node stays in front. Each node
    // here is online, which leaves the parity test to decide.
    const auto got = nb_->AppendMatchingPeers({nb_->Self()}, [&](const corvcfg::NodeView& p) {
      return nb_->PeerIsReachable(nullptr, p) && p->ID.value() % 2 == 0;
    });
    std::vector<int64_t> ids;
    for (const auto& n : got) ids.push_back(n->ID.value());
    // Three peers have ids 2 to 4 and give 1, 2, 4; nine have ids 2 to 10 and give 1, 2, 4, 6, 8,
    // 10.
    std::vector<int64_t> want = {1};
    for (int id = 2; id <= peers + 1; id += 2) want.push_back(id);
    EXPECT_EQ(ids, want) << peers << " peers";
  }
}

// Gives the same answer for whichever node is asked about, so a table row can fix the report's
// verdict with one number.
class NodeBackendFixedReport : public RouteCheckReport {
 public:
  explicit NodeBackendFixedReport(int answer) : answer_(answer) {}
  int Reachability(corvcfg::NodeID) const override { return answer_; }

 private:
  int answer_;
};

TEST_F(NodeBackendReadTest, PeerIsReachableMatrix) {
  // kA stands for the client-side reachability capability, kB for the routecheck one, which has no
  // effect without kA unless the knob is "true".
  enum Caps { kNone, kA, kB, kAB };
  // With neither capability the online flag decides and a report is ignored. With kA alone a peer
  // counts as reachable even when offline. With both, report 1 means reachable and 2 unreachable
  // whatever the flag says, while 0 or no report falls back to the flag. The knob overrides the
  // capabilities: "true" acts as if both were present, "false" as if kB were missing.
  const struct {
    const char* knob;
    Caps caps;
    int report;  // -1: none
    bool online;
    bool want;
  } cases[] = {
      {"", kNone, -1, true, true},     {"", kNone, -1, false, false},  {"", kNone, 1, false, false},
      {"", kB, 1, false, false},       {"", kA, -1, false, true},      {"", kA, 2, false, true},
      {"", kAB, -1, false, false},     {"", kAB, -1, true, true},      {"", kAB, 0, true, true},
      {"", kAB, 0, false, false},      {"", kAB, 1, false, true},      {"", kAB, 2, true, false},
      {"true", kNone, -1, true, true}, {"true", kNone, 2, true, false}, {"true", kNone, 1, false, true},
      {"false", kAB, 2, true, false},  {"false", kA, 2, false, true},   {"false", kB, 1, false, false},
  };
  for (const auto& c : cases) {
    // The setting is shared by the whole process, so each row writes its own value instead of
    // inheriting the one before.
    envknob::Setenv("QV_DEBUG_FORCE_CLIENT_SIDE_REACHABILITY_ROUTECHECK", c.knob);
    auto self = TestNode(1, "self.corp.example.net.", {"100.64.0.1/32"});
    corvcfg::NodeCapMap caps;
    // The capability is present without values; its presence alone is what counts.
    if (c.caps == kA || c.caps == kAB) caps[routecheck::CapClientSideReachability()] = std::nullopt;
    if (c.caps == kB || c.caps == kAB) caps[routecheck::CapClientSideReachabilityRoutecheck()] = std::nullopt;
    self.CapMap = caps;
    auto peer = TestNode(2, "alpha.corp.example.net.", {"100.64.0.2/32"});
    peer.Online = c.online;
    nb_->SetNetMap(TestNetMap(self, {peer}));
    const NodeBackendFixedReport report(c.report);
    // A negative number means no report, so a null pointer is passed and the object built above
    // goes unused.
    EXPECT_EQ(nb_->PeerIsReachable(c.report < 0 ? nullptr : &report, nb_->PeerByID(2)), c.want)
        << "knob=" << c.knob << " caps=" << c.caps << " report=" << c.report << " online=" << c.online;
  }
  envknob::Setenv("QV_DEBUG_FORCE_CLIENT_SIDE_REACHABILITY_ROUTECHECK", "");

  // The self node counts as reachable once client-side reachability is on,
  // and a peer without an online flag as offline.
  auto self = TestNode(1, "self.corp.example.net.", {"100.64.0.1/32"});
  self.Online = false;
  self.CapMap = corvcfg::NodeCapMap{{routecheck::CapClientSideReachability(), std::nullopt}};
  auto unknown = TestNode(2, "alpha.corp.example.net.", {"100.64.0.2/32"});
  unknown.Online = std::nullopt;
  nb_->SetNetMap(TestNetMap(self, {unknown}));
  EXPECT_TRUE(nb_->PeerIsReachable(nullptr, nb_->Self()));
  // The capability has to go for this check: with it, as in the kA rows, even an offline peer
  // would count as reachable.
  nb_->SetNetMap(TestNetMap(TestNode(1, "self.corp.example.net.", {"100.64.0.1/32"}), {unknown}));
  EXPECT_FALSE(nb_->PeerIsReachable(nullptr, nb_->PeerByID(2)));
}

TEST_F(NodeBackendReadTest, WaitAfterReadyAndAfterShutdown) {
  // The context is cancelled beforehand, so waiting on a backend that is not ready returns the
  // context's error instead of blocking.
  auto [expired, cancel] = WithCancel(Background());
  cancel();
  EXPECT_EQ(nb_->Wait(expired).String(), expired.Err().String());  // not ready yet

  nb_->ready();
  nb_->ready();  // a second ready does nothing
  EXPECT_FALSE(nb_->Wait(Background()));

  // Shutdown outranks readiness: Wait succeeded a moment ago and now returns the cause. The first
  // cause stays, whatever is called afterwards.
  const Error cause = Error::New("profile changed");
  nb_->shutdown(cause);
  nb_->shutdown(Error::New("shutting down"));  // ignored
  nb_->ready();                                 // ignored
  EXPECT_EQ(nb_->Wait(Background()).String(), "profile changed");

  // A backend shut down before it was ever ready also ends the wait, with the shutdown cause.
  auto other = std::make_unique<nodeBackend>(Background(), logs_.Logf(), bus_);
  other->shutdown(Error::New("shutting down"));
  EXPECT_EQ(other->Wait(Background()).String(), "shutting down");
}

TEST_F(NodeBackendReadTest, PeerAPIBaseFollowsTheSelfFamiliesAndPeerPorts) {
  // Both services are listed each time, and port 0 marks one as not on offer. The node is taken by
  // value, so the shared peer record stays without host information for the last row.
  auto with_ports = [](corvcfg::Node n, uint16_t p4, uint16_t p6) {
    corvcfg::Hostinfo hi;
    hi.Services = std::vector<corvcfg::Service>{{corvcfg::ServiceProto("peerapi4"), p4, ""},
                                                 {corvcfg::ServiceProto("peerapi6"), p6, ""}};
    n.Hostinfo = corvcfg::HostinfoView(std::move(hi));
    return n;
  };
  const auto dual_self = TestNode(1, "self.corp.example.net.", {"100.64.0.1/32", "fd7a:115c:a1e0::1/128"});
  const auto v6_self = TestNode(1, "self.corp.example.net.", {"fd7a:115c:a1e0::1/128"});
  const auto peer = TestNode(2, "alpha.corp.example.net.", {"100.64.0.2/32", "fd7a:115c:a1e0::2/128"});
  // IPv4 is preferred when the self node has an IPv4 address and the peer offers a port for it;
  // otherwise IPv6 is tried, with the address in brackets. In the fourth row self has only IPv6
  // and the peer only an IPv4 port, so no URL results.
  const struct {
    corvcfg::Node self;
    corvcfg::Node peer;
    std::string want;
  } cases[] = {
      {dual_self, with_ports(peer, 4000, 6000), "http://100.64.0.2:4000"},
      {dual_self, with_ports(peer, 0, 6000), "http://[fd7a:115c:a1e0::2]:6000"},
      {v6_self, with_ports(peer, 4000, 6000), "http://[fd7a:115c:a1e0::2]:6000"},
      {v6_self, with_ports(peer, 4000, 0), ""},
      {dual_self, peer, ""},  // no host information
  };
  for (const auto& c : cases) {
    nb_->SetNetMap(TestNetMap(c.self, {c.peer}));
    EXPECT_EQ(nb_->PeerAPIBase(nb_->PeerByID(2)), c.want);
    EXPECT_EQ(nb_->PeerHasPeerAPI(nb_->PeerByID(2)), !c.want.empty());
  }
}

TEST_F(NodeBackendReadTest, ZividEZUHostLookups) {
  auto nm = Fixture();
  auto subdomains = TestNode(4, "gamma.corp.example.net.", {"100.64.0.4/32", "fd7a:115c:a1e0::4/128"});
  subdomains.CapMap = corvcfg::NodeCapMap{{corvcfg::nodecap::Cap("dns-subdomain-resolve"), std::nullopt}};
  // TestNetMap sorted the fixture's peers, so at(0) is peer 2 and at(1) is peer 3. They are copied
  // into a new map together with peer 4.
  nm = TestNetMap(*nm->SelfNode, {*nm->Peers->at(0), *nm->Peers->at(1), subdomains});
  nb_->SetNetMap(nm);

  // IPv4 only while the node has one, unless AAAA records are asked for.
  EXPECT_EQ(nb_->zividEZUHostAddrs("Gamma.corp.example.net."),
            std::vector<netip::Addr>{netip::MustParseAddr("100.64.0.4")});
  EXPECT_FALSE(nb_->zividEZUHostAddrs("gamma").has_value());  // single label, ZividEZU off
  EXPECT_FALSE(nb_->zividEZUHostAddrs("nobody.corp.example.net.").has_value());
  EXPECT_EQ(nb_->zividEZUPTR(netip::MustParseAddr("100.64.0.3"))->String(), "beta.corp.example.net.");
  EXPECT_FALSE(nb_->zividEZUPTR(netip::MustParseAddr("100.64.9.9")).has_value());
  EXPECT_TRUE(nb_->zividEZUSubdomainHost("gamma.corp.example.net."));
  EXPECT_FALSE(nb_->zividEZUSubdomainHost("beta.corp.example.net."));

  // The backend still holds nm, so the changes go into a copy that then replaces it.
  auto proxied = std::make_shared<netmap::NetworkMap>(*nm);
  proxied->DNS.Proxied = true;
  proxied->AllCaps = set::Set<corvcfg::nodecap::Cap>::Of({corvcfg::nodecap::Cap("zividezu-aaaa")});
  nb_->SetNetMap(proxied);
  // Proxied makes the single label resolve, and the capability adds the IPv6 address after the
  // IPv4 one.
  EXPECT_EQ(nb_->zividEZUHostAddrs("gamma"),
            (std::vector<netip::Addr>{netip::MustParseAddr("100.64.0.4"), netip::MustParseAddr("fd7a:115c:a1e0::4")}));
}

}  // namespace
}  // namespace halvern::ipnlocal
