#include <gtest/gtest.h>

#include <cmath>

#include "ipn/ipnlocal/prefs_test_util.h"

namespace halvern::ipnlocal {
namespace {

using testing::ExitPeer;
using testing::ExitSelf;
using testing::PrefsAccess;
using testing::PrefsFixture;

// A node backend over one map with a relay map of the given regions.
class suggestFixture {
 public:
  ~suggestFixture() {
    nb.reset();
    bus->Close();
  }
  struct region {
    int id;
    double lat, lon;
  };
  void Map(std::vector<corvcfg::Node> peers, std::vector<region> regions = {{1, 0, 0}}, bool steering = false) {
    auto nm = testing::ExitNetMap(steering, std::move(peers));
    auto zm = std::make_shared<corvcfg::ZUZUMap>();
    zm->Regions.emplace();
    for (const auto& r : regions) {
      corvcfg::ZUZURegion reg;
      reg.RegionID = corvcfg::ZUZURegionID(r.id);
      reg.Latitude = r.lat;
      reg.Longitude = r.lon;
      (*zm->Regions)[reg.RegionID] = reg;
    }
    nm->ZUZUMap = zm;
    nb->SetNetMap(nm);
  }
  Result<ExitNodeSuggestionResponse> Suggest(int preferred, const netcheck::RegionLatency& lat = {},
                                             const corvcfg::StableNodeID& prev = {}, AllowedSet allowed = nullptr) {
    return suggestExitNode(corvcfg::ZUZURegionID(preferred), lat, nullptr, *nb, prev, regionChooser, nodeChooser,
                           allowed, logs.Logf());
  }

  testing::LogLines logs;
  std::shared_ptr<eventbus::Bus> bus = eventbus::Bus::New();
  std::unique_ptr<nodeBackend> nb = std::make_unique<nodeBackend>(Background(), logs.Logf(), bus);
  std::vector<std::vector<corvcfg::ZUZURegionID>> regionCalls;
  std::vector<std::vector<corvcfg::StableNodeID>> nodeCalls;
  // Records what it is offered; takes the last region and randomNode's
  // answer for nodes when the previous ID is among them, else the first.
  RegionChooser regionChooser = [this](const std::vector<corvcfg::ZUZURegionID>& ids) {
    regionCalls.push_back(ids);
    return ids.back();
  };
  NodeChooser nodeChooser = [this](const std::vector<corvcfg::NodeView>& nodes, const corvcfg::StableNodeID& prev) {
    std::vector<corvcfg::StableNodeID> ids;
    for (const auto& n : nodes) ids.push_back(n->StableID);
    nodeCalls.push_back(ids);
    for (const auto& n : nodes) {
      if (n->StableID == prev) return n;
    }
    return nodes.empty() ? corvcfg::NodeView() : nodes.front();
  };
};

corvcfg::StableNodeID sid(int id) { return corvcfg::StableNodeID("stable-" + std::to_string(id)); }

TEST(ExitSuggest, LongLatDistanceLondonParis) {
  EXPECT_NEAR(longLatDistance(51.5074, -0.1278, 48.8566, 2.3522), 343500.0, 500.0);
  EXPECT_DOUBLE_EQ(longLatDistance(10, 20, 10, 20), 0.0);
}

TEST(ExitSuggest, MinLatencyRegion) {
  using R = corvcfg::ZUZURegionID;
  const Duration ms = std::chrono::milliseconds(1);
  struct tc {
    std::vector<R> regions;
    netcheck::RegionLatency lat;
    R want;
  };
  const tc cases[] = {
      {{R(1), R(2), R(3)}, {{R(2), 5 * ms}, {R(3), 9 * ms}}, R(2)},
      {{R(3), R(1)}, {{R(1), 7 * ms}, {R(3), 7 * ms}}, R(1)},  // tie: lower ID
      {{R(1), R(2)}, {}, R(0)},                                 // none measured
      {{R(4)}, {{R(4), Duration(0)}}, R(0)},                    // zero latency counts as none
  };
  for (const auto& c : cases) EXPECT_EQ(minLatencyZUZURegion(c.regions, c.lat), c.want);
}

TEST(ExitSuggest, PickWeighted) {
  auto view = [](corvcfg::Node n) { return corvcfg::NodeView(std::move(n)); };
  const std::vector<corvcfg::NodeView> nodes{view(ExitPeer(2)), view(ExitPeer(3, 5)), view(ExitPeer(4, -1)),
                                             view(ExitPeer(5, 7)), view(ExitPeer(6, 7)), view(ExitPeer(7, 6))};
  const auto got = pickWeighted(nodes);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]->StableID, sid(5));
  EXPECT_EQ(got[1]->StableID, sid(6));
  EXPECT_TRUE(pickWeighted({view(ExitPeer(8, -3))}).empty());
  EXPECT_EQ(pickWeighted({view(ExitPeer(9, 0))}).size(), 1u);
}

