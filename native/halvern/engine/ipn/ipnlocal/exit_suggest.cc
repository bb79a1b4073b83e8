// Exit node suggestion: the candidates, the two strategies and the
// suggester's state.
#include <atomic>
#include <cmath>
#include <limits>
#include <map>
#include <random>

#include "base/sprintf.h"
#include "ipn/ipnlocal/exit_suggest.h"
#include "net/netcheck/netcheck.h"
#include "traffic/traffic.h"
#include "util/rands/rands.h"
#include "util/syspolicy/pkey/pkey.h"

namespace halvern::ipnlocal {

namespace {

const corvcfg::nodecap::Cap& capTrafficSteering() {
  static const corvcfg::nodecap::Cap c("traffic-steering");
  return c;
}
const corvcfg::nodecap::Cap& capSuggestExitNode() {
  static const corvcfg::nodecap::Cap c("suggest-exit-node");
  return c;
}

const netip::Prefix& allV4() {
  static const netip::Prefix p = netip::MustParsePrefix("0.0.0.0/0");
  return p;
}
const netip::Prefix& allV6() {
  static const netip::Prefix p = netip::MustParsePrefix("::/0");
  return p;
}

bool offersDefaultRoutes(const corvcfg::Node& n) {
  if (!n.AllowedIPs) return false;
  bool v4 = false, v6 = false;
  for (const auto& p : *n.AllowedIPs) {
    v4 = v4 || p == allV4();
    v6 = v6 || p == allV6();
  }
  return v4 && v6;
}

std::vector<corvcfg::NodeView> exitCandidates(const nodeBackend& nb, const RouteCheckReport* report,
                                              const AllowedSet& allowed) {
  return nb.AppendMatchingPeers({}, [&](const corvcfg::NodeView& p) {
    // Validity is tested first because the later checks dereference the view.
    if (!p.Valid() || !nb.PeerIsReachable(report, p)) return false;
    // A null set means no restriction, whereas a set that exists but is empty would refuse every
    // peer.
    if (allowed && !allowed->contains(p->StableID)) return false;
    return p.HasCap(capSuggestExitNode()) && offersDefaultRoutes(*p);
  });
}

std::optional<corvcfg::Location> nodeLocation(const corvcfg::NodeView& n) {
  if (!n->Hostinfo.Valid() || !n->Hostinfo->Location) return std::nullopt;
  return *n->Hostinfo->Location;
}

ExitNodeSuggestionResponse suggestionFor(const corvcfg::NodeView& n) {
  return ExitNodeSuggestionResponse{n->StableID, n->Name, nodeLocation(n)};
}

// A name without a dot is returned whole, since find then gives npos and substr takes everything.
std::string firstLabel(const std::string& name) { return name.substr(0, name.find('.')); }

// One process-wide source for the random choosers.
uint64_t nextRandomSeed() {
  static std::atomic<uint64_t> seq{std::random_device{}() | (uint64_t(std::random_device{}()) << 32)};
  // Each call takes its own value from the atomic counter, so concurrent callers get different
  // seeds without a lock. Relaxed order is enough because no other data depends on the counter.
  return seq.fetch_add(0x9e3779b97f4a7c15ULL, std::memory_order_relaxed);
}

}  // namespace

double longLatDistance(double lat1, double long1, double lat2, double long2) {
  constexpr double kEarthRadius = 6371000.0;
  constexpr double kRad = M_PI / 180.0;
  const double dLat = (lat2 - lat1) * kRad;
  const double dLong = (long2 - long1) * kRad;
  const double a = std::sin(dLat / 2) * std::sin(dLat / 2) +
                   std::cos(lat1 * kRad) * std::cos(lat2 * kRad) * std::sin(dLong / 2) * std::sin(dLong / 2);
  // The angle between the points times the radius gives metres. From (0, 0) to (0, 1), one degree
  // is about 0.01745 radians, so the result is about 111,195 m.
  return kEarthRadius * 2 * std::atan2(std::sqrt(a), std::sqrt(1 - a));
}

corvcfg::ZUZURegionID minLatencyZUZURegion(const std::vector<corvcfg::ZUZURegionID>& regions,
                                           const netcheck::RegionLatency& latencies) {
  corvcfg::ZUZURegionID best = regions.front();
  for (const auto& r : regions) {
    // The strict comparison keeps the earlier region on a tie.
    if (netcheck::Compare(latencies, r, best) < 0) best = r;
  }
  auto it = latencies.find(best);
  // An unmeasured or zero latency says nothing about nearness, so 0 tells the caller to choose the
  // region another way.
  if (it == latencies.end() || it->second == Duration(0)) return corvcfg::ZUZURegionID(0);
  return best;
}

std::vector<corvcfg::NodeView> pickWeighted(const std::vector<corvcfg::NodeView>& nodes) {
  // Starting at 0 admits priority 0 and drops negative ones. For priorities 1, 5, 5, 3 the first
  // node is kept, the second clears the list and starts it again, the third joins it and the
  // fourth is skipped, leaving the two with 5.
  int maxWeight = 0;
  std::vector<corvcfg::NodeView> best;
  for (const auto& n : nodes) {
    const auto loc = nodeLocation(n);
    if (!loc || loc->Priority < maxWeight) continue;
    if (loc->Priority > maxWeight) {
      maxWeight = loc->Priority;
      best.clear();
    }
    best.push_back(n);
  }
  return best;
}

corvcfg::ZUZURegionID randomRegion(const std::vector<corvcfg::ZUZURegionID>& regions) {
  // The list must not be empty, as there would be no valid index. The relay strategy calls this
  // only after at least one region has been collected.
  return regions[size_t(rands::IntN(nextRandomSeed(), int64_t(regions.size())))];
}

corvcfg::NodeView randomNode(const std::vector<corvcfg::NodeView>& nodes, const corvcfg::StableNodeID& prev) {
  // The previous choice wins while it is among the nodes, so repeated suggestions do not jump
  // between equally good peers. The random draw happens only when it is absent.
  if (!prev.empty()) {
    for (const auto& n : nodes) {
      if (n->StableID == prev) return n;
    }
  }
  // The invalid view marks an empty list; the relay strategy turns it into an error.
  if (nodes.empty()) return corvcfg::NodeView();
  return nodes[size_t(rands::IntN(nextRandomSeed(), int64_t(nodes.size())))];
}

Result<ExitNodeSuggestionResponse> suggestExitNodeUsingZUZU(corvcfg::ZUZURegionID preferredRegion,
                                                            const netcheck::RegionLatency& latencies,
                                                            const nodeBackend& nb, const corvcfg::StableNodeID& prev,
                                                            const RegionChooser& selectRegion,
                                                            const NodeChooser& selectNode, const AllowedSet& allowed) {
  const auto nm = nb.NetMap();
  if (preferredRegion == corvcfg::ZUZURegionID(0) || !nm || !nm->ZUZUMap) return Errorf("%s", kErrNoPreferredZUZU);
  const auto candidates = exitCandidates(nb, nullptr, allowed);
  if (candidates.empty()) return ExitNodeSuggestionResponse{};
  // A single candidate needs no ranking, so it is suggested even if the preferred region is absent
  // from the relay map. This is why the test comes before the region lookup.
  if (candidates.size() == 1) return suggestionFor(candidates.front());

  const auto& regions = nm->ZUZUMap->Regions;
  const corvcfg::ZUZURegion* preferred = nullptr;
  if (regions) {
    if (auto it = regions->find(preferredRegion); it != regions->end() && it->second) preferred = &*it->second;
  }
  // The preferred region's coordinates are the starting point for the distances below.
  if (preferred == nullptr) return Errorf("%s", kErrNoPreferredZUZU);

  std::map<corvcfg::ZUZURegionID, std::vector<corvcfg::NodeView>> byRegion;
  struct nodeDistance {
    corvcfg::NodeView nv;
    double distance;
  };
  std::vector<nodeDistance> distances;
  double minDistance = std::numeric_limits<double>::max();
  for (const auto& c : candidates) {
    // Home regions take precedence over geography: one candidate with a region is enough to leave
    // the distances unused.
    if (c->HomeZUZU != corvcfg::ZUZURegionID(0)) {
      byRegion[c->HomeZUZU].push_back(c);
      continue;
    }
    // Once a region is known, further distances would be wasted work. For candidates without a
    // region, with region 2 and again without one, the first is measured, the second is grouped
    // and the third is skipped.
    if (!byRegion.empty()) continue;
    const auto loc = nodeLocation(c);
    if (!loc) continue;
    const double d = longLatDistance(preferred->Latitude, preferred->Longitude, loc->Latitude, loc->Longitude);
    minDistance = std::min(minDistance, d);
    distances.push_back({c, d});
  }

  if (!byRegion.empty()) {
    std::vector<corvcfg::ZUZURegionID> ids;
    // The map yields the IDs in ascending order, so a deterministic chooser gets the same list
    // whatever the order of the peers.
    for (const auto& [id, nodes] : byRegion) ids.push_back(id);
    corvcfg::ZUZURegionID region = minLatencyZUZURegion(ids, latencies);
    // Without a usable latency for the best region, the caller's chooser decides.
    if (region == corvcfg::ZUZURegionID(0)) region = selectRegion(ids);
    auto it = byRegion.find(region);
    // selectRegion is supplied by the caller and could return a region outside ids, so the lookup
    // is checked before use.
    if (it == byRegion.end()) return Errorf("no candidates in expected region: this is a bug");
    const corvcfg::NodeView chosen = selectNode(it->second, prev);
    if (!chosen.Valid()) return Errorf("chosen candidate invalid: this is a bug");
    return suggestionFor(chosen);
  }

  std::vector<corvcfg::NodeView> near;
  for (const auto& d : distances) {
    // Peers up to 100 km farther than the nearest count as equally near, and priority then
    // decides. With distances of 50, 120 and 200 km the limit is 150 km, so the first two stay.
    if (d.distance <= minDistance + 100000.0) near.push_back(d.nv);
  }
  const auto weighted = pickWeighted(near);
  // weighted is empty when no candidate has a location or all the near ones have negative
  // priority. The choice then falls back to all candidates, which are known not to be empty here.
  const corvcfg::NodeView chosen = selectNode(weighted.empty() ? candidates : weighted, prev);
  if (!chosen.Valid()) return Errorf("chosen candidate invalid: this is a bug");
  return suggestionFor(chosen);
}

Result<ExitNodeSuggestionResponse> suggestExitNodeUsingTrafficSteering(const RouteCheckReport* report,
                                                                       const nodeBackend& nb,
                                                                       const AllowedSet& allowed,
                                                                       const logger::Logf& logf) {
  const auto nm = nb.NetMap();
  // The scores depend on this node's own ID, so a valid self node is required as well as a map.
  if (!nm || !nm->SelfNode.Valid()) return Errorf("no network map, try again later");
  auto candidates = exitCandidates(nb, report, allowed);
  if (candidates.empty()) return ExitNodeSuggestionResponse{};
  auto scores = traffic::ScoresFor(nm->SelfNode->ID, candidates);
  // Sorting puts the winner at the front, where the return below takes it. The previous suggestion
  // plays no part in this strategy.
  if (candidates.size() > 1) scores.SortNodes(candidates);
  if (logf) {
    std::string text;
    // The log line lists at most ten nodes; with 13 candidates it ends in "... +3".
    const size_t shown = std::min<size_t>(candidates.size(), 10);
    for (size_t i = 0; i < shown; i++) {
      if (i > 0) text += ", ";
      text += Sprintf("%d:%s", scores.Score(candidates[i]), firstLabel(candidates[i]->Name));
    }
    if (candidates.size() > 10) text += Sprintf("... +%d", candidates.size() - 10);
    logf("netmap: traffic steering: exit node scores: %v", text);
  }
  return suggestionFor(candidates.front());
}

Result<ExitNodeSuggestionResponse> suggestExitNode(corvcfg::ZUZURegionID preferredRegion,
                                                   const netcheck::RegionLatency& latencies,
                                                   const RouteCheckReport* report, const nodeBackend& nb,
                                                   const corvcfg::StableNodeID& prev, const RegionChooser& selectRegion,
                                                   const NodeChooser& selectNode, const AllowedSet& allowed,
                                                   const logger::Logf& logf) {
  // The node's own capability picks the strategy. The route report reaches only traffic steering,
  // while latencies, the previous choice and the choosers reach only the relay strategy.
  Result<ExitNodeSuggestionResponse> res =
      nb.SelfHasCapOr(capTrafficSteering(), false)
          ? suggestExitNodeUsingTrafficSteering(report, nb, allowed, logf)
          : suggestExitNodeUsingZUZU(preferredRegion, latencies, nb, prev, selectRegion, selectNode, allowed);
  if (!res.ok()) {
    if (logf) logf("netmap: suggested exit node: %v", res.error());
  } else if (res->ID != prev && logf) {
    // Logged only when the choice differs from prev, so repeated calls with the same result add no
    // lines.
    logf("netmap: suggested exit node: %s (%s)", firstLabel(res->Name), res->ID);
  }
  return res;
}

Result<AllowedSet> fillAllowedSuggestions(policyclient::Client& polc) {
  auto nodes = polc.GetStringArray(pkey::AllowedSuggestedExitNodes, {});
  if (!nodes.ok()) {
    return Errorf("fillAllowedSuggestions: unable to look up %q policy: %w",
                  pkey::AllowedSuggestedExitNodes.String(), nodes.error());
  }
  // An empty list becomes a null set, because exitCandidates would read an empty one as allowing
  // nobody.
  if (nodes->empty()) return AllowedSet();
  auto s = std::make_shared<std::set<corvcfg::StableNodeID>>();
  for (const auto& n : *nodes) s->insert(corvcfg::StableNodeID(n));
  return AllowedSet(std::move(s));
}

bool isAllowedAutoExitNodeID(policyclient::Client& polc, const corvcfg::StableNodeID& id) {
  // The empty ID is refused first, since without a list the next check accepts whatever is passed.
  if (id.empty()) return false;
  auto nodes = polc.GetStringArray(pkey::AllowedSuggestedExitNodes, {});
  // A failed lookup counts as no restriction, in line with RefreshAllowed.
  if (!nodes.ok() || nodes->empty()) return true;
  for (const auto& n : *nodes) {
    if (corvcfg::StableNodeID(n) == id) return true;
  }
  return false;
}

Result<exitNodeSuggester::Suggestion> exitNodeSuggester::Suggest(const nodeBackend& nb, const Inputs& in) {
  // Last and Allowed each take and release their own lock, so none of the suggester's locks is
  // held while the node backend is read.
  const corvcfg::StableNodeID prev = Last();
  auto res = suggestExitNode(in.preferredRegion, in.latencies, in.report, nb, prev, randomRegion, randomNode,
                             Allowed(), logf_);
  // An error leaves last_ untouched, so the earlier suggestion stays in use. Success without a
  // candidate carries an empty ID and clears it.
  if (!res.ok()) return res.error();
  MutexLock l(mu_);
  // The comparison uses last_ as it is now, not prev, because another call may have stored a
  // result during the choice. The ID is copied into last_ before the response is moved out.
  const bool changed = res->ID != last_;
  last_ = res->ID;
  return Suggestion{std::move(*res), changed};
}

corvcfg::StableNodeID exitNodeSuggester::Last() const {
  MutexLock l(mu_);
  return last_;
}

void exitNodeSuggester::Reset() { SetLast(corvcfg::StableNodeID()); }

void exitNodeSuggester::SetLast(corvcfg::StableNodeID id) {
  MutexLock l(mu_);
  last_ = std::move(id);
}

AllowedSet exitNodeSuggester::Allowed() const {
  MutexLock l(allowedSuggestedExitNodesMu_);
  // The caller gets its own shared pointer to a constant set, so a choice in progress keeps its
  // set even if RefreshAllowed installs another.
  return allowedSuggestedExitNodes_;
}

void exitNodeSuggester::RefreshAllowed(policyclient::Client& polc) {
  // The policy is read before the lock is taken, so a slow lookup does not hold up Allowed.
  auto s = fillAllowedSuggestions(polc);
  if (!s.ok()) logf_("error refreshing allowed suggestions: %v", s.error());
  MutexLock l(allowedSuggestedExitNodesMu_);
  allowedSuggestedExitNodes_ = s.ok() ? *s : AllowedSet();
}

}  // namespace halvern::ipnlocal
