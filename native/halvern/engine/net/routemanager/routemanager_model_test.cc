// Random mutation sequences against a brute-force recomputation: after every
// commit the outbound table, every peer's allowed IPs, the OS route set and
// the peers with route changes must be what the whole state implies.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "net/qvaddr/qvaddr.h"
#include "net/routemanager/routemanager.h"
#include "net/routemanager/routemanager_test_util.h"

namespace halvern::routemanager {
namespace {

using corvcfg::NodeID;
using netip::Addr;
using netip::MustParseAddr;
using netip::MustParsePrefix;
using netip::Prefix;
using namespace routemanager::testing;

// Everything the manager was told, recomputed from scratch on demand.
class Model {
 public:
  // Replaces the whole record. Scores and extras are keyed by ID and stored apart, so they outlive
  // an upsert, even one that changes the key.
  void Upsert(const corvcfg::Node& n) { peers_[n.ID] = n; }
  // Scores of an unknown peer stay.
  void Remove(NodeID id) {
    // Scores may be set before their peer arrives. Removing an ID that is not known must leave
    // them, so that they count once the peer is upserted.
    if (!peers_.erase(id)) return;
    std::erase_if(scores_, [&](const auto& s) { return s.first.first == id; });
  }
  void SetPrefs(const Prefs& p) { prefs_ = p; }
  void SetConfig(const CorvnetConfig& c) { cfg_ = c; }
  void SetScore(NodeID id, const Prefix& p, int64_t score) {
    // Winners reads a missing entry as 0, so setting 0 is the same as forgetting the score.
    if (score == 0) {
      scores_.erase({id, p});
    } else {
      scores_[{id, p}] = score;
    }
  }
  // Lists for unknown peers are kept as well; they take effect when the peer is upserted and
  // survive its removal.
  void SetExtras(const ExtraAllowedIPs& e) { extras_ = e; }

  // Per peer: key and allowed IPs.
  std::map<NodeID, std::pair<key::NodePublic, std::vector<Prefix>>> AllowedIPs() const {
    std::map<NodeID, std::pair<key::NodePublic, std::vector<Prefix>>> out;
    for (const auto& [id, n] : peers_) {
      std::vector<Prefix> pfxs;
      for (const auto& [p, k] : Contributions(n)) {
        if (Eligible(id, k, p)) pfxs.push_back(p);
      }
      // The map yields prefixes in Prefix's own order, while the manager promises the SortPrefixes
      // order and the vectors are compared element by element.
      qvaddr::SortPrefixes(pfxs);
      out[id] = {n.Key, pfxs};
    }
    return out;
  }

  std::map<Prefix, RouteAttrs> Outbound() const {
    std::map<Prefix, RouteAttrs> out;
    for (const auto& [p, best] : Winners()) {
      // at() cannot throw here, because Winners takes its IDs from peers_.
      const corvcfg::Node& n = peers_.at(best);
      out[p] = RouteAttrs{n.Key, n.IsJailed, Masq(n.SelfNodeV4MasqAddrForThisPeer),
                          Masq(n.SelfNodeV6MasqAddrForThisPeer)};
    }
    return out;
  }

  std::set<Prefix> OSRoutes() const {
    std::set<Prefix> os, cgnat;
    bool ula = false;
    for (const auto& [p, contributors] : ByPrefix()) {
      bool wanted = false;
      // The second call drops the extra bit, so a prefix that is eligible only as an extra gets an
      // outbound route but no OS route.
      for (const auto& [id, k] : contributors) wanted = wanted || (Eligible(id, k, p) && Eligible(id, k & ~contribExtra, p));
      if (!wanted) continue;
      const bool single = p.IsSingleIP();
      if (single && p.addr().Is4() && qvaddr::CGNATRange().Contains(p.addr())) {
        cgnat.insert(p);
      } else if (single && p.addr().Is6() && qvaddr::CorvaneULARange().Contains(p.addr())) {
        // One eligible mesh IPv6 address is enough to install the whole ULA range, so no list is
        // needed.
        ula = true;
      } else {
        os.insert(p);
      }
    }
    // Depends on the preference alone: both default routes are installed even when no peer serves
    // them.
    if (prefs_.ExitNodeSelected) os.insert({qvaddr::DefaultRouteV4(), qvaddr::DefaultRouteV6()});
    if (ula) os.insert(qvaddr::CorvaneULARange());
    // The limit itself still counts as few. With OneCGNAT one address stays as it is and two
    // become the range; without it 10000 stay and 10001 become the range.
    if (cgnat.size() > (cfg_.OneCGNAT ? 1u : 10000u)) {
      os.insert(qvaddr::CGNATRange());
    } else {
      os.insert(cgnat.begin(), cgnat.end());
    }
    return os;
  }

