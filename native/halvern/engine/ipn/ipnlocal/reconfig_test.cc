/*
 * Tests reconfiguration at two levels: whole authReconfig runs on a backend with a test engine,
 * and the pure route and prefix helpers called directly. The backend tests install prefs and a
 * network map, then run authReconfig or build a router config, and read the outcome from the
 * engine's last configs, the current node's allowed IPs or the log. Several checks count exact log
 * texts and engine reconfigures, so both the wording and the number of runs are fixed here. The
 * helper tests feed tables of hand-made input and need no backend.
 */
#include "ipn/ipnlocal/reconfig.h"

#include <gtest/gtest.h>

#include <net/if.h>

#include <algorithm>
#include <thread>

#include "corvcfg/capability.h"
#include "ipn/ipnlocal/ipnlocal_test_util.h"
#include "ipn/ipnlocal/node_backend_test_util.h"
#include "net/netmon/state.h"
#include "net/qvaddr/qvaddr.h"
#include "runtime/task.h"

namespace halvern::ipnlocal {
namespace {

using testing::BackendAccess;
using testing::TestNode;
using testing::TestNodeKey;
using testing::TestSystem;
namespace P = netip;

// Counts exact matches, not containment. An absent list gives 0, the same as a list without the
// prefix, and a result above 1 shows a duplicate.
int countPrefix(const std::optional<std::vector<P::Prefix>>& list, std::string_view p) {
  if (!list) return 0;
  return int(std::count(list->begin(), list->end(), P::MustParsePrefix(p)));
}

// Holds a single raw value under the capability. The JSON is passed on as text, so a malformed
// string would only show up where the capability is decoded.
corvcfg::NodeCapMap serviceHostCap(std::string_view json) {
  return corvcfg::NodeCapMap{{corvcfg::nodecap::Cap("service-host"),
                              std::vector<corvcfg::RawMessage>{corvcfg::RawMessage(std::string(json))}}};
}

// One backend with a node key in its prefs and a map that knows it.
class ReconfigTest : public testing::BackendTest {
 protected:
  // Stores the private half of key_, whose public half self() puts in the map. Persist is optional
  // and has to be emplaced before the key can be written.
  ipn::Prefs prefs() {
    ipn::Prefs p = ipn::NewPrefs();
    p.WantRunning = true;
    p.Persist.emplace();
    p.Persist->PrivateNodeKey = key_;
    return p;
  }
  // The default has one address of each family; tests that depend on the family pass their own
  // list.
  corvcfg::Node self(std::vector<std::string> addrs = {"100.64.0.1/32", "fd7a:115c:a1e0::1/128"}) {
    corvcfg::Node n = TestNode(1, "self", addrs);
    n.Key = key_.Public();
    return n;
  }
  // Installs prefs and map, then reconfigures.
  void apply(ipn::Prefs p, std::shared_ptr<netmap::NetworkMap> nm) {
    // Both records must be in place before authReconfig, which works from what the backend holds
    // at that moment and takes no arguments.
    BackendAccess::setPrefsRecord(*b_, std::move(p));
    BackendAccess::setNetMap(*b_, std::move(nm));
    b_->authReconfig();
  }
  std::shared_ptr<netmap::NetworkMap> mapWith(std::vector<corvcfg::Node> peers = {}) {
    return testing::TestNetMap(self(), std::move(peers));
  }

