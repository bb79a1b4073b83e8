// File: ipn/ipnlocal/node_backend.h
//
// nodeBackend: what the local backend knows of the corvnet as the current
// login profile sees it. It holds the last full network map, the peer set
// kept current by incremental updates, indexes from address, key, tunnel-log
// label, stable ID and DNS name to node ID, the user profiles, the packet
// filter, and the route manager that owns every peer's allowed IPs.
//
// Every index maps to a NodeID, never to a node: the node is then found with
// NodeByID or PeerByID, so an entry that outlived its node only makes the
// second step fail. Only single-address prefixes are indexed by address; the
// self node is indexed first and the peers after it in map order, a later
// node winning a shared entry; stable IDs are indexed for peers only; ID 0 is
// never indexed.
//
// Locks, in order: the local backend's mutex, mu_, the route manager's lock.
// mu_ is never held while a caller's predicate, a route-check report or the
// peer API base computation runs. filterAtomic and homeZUZU are read and
// written without it; the route manager's tables are published atomically
// and read without any lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "corvcfg/filter.h"
#include "corvcfg/hostinfo.h"
#include "corvcfg/ids.h"
#include "corvcfg/node.h"
#include "corvcfg/zuzu.h"
#include "ipn/login_profile.h"
#include "ipn/prefs.h"
#include "net/dns/config.h"
#include "net/netip/netip.h"
#include "net/routemanager/routemanager.h"
#include "runtime/chan.h"
#include "runtime/context.h"
#include "syncs/atomic_value.h"
#include "types/key/disco.h"
#include "types/key/node.h"
#include "types/logger/logger.h"
#include "types/netmap/netmap.h"
#include "types/views/views.h"
#include "util/dnsname/dnsname.h"
#include "util/eventbus/eventbus.h"
#include "wgengine/filter/filter.h"

namespace halvern::ipnlocal {

// The peer capability that an unsigned-peer-API-only node keeps.
const corvcfg::peercap::Cap& PeerCapabilityIngress();

// Asked by PeerIsReachable about one node: 0 unknown, 1 reachable, any other
// value unreachable.
class RouteCheckReport {
 public:
  virtual ~RouteCheckReport() = default;
  virtual int Reachability(corvcfg::NodeID id) const = 0;
};

// The first single address (/32 or /128) of n that pred accepts; invalid
// when none does.
netip::Addr nodeIP(const corvcfg::NodeView& n, const std::function<bool(const netip::Addr&)>& pred);

class nodeBackend {
 public:
  // Results of the writers: what the engine must be told.
  struct netMapChanges {
    std::vector<key::NodePublic> discoChanged;  // re-handshake these
    routemanager::PeersWithRouteChanges routeChanges;
  };
  struct deltaChanges {
    routemanager::PeersWithRouteChanges routeChanges;
    std::unordered_set<key::NodePublic> discoChanged;
    std::vector<corvcfg::StableNodeID> removed;  // in mutation order
    bool handled = false;
  };
  // Yields (ID, key) of each peer until it returns false.
  using PeerIter = std::function<void(const std::function<bool(corvcfg::NodeID, const key::NodePublic&)>&)>;
  using ExtrasFunc = std::function<routemanager::ExtraAllowedIPs(const PeerIter&)>;
  using PeerPredicate = std::function<bool(const corvcfg::NodeView&)>;

  // Not ready until ready(); filterAtomic starts as a filter that lets
  // nothing in.
  nodeBackend(const Context& ctx, logger::Logf logf, const std::shared_ptr<eventbus::Bus>& bus);
  ~nodeBackend();
  nodeBackend(const nodeBackend&) = delete;
  nodeBackend& operator=(const nodeBackend&) = delete;

  // ---- reads (node_backend.cc); "not found" is an invalid view or nullopt