  bool HasDataPlaneAttrs() const {
    // Looks at all known peers, including expired or unreachable ones that contribute no prefixes.
    return std::any_of(peers_.begin(), peers_.end(), [](const auto& e) {
      const corvcfg::Node& n = e.second;
      return n.IsJailed || Masq(n.SelfNodeV4MasqAddrForThisPeer).IsValid() ||
             Masq(n.SelfNodeV6MasqAddrForThisPeer).IsValid();
    });
  }

 private:
  // An unset reference and one holding an invalid address both become an invalid Addr, the form
  // PeerRoute uses for no masquerading.
  static Addr Masq(const wire::Ref<Addr>& a) { return a ? *a : Addr(); }

  std::map<Prefix, contribKind> Contributions(const corvcfg::Node& n) const {
    std::map<Prefix, contribKind> out;
    if (n.Expired || (n.DiscoKey.IsZero() && n.HomeZUZU.IsZero() && !n.IsWireGuardOnly)) return out;
    auto add = [&](const Prefix& raw, contribKind k) {
      const Prefix p(raw.addr().Unmap(), raw.bits());
      if (p.IsValid() && p == p.Masked()) out[p] |= k;
    };
    for (const Prefix& p : *n.AllowedIPs) {
      // A single mesh address counts as self even when the node does not list it, and a listed
      // address counts even outside the mesh ranges.
      const bool self = (p.IsSingleIP() && qvaddr::IsCorvaneIP(p.addr())) ||
                        std::find(n.Addresses->begin(), n.Addresses->end(), p) != n.Addresses->end();
      add(p, self ? contribSelf : contribRoute);
    }
    auto e = extras_.find(n.ID);
    // Extras only join a peer that already contributes a prefix of its own. That prefix need not
    // be eligible; an unaccepted subnet route is enough.
    if (!out.empty() && e != extras_.end()) {
      for (const Prefix& p : e->second) add(p, contribExtra);
    }
    return out;
  }

  bool Eligible(NodeID id, contribKind k, const Prefix& p) const {
    // A self address under DisableIPv4 falls through rather than failing, so an extra for the same
    // prefix can still make it eligible.
    if ((k & contribSelf) && !(p.addr().Is4() && cfg_.DisableIPv4)) return true;
    if (k & contribRoute) return qvaddr::IsExitRoute(p) ? prefs_.ExitNodeID == id && !id.IsZero() : prefs_.RouteAll;
    return k & contribExtra;
  }

  std::map<Prefix, std::map<NodeID, contribKind>> ByPrefix() const {
    std::map<Prefix, std::map<NodeID, contribKind>> out;
    for (const auto& [id, n] : peers_) {
      for (const auto& [p, k] : Contributions(n)) out[p][id] = k;
    }
    return out;
  }

  // Per prefix, the eligible contributor with the highest score, then lowest ID.
  std::map<Prefix, NodeID> Winners() const {
    std::map<Prefix, NodeID> out;
    for (const auto& [p, contributors] : ByPrefix()) {
      std::vector<std::pair<int64_t, int64_t>> ranked;  // (-score, id)
      for (const auto& [id, k] : contributors) {
        // Checked before ranking, so a high score cannot win a prefix for a peer that may not
        // serve it.
        if (!Eligible(id, k, p)) continue;
        auto s = scores_.find({id, p});
        // Negating the score lets one minimum pick the highest score and then the lowest signed
        // ID: peer 7 with score 2 gives (-2, 7), which sorts before an unscored peer 5 at (0, 5).
        // A score of -1 ranks below having none.
        ranked.emplace_back(s == scores_.end() ? 0 : -s->second, id.value());
      }
      if (!ranked.empty()) out[p] = std::min_element(ranked.begin(), ranked.end())->second;
    }
    return out;
  }

