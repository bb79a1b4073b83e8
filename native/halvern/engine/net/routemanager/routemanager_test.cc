/*
 * Runs RouteManager through small scenarios with written-out expected values, checking both what a
 * commit reports and what readers see afterwards. Upsert and SetPrefs each begin, stage and commit
 * one mutation, so the steps of a test build on the state left by earlier ones. Texts and
 * OutboundPeer turn tables into strings and peer IDs that are easy to compare. Besides these
 * scenarios, one test checks how peerViewOf sorts a node's prefixes, one lets reader threads race
 * commits, and one expects misuse to abort the process.
 */
#include "net/routemanager/routemanager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "net/routemanager/routemanager_test_util.h"

namespace halvern::routemanager {
namespace {

using netip::MustParseAddr;
using netip::MustParsePrefix;
using netip::Prefix;
using namespace routemanager::testing;

// Keeps the order of its input, so comparing the strings also checks the sorting.
std::vector<std::string> Texts(const std::vector<Prefix>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p.String());
  return out;
}

std::vector<std::string> Texts(const OSRouteSet& s) { return Texts(s.Prefixes()); }

// The peer served by the outbound table's exact entry for the prefix; 0 for none.
int64_t OutboundPeer(const RouteManager& rm, const char* prefix) {
  const auto* r = rm.Outbound()->Get(MustParsePrefix(prefix));
  if (!r) return 0;
  for (int64_t id = 1; id < 100; id++) {
    if ((*r)->Key == KeyFor(id)) return id;
  }
  // A route exists, but not for the first key of a peer from 1 to 99. Tests with negative IDs or
  // second keys compare Key directly instead.
  return -1;
}

// All nodes go into one batch and therefore one CommitResult.
CommitResult Upsert(RouteManager& rm, std::vector<corvcfg::Node> nodes) {
  Mutation m = rm.Begin();
  for (const auto& n : nodes) m.UpsertPeer(n);
  return m.Commit();
}

// Stages the settings too, so leaving out c resets them to their defaults.
CommitResult SetPrefs(RouteManager& rm, Prefs p, CorvnetConfig c = {}) {
  Mutation m = rm.Begin();
  m.SetPrefs(p);
  m.SetCorvnetConfig(c);
  return m.Commit();
}

// One address of its own, eligible by default, and one subnet route that needs RouteAll.
corvcfg::Node Subnet(int64_t id) { return MakeNode(id, {"100.64.0.5/32"}, {"100.64.0.5/32", "10.1.0.0/16"}); }

TEST(PeerViewTest, SortsAllowedIPsOnlyForReachableLiveNodes) {
  const peerView v = peerViewOf(MakeNode(1, {"100.64.0.5/32", "192.168.9.9/32"},
                                         {"100.64.0.5/32", "10.1.0.0/16", "100.64.0.9/32", "192.168.9.9/32",
                                          "fd7a:115c:a1e0::9/128", "100.64.0.0/24"}));
  EXPECT_EQ(Texts(v.SelfAddrs),
            (std::vector<std::string>{"100.64.0.5/32", "100.64.0.9/32", "192.168.9.9/32", "fd7a:115c:a1e0::9/128"}));
  EXPECT_EQ(Texts(v.Routes), (std::vector<std::string>{"10.1.0.0/16", "100.64.0.0/24"}));

  const struct {
    const char* name;
    void (*edit)(corvcfg::Node&);
    bool contributes;
  } cases[] = {
      {"no disco key", [](corvcfg::Node& n) { n.DiscoKey = {}; }, false},
      {"home relay only", [](corvcfg::Node& n) { n.DiscoKey = {}, n.HomeZUZU = 3; }, true},
      {"WireGuard only", [](corvcfg::Node& n) { n.DiscoKey = {}, n.IsWireGuardOnly = true; }, true},
      {"expired", [](corvcfg::Node& n) { n.Expired = true; }, false},
  };
  for (const auto& c : cases) {
    corvcfg::Node n = Subnet(1);
    c.edit(n);
    const peerView pv = peerViewOf(n);
    // Subnet(1) supplies one prefix of each kind, so a contributing node must fill both lists.
    EXPECT_EQ(!pv.SelfAddrs.empty() && !pv.Routes.empty(), c.contributes) << c.name;
    // A peer that contributes nothing gets no extras either.
    RouteManager rm;
    Mutation m = rm.Begin();
    // Extras need no preference to be eligible. If they got past the check for a silent peer, its
    // list below would not be empty.
    m.SetExtraAllowedIPs({{1, Prefixes({"192.168.5.0/24"})}});
    m.UpsertPeer(n);
    m.Commit();
    EXPECT_EQ(rm.PeerAllowedIPs(1).empty(), !c.contributes) << c.name;
  }
}

TEST(RouteManagerTest, AcceptingSubnetRoutes) {
  RouteManager rm;
  CommitResult r = Upsert(rm, {Subnet(1)});
  EXPECT_EQ(r.Upserts, 1);
  // The subnet route is known to the manager but withheld while RouteAll is off.
  EXPECT_EQ(Texts(rm.PeerAllowedIPs(1)), (std::vector<std::string>{"100.64.0.5/32"}));
  EXPECT_EQ(r.PeersWithRouteChanges, (PeersWithRouteChanges{{KeyFor(1), Prefixes({"100.64.0.5/32"})}}));
  EXPECT_EQ(Texts(*rm.OSRoutes()), (std::vector<std::string>{"100.64.0.5/32"}));
  EXPECT_EQ(OutboundPeer(rm, "10.1.0.0/16"), 0);

  r = SetPrefs(rm, {.RouteAll = true});
  EXPECT_TRUE(r.PrefsChanged);
  // SetPrefs staged the settings as well, but they equal the current ones and so do not count as a
  // change.
  EXPECT_FALSE(r.ConfigChanged);
  // Sorted by family, length, address.
  EXPECT_EQ(r.PeersWithRouteChanges,
            (PeersWithRouteChanges{{KeyFor(1), Prefixes({"10.1.0.0/16", "100.64.0.5/32"})}}));
  EXPECT_EQ(Texts(rm.PeerAllowedIPs(1)), (std::vector<std::string>{"10.1.0.0/16", "100.64.0.5/32"}));
  ASSERT_TRUE(r.OSRoutesChanged);
  EXPECT_EQ(r.OSRoutes, rm.OSRoutes());
  EXPECT_EQ(Texts(*rm.OSRoutes()), (std::vector<std::string>{"10.1.0.0/16", "100.64.0.5/32"}));
  EXPECT_EQ(OutboundPeer(rm, "10.1.0.0/16"), 1);

  // The same preferences again change nothing and republish nothing.
  const auto out = rm.Outbound();
  r = SetPrefs(rm, {.RouteAll = true});
  EXPECT_FALSE(r.PrefsChanged || r.OutboundChanged || r.OSRoutesChanged);
  EXPECT_TRUE(r.PeersWithRouteChanges.empty());
  // Compares pointers, so this demands the same table object and not just equal contents.
  EXPECT_EQ(rm.Outbound(), out);
}

TEST(RouteManagerTest, SharedRouteGoesToLowestIDUnlessScored) {
  RouteManager rm;
  SetPrefs(rm, {.RouteAll = true});
  Upsert(rm, {MakeNode(-3, {}, {"10.1.0.0/16"}), MakeNode(7, {}, {"10.1.0.0/16"}),
              MakeNode(5, {}, {"10.1.0.0/16"})});
  // NodeIDs compare as signed numbers.
  const auto* r = rm.Outbound()->Get(MustParsePrefix("10.1.0.0/16"));
  ASSERT_NE(r, nullptr);
  // OutboundPeer searches only IDs from 1 to 99, so the key is compared directly.
  EXPECT_EQ((*r)->Key, KeyFor(-3));
  // Losing the outbound route does not take the prefix from a peer's allowed IPs.
  for (int64_t id : {-3, 5, 7}) EXPECT_EQ(Texts(rm.PeerAllowedIPs(id)), (std::vector<std::string>{"10.1.0.0/16"}));

  Mutation m = rm.Begin();
  // Beats the implied score 0 of peers -3 and 5 despite the higher ID.
  m.SetScore(7, MustParsePrefix("10.1.0.0/16"), 2);
  m.SetScore(5, MustParsePrefix("10.1.0.0/16"), 0);  // unchanged
  CommitResult res = m.Commit();
  EXPECT_EQ(res.ScoreChanges, 1);
  EXPECT_TRUE(res.OutboundChanged);
  // The route moved to another peer, but which peers may serve it stayed the same.
  EXPECT_TRUE(res.PeersWithRouteChanges.empty());
  EXPECT_EQ(OutboundPeer(rm, "10.1.0.0/16"), 7);

  // Removing the peer drops its scores: it comes back unscored.
  Mutation removal = rm.Begin();
  removal.RemovePeer(7);
  removal.RemovePeer(99);  // unknown: not counted
  res = removal.Commit();
  EXPECT_EQ(res.Removes, 1);
  // The empty list tells the receiver that this key has no allowed IPs any more.
  EXPECT_EQ(res.PeersWithRouteChanges, (PeersWithRouteChanges{{KeyFor(7), {}}}));
  Upsert(rm, {MakeNode(7, {}, {"10.1.0.0/16"})});
  // Had the score of 2 survived the removal, peer 7 would win again.
  EXPECT_EQ((*rm.Outbound()->Get(MustParsePrefix("10.1.0.0/16")))->Key, KeyFor(-3));
}

TEST(RouteManagerTest, ExitRoutesOnlyForTheChosenExitNode) {
  RouteManager rm;
  Upsert(rm, {MakeNode(4, {"100.64.0.4/32"}, {"100.64.0.4/32", "0.0.0.0/0", "::/0"})});
  // Offering default routes is not enough; they are withheld until the peer is the chosen exit
  // node.
  EXPECT_EQ(Texts(rm.PeerAllowedIPs(4)), (std::vector<std::string>{"100.64.0.4/32"}));
  EXPECT_EQ(OutboundPeer(rm, "0.0.0.0/0"), 0);

  // RouteAll stays off, which shows that exit routes depend on ExitNodeID alone.
  CommitResult r = SetPrefs(rm, {.ExitNodeID = 4, .ExitNodeSelected = true});
  EXPECT_EQ(r.PeersWithRouteChanges,
            (PeersWithRouteChanges{{KeyFor(4), Prefixes({"0.0.0.0/0", "100.64.0.4/32", "::/0"})}}));
  EXPECT_EQ(OutboundPeer(rm, "0.0.0.0/0"), 4);
  EXPECT_EQ(OutboundPeer(rm, "::/0"), 4);
  EXPECT_EQ(Texts(*rm.OSRoutes()), (std::vector<std::string>{"0.0.0.0/0", "100.64.0.4/32", "::/0"}));

  // Chosen but unknown: the default routes stay in the OS, with no peer.
  SetPrefs(rm, {.ExitNodeID = 9, .ExitNodeSelected = true});
  // Peer 4 still offers the route but is no longer the chosen peer, so the prefix has no outbound
  // entry.
  EXPECT_EQ(OutboundPeer(rm, "0.0.0.0/0"), 0);
  EXPECT_EQ(Texts(*rm.OSRoutes()), (std::vector<std::string>{"0.0.0.0/0", "100.64.0.4/32", "::/0"}));
  // An incremental change of the exit route keeps them too.
  Upsert(rm, {MakeNode(4, {"100.64.0.4/32"}, {"100.64.0.4/32"})});
  EXPECT_EQ(Texts(*rm.OSRoutes()), (std::vector<std::string>{"0.0.0.0/0", "100.64.0.4/32", "::/0"}));
  SetPrefs(rm, {});
  EXPECT_EQ(Texts(*rm.OSRoutes()), (std::vector<std::string>{"100.64.0.4/32"}));
}

TEST(RouteManagerTest, ExtraAllowedIPs) {
  RouteManager rm;
  Mutation m = rm.Begin();
  m.UpsertPeer(Subnet(1));
  // Peer 2 is not known yet; its list is stored and waits for it.
  m.SetExtraAllowedIPs({{1, Prefixes({"192.168.5.0/24"})}, {2, Prefixes({"192.168.6.0/24"})}});
  CommitResult r = m.Commit();
  EXPECT_TRUE(r.ExtrasChanged);
  EXPECT_EQ(Texts(rm.PeerAllowedIPs(1)), (std::vector<std::string>{"100.64.0.5/32", "192.168.5.0/24"}));
  EXPECT_EQ(OutboundPeer(rm, "192.168.5.0/24"), 1);
  EXPECT_EQ(Texts(*rm.OSRoutes()), (std::vector<std::string>{"100.64.0.5/32"}));  // never an OS route
  EXPECT_EQ(OutboundPeer(rm, "192.168.6.0/24"), 0);                                // peer 2 unknown

  // No extras are staged here: the upsert picks up the list stored earlier.
  r = Upsert(rm, {MakeNode(2, {"100.64.0.6/32"}, {"100.64.0.6/32"})});
  EXPECT_EQ(OutboundPeer(rm, "192.168.6.0/24"), 2);
  EXPECT_EQ(r.PeersWithRouteChanges, (PeersWithRouteChanges{{KeyFor(2), Prefixes({"100.64.0.6/32", "192.168.6.0/24"})}}));

  // The same set again changes nothing; a smaller set takes peer 2's away.
  Mutation same = rm.Begin();
  same.SetExtraAllowedIPs({{1, Prefixes({"192.168.5.0/24"})}, {2, Prefixes({"192.168.6.0/24"})}});
  EXPECT_FALSE(same.Commit().ExtrasChanged);
  Mutation smaller = rm.Begin();
  smaller.SetExtraAllowedIPs({{1, Prefixes({"192.168.5.0/24"})}});
  r = smaller.Commit();
  EXPECT_TRUE(r.ExtrasChanged);
  // Peer 1 kept the same list and is therefore not reported.
  EXPECT_EQ(r.PeersWithRouteChanges, (PeersWithRouteChanges{{KeyFor(2), Prefixes({"100.64.0.6/32"})}}));
  EXPECT_EQ(OutboundPeer(rm, "192.168.6.0/24"), 0);
}

TEST(RouteManagerTest, SkipsPrefixesWithHostBits) {
  std::vector<std::string> lines;
  // The log function holds a reference to lines, which is declared first and so outlives the
  // manager.
  RouteManager rm(logger::FromLines([&](std::string_view l) { lines.emplace_back(l); }));
  SetPrefs(rm, {.RouteAll = true});
  corvcfg::Node n = MakeNode(1, {"100.64.0.5/32"}, {"100.64.0.5/32", "10.1.0.1/16", "10.2.0.0/16"});
  Upsert(rm, {n});
  // A bad prefix is dropped by itself; the node's other prefixes still count.
  EXPECT_EQ(Texts(rm.PeerAllowedIPs(1)), (std::vector<std::string>{"10.2.0.0/16", "100.64.0.5/32"}));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "routemanager: prefix 10.1.0.1/16 from " + KeyFor(1).ShortString() +
                          " has non-address bits set; expected 10.1.0.0/16; skipping");
  // A mapped address becomes IPv4 and keeps its length: /16 is fine, /112
  // is too long and is skipped.
  lines.clear();
  n.AllowedIPs->push_back(MustParsePrefix("::ffff:10.9.0.0/16"));
  n.AllowedIPs->push_back(MustParsePrefix("::ffff:10.8.0.0/112"));
  Upsert(rm, {n});
  EXPECT_EQ(OutboundPeer(rm, "10.9.0.0/16"), 1);
  EXPECT_EQ(Texts(rm.PeerAllowedIPs(1)), (std::vector<std::string>{"10.2.0.0/16", "10.9.0.0/16", "100.64.0.5/32"}));
  // At 112 bits the unmapped prefix is invalid, and so is its masked form, hence the same text on
  // both sides. It was pushed last, so its line is the last one.
  EXPECT_EQ(lines.back(), "routemanager: prefix invalid Prefix from " + KeyFor(1).ShortString() +
                              " has non-address bits set; expected invalid Prefix; skipping");
}