TEST(ExitSuggest, RelayStrategyFailuresAndTheSingleCandidate) {
  suggestFixture f;
  auto r = f.Suggest(1);
  ASSERT_FALSE(r.ok());  // no map yet
  EXPECT_EQ(r.error().Message(), "no preferred ZUZU, try again later");
  f.Map({ExitPeer(2, 1, 0, 10, 10)});
  r = f.Suggest(0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "no preferred ZUZU, try again later");
  // The one candidate even though region 99 is missing from the relay map.
  r = f.Suggest(99);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->ID, sid(2));
  EXPECT_EQ(r->Name, "exit2.corvnet.test.");
  ASSERT_TRUE(r->Location);
  EXPECT_EQ(r->Location->Priority, 1);
  f.Map({ExitPeer(2, 1), ExitPeer(3, 1)});
  r = f.Suggest(99);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "no preferred ZUZU, try again later");
}

TEST(ExitSuggest, CandidatesNeedCapabilityBothDefaultRoutesAndTheAllowedList) {
  suggestFixture f;
  corvcfg::Node noCap = ExitPeer(2);
  noCap.CapMap = std::nullopt;
  corvcfg::Node v4Only = ExitPeer(3);
  v4Only.AllowedIPs = testing::TestPrefixes({"100.64.0.3/32", "0.0.0.0/0"});
  corvcfg::Node offline = ExitPeer(4);
  offline.Online = false;
  f.Map({noCap, v4Only, offline});
  auto r = f.Suggest(1);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->ID.empty());
  f.Map({ExitPeer(5), ExitPeer(6)});
  auto allowed = std::make_shared<const std::set<corvcfg::StableNodeID>>(std::set{sid(6)});
  r = f.Suggest(1, {}, {}, allowed);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->ID, sid(6));
}

TEST(ExitSuggest, RegionsByLatencyOrAtRandomAndThePreviousChoiceStays) {
  const Duration ms = std::chrono::milliseconds(1);
  suggestFixture f;
  f.Map({ExitPeer(2, 0, 1), ExitPeer(3, 0, 1), ExitPeer(4, 0, 2), ExitPeer(5, 0, 2)}, {{1, 0, 0}, {2, 5, 5}});
  // Measured: region 2 is nearer; no random choice of region.
  auto r = f.Suggest(1, {{corvcfg::ZUZURegionID(1), 30 * ms}, {corvcfg::ZUZURegionID(2), 10 * ms}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->ID, sid(4));
  EXPECT_TRUE(f.regionCalls.empty());
  // A previous choice among the region's nodes is kept.
  r = f.Suggest(1, {{corvcfg::ZUZURegionID(2), 10 * ms}}, sid(5));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->ID, sid(5));
  // Nothing measured: the region chooser decides among both regions.
  r = f.Suggest(1);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(f.regionCalls.size(), 1u);
  EXPECT_EQ(f.regionCalls[0], (std::vector{corvcfg::ZUZURegionID(1), corvcfg::ZUZURegionID(2)}));
  EXPECT_EQ(r->ID, sid(4));
  // The real choosers stay inside the candidates and keep the previous one.
  for (int i = 0; i < 20; i++) {
    auto rr = suggestExitNode(corvcfg::ZUZURegionID(1), {}, nullptr, *f.nb, sid(3), randomRegion, randomNode, nullptr,
                              logger::Discard);
    ASSERT_TRUE(rr.ok());
    EXPECT_TRUE(rr->ID == sid(3) || rr->ID == sid(4) || rr->ID == sid(5)) << rr->ID.String();
  }
}

