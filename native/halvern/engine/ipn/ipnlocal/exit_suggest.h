// File: ipn/ipnlocal/exit_suggest.h
//
// Choosing one exit node among the peers that offer themselves: by relay
// topology (lowest-latency home region, else geographic nearness weighted by
// advertised priority) or, with the "traffic-steering" capability, by
// priority and a per-pair rendezvous hash. The choosers are parameters so
// tests can make the choice deterministic; the backend passes random ones.
//
// exitNodeSuggester holds the suggestion's state for one backend: the last
// suggestion and the set of nodes the system policy allows.
//
// Thread safety. Any method may be called from any task. mu_ guards the
// last suggestion, allowedSuggestedExitNodesMu_ the allowed set; neither is
// held while suggesting or while reading the policy, so both sit below every
// other lock (the backend calls in with its mu_ held, the choice reads the
// node backend) and the suggester calls nothing while holding one.
//
// Lifetime. A member of the backend; it hands out no callbacks.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "corvcfg/hostinfo.h"
#include "corvcfg/ids.h"
#include "corvcfg/node.h"
#include "ipn/ipnlocal/node_backend.h"
#include "net/netcheck/report.h"
#include "types/logger/logger.h"
#include "util/syspolicy/policyclient/policyclient.h"

namespace halvern::ipnlocal {

struct ExitNodeSuggestionResponse {
  corvcfg::StableNodeID ID;  // empty: no candidate
  std::string Name;
  std::optional<corvcfg::Location> Location;
};

using RegionChooser = std::function<corvcfg::ZUZURegionID(const std::vector<corvcfg::ZUZURegionID>& regions)>;
using NodeChooser =
    std::function<corvcfg::NodeView(const std::vector<corvcfg::NodeView>& nodes, const corvcfg::StableNodeID& prev)>;
using AllowedSet = std::shared_ptr<const std::set<corvcfg::StableNodeID>>;

// The relay strategy's error without relay information; callers resolving
// automatic exit nodes do not log it.
inline constexpr std::string_view kErrNoPreferredZUZU = "no preferred ZUZU, try again later";

Result<ExitNodeSuggestionResponse> suggestExitNode(corvcfg::ZUZURegionID preferredRegion, const netcheck::RegionLatency& latencies,
                                                   const RouteCheckReport* report, const nodeBackend& nb,
                                                   const corvcfg::StableNodeID& prev, const RegionChooser& selectRegion,
                                                   const NodeChooser& selectNode, const AllowedSet& allowed,
                                                   const logger::Logf& logf);
Result<ExitNodeSuggestionResponse> suggestExitNodeUsingZUZU(corvcfg::ZUZURegionID preferredRegion,
                                                            const netcheck::RegionLatency& latencies,
                                                            const nodeBackend& nb, const corvcfg::StableNodeID& prev,
                                                            const RegionChooser& selectRegion,
                                                            const NodeChooser& selectNode, const AllowedSet& allowed);
Result<ExitNodeSuggestionResponse> suggestExitNodeUsingTrafficSteering(const RouteCheckReport* report,
                                                                       const nodeBackend& nb,
                                                                       const AllowedSet& allowed,
                                                                       const logger::Logf& logf);

// Nodes with location and the highest non-negative priority, in order.
std::vector<corvcfg::NodeView> pickWeighted(const std::vector<corvcfg::NodeView>& nodes);
corvcfg::ZUZURegionID randomRegion(const std::vector<corvcfg::ZUZURegionID>& regions);
corvcfg::NodeView randomNode(const std::vector<corvcfg::NodeView>& nodes, const corvcfg::StableNodeID& prev);
// The region with the lowest measured non-zero latency; 0 when the best has
// none. regions must not be empty.
corvcfg::ZUZURegionID minLatencyZUZURegion(const std::vector<corvcfg::ZUZURegionID>& regions, const netcheck::RegionLatency& latencies);
// Haversine great-circle distance in metres (Earth radius 6,371 km).
double longLatDistance(double lat1, double long1, double lat2, double long2);

// The "AllowedSuggestedExitNodes" set; none when the setting is absent.
Result<AllowedSet> fillAllowedSuggestions(policyclient::Client& polc);
// A fresh lookup: false for an empty ID; true when no list restricts.
bool isAllowedAutoExitNodeID(policyclient::Client& polc, const corvcfg::StableNodeID& id);

class exitNodeSuggester {
 public:
  // What the suggestion is made from besides the peers.
  struct Inputs {
    corvcfg::ZUZURegionID preferredRegion{0};
    netcheck::RegionLatency latencies;
    const RouteCheckReport* report = nullptr;
  };
  // A suggestion and whether it differs from the one before.
  struct Suggestion {
    ExitNodeSuggestionResponse response;
    bool changed = false;
  };

  explicit exitNodeSuggester(logger::Logf logf) : logf_(std::move(logf)) {}
  exitNodeSuggester(const exitNodeSuggester&) = delete;
  exitNodeSuggester& operator=(const exitNodeSuggester&) = delete;

  // Chooses among nb's peers at random, keeping the last choice while it
  // stays a candidate, and remembers the result. Callers that must see
  // suggestions in order (to notify of each change once) serialise calls.
  Result<Suggestion> Suggest(const nodeBackend& nb, const Inputs& in) HV_EXCLUDES(mu_, allowedSuggestedExitNodesMu_);
  // The last suggestion; empty before one or after Reset.
  corvcfg::StableNodeID Last() const HV_EXCLUDES(mu_);
  void Reset() HV_EXCLUDES(mu_);
  // Test support: sets the last suggestion.
  void SetLast(corvcfg::StableNodeID id) HV_EXCLUDES(mu_);

  // The allowed set; none when every node is allowed.
  AllowedSet Allowed() const HV_EXCLUDES(allowedSuggestedExitNodesMu_);
  // Reads the allowed set from the system policy; on error allows all.
  void RefreshAllowed(policyclient::Client& polc) HV_EXCLUDES(allowedSuggestedExitNodesMu_);

 private:
  const logger::Logf logf_;
  mutable Mutex mu_;
  corvcfg::StableNodeID last_ HV_GUARDED_BY(mu_);
  mutable Mutex allowedSuggestedExitNodesMu_;
  AllowedSet allowedSuggestedExitNodes_ HV_GUARDED_BY(allowedSuggestedExitNodesMu_);
};

}  // namespace halvern::ipnlocal