TEST(RouteManagerTest, OneCGNATCoarsens) {
  RouteManager rm;
  SetPrefs(rm, {}, {.OneCGNAT = true});
  Upsert(rm, {MakeNode(1, {"100.64.0.1/32"}, {"100.64.0.1/32"})});
  // One address does not exceed the OneCGNAT limit of one, so it is installed as it is.
  EXPECT_EQ(Texts(*rm.OSRoutes()), (std::vector<std::string>{"100.64.0.1/32"}));
  Upsert(rm, {MakeNode(2, {"100.64.0.2/32"}, {"100.64.0.2/32"})});
  // The second address exceeds the limit, and the range replaces both entries.
  EXPECT_EQ(Texts(*rm.OSRoutes()), (std::vector<std::string>{"100.64.0.0/10"}));
  Mutation m = rm.Begin();
  m.RemovePeer(1);
  m.Commit();
  // Back to one address, so the range is taken out and the address itself returns.
  EXPECT_EQ(Texts(*rm.OSRoutes()), (std::vector<std::string>{"100.64.0.2/32"}));
}

TEST(RouteManagerTest, MeshIPv6AddressesCollapseIntoTheULARange) {
  RouteManager rm;
  // Neither node lists an address. The prefixes count as self because they are single mesh
  // addresses, so RouteAll is not needed.
  Upsert(rm, {MakeNode(1, {}, {"fd7a:115c:a1e0::1/128"}), MakeNode(2, {}, {"fd7a:115c:a1e0::2/128"})});
  EXPECT_EQ(Texts(*rm.OSRoutes()), (std::vector<std::string>{"fd7a:115c:a1e0::/48"}));
  // Only the OS route set is merged; the outbound table keeps one entry per peer.
  EXPECT_EQ(OutboundPeer(rm, "fd7a:115c:a1e0::2/128"), 2);
  Mutation m = rm.Begin();
  m.RemovePeer(1);
  m.RemovePeer(2);
  m.Commit();
  // The range is installed only while some peer contributes a mesh IPv6 address.
  EXPECT_TRUE(rm.OSRoutes()->Empty());
}