  std::map<NodeID, corvcfg::Node> peers_;
  std::map<std::pair<NodeID, Prefix>, int64_t> scores_;
  ExtraAllowedIPs extras_;
  Prefs prefs_;
  CorvnetConfig cfg_;
};

using AllowedByPeer = std::map<NodeID, std::pair<key::NodePublic, std::vector<Prefix>>>;

// A manager and its model, committed together and compared after each commit.
class Checked {
 public:
  // Stages the same steps on a mutation and on the model, commits and
  // compares everything the manager publishes with the model's answers.
  template <class Stage>
  void Commit(Stage stage) {
    // Holding the old tables keeps their memory from being reused, so a different pointer after
    // the commit really means a different table.
    const auto out_before = rm_.Outbound();
    const auto os_before = rm_.OSRoutes();
    Mutation m = rm_.Begin();
    stage(m, model_);
    const CommitResult r = m.Commit();

    AllowedByPeer allowed = model_.AllowedIPs();
    // Removed peers are not asked about here; they show up in the expected changes and in the
    // outbound table.
    for (const auto& [id, entry] : allowed) ASSERT_EQ(rm_.PeerAllowedIPs(id), entry.second) << "peer " << id.value();
    // Must run before allowed_ is overwritten, since it still holds the lists from the previous
    // commit.
    ASSERT_EQ(r.PeersWithRouteChanges, ExpectedChanges(allowed_, allowed));
    allowed_ = std::move(allowed);
    ASSERT_EQ(OutboundContents(*rm_.Outbound()), model_.Outbound());
    ASSERT_EQ(SetContents(*rm_.OSRoutes()), model_.OSRoutes());
    ASSERT_EQ(rm_.HasDataPlaneAttrs(), model_.HasDataPlaneAttrs());
    // A table is republished exactly when the result says so, and an
    // unchanged one keeps its identity.
    ASSERT_EQ(r.OutboundChanged, rm_.Outbound() != out_before);
    ASSERT_EQ(r.OSRoutesChanged, rm_.OSRoutes() != os_before);
    ASSERT_EQ(r.Outbound, r.OutboundChanged ? rm_.Outbound() : nullptr);
    ASSERT_EQ(r.OSRoutes, r.OSRoutesChanged ? rm_.OSRoutes() : nullptr);
  }

  const RouteManager& rm() const { return rm_; }

 private:
  // Peers are matched by ID but reported by key. The old keys go in first with empty lists, so a
  // key that another peer has taken over ends with that peer's list.
  static PeersWithRouteChanges ExpectedChanges(const AllowedByPeer& before, const AllowedByPeer& after) {
    PeersWithRouteChanges out;
    for (const auto& [id, b] : before) {
      auto a = after.find(id);
      // A peer that goes away or changes key is reported only if it had allowed IPs to lose.
      if ((a == after.end() || a->second.first != b.first) && !b.second.empty()) out[b.first] = {};
    }
    for (const auto& [id, a] : after) {
      auto b = before.find(id);
      const bool same_key = b != before.end() && b->second.first == a.first;
      // With the same key any difference counts, including a list that became empty. A new key is
      // reported only when it brings prefixes.
      if (same_key ? b->second.second != a.second : !a.second.empty()) out[a.first] = a.second;
    }
    return out;
  }

  RouteManager rm_;
  Model model_;
  AllowedByPeer allowed_;
};

// Prefixes drawn from a small pool so that peers collide, nest and overlap.
class Generator {
 public:
  explicit Generator(uint64_t seed) : rng_(seed) {}

  // n must be positive. The engine's output is fixed by the C++ standard, unlike that of the
  // library distributions, so a seed names one sequence.
  int Pick(int n) { return int(rng_() % uint64_t(n)); }
  bool Chance(int percent) { return Pick(100) < percent; }

  NodeID Id() { return NodeID(Pick(8) - 1); }  // includes 0 and -1

