/*
 * Answers questions about nodes, capabilities, reachability and routes from the current network
 * map, the peer table and the indexes kept beside it. Lookups take mu_ shared and hand out copies,
 * views or shared pointers, so results stay usable after the lock is released; methods ending in
 * Locked expect the caller to hold it. An index yields a node ID, which is then resolved against
 * the self node or the peer table. Outbound routes bypass mu_ through a generation number and a
 * per-thread cache. Once constructed, a node backend is announced by ready, which releases those
 * in Wait, and ended by shutdown, which cancels its context with a cause.
 */
#include "ipn/ipnlocal/node_backend.h"

#include <algorithm>
#include <utility>

#include "corvcfg/capability.h"
#include "ipn/ipnlocal/inline_list.h"
#include "ipn/ipnlocal/peer_api.h"
#include "net/routecheck/routecheck.h"

namespace halvern::ipnlocal {

// The object is allocated once and not freed, so the reference stays valid even while other
// statics are destroyed at exit.
const corvcfg::peercap::Cap& PeerCapabilityIngress() {
  static const auto* cap = new corvcfg::peercap::Cap(corvcfg::CapabilityName("ingress"));
  return *cap;
}

// Returns the first single-address prefix that pred accepts. The zero Addr stands for an invalid
// node, a node without addresses and no match alike, so callers must check for it.
netip::Addr nodeIP(const corvcfg::NodeView& n, const std::function<bool(const netip::Addr&)>& pred) {
  if (!n.Valid() || !n->Addresses) return netip::Addr();
  for (const netip::Prefix& p : *n->Addresses) {
    if (p.IsSingleIP() && pred(p.addr())) return p.addr();
  }
  return netip::Addr();
}

namespace {

// The outbound table a thread read last, and the generation it read it at.
struct outboundCache {
  uint64_t gen = 0;
  std::shared_ptr<const routemanager::OutboundTable> table;
};
// One slot per thread, shared by the node backends that thread reads from; alternating between two
// of them refetches the table at each switch.
thread_local outboundCache t_outboundCache;

}  // namespace

// The counter is process-wide, so two node backends do not draw the same number and the shared
// cache slot cannot pass one's table off as the other's. The first number is 1, which differs from
// the 0 of a fresh cache.
uint64_t nodeBackend::nextOutboundGen() {
  static std::atomic<uint64_t> last{0};
  return last.fetch_add(1) + 1;
}

// The reference is held up by this thread's cache slot. A later call on the same thread, on this
// or another node backend, may replace the slot and free the table, so don't keep the reference
// across calls.
const routemanager::OutboundTable& nodeBackend::outbound() const {
  static const routemanager::OutboundTable kEmpty;
  // The generation first: a table read after it is at least as new.
  const uint64_t gen = outboundGen_.load();
  outboundCache& c = t_outboundCache;
  // A table newer than gen costs one extra fetch at the next call. Reading in the opposite order
  // could file an old table under the new number and serve it until the number changes again.
  if (c.gen != gen) c = {gen, routeMgr_->Outbound()};
  return c.table ? *c.table : kEmpty;
}

// Members initialise in the order they are declared: logf_ must stay ahead of routeMgr_, and
// eventClient_ ahead of zuzuMapViewPub_, which are built from them.
nodeBackend::nodeBackend(const Context& ctx, logger::Logf logf, const std::shared_ptr<eventbus::Bus>& bus)
    : logf_(std::move(logf)),
      eventClient_(bus->Client("ipnlocal.nodeBackend")),
      zuzuMapViewPub_(eventbus::Publish<corvcfg::ZUZUMapView>(eventClient_)),
      routeMgr_(std::make_unique<routemanager::RouteManager>(logf_)),
      readyCh_(0) {
  std::tie(ctx_, ctxCancel_) = WithCancelCause(ctx);
  // Until a real filter is stored, this one admits nothing.
  filterAtomic.Store(filter::Filter::NewAllowNone(logger::Discard, std::nullopt));
}

nodeBackend::~nodeBackend() {
  // Detaches ctx_ from its parent; a node backend shut down earlier keeps
  // its cause.
  ctxCancel_(Error());
  eventClient_->Close();
}

// ---- reads

corvcfg::NodeView nodeBackend::nodeByIDLocked(corvcfg::NodeID id) const {
  if (netMap_ && netMap_->SelfNode.Valid() && netMap_->SelfNode->ID == id) return netMap_->SelfNode;
  if (!peers_) return {};
  auto it = peers_->find(id);
  return it == peers_->end() ? corvcfg::NodeView() : it->second;
}

corvcfg::NodeView nodeBackend::Self() const {
  ReaderLock lock(mu_);
  return netMap_ ? netMap_->SelfNode : corvcfg::NodeView();
}

bool nodeBackend::SelfHasCapOr(const corvcfg::nodecap::Cap& cap, bool def) const {
  ReaderLock lock(mu_);
  // def applies when there is no map yet; with a map, an absent capability is false whatever def
  // says.
  return netMap_ ? netMap_->AllCaps.Contains(cap) : def;
}

ipn::NetworkProfile nodeBackend::NetworkProfile() const {
  ReaderLock lock(mu_);
  if (!netMap_) return {};
  return {netMap_->ZividEZUSuffix(), netMap_->Domain, netMap_->CorvnetDisplayName()};
}

std::shared_ptr<const corvcfg::ZUZUMap> nodeBackend::ZUZUMap() const {
  ReaderLock lock(mu_);
  return netMap_ ? netMap_->ZUZUMap : nullptr;
}

namespace {

// An index that was not built yet and a key it lacks both give nullopt.
template <typename M, typename K>
std::optional<corvcfg::NodeID> findID(const std::optional<M>& index, const K& k) {
  if (!index) return std::nullopt;
  auto it = index->find(k);
  if (it == index->end()) return std::nullopt;
  return it->second;
}

}  // namespace

std::optional<corvcfg::NodeID> nodeBackend::NodeByAddr(const netip::Addr& ip) const {
  ReaderLock lock(mu_);
  return findID(nodeByAddr_, ip);
}

std::optional<corvcfg::NodeID> nodeBackend::NodeByKey(const key::NodePublic& k) const {
  ReaderLock lock(mu_);
  return findID(nodeByKey_, k);
}

std::optional<corvcfg::NodeID> nodeBackend::NodeByWireGuardString(const std::string& label) const {
  ReaderLock lock(mu_);
  return findID(nodeByWGString_, label);
}

// Three outcomes: no ID when the index had no entry, an ID with an invalid node when nothing
// resolves it, or an ID with its node.
nodeBackend::indexedNode nodeBackend::indexedNodeLocked(std::optional<corvcfg::NodeID> id) const {
  indexedNode out{id, {}, false};
  if (!id) return out;
  out.node = nodeByIDLocked(*id);
  out.isSelf = out.node.Valid() && netMap_->SelfNode.Valid() && netMap_->SelfNode->ID == *id;
  return out;
}

// Lookup and resolution share one hold of mu_, so the map cannot change between them as it could
// between NodeByAddr and NodeByID.
nodeBackend::indexedNode nodeBackend::nodeForAddr(const netip::Addr& ip) const {
  ReaderLock lock(mu_);
  return indexedNodeLocked(findID(nodeByAddr_, ip));
}

nodeBackend::indexedNode nodeBackend::nodeForKey(const key::NodePublic& k) const {
  ReaderLock lock(mu_);
  return indexedNodeLocked(findID(nodeByKey_, k));
}

corvcfg::NodeView nodeBackend::NodeByID(corvcfg::NodeID id) const {
  ReaderLock lock(mu_);
  return nodeByIDLocked(id);
}

// Consults the peer table alone; unlike NodeByID it does not fall back on the map's self node.
corvcfg::NodeView nodeBackend::PeerByID(corvcfg::NodeID id) const {
  ReaderLock lock(mu_);
  if (!peers_) return {};
  auto it = peers_->find(id);
  return it == peers_->end() ? corvcfg::NodeView() : it->second;
}

corvcfg::NodeView nodeBackend::PeerByStableID(const corvcfg::StableNodeID& id) const {
  ReaderLock lock(mu_);
  const auto nid = findID(nodeByStableID_, id);
  if (!nid || !peers_) return {};
  auto it = peers_->find(*nid);
  return it == peers_->end() ? corvcfg::NodeView() : it->second;
}

corvcfg::UserProfileView nodeBackend::UserByID(corvcfg::UserID id) const {
  ReaderLock lock(mu_);
  if (!userProfiles_) return {};
  auto it = userProfiles_->find(id);
  return it == userProfiles_->end() ? corvcfg::UserProfileView() : it->second;
}

std::optional<corvcfg::NodeID> nodeBackend::NodeByName(const std::string& name) const {
  ReaderLock lock(mu_);
  return findID(nodeByName_, name);
}

std::optional<netip::Addr> nodeBackend::ExtraDNSByName(const std::string& name) const {
  ReaderLock lock(mu_);
  if (!extraDNS_) return std::nullopt;
  auto it = extraDNS_->find(name);
  if (it == extraDNS_->end()) return std::nullopt;
  return it->second;
}

std::optional<std::vector<netip::Prefix>> nodeBackend::PeerAllowedIPs(const key::NodePublic& k) const {
  ReaderLock lock(mu_);
  const auto id = findID(nodeByKey_, k);
  if (!id) return std::nullopt;
  return routeMgr_->PeerAllowedIPs(*id);
}

std::vector<corvcfg::NodeView> nodeBackend::Peers() const {
  ReaderLock lock(mu_);
  std::vector<corvcfg::NodeView> out;
  if (!peers_) return out;
  out.reserve(peers_->size());
  for (const auto& [id, v] : *peers_) out.push_back(v);
  return out;
}

std::vector<corvcfg::NodeView> nodeBackend::AppendMatchingPeers(std::vector<corvcfg::NodeView> base,
                                                                const PeerPredicate& pred) const {
  // Declared outside the locked block because the copy must outlive it, and constructed inside
  // because the size is known once mu_ is held.
  std::optional<inlineList<corvcfg::NodeView, 4>> snapshot;
  {
    ReaderLock lock(mu_);
    snapshot.emplace(peers_ ? peers_->size() : 0);
    if (peers_) {
      size_t i = 0;
      for (const auto& [id, v] : *peers_) snapshot->items()[i++] = v;
    }
  }
  // pred may call back into this node backend: mu_ is released.
  const auto peers = snapshot->items();
  // This sorts the snapshot, not peers_. Matches are appended in ID order behind whatever base
  // already held.
  std::sort(peers.begin(), peers.end(), [](const auto& a, const auto& b) { return a->ID < b->ID; });
  for (const corvcfg::NodeView& p : peers) {
    if (pred(p)) base.push_back(p);
  }
  return base;
}

std::unordered_map<key::NodePublic, key::DiscoPublic> nodeBackend::peerDiscoKeys() const {
  ReaderLock lock(mu_);
  std::unordered_map<key::NodePublic, key::DiscoPublic> out;
  if (!peers_) return out;
  out.reserve(peers_->size());
  for (const auto& [id, v] : *peers_) {
    // Peers without a disco key are left out, so a missing entry does not mean an unknown peer.
    if (!v->DiscoKey.IsZero()) out.emplace(v->Key, v->DiscoKey);
  }
  return out;
}

std::shared_ptr<const netmap::NetworkMap> nodeBackend::NetMap() const {
  ReaderLock lock(mu_);
  return netMap_;
}

std::shared_ptr<netmap::NetworkMap> nodeBackend::netMapWithPeers() const {
  ReaderLock lock(mu_);
  if (!netMap_) return nullptr;
  // A copy, since netMap_ is shared with readers. Its peers, user profiles and packet filter are
  // then replaced by the tables kept here, even when those are unset.
  auto nm = std::make_shared<netmap::NetworkMap>(*netMap_);
  std::vector<corvcfg::NodeView> peers;
  if (peers_) {
    peers.reserve(peers_->size());
    for (const auto& [id, v] : *peers_) peers.push_back(v);
  }
  std::sort(peers.begin(), peers.end(), [](const auto& a, const auto& b) { return a->ID < b->ID; });
  nm->Peers = std::move(peers);
  nm->UserProfiles = userProfiles_ ? wire::Map<corvcfg::UserID, corvcfg::UserProfileView>(*userProfiles_)
                                   : wire::Map<corvcfg::UserID, corvcfg::UserProfileView>();
  nm->PacketFilterRules = packetFilterRules_;
  nm->PacketFilter = packetFilter_;
  return nm;
}

wire::List<filtertype::Match> nodeBackend::PacketFilter() const {
  ReaderLock lock(mu_);
  return packetFilter_;
}

// ---- capabilities

std::optional<corvcfg::PeerCapMap> nodeBackend::restrictUnsignedLocked(
    const netip::Addr& src, std::optional<corvcfg::PeerCapMap> caps) const {
  // Cuts an unsigned peer-API-only source down to the ingress capability: {ingress, other} becomes
  // {ingress}, and {other} becomes nullopt. Sources that are unknown or not so marked keep their
  // set unchanged.
  const auto id = findID(nodeByAddr_, src);
  if (!caps || !id) return caps;
  const corvcfg::NodeView n = nodeByIDLocked(*id);
  if (!n.Valid() || !n->UnsignedPeerAPIOnly) return caps;
  auto it = caps->find(PeerCapabilityIngress());
  if (it == caps->end()) return std::nullopt;
  return corvcfg::PeerCapMap{{it->first, it->second}};
}

std::optional<corvcfg::PeerCapMap> nodeBackend::peerCapsLocked(const netip::Addr& src) const {
  const auto f = filterAtomic.Load();
  if (!netMap_ || !f) return std::nullopt;
  for (const netip::Prefix& p : netMap_->GetAddresses()) {
    // The filter is asked about the first own address of src's family: for an IPv6 source, an IPv4
    // entry listed first is skipped. Later addresses of that family are not tried.
    if (!p.IsSingleIP() || p.addr().Is4() != src.Is4()) continue;
    return restrictUnsignedLocked(src, f->CapsWithValues(src, p.addr()));
  }
  return std::nullopt;
}

std::optional<corvcfg::PeerCapMap> nodeBackend::PeerCaps(const netip::Addr& src) const {
  ReaderLock lock(mu_);
  return peerCapsLocked(src);
}

std::optional<corvcfg::PeerCapMap> nodeBackend::PeerCapsForIP(const netip::Addr& src, const netip::Addr& dst) const {
  ReaderLock lock(mu_);
  const auto f = filterAtomic.Load();
  if (!netMap_ || !f) return std::nullopt;
  return restrictUnsignedLocked(src, f->CapsWithValues(src, dst));
}

std::optional<corvcfg::PeerCapMap> nodeBackend::PeerCapsForService(const netip::Addr& src,
                                                                   const corvcfg::ServiceName& service) const {
  ReaderLock lock(mu_);
  const auto f = filterAtomic.Load();
  if (!netMap_ || !f) return std::nullopt;
  const auto services = netMap_->GetVIPServiceIPMap();
  if (!services) return std::nullopt;
  auto it = services->find(service);
  // A service listed without addresses is treated like an unknown one.
  if (it == services->end() || !it->second) return std::nullopt;
  for (const netip::Addr& a : *it->second) {
    if (a.Is4() == src.Is4()) return restrictUnsignedLocked(src, f->CapsWithValues(src, a));
  }
  return std::nullopt;
}

bool nodeBackend::PeerHasCap(const corvcfg::NodeView& peer, const corvcfg::peercap::Cap& cap) const {
  if (!peer.Valid() || !peer->Addresses) return false;
  // Locked once for the whole loop, which is why it calls peerCapsLocked: PeerCaps would take mu_
  // again on the same thread.
  ReaderLock lock(mu_);
  for (const netip::Prefix& p : *peer->Addresses) {
    const auto caps = peerCapsLocked(p.addr());
    if (caps && caps->count(cap) != 0) return true;
  }
  return false;
}

std::string nodeBackend::PeerAPIBase(const corvcfg::NodeView& peer) const {
  const auto nm = NetMap();
  // nm keeps the map alive while the raw pointer is in use; the pointer is null before the first
  // map.
  return peerAPIBase(nm.get(), peer);
}

bool nodeBackend::PeerIsReachable(const RouteCheckReport* report, const corvcfg::NodeView& peer) const {
  const auto nm = NetMap();
  const bool online = peer.Valid() && peer->Online.value_or(false);
  if (!nm || !peer.Valid()) return online;
  const corvcfg::NodeView& self = nm->SelfNode;
  const bool routecheck_on = routecheck::IsEnabled(self);
  const bool client_side = self.HasCap(routecheck::CapClientSideReachability());
  const bool routecheck_cap = self.HasCap(routecheck::CapClientSideReachabilityRoutecheck());
  if (!routecheck_on && !client_side) return online;
  if (self.Valid() && self->ID == peer->ID) return true;
  // Client-side reachability without routecheck assumes the peer is reachable, even if its online
  // flag is unset. With routecheck on and no report, that same peer would count as offline.
  if (!routecheck_on && !routecheck_cap) return true;
  if (report == nullptr) return online;
  switch (report->Reachability(peer->ID)) {
    case 0:
      return online;
    case 1:
      return true;
    default:
      return false;
  }
}

// ---- lifecycle

void nodeBackend::ready() {
  WriterLock lock(mu_);
  Unit u;
  // A successful TryRecv means the channel is closed already, so a second call does nothing. After
  // shutdown the channel is unset and there is nothing to close.
  if (readyCh_ && !readyCh_.TryRecv(&u)) readyCh_.Close();
}

Error nodeBackend::Wait(const Context& ctx) {
  DoneChan ready;
  {
    // The channel is copied and mu_ released before waiting; holding it would block ready and
    // shutdown, which need it exclusively.
    ReaderLock lock(mu_);
    ready = readyCh_;
  }
  switch (Select(Recv(ready), Recv(ctx_.Done()), Recv(ctx.Done()))) {
    case 0:
      return Error();
    case 1:
      return ctx_.Cause();
    default:
      return ctx.Err();
  }
}

void nodeBackend::shutdown(Error cause) {
  WriterLock lock(mu_);
  if (shutdownDone_) return;
  shutdownDone_ = true;
  ctxCancel_(std::move(cause));
  // The channel is replaced, not closed, so waiters are not told the node backend became ready:
  // they wake through ctx_ and get the cause. The first call's cause stands, as later calls return
  // early.
  readyCh_ = DoneChan();
  eventClient_->Close();
}

DoneChan nodeBackend::keyWaiterForTest(const key::NodePublic& k) {
  WriterLock lock(mu_);
  auto [it, inserted] = keyWaitersForTest_.try_emplace(k, DoneChan(0));
  // Copied before the wake-up, which may erase the entry behind it. If the key is indexed already,
  // the caller gets a channel that is closed.
  DoneChan ch = it->second;
  if (inserted) wakeKeyWaitersLocked();
  return ch;
}

// Needs mu_ held exclusively, since it erases the waiters it wakes. Waiters whose key is not
// indexed stay for a later call.
void nodeBackend::wakeKeyWaitersLocked() {
  if (!nodeByKey_) return;
  for (auto it = keyWaitersForTest_.begin(); it != keyWaitersForTest_.end();) {
    if (nodeByKey_->count(it->first) == 0) {
      ++it;
      continue;
    }
    it->second.Close();
    it = keyWaitersForTest_.erase(it);
  }
}

}  // namespace halvern::ipnlocal