TEST(RouteManagerTest, MasqueradeChangeReplacesRouteRecords) {
  RouteManager rm;
  SetPrefs(rm, {.RouteAll = true});
  corvcfg::Node n = Subnet(1);
  Upsert(rm, {n});
  EXPECT_FALSE(rm.HasDataPlaneAttrs());
  // Keeps the old table alive, so its record can be inspected after the next commit.
  const auto before = rm.Outbound();

  n.SelfNodeV4MasqAddrForThisPeer = MustParseAddr("10.99.0.1");
  CommitResult r = Upsert(rm, {n});
  ASSERT_TRUE(r.OutboundChanged);
  // Masquerading belongs to the route record, not to the allowed IPs, so the table changes while
  // no peer is reported.
  EXPECT_TRUE(r.PeersWithRouteChanges.empty());
  EXPECT_TRUE(rm.HasDataPlaneAttrs());
  const auto* a = r.Outbound->Get(MustParsePrefix("100.64.0.5/32"));
  const auto* b = r.Outbound->Get(MustParsePrefix("10.1.0.0/16"));
  EXPECT_EQ((*a)->MasqAddr4, MustParseAddr("10.99.0.1"));
  // Compares pointers: all prefixes of a peer share one record.
  EXPECT_EQ(*a, *b);
  // The published record was not touched.
  EXPECT_FALSE((*before->Get(MustParsePrefix("10.1.0.0/16")))->MasqAddr4.IsValid());

  // Jailing the same peer too still counts it once.
  n.IsJailed = true;
  Upsert(rm, {n});
  Mutation m = rm.Begin();
  m.RemovePeer(1);
  m.Commit();
  // One removal must bring the count to zero. Had the masquerade address and the jail flag been
  // counted separately, it would stay at one.
  EXPECT_FALSE(rm.HasDataPlaneAttrs());
}