  // prefs() and self() must draw on the same key, or the engine would be given a zero private key.
  // The test framework builds a new fixture for each test, so no key is shared between tests.
  key::NodePrivate key_ = key::NewNode();
};

// A key that is missing or unknown to the map does not stop the reconfiguration: in all three
// cases the engine is configured once and gets the self address. Only the private key is held back
// and arrives as zero.
TEST(ReconfigKeyTest, OnlyAKeyTheMapKnowsReachesTheEngine) {
  const key::NodePrivate k = key::NewNode();
  const struct {
    const char* name;
    key::NodePrivate stored;
    key::NodePublic inMap;
    bool wantKey;
  } cases[] = {
      {"matching", k, k.Public(), true},
      {"mismatched", k, key::NewNode().Public(), false},
      {"zero stored", key::NodePrivate(), k.Public(), false},
  };
  for (const auto& c : cases) {
    TestSystem ts;
    auto b = ts.NewBackend();
    ASSERT_TRUE(b.ok());
    ipn::Prefs p = ipn::NewPrefs();
    p.WantRunning = true;
    p.Persist.emplace();
    p.Persist->PrivateNodeKey = c.stored;
    BackendAccess::setPrefsRecord(**b, p);
    corvcfg::Node selfNode = TestNode(1, "self", {"100.64.0.1/32"});
    auto nm = testing::TestNetMap(selfNode, {});
    // The map's NodeKey is the side that varies here; the Key of the self node stays as TestNode
    // made it.
    nm->NodeKey = c.inMap;
    BackendAccess::setNetMap(**b, nm);
    (*b)->authReconfig();
    ASSERT_EQ(ts.engine->Reconfigs(), 1) << c.name;
    const wgcfg::Config got = ts.engine->LastWG();
    if (c.wantKey) {
      EXPECT_EQ(got.PrivateKey.Public(), k.Public()) << c.name;
    } else {
      EXPECT_TRUE(got.PrivateKey.IsZero()) << c.name;
    }
    EXPECT_EQ(got.Addresses, testing::TestPrefixes({"100.64.0.1/32"})) << c.name;
    (*b)->Shutdown();
  }
}

// Walks through three reasons to skip, each seen by its own log line: no map, blocked, and
// WantRunning off. The engine count stays 0 through all of them, and the last apply reaches the
// engine, which shows that the skips were not caused by an incomplete setup.
TEST_F(ReconfigTest, SkipsWithoutMapWhenBlockedAndWhenNotWantedRunning) {
  BackendAccess::setPrefsRecord(*b_, prefs());
  b_->authReconfig();
  EXPECT_EQ(ts_.log->Count("authReconfig: netmap not yet valid. Skipping."), 1);

  BackendAccess::setNetMap(*b_, mapWith());
  BackendAccess::setBlocked(*b_, true);
  b_->authReconfig();
  EXPECT_EQ(ts_.log->Count("authReconfig: blocked, skipping."), 1);
  // Lifted before going on, since a backend still blocked could not reach the engine in the last
  // apply.
  BackendAccess::setBlocked(*b_, false);

  ipn::Prefs p = prefs();
  p.WantRunning = false;
  apply(p, mapWith());
  EXPECT_EQ(ts_.log->Count("authReconfig: skipping because !WantRunning."), 1);
  EXPECT_EQ(ts_.engine->Reconfigs(), 0);

  apply(prefs(), mapWith());
  EXPECT_EQ(ts_.engine->Reconfigs(), 1);
}

TEST_F(ReconfigTest, PACWithTheCapabilityTurnsSubnetRoutesOff) {
  const auto peer = TestNode(2, "router", {"100.64.0.2/32"}, {"10.9.0.0/16"});
  ipn::Prefs p = prefs();
  p.RouteAll = true;

  apply(p, mapWith({peer}));
  EXPECT_EQ(b_->currentNode()->PeerAllowedIPs(TestNodeKey(2)),
            testing::TestPrefixes({"10.9.0.0/16", "100.64.0.2/32"}));
  EXPECT_EQ(ts_.log->Count("authReconfig: ra=true dns=true 0x02"), 1);

  auto st = std::make_shared<netmon::State>();
  st->PAC = "http://wpad.example/wpad.dat";
  BackendAccess::setInterfaceState(*b_, st);
  auto nm = mapWith({peer});
  nm->AllCaps.Add(corvcfg::nodecap::Cap(corvcfg::CapabilityName("debug-disable-subnets-if-pac")));
  apply(p, nm);
  EXPECT_EQ(ts_.log->Count("authReconfig: have PAC; disabling subnet routes"), 1);
  EXPECT_EQ(ts_.log->Count("authReconfig: ra=true dns=true 0x00"), 1);
  // Only the subnet route is dropped; the peer's own address stays, so the peer itself remains
  // reachable.
  EXPECT_EQ(b_->currentNode()->PeerAllowedIPs(TestNodeKey(2)), testing::TestPrefixes({"100.64.0.2/32"}));
  EXPECT_GE(ts_.engine->SyncedPeers(), 1);
}

// Goes through three states on one backend: an exit node given by address, one given by ID, and
// none. Each apply replaces the routes of the one before.
TEST_F(ReconfigTest, ExitNodeByIPAddsDefaultRoutesAndLANListsWithoutDuplicates) {
  ipn::Prefs p = prefs();
  // No peer in the map has this address. The default routes of both families are expected all the
  // same, as the choice in the prefs is enough to add them.
  p.ExitNodeIP = P::MustParseAddr("100.64.0.9");
  apply(p, mapWith());
  router::Config rc = ts_.engine->LastRouter();
  EXPECT_EQ(countPrefix(rc.Routes, "0.0.0.0/0"), 1);
  EXPECT_EQ(countPrefix(rc.Routes, "::/0"), 1);
  EXPECT_TRUE(rc.LocalRoutes.has_value());
  EXPECT_EQ(ts_.log->Count("allowing exit node access to local IPs: "), 1);

  // An exit node whose routes are already in the OS table.
  p = prefs();
  p.ExitNodeID = corvcfg::StableNodeID("stable-3");
  apply(p, mapWith({TestNode(3, "exit", {"100.64.0.3/32"}, {"0.0.0.0/0", "::/0"})}));
  rc = ts_.engine->LastRouter();
  EXPECT_EQ(countPrefix(rc.Routes, "0.0.0.0/0"), 1);
  EXPECT_EQ(countPrefix(rc.Routes, "::/0"), 1);

  p = prefs();
  apply(p, mapWith());
  rc = ts_.engine->LastRouter();
  EXPECT_EQ(countPrefix(rc.Routes, "0.0.0.0/0"), 0);
  // Without an exit node the list is absent, not merely empty.
  EXPECT_FALSE(rc.LocalRoutes.has_value());
}

// The expected prefixes come from the interfaces of the machine that runs the test, so the loops
// adapt to whatever it has. Internal prefixes are local in both rounds; external ones move from
// Routes to LocalRoutes when LAN access is allowed.
TEST_F(ReconfigTest, LANAccessDecidesWhereExternalPrefixesGo) {
  auto ifs = internalAndExternalInterfaces();
  ASSERT_TRUE(ifs.ok()) << ifs.error().Message();
  const auto nm = mapWith();
  BackendAccess::setNetMap(*b_, nm);
  wgcfg::Config cfg;
  cfg.Addresses = testing::TestPrefixes({"100.64.0.1/32"});
  for (const bool allowLAN : {false, true}) {
    ipn::Prefs p = prefs();
    p.ExitNodeID = corvcfg::StableNodeID("stable-9");
    p.ExitNodeAllowLANAccess = allowLAN;
    const router::Config rc = BackendAccess::routerConfig(*b_, cfg, p, nm.get());
    ASSERT_TRUE(rc.LocalRoutes && rc.Routes);
    for (const auto& in : ifs->internal) EXPECT_EQ(countPrefix(rc.LocalRoutes, in.String()), 1) << in.String();
    for (const auto& ex : ifs->external) {
      EXPECT_EQ(countPrefix(rc.LocalRoutes, ex.String()), allowLAN ? 1 : 0) << ex.String();
      EXPECT_EQ(countPrefix(rc.Routes, ex.String()), allowLAN ? 0 : 1) << ex.String();
    }
    // The size rules out extra entries that the counts above would not notice. With one internal
    // and two external prefixes it is 1 without LAN access and 3 with it.
    EXPECT_EQ(rc.LocalRoutes->size(), ifs->internal.size() + (allowLAN ? ifs->external.size() : 0));
  }
}

// Covers the prefs that pass into the router config, together with the unmapping of IPv4-mapped
// addresses in both the own addresses and the advertised routes.
TEST_F(ReconfigTest, RouterConfigFollowsThePrefs) {
  const auto nm = mapWith();
  nm->AllCaps.Add(corvcfg::nodecap::Cap(corvcfg::CapabilityName("disable-linux-cgnat-drop-rule")));
  BackendAccess::setNetMap(*b_, nm);
  wgcfg::Config cfg;
  cfg.Addresses = {P::MustParsePrefix("::ffff:100.64.0.1/32"), P::MustParsePrefix("fd7a:115c:a1e0::1/128")};
  ipn::Prefs p = prefs();
  p.AdvertiseRoutes = testing::TestPrefixes({"::ffff:10.1.0.0/16", "192.168.5.0/24", "::ffff:10.2.0.0/112"});
  p.NoSNAT = true;
  p.NetfilterKind = "nftables";
  const struct {
    const char* noStateful;
    // Filtering is on only for an explicit "false". An unset value counts like "true" and leaves
    // it off, so this is not a plain negation.
    bool want;
  } stateful[] = {{"", false}, {"true", false}, {"false", true}};
  for (const auto& c : stateful) {
    p.NoStatefulFiltering = opt::Bool(c.noStateful);
    const router::Config rc = BackendAccess::routerConfig(*b_, cfg, p, nm.get());
    EXPECT_EQ(rc.StatefulFiltering, c.want) << c.noStateful;
    EXPECT_EQ(*rc.LocalAddrs, testing::TestPrefixes({"100.64.0.1/32", "fd7a:115c:a1e0::1/128"}));
    // The length is not adjusted when an address is unmapped: /16 stays /16, while /112 exceeds
    // the 32 bits of IPv4 and gives an invalid prefix. That entry keeps its place in the list, so
    // the result still has three elements.
    EXPECT_EQ(*rc.SubnetRoutes, (std::vector<P::Prefix>{P::MustParsePrefix("10.1.0.0/16"), P::MustParsePrefix("192.168.5.0/24"), P::Prefix()}));
    EXPECT_FALSE(rc.SNATSubnetRoutes);
    EXPECT_EQ(rc.NetfilterKind, "nftables");
    EXPECT_TRUE(rc.RemoveCGNATDropRule);
  }
  // The capability is read from the map, so without a map the flag stays false although the prefs
  // are the same.
  EXPECT_FALSE(BackendAccess::routerConfig(*b_, cfg, p, nullptr).RemoveCGNATDropRule);
}

TEST_F(ReconfigTest, ServiceRoutesFollowTheFamiliesOfTheOwnAddresses) {
  const struct {
    std::vector<std::string> addrs;
    bool want4, want6;
  } cases[] = {
      {{"fd7a:115c:a1e0::1/128"}, false, true},
      {{"100.64.0.1/32"}, true, false},
      {{"100.64.0.1/32", "fd7a:115c:a1e0::1/128"}, true, true},
  };
  for (const auto& c : cases) {
    corvcfg::Node s = self(c.addrs);
    // One service address of each family in every case, so the family that has to be filtered out
    // is present too.
    s.CapMap = serviceHostCap(R"({"svc:web":["100.65.0.1","fd7a:115c:a1e1::1"]})");
    const auto nm = testing::TestNetMap(s, {});
    BackendAccess::setNetMap(*b_, nm);
    wgcfg::Config cfg;
    cfg.Addresses = testing::TestPrefixes(c.addrs);
    const router::Config rc = BackendAccess::routerConfig(*b_, cfg, prefs(), nm.get());
    EXPECT_EQ(countPrefix(rc.Routes, "100.100.100.100/32"), c.want4 ? 1 : 0) << c.addrs[0];
    EXPECT_EQ(countPrefix(rc.Routes, "100.65.0.1/32"), c.want4 ? 1 : 0) << c.addrs[0];
    EXPECT_EQ(countPrefix(rc.Routes, "fd7a:115c:a1e0::53/128"), c.want6 ? 1 : 0) << c.addrs[0];
    EXPECT_EQ(countPrefix(rc.Routes, "fd7a:115c:a1e1::1/128"), c.want6 ? 1 : 0) << c.addrs[0];
  }
}

// The routes from the hooks come on top of the regular ones. The peer keeps its own address, and
// the extra prefix joins it in the allowed IPs.
TEST_F(ReconfigTest, ExtensionHooksAddRoutesAndAllowedIPs) {
  auto& hooks = b_->extHost()->Hooks();
  hooks.ExtraRouterConfigRoutes.Set([] {
    return views::Slice<P::Prefix>(
        std::make_shared<const std::vector<P::Prefix>>(testing::TestPrefixes({"192.0.2.0/24"})));
  });
  hooks.ExtraWireGuardAllowedIPs.Set([](const ipnext::PeerIter& each) {
    std::map<corvcfg::NodeID, std::vector<P::Prefix>> out;
    each([&](corvcfg::NodeID id, const key::NodePublic&) {
      // The result is keyed by node ID, so each peer the iterator yields gets its own list.
      out[id] = testing::TestPrefixes({"198.51.100.0/24"});
      return true;
    });
    return out;
  });
  apply(prefs(), mapWith({TestNode(2, "peer", {"100.64.0.2/32"})}));
  EXPECT_EQ(countPrefix(ts_.engine->LastRouter().Routes, "192.0.2.0/24"), 1);
  EXPECT_EQ(b_->currentNode()->PeerAllowedIPs(TestNodeKey(2)),
            testing::TestPrefixes({"100.64.0.2/32", "198.51.100.0/24"}));
}

// While one call waits for the lock, a further call has nothing to add, because the waiting one
// will read the latest state when it gets the lock.
TEST_F(ReconfigTest, CallsWaitingForTheLockCoalesce) {
  apply(prefs(), mapWith());
  ASSERT_EQ(ts_.engine->Reconfigs(), 1);
  // A change, so that the run that follows reaches the engine.
  BackendAccess::setNetMap(*b_, testing::TestNetMap(self({"100.64.0.7/32"}), {}));
  // Declared outside the locked section because it can be joined only after the lock is released;
  // joining it inside would never end.
  Task first;
  // The second call is joined while the lock is still held. If it queued for the lock too, the
  // test would hang here instead of failing.
  BackendAccess::whileLocked(*b_, [&] {
    first = Go("authReconfig-1", [this] { b_->authReconfig(); });
    while (!BackendAccess::reconfigPending(*b_)) std::this_thread::yield();
    // Returns at once: the first call is waiting and will see this state.
    Go("authReconfig-2", [this] { b_->authReconfig(); }).Join();
  });
  first.Join();
  // One run from apply and one from the first task; the second task added none.
  EXPECT_EQ(ts_.engine->Reconfigs(), 2);
  EXPECT_FALSE(BackendAccess::reconfigPending(*b_));
}

// The engine is called both times and counts both, but the second call reports no changes. The
// "ra=" line belongs to the part that follows a real change, so it is logged once, while the peer
// routes are brought up to date in both runs.
TEST_F(ReconfigTest, NoChangesStopsBeforeTheFollowUps) {
  apply(prefs(), mapWith());
  b_->authReconfig();
  EXPECT_EQ(ts_.engine->Reconfigs(), 2);
  EXPECT_EQ(ts_.log->Count("engine: Reconfig (no changes)"), 1);
  EXPECT_EQ(ts_.log->Count("authReconfig: ra="), 1);
  EXPECT_GE(ts_.engine->PeerRouteCalls(), 2);
}

// A set knob wins over the platform in both directions: "macOS" gives false and "linux" gives
// true. With no knob value, "plan9" says yes and "linux" and "windows" say no without looking at
// interfaces.
TEST(ShouldUseOneCGNATRoute, KnobFirstThenTheOS) {
  controlknobs::Knobs on, off, unset;
  on.OneCGNAT.Store(opt::Bool("true"));
  off.OneCGNAT.Store(opt::Bool("false"));
  const struct {
    const controlknobs::Knobs* knobs;
    const char* os;
    bool want;
    const char* logged;
  } cases[] = {
      {&off, "macOS", false, "explicit=false"},
      {&on, "linux", true, "explicit=true"},
      {&unset, "plan9", true, ""},
      {nullptr, "linux", false, ""},
      {nullptr, "windows", false, ""},
      {nullptr, "android", false, "Could not determine if any interfaces use CGNAT"},
  };
  for (const auto& c : cases) {
    testing::LogLines log;
    EXPECT_EQ(shouldUseOneCGNATRoute(log.Logf(), nullptr, c.knobs, c.os), c.want) << c.os;
    // An empty text means that the log is not checked, not that it has to be empty.
    if (*c.logged != '\0') {
      EXPECT_EQ(log.Count(c.logged), 1u) << c.os;
    }
  }
}

TEST(UnmapIPPrefix, UnmapsAndKeepsTheLength) {
  const struct {
    const char* in;
    const char* want;  // "" for invalid
  } cases[] = {
      {"::ffff:10.0.0.0/104", ""},  // longer than an IPv4 prefix can be
      {"::ffff:10.0.0.1/32", "10.0.0.1/32"},
      {"10.1.0.0/16", "10.1.0.0/16"},
      {"fd7a:115c:a1e0::1/128", "fd7a:115c:a1e0::1/128"},
  };
  for (const auto& c : cases) {
    const P::Prefix got = unmapIPPrefix(P::MustParsePrefix(c.in));
    if (*c.want == '\0') {
      EXPECT_FALSE(got.IsValid()) << c.in;
    } else {
      EXPECT_EQ(got, P::MustParsePrefix(c.want)) << c.in;
    }
  }
  EXPECT_FALSE(unmapIPPrefix(P::Prefix()).IsValid());
}

// Describes an interface without touching the machine's own. The hardware address stays empty
// unless a case depends on it.
std::shared_ptr<const netmon::OSInterface> osIface(std::string name, uint32_t flags, std::vector<uint8_t> hw = {}) {
  auto i = std::make_shared<netmon::OSInterface>();
  i->name = std::move(name);
  i->flags = flags;
  i->hwaddr = std::move(hw);
  return i;
}

TEST(InternalAndExternalInterfaces, LoopbackIsInternalTheRestExternal) {
  netmon::InterfaceList ifs(3);
  ifs[0].Interface = osIface("lo", IFF_UP | IFF_LOOPBACK);
  ifs[0].AltAddrs = testing::TestPrefixes({"127.0.0.1/8", "::1/128"});
  // The hardware address is what makes this a Hyper-V interface. It counts as internal for
  // "windows" only, which is why its prefixes change sides below.
  ifs[1].Interface = osIface("eth0", IFF_UP, {0x00, 0x15, 0x5d, 1, 2, 3});
  ifs[1].AltAddrs = testing::TestPrefixes({"192.168.1.5/24", "192.168.1.9/24", "10.0.0.1/32", "fe80::1/64"});
  ifs[2].Interface = osIface("mesh0", IFF_UP);
  ifs[2].AltAddrs = testing::TestPrefixes({"100.64.0.1/10", "fd7a:115c:a1e0::1/48"});

  const auto darwin = internalAndExternalInterfacesFrom(ifs, "darwin");
  EXPECT_EQ(darwin.internal, testing::TestPrefixes({"127.0.0.0/8"}));
  EXPECT_EQ(darwin.external, testing::TestPrefixes({"192.168.1.0/24", "fe80::/64"}));
  const auto windows = internalAndExternalInterfacesFrom(ifs, "windows");
  EXPECT_EQ(windows.internal, testing::TestPrefixes({"127.0.0.0/8", "192.168.1.0/24", "fe80::/64"}));
  EXPECT_TRUE(windows.external.empty());
}

}  // namespace
}  // namespace halvern::ipnlocal
