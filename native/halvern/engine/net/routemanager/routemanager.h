// File: net/routemanager/routemanager.h
//
// RouteManager decides which peer serves which IP prefix. From the peers'
// node records, the routing preferences, the corvnet settings, extra allowed
// IPs and scores it maintains:
//   - every peer's allowed IPs (PeerAllowedIPs);
//   - the outbound table, prefix -> PeerRoute, for longest-prefix lookups;
//   - the OS route set, the prefixes the router installs.
//
// Writers change the manager through single-use batches:
//
//   Mutation m = rm.Begin();
//   m.UpsertPeer(node);
//   m.SetPrefs(prefs);
//   CommitResult r = m.Commit();
//
// Mutations must be serialised by the caller: committing a mutation begun at
// a generation another commit has already advanced aborts the process, as
// does staging on or committing a finished mutation. A commit recomputes only
// the prefixes the batch touched, unless the preferences or corvnet settings
// changed, which rebuilds everything.
//
// Readers (Outbound, OSRoutes, HasDataPlaneAttrs) never lock: the tables are
// immutable, published by atomic reference, and an unchanged table is not
// republished, so readers may detect change by identity. PeerRoute records
// are never changed after publication; a peer whose route attributes change
// gets a new record.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/mutex.h"
#include "corvcfg/ids.h"
#include "corvcfg/node.h"
#include "net/netip/netip.h"
#include "net/routemanager/peer_view.h"
#include "platform/prefixtable/prefix_set.h"
#include "platform/prefixtable/table.h"
#include "syncs/atomic_value.h"
#include "types/key/node.h"
#include "types/logger/logger.h"

namespace halvern::routemanager {

struct PeerRoute {
  key::NodePublic Key;
  bool Jailed = false;
  netip::Addr MasqAddr4;  // may be invalid
  netip::Addr MasqAddr6;  // may be invalid
};

using OutboundTable = prefixtable::Table<std::shared_ptr<const PeerRoute>>;
using OSRouteSet = prefixtable::PrefixSet;

struct Prefs {
  corvcfg::NodeID ExitNodeID;  // 0 for none
  bool ExitNodeSelected = false;
  bool RouteAll = false;
  friend bool operator==(const Prefs&, const Prefs&) = default;
};

struct CorvnetConfig {
  bool DisableIPv4 = false;
  bool OneCGNAT = false;
  friend bool operator==(const CorvnetConfig&, const CorvnetConfig&) = default;
};

// Per peer: the complete list of extra allowed IPs.
using ExtraAllowedIPs = std::map<corvcfg::NodeID, std::vector<netip::Prefix>>;

// The peers whose allowed IPs changed, each with its new allowed IPs (empty
// when it has none any more).
using PeersWithRouteChanges = std::map<key::NodePublic, std::vector<netip::Prefix>>;

struct CommitResult {
  int Upserts = 0;
  int Removes = 0;
  int ScoreChanges = 0;
  bool ExtrasChanged = false;
  bool PrefsChanged = false;
  bool ConfigChanged = false;
  bool OutboundChanged = false;
  bool OSRoutesChanged = false;
  std::shared_ptr<const OutboundTable> Outbound;  // set when OutboundChanged
  std::shared_ptr<const OSRouteSet> OSRoutes;     // set when OSRoutesChanged
  // Empty when no peer's allowed IPs changed.
  routemanager::PeersWithRouteChanges PeersWithRouteChanges;
};

class RouteManager;

enum class opKind : uint8_t {
  opUpsertPeer = 0,
  opRemovePeer = 1,
  opSetPrefs = 2,
  opSetCorvnetConfig = 3,
  opSetScore = 4,
  opSetExtras = 5,
};

struct stagedOp {
  opKind kind;
  peerView peer;
  corvcfg::NodeID id;
  netip::Prefix pfx;
  int64_t score = 0;
  Prefs prefs;
  CorvnetConfig cfg;
  ExtraAllowedIPs extras;
};

// A batch of changes, used by one task and finished by Commit. Every method
// aborts with "routemanager: use of finished Mutation" once it is finished.
class Mutation {
 public:
  Mutation(const Mutation&) = delete;
  Mutation& operator=(const Mutation&) = delete;

  void UpsertPeer(const corvcfg::Node& n);
  void RemovePeer(corvcfg::NodeID id);
  void SetPrefs(const Prefs& p);
  void SetCorvnetConfig(const CorvnetConfig& c);
  void SetScore(corvcfg::NodeID id, const netip::Prefix& pfx, int64_t score);
  // The complete new set; peers missing from it lose their extras.
  void SetExtraAllowedIPs(ExtraAllowedIPs extras);
  CommitResult Commit();

 private:
  friend class RouteManager;
  Mutation(RouteManager* rm, uint64_t gen) : rm_(rm), gen_(gen) {}
  void checkOpen() const;