TEST(RouteManagerTest, KeyChangeListsOldAndNewKey) {
  RouteManager rm;
  corvcfg::Node n = Subnet(1);
  Upsert(rm, {n});
  // The same node ID with a second key: to the manager this is one peer, to receivers of the
  // changes it is two.
  n.Key = KeyFor(1, 1);
  const CommitResult r = Upsert(rm, {n});
  EXPECT_EQ(r.PeersWithRouteChanges,
            (PeersWithRouteChanges{{KeyFor(1), {}}, {KeyFor(1, 1), Prefixes({"100.64.0.5/32"})}}));
  EXPECT_EQ((*rm.Outbound()->Get(MustParsePrefix("100.64.0.5/32")))->Key, KeyFor(1, 1));
}

// Readers on other threads look up published tables while commits replace
// them; every table they load is whole: all of the peer's prefixes carry the
// one record of a single commit.
TEST(RouteManagerTest, LookupsRaceCommits) {
  RouteManager rm;
  SetPrefs(rm, {.RouteAll = true});
  // None of these contains another, so looking up the base address of each finds its own entry.
  const std::vector<std::string> prefixes = {"100.64.0.5/32", "10.1.0.0/16", "10.2.0.0/24", "fd00::/64"};
  corvcfg::Node n = MakeNode(1, {"100.64.0.5/32"}, prefixes);
  Upsert(rm, {n});
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; r++) {
    readers.emplace_back([&] {
      const auto a4 = MustParseAddr("10.1.2.3").As4();
      while (!done.load()) {
        // Loaded once per round and held. Loading again for each lookup could mix the tables of
        // two commits and count a difference that is no tear.
        const auto t = rm.Outbound();
        const auto* first = t->Lookup4(a4.data());
        for (const auto& p : prefixes) {
          const auto* got = t->Lookup(MustParsePrefix(p).addr());
          // Compares record pointers, so two records with equal contents but from different
          // commits would still be caught.
          if (!first || !got || *got != *first) torn++;
        }
        // The four prefixes stay the same throughout; the commits change only the masquerade
        // address.
        if (rm.OSRoutes()->Size() != 4) torn++;
        // The result does not matter; the call makes the read run alongside the commits.
        rm.HasDataPlaneAttrs();
      }
    });
  }
  for (int i = 0; i < 300; i++) {
    n.SelfNodeV4MasqAddrForThisPeer = netip::Addr::From4({10, 99, uint8_t(i >> 8), uint8_t(i)});
    Upsert(rm, {n});
  }
  done = true;
  // The threads use rm and the locals by reference, and destroying a thread that is still joinable
  // ends the process.
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
}

TEST(RouteManagerDeathTest, MisuseAborts) {
  RouteManager rm;
  Mutation m = rm.Begin();
  const CommitResult r = m.Commit();
  // A mutation with nothing staged may be committed, and it reports no changes.
  EXPECT_EQ(r.Upserts + r.Removes + r.ScoreChanges, 0);
  EXPECT_FALSE(r.OutboundChanged || r.OSRoutesChanged || r.PrefsChanged);
  // The statement runs in a child process, so the abort leaves this process and its manager as
  // they were.
  EXPECT_DEATH(m.Commit(), "routemanager: use of finished Mutation");
  EXPECT_DEATH(m.RemovePeer(1), "routemanager: use of finished Mutation");

  Mutation a = rm.Begin();
  // Both begin at the same generation. Committing a advances it, which leaves b out of date.
  Mutation b = rm.Begin();
  a.Commit();
  EXPECT_DEATH(b.Commit(), "routemanager: concurrent Begin/Commit detected: caller must serialize mutations");
  // A mutation begun after the commit is fine: the generation moved by one.
  Mutation c = rm.Begin();
  c.Commit();
}

}  // namespace
}  // namespace halvern::routemanager