  corvcfg::NodeView Self() const HV_EXCLUDES(mu_);
  bool SelfHasCapOr(const corvcfg::nodecap::Cap& cap, bool def) const HV_EXCLUDES(mu_);
  ipn::NetworkProfile NetworkProfile() const HV_EXCLUDES(mu_);
  std::shared_ptr<const corvcfg::ZUZUMap> ZUZUMap() const HV_EXCLUDES(mu_);
  std::optional<corvcfg::NodeID> NodeByAddr(const netip::Addr& ip) const HV_EXCLUDES(mu_);
  std::optional<corvcfg::NodeID> NodeByKey(const key::NodePublic& k) const HV_EXCLUDES(mu_);
  std::optional<corvcfg::NodeID> NodeByWireGuardString(const std::string& label) const HV_EXCLUDES(mu_);
  // The self node too.
  corvcfg::NodeView NodeByID(corvcfg::NodeID id) const HV_EXCLUDES(mu_);
  // Peers only.
  corvcfg::NodeView PeerByID(corvcfg::NodeID id) const HV_EXCLUDES(mu_);
  corvcfg::NodeView PeerByStableID(const corvcfg::StableNodeID& id) const HV_EXCLUDES(mu_);
  corvcfg::UserProfileView UserByID(corvcfg::UserID id) const HV_EXCLUDES(mu_);
  // Exact: the caller lower-cases and drops the trailing dot.
  std::optional<corvcfg::NodeID> NodeByName(const std::string& name) const HV_EXCLUDES(mu_);
  std::optional<netip::Addr> ExtraDNSByName(const std::string& name) const HV_EXCLUDES(mu_);
  std::optional<std::vector<netip::Prefix>> PeerAllowedIPs(const key::NodePublic& k) const HV_EXCLUDES(mu_);
  // In no defined order.
  std::vector<corvcfg::NodeView> Peers() const HV_EXCLUDES(mu_);
  // Appends the peers pred accepts, by ascending ID. pred runs without mu_
  // and may call back into the node backend.
  std::vector<corvcfg::NodeView> AppendMatchingPeers(std::vector<corvcfg::NodeView> base,
                                                     const PeerPredicate& pred) const HV_EXCLUDES(mu_);
  // Peers with a non-zero disco key.
  std::unordered_map<key::NodePublic, key::DiscoPublic> peerDiscoKeys() const HV_EXCLUDES(mu_);
  // The map of the last full update; its peers may be stale.
  std::shared_ptr<const netmap::NetworkMap> NetMap() const HV_EXCLUDES(mu_);
  // A copy of that map with the current peers (by ID), user profiles and
  // filter; null without a map.
  std::shared_ptr<netmap::NetworkMap> netMapWithPeers() const HV_EXCLUDES(mu_);
  wire::List<filtertype::Match> PacketFilter() const HV_EXCLUDES(mu_);

  // Both steps of an index lookup under one hold of mu_, for the per-packet
  // lookups: the ID the index gives (nullopt: not indexed), the node it
  // names (invalid when that node is gone) and whether it is the self node.
  struct indexedNode {
    std::optional<corvcfg::NodeID> id;
    corvcfg::NodeView node;
    bool isSelf = false;
  };
  indexedNode nodeForAddr(const netip::Addr& ip) const HV_EXCLUDES(mu_);
  indexedNode nodeForKey(const key::NodePublic& k) const HV_EXCLUDES(mu_);

  // ---- capability and reachability queries

  std::optional<corvcfg::PeerCapMap> PeerCaps(const netip::Addr& src) const HV_EXCLUDES(mu_);
  std::optional<corvcfg::PeerCapMap> PeerCapsForIP(const netip::Addr& src, const netip::Addr& dst) const
      HV_EXCLUDES(mu_);
  std::optional<corvcfg::PeerCapMap> PeerCapsForService(const netip::Addr& src,
                                                        const corvcfg::ServiceName& service) const HV_EXCLUDES(mu_);
  bool PeerHasCap(const corvcfg::NodeView& peer, const corvcfg::peercap::Cap& cap) const HV_EXCLUDES(mu_);
  // Empty when the peer offers no peer API this node can reach.
  std::string PeerAPIBase(const corvcfg::NodeView& peer) const HV_EXCLUDES(mu_);
  bool PeerHasPeerAPI(const corvcfg::NodeView& peer) const HV_EXCLUDES(mu_) { return !PeerAPIBase(peer).empty(); }
  // report may be null.
  bool PeerIsReachable(const RouteCheckReport* report, const corvcfg::NodeView& peer) const HV_EXCLUDES(mu_);