  Prefix MeshAddr(NodeID id) {
    if (Chance(50)) return Prefix(Addr::From4({100, 64, 0, uint8_t(id.value() & 0x3f)}), 32);
    return MustParsePrefix("fd7a:115c:a1e0::" + std::to_string(id.value() & 0xff) + "/128");
  }

  Prefix Route() {
    static const char* const kRoutes[] = {
        "10.1.0.0/16", "10.1.0.0/24", "10.1.2.0/24", "0.0.0.0/0",       "::/0",
        "fd00::/64",   "192.168.1.0/24", "10.1.0.1/16" /* host bits */, "::ffff:10.9.0.0/16",
        "::ffff:10.8.0.0/112" /* too long once unmapped */, "100.64.0.7/32", "fd7a:115c:a1e0::7/128",
        "100.100.0.0/16", "172.16.0.0/12"};
    return MustParsePrefix(kRoutes[Pick(std::size(kRoutes))]);
  }

  corvcfg::Node Node() {
    const NodeID id = Id();
    corvcfg::Node n = MakeNode(id.value(), {}, {});
    // Two key variants per ID make repeated upserts exercise key changes.
    n.Key = KeyFor(id.value(), Pick(2));
    const Prefix own = MeshAddr(id);
    n.Addresses->push_back(own);
    // Only AllowedIPs contributes prefixes, so the remaining nodes have an address that they do
    // not serve.
    if (Chance(70)) n.AllowedIPs->push_back(own);
    if (Chance(20)) n.AllowedIPs->push_back(MeshAddr(NodeID(Pick(8))));
    for (int i = Pick(4); i > 0; i--) n.AllowedIPs->push_back(Route());
    if (Chance(10)) n.DiscoKey = {};
    if (Chance(5)) n.IsWireGuardOnly = true;
    if (Chance(5)) n.Expired = true;
    n.IsJailed = Chance(15);
    // Two possible values, so that an upsert can change the masquerade address as well as set or
    // clear it.
    if (Chance(15)) n.SelfNodeV4MasqAddrForThisPeer = MustParseAddr("10.99.0." + std::to_string(Pick(2)));
    if (Chance(10)) n.SelfNodeV6MasqAddrForThisPeer = MustParseAddr("fd99::1");
    return n;
  }

  ExtraAllowedIPs Extras() {
    ExtraAllowedIPs e;
    for (int i = Pick(4); i > 0; i--) {
      // Creates the entry even if no prefix follows, which covers peers with an empty list. An ID
      // drawn twice extends the same list.
      auto& list = e[Id()];
      for (int j = Pick(3); j > 0; j--) list.push_back(Chance(50) ? Route() : MustParsePrefix("192.168.5.0/24"));
    }
    return e;
  }