  RouteManager* rm_;
  uint64_t gen_;
  bool finished_ = false;
  std::vector<stagedOp> ops_;
};

class RouteManager {
 public:
  // logf receives the skipped-prefix lines; null discards them.
  explicit RouteManager(logger::Logf logf = {});

  // The manager must outlive the mutation.
  Mutation Begin();

  // The peer's allowed IPs, sorted by qvaddr::SortPrefixes; empty when the
  // peer is unknown or has none.
  std::vector<netip::Prefix> PeerAllowedIPs(corvcfg::NodeID id) const HV_EXCLUDES(mu_);

  std::shared_ptr<const OutboundTable> Outbound() const { return outbound_.Load(); }
  std::shared_ptr<const OSRouteSet> OSRoutes() const { return os_routes_.Load(); }
  bool HasDataPlaneAttrs() const { return attr_peers_.load() > 0; }

 private:
  friend class Mutation;
  struct commitState;
  using scoreKey = std::pair<corvcfg::NodeID, netip::Prefix>;
  // NodeID -> bits, ordered so that the lowest ID comes first.
  using Contributors = std::map<corvcfg::NodeID, contribKind>;
  // A known peer with its contributions as last computed.
  struct peerState {
    peerView view;
    Contribs contribs;
  };
  struct desired {
    std::shared_ptr<const PeerRoute> route;  // null: no eligible contributor
    bool os = false;
  };

  CommitResult commit(uint64_t gen, std::vector<stagedOp> ops) HV_EXCLUDES(mu_);

  // Steps of a commit.
  void recordPeer(commitState& st, corvcfg::NodeID id) HV_REQUIRES(mu_);
  void recordAllPeers(commitState& st) HV_REQUIRES(mu_);
  void applyUpsert(commitState& st, peerView v) HV_REQUIRES(mu_);
  bool applyRemove(commitState& st, corvcfg::NodeID id) HV_REQUIRES(mu_);
  bool applyScore(commitState& st, const stagedOp& op) HV_REQUIRES(mu_);
  bool applyExtras(commitState& st, const ExtraAllowedIPs& extras) HV_REQUIRES(mu_);
  bool updateExtras(commitState& st, corvcfg::NodeID id, const std::vector<netip::Prefix>& list) HV_REQUIRES(mu_);
  void moveContribs(commitState& st, corvcfg::NodeID id, const Contribs& before, const Contribs& after,
                    bool attrsChanged) HV_REQUIRES(mu_);
  void applyDirty(commitState& st) HV_REQUIRES(mu_);
  void rebuildAll(commitState& st) HV_REQUIRES(mu_);
  void publish(commitState& st, std::optional<OutboundTable> out, std::optional<OSRouteSet> os);
  void buildRouteChanges(commitState& st) HV_REQUIRES(mu_);

  // Derived answers.
  const std::vector<netip::Prefix>& extrasOf(corvcfg::NodeID id) const HV_REQUIRES(mu_);
  bool eligible(corvcfg::NodeID id, contribKind k, const netip::Prefix& pfx) const HV_REQUIRES(mu_);
  desired desiredFor(const netip::Prefix& pfx, const Contributors& c) const HV_REQUIRES(mu_);
  std::vector<netip::Prefix> allowedIPsLocked(corvcfg::NodeID id) const HV_REQUIRES(mu_);
  size_t cgnatThreshold() const HV_REQUIRES(mu_);

  logger::Logf logf_;
  std::atomic<uint64_t> tx_gen_{0};
  // Not std::atomic<std::shared_ptr>: libstdc++ 12 releases its lock with
  // relaxed order on load, a data race with the next store.
  syncs::AtomicValue<std::shared_ptr<const OutboundTable>> outbound_;
  syncs::AtomicValue<std::shared_ptr<const OSRouteSet>> os_routes_;
  std::atomic<int64_t> attr_peers_{0};

  mutable Mutex mu_;
  std::map<corvcfg::NodeID, peerState> peers_ HV_GUARDED_BY(mu_);
  std::map<corvcfg::NodeID, std::shared_ptr<const PeerRoute>> routes_ HV_GUARDED_BY(mu_);
  std::unordered_map<netip::Prefix, Contributors> by_prefix_ HV_GUARDED_BY(mu_);
  std::map<scoreKey, int64_t> scores_ HV_GUARDED_BY(mu_);
  ExtraAllowedIPs extras_ HV_GUARDED_BY(mu_);
  Prefs prefs_ HV_GUARDED_BY(mu_);
  CorvnetConfig cfg_ HV_GUARDED_BY(mu_);
  std::unordered_set<netip::Prefix> cgnat_pfxs_ HV_GUARDED_BY(mu_);
  std::unordered_set<netip::Prefix> ula_pfxs_ HV_GUARDED_BY(mu_);
  bool coarse_cgnat_ HV_GUARDED_BY(mu_) = false;
};

}  // namespace halvern::routemanager