// Candidates without a home region: nearest to the preferred region within
// 100 km of the nearest, then by priority.
TEST(ExitSuggest, DistanceWindowThenWeight) {
  constexpr double kMetresPerDegree = 6371000.0 * M_PI / 180.0;
  const double base = 1.0;
  const double at99 = base + 99000.0 / kMetresPerDegree;
  const double at101 = base + 101000.0 / kMetresPerDegree;
  suggestFixture f;
  f.Map({ExitPeer(2, 3, 0, base, 0), ExitPeer(3, 3, 0, at99, 0), ExitPeer(4, 9, 0, at101, 0), ExitPeer(5)},
        {{1, 0, 0}});
  auto r = f.Suggest(1);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_EQ(f.nodeCalls.size(), 1u);
  EXPECT_EQ(f.nodeCalls[0], (std::vector{sid(2), sid(3)}));
  EXPECT_EQ(r->ID, sid(2));
  // The previous suggestion inside the weighted set is kept.
  r = f.Suggest(1, {}, sid(3));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->ID, sid(3));
}

TEST(ExitSuggest, TrafficSteeringRanksByPriority) {
  suggestFixture f;
  f.Map({ExitPeer(2, 10), ExitPeer(3, 20), ExitPeer(4)}, {}, true);
  auto r = f.Suggest(0);  // no relay information needed
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->ID, sid(3));
  EXPECT_EQ(f.logs.Count("netmap: traffic steering: exit node scores: 20:exit3, 10:exit2, 0:exit4"), 1u);
  EXPECT_EQ(f.logs.Count("netmap: suggested exit node: exit3 (stable-3)"), 1u);
  std::vector<corvcfg::Node> many;
  for (int i = 2; i < 15; i++) many.push_back(ExitPeer(i, 1));
  f.Map(many, {}, true);
  ASSERT_TRUE(f.Suggest(0).ok());
  EXPECT_EQ(f.logs.Count("... +3"), 1u);
}

// Backend: watchers hear of every change of the suggestion, also to none.
TEST(ExitSuggest, BackendNotifiesChangesAndKeepsTheLastSuggestion) {
  PrefsFixture f;
  testing::BackendAccess::setNetMap(*f.b, testing::ExitNetMap(true, {ExitPeer(2, 5), ExitPeer(3, 1)}));
  auto r = f.b->SuggestExitNode();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->ID, sid(2));
  EXPECT_EQ(PrefsAccess::lastSuggested(*f.b), sid(2));
  f.ClearNotes();
  ASSERT_TRUE(f.b->SuggestExitNode().ok());
  EXPECT_TRUE(f.Notes().empty());  // unchanged: nobody is told

  // The policy narrows the candidates.
  f.polc->Change(pkey::AllowedSuggestedExitNodes, std::vector<std::string>{"stable-3"});
  EXPECT_EQ(PrefsAccess::lastSuggested(*f.b), sid(3));

  testing::BackendAccess::setNetMap(*f.b, testing::ExitNetMap(true, {}));
  f.ClearNotes();
  r = f.b->SuggestExitNode();
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->ID.empty());
  EXPECT_TRUE(PrefsAccess::lastSuggested(*f.b).empty());
  bool told = false;
  for (const auto& n : f.Notes()) told = told || (n.SuggestedExitNode && n.SuggestedExitNode->empty());
  EXPECT_TRUE(told);

  // An error leaves everything as it was.
  PrefsAccess::setLastSuggested(*f.b, sid(3));
  testing::BackendAccess::setNetMap(*f.b, testing::ExitNetMap(false, {ExitPeer(2), ExitPeer(3)}));
  f.ClearNotes();
  r = f.b->SuggestExitNode();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(PrefsAccess::lastSuggested(*f.b), sid(3));
  EXPECT_TRUE(f.Notes().empty());
}

}  // namespace
}  // namespace halvern::ipnlocal