  // ---- mesh names for the in-network resolver (node_backend_hosts.cc)

  // The addresses a mesh name answers with (possibly none); nullopt when no
  // node has the name or the node has no addresses.
  std::optional<std::vector<netip::Addr>> zividEZUHostAddrs(std::string_view name) const HV_EXCLUDES(mu_);
  std::optional<dnsname::FQDN> zividEZUPTR(const netip::Addr& ip) const HV_EXCLUDES(mu_);
  bool zividEZUSubdomainHost(std::string_view name) const HV_EXCLUDES(mu_);
  // The DNS configuration of the stored map and the current peers; os is
  // the operating system's name ("windows" also puts mesh names in Hosts).
  std::optional<dns::Config> dnsConfigForNetmap(const ipn::Prefs& prefs, bool self_expired,
                                                std::string_view os) const HV_EXCLUDES(mu_);

  // The exit node's DNS-over-HTTPS URL, when it can proxy DNS for us.
  std::pair<std::string, bool> exitNodeCanProxyDNS(const corvcfg::StableNodeID& exit_node) const HV_EXCLUDES(mu_);
  // Whether the matches reach a peer that is only unlocked for its peer API.
  bool unlockedNodesPermitted(const std::vector<filtertype::Match>& matches) const HV_EXCLUDES(mu_);

  // ---- lifecycle

  void ready() HV_EXCLUDES(mu_);
  // No error once ready; the shutdown cause once shut down; ctx's error
  // when ctx ends first.
  Error Wait(const Context& ctx) HV_EXCLUDES(mu_);
  // Once; later calls do nothing. Indexes, map and routes stay.
  void shutdown(Error cause) HV_EXCLUDES(mu_);

  // ---- writers (node_backend_update.cc)

  netMapChanges SetNetMap(std::shared_ptr<const netmap::NetworkMap> nm) HV_EXCLUDES(mu_);
  deltaChanges UpdateNetmapDelta(const std::vector<netmap::NodeMutation>& muts) HV_EXCLUDES(mu_);
  void setPacketFilter(views::Slice<corvcfg::FilterRule> rules, wire::List<filtertype::Match> matches)
      HV_EXCLUDES(mu_);
  void mergeUserProfiles(const std::map<corvcfg::UserID, corvcfg::UserProfileView>& profiles) HV_EXCLUDES(mu_);
  routemanager::PeersWithRouteChanges updateRouteManagerPrefs(const corvcfg::StableNodeID& exit_node, bool selected,
                                                              bool route_all, bool one_cgnat) HV_EXCLUDES(mu_);
  // extras runs with mu_ held and must not call into the node backend.
  routemanager::PeersWithRouteChanges updateRouteManagerExtras(const ExtrasFunc& extras) HV_EXCLUDES(mu_);
  // Sorted; reads the route manager's published table without mu_.
  std::vector<netip::Prefix> osRoutes() const;

  // The route manager's outbound table as last published, read without mu_
  // and, unless a commit changed it since this thread's last call, without
  // any lock or reference count: each thread keeps the table it read last.
  // Valid until the calling thread's next call.
  const routemanager::OutboundTable& outbound() const;
  // The same table as a shared reference, for the engine.
  std::shared_ptr<const routemanager::OutboundTable> outboundTable() const;
  // Some peer is jailed or has a masquerade address.
  bool hasDataPlaneAttrs() const;

  // Test hook: closed as soon as k is indexed (at once when it already is).
  DoneChan keyWaiterForTest(const key::NodePublic& k) HV_EXCLUDES(mu_);

  // The packet filter installed in the engine; kept across map changes.
  syncs::AtomicValue<std::shared_ptr<const filter::Filter>> filterAtomic;
  // This node's home relay region; changed only by compare-and-swap.
  std::atomic<int64_t> homeZUZU{0};