 private:
  std::mt19937_64 rng_;
};

// One random step staged on both the mutation and the model.
void StageRandom(Generator& g, Mutation& m, Model& model) {
  switch (g.Pick(10)) {
    case 0:
    case 1:
    case 2:
    case 3: {
      // Drawn once and given to both sides; a second draw would make them differ.
      const corvcfg::Node n = g.Node();
      m.UpsertPeer(n);
      model.Upsert(n);
      break;
    }
    case 4:
    case 5: {
      const NodeID id = g.Id();
      m.RemovePeer(id);
      model.Remove(id);
      break;
    }
    case 6: {
      const Prefs p{.ExitNodeID = g.Chance(50) ? g.Id() : NodeID(0), .ExitNodeSelected = g.Chance(40),
                    .RouteAll = g.Chance(60)};
      m.SetPrefs(p);
      model.SetPrefs(p);
      break;
    }
    case 7: {
      const CorvnetConfig c{.DisableIPv4 = g.Chance(20), .OneCGNAT = g.Chance(50)};
      m.SetCorvnetConfig(c);
      model.SetConfig(c);
      break;
    }
    case 8: {
      const NodeID id = g.Id();
      const Prefix p = g.Chance(80) ? g.Route() : g.MeshAddr(id);
      // Ranges from -1 to 2, so scores that rank below unscored peers and the clearing value 0
      // both occur.
      const int64_t score = g.Pick(4) - 1;
      m.SetScore(id, p, score);
      model.SetScore(id, p, score);
      break;
    }
    case 9: {
      const ExtraAllowedIPs e = g.Extras();
      m.SetExtraAllowedIPs(e);
      model.SetExtras(e);
      break;
    }
  }
}

// These tests run on one thread, so the ThreadSanitizer build has nothing to
// find in them and runs only a few sequences.
#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif

TEST(RouteManagerModelTest, RandomSequencesMatchRecomputation) {
  const uint64_t sequences = kThreadSanitizer ? 100 : 2000;
  for (uint64_t seed = 1; seed <= sequences; seed++) {
    Generator g(seed);
    Checked c;
    for (int commit = 0; commit < 12; commit++) {
      c.Commit([&](Mutation& m, Model& model) {
        // Zero to four steps per commit. The empty batches check that a commit without changes
        // republishes nothing.
        for (int i = g.Pick(5); i > 0; i--) StageRandom(g, m, model);
      });
      // A failed ASSERT only returns from Checked::Commit, so the loop has to stop itself. The
      // seed and commit number are enough to replay the case.
      if (::testing::Test::HasFatalFailure()) FAIL() << "seed " << seed << ", commit " << commit;
    }
  }
}

// Ten thousand single CGNAT addresses are installed one by one; one more
// replaces them by the CGNAT range, and dropping back restores them.
TEST(RouteManagerModelTest, CrossesTheCGNATThreshold) {
  if (kThreadSanitizer) GTEST_SKIP() << "one thread: nothing for ThreadSanitizer to find";
  Generator g(42);
  Checked c;
  auto node = [](int64_t id) {
    // Spreads the ID over the last three bytes, giving each peer its own CGNAT address: 10000 is
    // 39 * 256 + 16, hence 100.64.39.16.
    const auto a = Addr::From4({100, uint8_t(64 + (id >> 16)), uint8_t(id >> 8), uint8_t(id)});
    const std::string text = a.String() + "/32";
    return MakeNode(id, {text}, {text});
  };
  auto upsert = [&](int64_t from, int64_t to) {
    c.Commit([&](Mutation& m, Model& model) {
      for (int64_t id = from; id <= to; id++) {
        m.UpsertPeer(node(id));
        model.Upsert(node(id));
      }
    });
  };
  // Three commits of 3332 peers each, ending at 9996, just below the threshold.
  for (int64_t id = 1; id <= 9996; id += 3332) ASSERT_NO_FATAL_FAILURE(upsert(id, id + 3331));
  auto coarse = [&] { return c.rm().OSRoutes()->Contains(qvaddr::CGNATRange()); };
  auto remove = [&](std::vector<int64_t> ids, int64_t add) {
    c.Commit([&](Mutation& m, Model& model) {
      for (int64_t id : ids) {
        m.RemovePeer(id);
        model.Remove(id);
      }
      // 0 stands for adding no peer.
      if (add) {
        m.UpsertPeer(node(add));
        model.Upsert(node(add));
      }
    });
  };
  // Up across the threshold one peer at a time...
  for (int64_t id = 9997; id <= 10002; id++) {
    ASSERT_NO_FATAL_FAILURE(upsert(id, id));
    EXPECT_EQ(coarse(), id > 10000) << id;
  }
  // ...and back down by removing random peers, then in one commit that also adds one.
  ASSERT_NO_FATAL_FAILURE(remove({g.Pick(10002) + 1}, 0));
  // 10002 peers less one leaves 10001, still above the limit.
  EXPECT_TRUE(coarse());
  // The two IDs come from separate halves, 1 to 5000 and 5001 to 10000, so they cannot be the same
  // peer.
  ASSERT_NO_FATAL_FAILURE(remove({g.Pick(5000) + 1, g.Pick(5000) + 5001}, 10003));
  EXPECT_FALSE(coarse());
  // Only the single addresses are left; the range is no longer an entry beside them.
  EXPECT_EQ(c.rm().OSRoutes()->Size(), 10000u);
  ASSERT_NO_FATAL_FAILURE(upsert(10004, 10004));
  EXPECT_TRUE(coarse());
}

}  // namespace
}  // namespace halvern::routemanager
