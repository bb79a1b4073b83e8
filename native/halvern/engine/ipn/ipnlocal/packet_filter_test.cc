/*
 * Feeds made-up network maps and preferences through the backend's filter update, then looks at
 * the results from two sides: the recorded inputs and the filters installed in the engine. The
 * fixture tests set a map first where they need one, then call the update, because the recorded
 * inputs reflect the map and preferences present at that call. The plain tests exercise the
 * helpers underneath directly: the check for rules that reach unsigned peers, service addresses,
 * the shrinking of a default route, and the comparison that decides whether two sets of inputs are
 * equal.
 */
#include <gtest/gtest.h>

#include <net/if.h>

#include "ipn/ipnlocal/backend_package.h"
#include "ipn/ipnlocal/ipnlocal_test_util.h"
#include "ipn/ipnlocal/node_backend_test_util.h"
#include "ipn/ipnlocal/reconfig.h"
#include "wgengine/filter/match.h"

namespace halvern::ipnlocal {
namespace {

using testing::BackendAccess;
using testing::TestNode;
using testing::TestSystem;
namespace P = netip;

// A null list counts as holding nothing, so a negative check on its own cannot tell an absent list
// from one that leaves the address out. The address text must parse, as MustParseAddr does not
// report failure to the caller.
bool inRanges(const std::shared_ptr<const std::vector<prefixtable::IPRange>>& rs, std::string_view addr) {
  if (!rs) return false;
  const P::Addr a = P::MustParseAddr(addr);
  for (const auto& r : *rs) {
    if (r.Contains(a)) return true;
  }
  return false;
}

// Builds one rule that lets src reach any destination on ports 0 to 65535, going through JSON and
// the rule converter instead of filling in a Match by hand. The source is pasted into the JSON
// unescaped, so pass plain address or prefix text with no quotes or backslashes.
std::vector<filtertype::Match> meshRules(std::string_view src) {
  std::vector<corvcfg::FilterRule> rules;
  HV_CHECK(!wire::Unmarshal(Sprintf(R"([{"SrcIPs":["%s"],"DstPorts":[{"IP":"*","Ports":{"First":0,"Last":65535}}]}])",
                                    src),
                            &rules),
           "meshRules");
  auto [m, err] = filter::MatchesFromFilterRules(rules);
  HV_CHECK(!err, "meshRules: matches");
  return m;
}

class PacketFilterTest : public testing::BackendTest {
 protected:
  std::shared_ptr<netmap::NetworkMap> mapWith(std::vector<corvcfg::Node> peers = {},
                                               std::vector<filtertype::Match> matches = {}) {
    auto nm = testing::TestNetMap(TestNode(1, "self", {"100.64.0.1/32", "fd7a:115c:a1e0::1/128"}), std::move(peers));
    nm->PacketFilter = std::move(matches);
    return nm;
  }
  // Starts from the default preferences and lets the caller change a copy before it is frozen in a
  // view. Without an edit function the defaults stand, which is different from an empty PrefsView.
  ipn::PrefsView prefs(const std::function<void(ipn::Prefs&)>& edit = nullptr) {
    ipn::Prefs p = ipn::NewPrefs();
    if (edit) edit(p);
    return ipn::PrefsView(std::move(p));
  }
  // Runs the update synchronously and returns what was recorded last, so callers must replace
  // their old pointer to see the new values.
  std::shared_ptr<const filterInputs> update(const ipn::PrefsView& p) {
    BackendAccess::updateFilter(*b_, p);
    return BackendAccess::lastFilterInputs(*b_);
  }

};

// With no map set, the update still installs a filter that drops traffic, instead of leaving the
// engine without one.
TEST_F(PacketFilterTest, WithoutMapTheJailedFilterIsTheSameRulelessFilter) {
  const auto in = update(prefs());
  ASSERT_TRUE(in);
  EXPECT_FALSE(in->HaveNetmap);
  EXPECT_TRUE(in->LocalNets->empty());
  EXPECT_TRUE(in->FilterMatch->empty());
  EXPECT_EQ(ts_.log->Count("netmap packet filter: (not ready yet)"), 1);
  // These compare pointers, not contents: one filter object serves as normal and jailed filter,
  // and the node backend publishes that same object.
  EXPECT_EQ(ts_.engine->GetFilter(), ts_.engine->GetJailedFilter());
  EXPECT_EQ(ts_.engine->GetFilter(), b_->currentNode()->filterAtomic.Load());
  EXPECT_EQ(ts_.engine->GetFilter()->CheckTCP(P::MustParseAddr("100.64.0.2"), P::MustParseAddr("100.64.0.1"), 22),
            filter::Response::kDrop);
}

TEST_F(PacketFilterTest, AbsentPrefsMeanShieldsUpAndSameInputsBuildNothing) {
  BackendAccess::setNetMap(*b_, mapWith({}, meshRules("100.64.0.0/10")));
  auto in = update(ipn::PrefsView());
  ASSERT_TRUE(in && in->HaveNetmap);
  EXPECT_TRUE(in->ShieldsUp);
  EXPECT_TRUE(ts_.engine->GetFilter()->ShieldsUp());
  EXPECT_EQ(ts_.log->Count("netmap packet filter: (shields up)"), 1);

  in = update(prefs());
  EXPECT_FALSE(in->ShieldsUp);
  EXPECT_EQ(in->FilterMatch->size(), 1u);
  const auto f = ts_.engine->GetFilter();
  EXPECT_FALSE(f->ShieldsUp());
  EXPECT_EQ(f->CheckTCP(P::MustParseAddr("100.64.0.2"), P::MustParseAddr("100.64.0.1"), 22), filter::Response::kAccept);
  // The jailed filter keeps its shields up although the normal filter has just lowered them, so
  // the two are separate objects once a map exists.
  EXPECT_TRUE(ts_.engine->GetJailedFilter()->ShieldsUp());
  EXPECT_EQ(ts_.log->Count("netmap packet filter: 1 filters"), 1);

  const auto jailed = ts_.engine->GetJailedFilter();
  // The line count is taken before the repeated update. Unchanged filter pointers together with an
  // unchanged count show that equal inputs end the update early, without a rebuild or another log
  // line.
  const size_t lines = ts_.log->Events().size();
  update(prefs());
  EXPECT_EQ(ts_.engine->GetFilter(), f);
  EXPECT_EQ(ts_.engine->GetJailedFilter(), jailed);
  EXPECT_EQ(ts_.log->Events().size(), lines);
}

// One ingress hook and two link-local hooks are registered, so the differing sizes would reveal
// lists that were swapped or merged. The hooks are added before the update that builds the filter.
TEST_F(PacketFilterTest, TheFilterCarriesTheExtensionsPacketHooks) {
  auto& hooks = b_->extHost()->Hooks().Filter;
  hooks.IngressAllowHooks.Add([](packet::Parsed) { return std::pair<bool, std::string>(true, "ingress"); });
  hooks.LinkLocalAllowHooks.Add([](packet::Parsed) { return std::pair<bool, std::string>(true, "link-local"); });
  hooks.LinkLocalAllowHooks.Add([](packet::Parsed) { return std::pair<bool, std::string>(false, ""); });
  BackendAccess::setNetMap(*b_, mapWith({}, meshRules("100.64.0.0/10")));
  update(prefs());
  const auto f = ts_.engine->GetFilter();
  ASSERT_EQ(f->IngressAllowHooks.size(), 1u);
  EXPECT_EQ(f->IngressAllowHooks[0](packet::Parsed()).second, "ingress");
  EXPECT_EQ(f->LinkLocalAllowHooks.size(), 2u);
}

TEST_F(PacketFilterTest, AdvertisedRoutesAndAppConnectorFillTheSets) {
  BackendAccess::setNetMap(*b_, mapWith());
  auto in = update(prefs([](ipn::Prefs& p) {
    p.AdvertiseRoutes = testing::TestPrefixes({"0.0.0.0/0", "192.168.10.0/24"});
  }));
  for (const char* a : {"8.8.8.8", "192.168.10.1", "100.64.0.1", "fd7a:115c:a1e0::1"}) {
    EXPECT_TRUE(inRanges(in->LocalNets, a)) << a;
  }
  for (const char* a : {"10.1.1.1", "172.16.0.1", "169.254.1.1", "224.0.0.1", "100.64.0.2", "192.168.11.1", "::"}) {
    EXPECT_FALSE(inRanges(in->LocalNets, a)) << a;
  }
  for (const char* a : {"192.168.10.1", "100.64.0.2", "fd7a:115c:a1e0::2"}) EXPECT_TRUE(inRanges(in->LogNets, a)) << a;
  for (const char* a : {"8.8.8.8", "100.115.92.1"}) EXPECT_FALSE(inRanges(in->LogNets, a)) << a;

  in = update(prefs([](ipn::Prefs& p) { p.AppConnector.Advertise = true; }));
  EXPECT_TRUE(inRanges(in->LocalNets, "0.0.0.0"));
  EXPECT_TRUE(inRanges(in->LocalNets, "::"));
  EXPECT_FALSE(inRanges(in->LocalNets, "0.0.0.1"));
}

TEST_F(PacketFilterTest, RulesReachingUnsignedPeersAreDroppedWithAWarning) {
  corvcfg::Node unsignedPeer = TestNode(2, "unsigned", {"100.64.0.2/32"});
  unsignedPeer.UnsignedPeerAPIOnly = true;
  const health::Tracker h = BackendAccess::health(*b_);

  BackendAccess::setNetMap(*b_, mapWith({unsignedPeer}, meshRules("100.64.0.0/10")));
  auto in = update(prefs());
  EXPECT_TRUE(in->FilterMatch->empty());
  EXPECT_TRUE(h.IsUnhealthy(invalidPacketFilterWarnable()));
  EXPECT_EQ(ts_.engine->GetFilter()->CheckTCP(P::MustParseAddr("100.64.0.3"), P::MustParseAddr("100.64.0.1"), 22),
            filter::Response::kDrop);

  BackendAccess::setNetMap(*b_, mapWith({unsignedPeer}, meshRules("100.64.0.3/32")));
  in = update(prefs());
  EXPECT_EQ(in->FilterMatch->size(), 1u);
  EXPECT_FALSE(h.IsUnhealthy(invalidPacketFilterWarnable()));
}

TEST(PacketFilterPermitsUnlockedNodes, OnlyRulesWithDestinationsCount) {
  corvcfg::Node u = TestNode(2, "unsigned", {"100.64.0.2/32"});
  u.UnsignedPeerAPIOnly = true;
  const std::unordered_map<corvcfg::NodeID, corvcfg::NodeView> withUnsigned = {
      {2, corvcfg::NodeView(u)}, {3, corvcfg::NodeView(TestNode(3, "signed", {"100.64.0.3/32"}))}};
  const std::unordered_map<corvcfg::NodeID, corvcfg::NodeView> signedOnly = {
      {3, corvcfg::NodeView(TestNode(3, "signed", {"100.64.0.3/32"}))}};
  // Keeps the overlapping source but removes the destinations, giving a rule that permits nothing
  // and so must not count.
  std::vector<filtertype::Match> noDsts = meshRules("100.64.0.0/10");
  noDsts[0].Dsts.clear();
  // Each negative case breaks one condition: the rule has no destination, its source misses the
  // peer, no peer is unsigned, or the families differ. An fd7a:115c:a1e0::/48 source cannot
  // overlap a peer whose only address is IPv4.
  const struct {
    const char* name;
    const std::unordered_map<corvcfg::NodeID, corvcfg::NodeView>* peers;
    std::vector<filtertype::Match> matches;
    bool want;
  } cases[] = {
      {"overlap", &withUnsigned, meshRules("100.64.0.0/10"), true},
      {"exact", &withUnsigned, meshRules("100.64.0.2/32"), true},
      {"overlap without destinations", &withUnsigned, noDsts, false},
      {"other source", &withUnsigned, meshRules("100.64.0.3/32"), false},
      {"no unsigned peer", &signedOnly, meshRules("100.64.0.0/10"), false},
      {"other family", &withUnsigned, meshRules("fd7a:115c:a1e0::/48"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(packetFilterPermitsUnlockedNodes(*c.peers, c.matches), c.want) << c.name;
}

TEST_F(PacketFilterTest, CapabilityTestKnowsOnlySignedKnownNodes) {
  const corvcfg::nodecap::Cap cap("example.com/cap/x");
  corvcfg::Node withCap = TestNode(2, "withcap", {"100.64.0.2/32"});
  // The capability is present with no values attached; presence alone is enough for the lookup to
  // succeed.
  withCap.CapMap = corvcfg::NodeCapMap{{cap, std::nullopt}};
  corvcfg::Node unsignedPeer = TestNode(3, "unsigned", {"100.64.0.3/32"});
  // Copies the capability map of the signed peer, so the signing state is what separates the two
  // results below.
  unsignedPeer.CapMap = withCap.CapMap;
  unsignedPeer.UnsignedPeerAPIOnly = true;
  BackendAccess::setNetMap(*b_, mapWith({withCap, unsignedPeer}));
  EXPECT_TRUE(BackendAccess::srcIPHasCap(*b_, P::MustParseAddr("100.64.0.2"), cap));
  EXPECT_FALSE(BackendAccess::srcIPHasCap(*b_, P::MustParseAddr("100.64.0.2"), corvcfg::nodecap::Cap("")));
  EXPECT_FALSE(BackendAccess::srcIPHasCap(*b_, P::MustParseAddr("100.64.0.2"), corvcfg::nodecap::Cap("other")));
  EXPECT_FALSE(BackendAccess::srcIPHasCap(*b_, P::MustParseAddr("100.64.0.3"), cap));
  EXPECT_FALSE(BackendAccess::srcIPHasCap(*b_, P::MustParseAddr("100.64.0.99"), cap));
}

TEST(AddServiceIPs, AddsEveryAddressAndReportsBadValues) {
  corvcfg::Node self = TestNode(1, "self", {"100.64.0.1/32"});
  // The capability carries two messages, the first naming two services in different families.
  // Addresses from both messages must end up in the set, so reading only the first would lose
  // 100.65.0.3.
  self.CapMap = corvcfg::NodeCapMap{
      {corvcfg::nodecap::Cap("service-host"),
       std::vector<corvcfg::RawMessage>{corvcfg::RawMessage(R"({"svc:a":["100.65.0.1"],"svc:b":["fd7a:115c:a1e1::2"]})"),
                                        corvcfg::RawMessage(R"({"svc:c":["100.65.0.3"]})")}}};
  prefixtable::IPSet::Builder b;
  EXPECT_FALSE(addServiceIPs(b, corvcfg::NodeView(self)));
  // Build consumes the builder, so it comes after the addresses have been added.
  const prefixtable::IPSet s = std::move(b).Build();
  for (const char* a : {"100.65.0.1", "fd7a:115c:a1e1::2", "100.65.0.3"}) EXPECT_TRUE(s.Contains(P::MustParseAddr(a)));
  EXPECT_FALSE(s.Contains(P::MustParseAddr("100.65.0.2")));

  // A JSON array where an object of services is expected makes the call return an error.
  self.CapMap = corvcfg::NodeCapMap{
      {corvcfg::nodecap::Cap("service-host"), std::vector<corvcfg::RawMessage>{corvcfg::RawMessage(R"(["x"])")}}};
  prefixtable::IPSet::Builder bad;
  EXPECT_TRUE(addServiceIPs(bad, corvcfg::NodeView(self)));
  // An invalid node view is not an error; there is simply nothing to add.
  prefixtable::IPSet::Builder none;
  EXPECT_FALSE(addServiceIPs(none, corvcfg::NodeView()));
}

TEST(ShrinkDefaultRoute, KeepsOwnAddressesOutsideTheExcludedRanges) {
  netmon::InterfaceList ifs(2);
  auto eth = std::make_shared<netmon::OSInterface>();
  eth->name = "eth0";
  eth->flags = IFF_UP;
  ifs[0].Interface = eth;
  ifs[0].AltAddrs = testing::TestPrefixes({"203.0.113.7/24", "192.168.1.5/24", "2001:db8::7/64", "198.51.100.1/32"});
  ifs[1].Interface = eth;
  ifs[1].AltAddrs = testing::TestPrefixes({"100.64.0.1/10"});
  const interfaceRouteSet routes = interfaceRoutesFrom(ifs);
  EXPECT_EQ(routes.set.Prefixes(), testing::TestPrefixes({"192.168.1.0/24", "203.0.113.0/24", "2001:db8::/64"}));
  EXPECT_EQ(routes.hostIPs.size(), 3u);

  const struct {
    const char* route;
    std::vector<const char*> in, out;
  } cases[] = {
      {"0.0.0.0/0",
       {"8.8.8.8", "203.0.113.7", "100.63.255.255", "100.128.0.0"},
       {"203.0.113.8", "192.168.1.5", "192.168.1.1", "10.0.0.1", "172.16.5.5", "169.254.0.1", "224.0.0.1",
        "100.64.0.1", "2001:db8::7"}},
      {"::/0",
       {"2001:db8::7", "2001:db8:1::1", "2606:4700::1"},
       {"2001:db8::8", "fe80::1", "ff02::1", "fd7a:115c:a1e0::1", "8.8.8.8"}},
  };
  for (const auto& c : cases) {
    auto got = shrinkDefaultRoute(P::MustParsePrefix(c.route), &routes.set, routes.hostIPs);
    ASSERT_TRUE(got.ok());
    for (const char* a : c.in) EXPECT_TRUE(got->Contains(P::MustParseAddr(a))) << c.route << " " << a;
    for (const char* a : c.out) EXPECT_FALSE(got->Contains(P::MustParseAddr(a))) << c.route << " " << a;
  }
  auto bare = shrinkDefaultRoute(P::MustParsePrefix("0.0.0.0/0"), nullptr, {});
  ASSERT_TRUE(bare.ok());
  EXPECT_TRUE(bare->Contains(P::MustParseAddr("203.0.113.8")));
}

TEST(FilterInputs, EqualComparesValuesAndAbsence) {
  filterInputs a;
  a.Addrs = std::make_shared<const std::vector<P::Prefix>>(testing::TestPrefixes({"100.64.0.1/32"}));
  a.FilterMatch = std::make_shared<const std::vector<filtertype::Match>>(meshRules("100.64.0.0/10"));
  filterInputs b = a;
  // Fresh allocations with the same contents make the pointers differ, so equality here has to
  // come from the values.
  b.Addrs = std::make_shared<const std::vector<P::Prefix>>(testing::TestPrefixes({"100.64.0.1/32"}));
  b.FilterMatch = std::make_shared<const std::vector<filtertype::Match>>(meshRules("100.64.0.0/10"));
  EXPECT_TRUE(filterInputs::Equal(nullptr, nullptr));
  EXPECT_FALSE(filterInputs::Equal(&a, nullptr));
  EXPECT_TRUE(filterInputs::Equal(&a, &b));
  b.FilterMatch = std::make_shared<const std::vector<filtertype::Match>>(meshRules("100.64.0.2/32"));
  EXPECT_FALSE(filterInputs::Equal(&a, &b));
  // Resets b so that the policy is the only difference. A default policy that is present must not
  // equal one that is absent.
  b = a;
  b.SSHPolicy = std::make_shared<const corvcfg::SSHPolicy>();
  EXPECT_FALSE(filterInputs::Equal(&a, &b));
  const auto clone = filterInputs::Clone(&a);
  EXPECT_EQ(clone->Addrs, a.Addrs);  // shares the lists
  EXPECT_EQ(filterInputs::Clone(nullptr), nullptr);
}

}  // namespace
}  // namespace halvern::ipnlocal