 private:
  corvcfg::NodeView nodeByIDLocked(corvcfg::NodeID id) const HV_REQUIRES_SHARED(mu_);
  indexedNode indexedNodeLocked(std::optional<corvcfg::NodeID> id) const HV_REQUIRES_SHARED(mu_);
  // A single-label name only with ZividEZU on.
  corvcfg::NodeView nodeByFQDNLocked(std::string_view name) const HV_REQUIRES_SHARED(mu_);
  std::optional<corvcfg::PeerCapMap> peerCapsLocked(const netip::Addr& src) const HV_REQUIRES_SHARED(mu_);
  std::optional<corvcfg::PeerCapMap> restrictUnsignedLocked(const netip::Addr& src,
                                                            std::optional<corvcfg::PeerCapMap> caps) const
      HV_REQUIRES_SHARED(mu_);

  // Index maintenance (node_backend_update.cc).
  void rebuildIndexesLocked() HV_REQUIRES(mu_);
  netMapChanges updatePeersLocked() HV_REQUIRES(mu_);
  void indexNodeLocked(const corvcfg::Node& n) HV_REQUIRES(mu_);
  void unindexNodeLocked(const corvcfg::Node& n) HV_REQUIRES(mu_);
  void addNodeNameLocked(const std::string& name, corvcfg::NodeID id) HV_REQUIRES(mu_);
  void removeNodeNameLocked(const std::string& name, corvcfg::NodeID id) HV_REQUIRES(mu_);
  bool discoChanged(const key::NodePublic& k, const key::DiscoPublic& old_key,
                    const key::DiscoPublic& new_key) const;
  void wakeKeyWaitersLocked() HV_REQUIRES(mu_);
  // Commits and, when the outbound table changed, moves outboundGen_ on.
  routemanager::PeersWithRouteChanges commitLocked(routemanager::Mutation& batch) HV_REQUIRES(mu_);
  // Unique in the process, so a thread's cached table is never mistaken
  // for another node backend's.
  static uint64_t nextOutboundGen();

  const logger::Logf logf_;
  Context ctx_;
  CancelCauseFunc ctxCancel_;
  const std::shared_ptr<eventbus::Client> eventClient_;
  const std::shared_ptr<eventbus::Publisher<corvcfg::ZUZUMapView>> zuzuMapViewPub_;
  const std::unique_ptr<routemanager::RouteManager> routeMgr_;
  // Moved on after the route manager published a new outbound table.
  std::atomic<uint64_t> outboundGen_{nextOutboundGen()};

  // Readers share it; writers hold it alone.
  mutable RWMutex mu_;
  bool shutdownDone_ HV_GUARDED_BY(mu_) = false;
  // Closed when ready; absent after shutdown.
  DoneChan readyCh_ HV_GUARDED_BY(mu_);
  std::shared_ptr<const netmap::NetworkMap> netMap_ HV_GUARDED_BY(mu_);
  // The indexes are absent without a map and reused across rebuilds.
  std::optional<std::unordered_map<corvcfg::NodeID, corvcfg::NodeView>> peers_ HV_GUARDED_BY(mu_);
  std::optional<std::unordered_map<netip::Addr, corvcfg::NodeID>> nodeByAddr_ HV_GUARDED_BY(mu_);
  std::optional<std::unordered_map<key::NodePublic, corvcfg::NodeID>> nodeByKey_ HV_GUARDED_BY(mu_);
  std::optional<std::unordered_map<std::string, corvcfg::NodeID>> nodeByWGString_ HV_GUARDED_BY(mu_);
  std::optional<std::unordered_map<corvcfg::StableNodeID, corvcfg::NodeID>> nodeByStableID_ HV_GUARDED_BY(mu_);
  std::optional<std::unordered_map<std::string, corvcfg::NodeID>> nodeByName_ HV_GUARDED_BY(mu_);
  std::optional<std::unordered_map<std::string, netip::Addr>> extraDNS_ HV_GUARDED_BY(mu_);
  std::optional<std::map<corvcfg::UserID, corvcfg::UserProfileView>> userProfiles_ HV_GUARDED_BY(mu_);
  views::Slice<corvcfg::FilterRule> packetFilterRules_ HV_GUARDED_BY(mu_);
  wire::List<filtertype::Match> packetFilter_ HV_GUARDED_BY(mu_);
  std::unordered_map<key::NodePublic, DoneChan> keyWaitersForTest_ HV_GUARDED_BY(mu_);
};

}  // namespace halvern::ipnlocal
