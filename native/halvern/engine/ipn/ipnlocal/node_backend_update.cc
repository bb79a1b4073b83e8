// The node backend's writers: full network maps, incremental mutations, the
// packet filter and user profiles, and the route manager's inputs. Each
// leaves every index consistent with the peer set, and commits the route
// manager batch it began, before it releases mu_.
#include <algorithm>
#include <utility>

#include "base/ascii.h"
#include "ipn/ipnlocal/inline_list.h"
#include "ipn/ipnlocal/node_backend.h"
#include "net/qvaddr/qvaddr.h"
#include "util/dnsname/dnsname.h"
#include "util/mapx/repopulate.h"

namespace halvern::ipnlocal {
namespace {

// A name less one trailing dot, lower-cased.
std::string normalisedName(std::string_view name) {
  // Only one dot goes: "a.." becomes "a.". An empty name stays empty.
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return ascii::Lower(name);
}

// The keys a node name is indexed under: the full name and, when it ends in
// the corvnet's suffix on a label boundary, the name without it.
struct nameKeys {
  std::string full;
  std::string short_name;  // empty when there is none
};

// The suffix must already be lower-cased, as it is compared with the lower-cased name.
// "Alpha.Corp.Example.Net." with suffix "corp.example.net" gives "alpha.corp.example.net" and
// "alpha"; a name outside the suffix gets no short form, and an empty name gets no keys at all.
nameKeys keysOfName(const std::string& name, const std::string& suffix) {
  nameKeys k;
  if (name.empty()) return k;
  k.full = normalisedName(name);
  if (dnsname::HasSuffix(k.full, suffix)) k.short_name = dnsname::TrimSuffix(k.full, suffix);
  return k;
}

// A name already in the index is taken over by the later node. In a rebuild the self node comes
// first, so a peer of the same name replaces it.
template <typename M>
void addNameKeys(M& index, const nameKeys& k, corvcfg::NodeID id) {
  if (k.full.empty()) return;
  index[k.full] = id;
  if (!k.short_name.empty()) index[k.short_name] = id;
}

// Erases only while the entry still belongs to id. If peer 5 has taken over an address from peer
// 2, removing peer 2 must leave peer 5's entry alone.
template <typename M>
void eraseIfMapsTo(M& index, const typename M::key_type& k, corvcfg::NodeID id) {
  auto it = index.find(k);
  if (it != index.end() && it->second == id) index.erase(it);
}

// Self first, then the peers in map order.
template <typename F>
void forEachNode(const netmap::NetworkMap& nm, F&& fn) {
  if (nm.SelfNode.Valid()) fn(*nm.SelfNode);
  if (!nm.Peers) return;
  for (const corvcfg::NodeView& p : *nm.Peers) fn(*p);
}

// Wider prefixes are skipped, because the address index is keyed by exact address and could not
// represent a range.
template <typename F>
void forEachSingleAddr(const corvcfg::Node& n, F&& fn) {
  if (!n.Addresses) return;
  for (const netip::Prefix& p : *n.Addresses) {
    if (p.IsSingleIP()) fn(p.addr());
  }
}

// Keeps an existing container so that it can be refilled, and creates an empty one otherwise.
// Afterwards the optional holds a value even if nothing is added.
template <typename M>
M& reused(std::optional<M>& index) {
  if (!index) index.emplace();
  return *index;
}

}  // namespace

routemanager::PeersWithRouteChanges nodeBackend::commitLocked(routemanager::Mutation& batch) {
  routemanager::CommitResult r = batch.Commit();
  // A commit that leaves the outbound table as it was keeps the old generation number. The store
  // follows Commit, so a new number does not appear before the change it stands for.
  if (r.OutboundChanged) outboundGen_.store(nextOutboundGen());
  return std::move(r.PeersWithRouteChanges);
}

// Reads the suffix from netMap_, so there must be a current map.
void nodeBackend::addNodeNameLocked(const std::string& name, corvcfg::NodeID id) {
  addNameKeys(reused(nodeByName_), keysOfName(name, ascii::Lower(netMap_->ZividEZUSuffix())), id);
}

void nodeBackend::removeNodeNameLocked(const std::string& name, corvcfg::NodeID id) {
  // Incremental updates leave netMap_ in place, so the suffix is the one the name was added with
  // and the same keys come out. A new map rebuilds the whole index instead.
  const nameKeys k = keysOfName(name, ascii::Lower(netMap_->ZividEZUSuffix()));
  if (k.full.empty() || !nodeByName_) return;
  eraseIfMapsTo(*nodeByName_, k.full, id);
  if (!k.short_name.empty()) eraseIfMapsTo(*nodeByName_, k.short_name, id);
}

// Without a map each index is left unset; with one each is set, though perhaps empty.
// indexNodeLocked and unindexNodeLocked dereference most of them unchecked and rely on this.
void nodeBackend::rebuildIndexesLocked() {
  if (!netMap_) {
    nodeByAddr_.reset();
    nodeByKey_.reset();
    nodeByWGString_.reset();
    nodeByStableID_.reset();
    nodeByName_.reset();
    extraDNS_.reset();
    return;
  }
  const netmap::NetworkMap& nm = *netMap_;
  // When two nodes share an address, the one visited last keeps it.
  mapx::RepopulateNonzero(reused(nodeByAddr_), [&](auto& m) {
    forEachNode(nm, [&](const corvcfg::Node& n) { forEachSingleAddr(n, [&](const netip::Addr& a) { m[a] = n.ID; }); });
  });
  mapx::RepopulateNonzero(reused(nodeByKey_), [&](auto& m) {
    forEachNode(nm, [&](const corvcfg::Node& n) { m[n.Key] = n.ID; });
  });
  mapx::RepopulateNonzero(reused(nodeByWGString_), [&](auto& m) {
    forEachNode(nm, [&](const corvcfg::Node& n) { m[n.Key.WireGuardGoString()] = n.ID; });
  });
  // The self node is left out, so its stable ID finds nothing here, nor when an exit node is
  // looked up.
  mapx::RepopulateNonzero(reused(nodeByStableID_), [&](auto& m) {
    if (!nm.Peers) return;
    for (const corvcfg::NodeView& p : *nm.Peers) m[p->StableID] = p->ID;
  });
  const std::string suffix = ascii::Lower(nm.ZividEZUSuffix());
  mapx::RepopulateNonzero(reused(nodeByName_), [&](auto& m) {
    forEachNode(nm, [&](const corvcfg::Node& n) { addNameKeys(m, keysOfName(n.Name, suffix), n.ID); });
  });

  // Starts from an empty map, so records of the previous network map do not survive.
  extraDNS_.emplace();
  if (nm.DNS.ExtraRecords) {
    for (const corvcfg::DNSRecord& rec : *nm.DNS.ExtraRecords) {
      if (!rec.Type.empty()) continue;
      auto ip = netip::ParseAddr(rec.Value);
      if (ip.ok()) (*extraDNS_)[normalisedName(rec.Name)] = *ip;
    }
  }
}

// Needs netMap_ to be the new map already, while peers_ still holds the old peers. It notes the
// old IDs and disco keys, refills peers_, compares the two, and passes the difference to the route
// manager in one batch.
nodeBackend::netMapChanges nodeBackend::updatePeersLocked() {
  inlineList<corvcfg::NodeID, 4> old_ids(peers_ ? peers_->size() : 0);
  std::unordered_map<key::NodePublic, key::DiscoPublic> old_disco;
  if (peers_) {
    size_t i = 0;
    for (const auto& [id, v] : *peers_) {
      old_ids.items()[i++] = id;
      // A peer without a disco key is not noted, so its first key does not count as a change in
      // the comparison below.
      if (!v->DiscoKey.IsZero()) old_disco.emplace(v->Key, v->DiscoKey);
    }
  }

  static const wire::List<corvcfg::NodeView> kNoPeers;
  const wire::List<corvcfg::NodeView>& peers = netMap_ ? netMap_->Peers : kNoPeers;
  if (!netMap_) {
    peers_.reset();
  } else {
    mapx::RepopulateNonzero(reused(peers_), [&](auto& m) {
      if (!peers) return;
      for (const corvcfg::NodeView& p : *peers) m[p->ID] = p;
    });
  }

  netMapChanges out;
  if (peers) {
    for (const corvcfg::NodeView& p : *peers) {
      // Matching goes by node key, so a peer whose node key changed too is treated as new and not
      // reported.
      auto it = old_disco.find(p->Key);
      if (it != old_disco.end() && discoChanged(p->Key, it->second, p->DiscoKey)) out.discoChanged.push_back(p->Key);
    }
  }

  routemanager::Mutation batch = routeMgr_->Begin();
  // From old peers 2 and 3 to new peers 3 and 4, this removes 2 and then upserts 3 and 4. With no
  // map every old peer is removed.
  for (corvcfg::NodeID id : old_ids.items()) {
    if (!peers_ || peers_->count(id) == 0) batch.RemovePeer(id);
  }
  if (peers) {
    for (const corvcfg::NodeView& p : *peers) batch.UpsertPeer(*p);
  }
  out.routeChanges = commitLocked(batch);
  return out;
}

// A zero new key counts as no change. Each change found is also logged, so call this once per
// comparison.
bool nodeBackend::discoChanged(const key::NodePublic& k, const key::DiscoPublic& old_key,
                               const key::DiscoPublic& new_key) const {
  if (new_key.IsZero() || new_key == old_key) return false;
  logf_("nodeBackend: peer %s disco key changed from %q to %q", k.ShortString(), old_key.String(), new_key.String());
  return true;
}

// netMap_ is set first because the next two steps read it. Key waiters are woken only when the
// indexes and peers are filled, so one that looks again can find its key.
nodeBackend::netMapChanges nodeBackend::SetNetMap(std::shared_ptr<const netmap::NetworkMap> nm) {
  WriterLock lock(mu_);
  netMap_ = std::move(nm);
  rebuildIndexesLocked();
  netMapChanges out = updatePeersLocked();
  wakeKeyWaitersLocked();
  if (netMap_) {
    if (netMap_->UserProfiles) {
      // The backend keeps its own copy, since mergeUserProfiles adds to it and the map itself is
      // const.
      userProfiles_.emplace(*netMap_->UserProfiles);
    } else {
      userProfiles_.reset();
    }
    packetFilterRules_ = netMap_->PacketFilterRules;
    packetFilter_ = netMap_->PacketFilter;
    zuzuMapViewPub_->Publish(corvcfg::ZUZUMapView(netMap_->ZUZUMap));
  } else {
    userProfiles_.reset();
    packetFilterRules_ = {};
    packetFilter_ = std::nullopt;
    // Publishes an empty view so that subscribers do not go on using the one from the previous
    // map.
    zuzuMapViewPub_->Publish(corvcfg::ZUZUMapView());
  }
  return out;
}

// Only adds entries. When a node is replaced, its old record must be unindexed first, or its
// former key, addresses and names would still lead to it.
void nodeBackend::indexNodeLocked(const corvcfg::Node& n) {
  auto& by_addr = *nodeByAddr_;
  forEachSingleAddr(n, [&](const netip::Addr& a) { by_addr[a] = n.ID; });
  (*nodeByKey_)[n.Key] = n.ID;
  (*nodeByWGString_)[n.Key.WireGuardGoString()] = n.ID;
  (*nodeByStableID_)[n.StableID] = n.ID;
  addNodeNameLocked(n.Name, n.ID);
}

// Takes the record that was indexed, not its successor, as the keys to erase are worked out from
// its fields.
void nodeBackend::unindexNodeLocked(const corvcfg::Node& n) {
  auto& by_addr = *nodeByAddr_;
  forEachSingleAddr(n, [&](const netip::Addr& a) { eraseIfMapsTo(by_addr, a, n.ID); });
  eraseIfMapsTo(*nodeByKey_, n.Key, n.ID);
  eraseIfMapsTo(*nodeByWGString_, n.Key.WireGuardGoString(), n.ID);
  eraseIfMapsTo(*nodeByStableID_, n.StableID, n.ID);
  removeNodeNameLocked(n.Name, n.ID);
}

// Sets handled only when the whole batch went through. Without a map nothing happens; a patch for
// an unknown peer ends the batch early. Removals and upserts take effect at once, while field
// patches are gathered and stored at the end.
nodeBackend::deltaChanges nodeBackend::UpdateNetmapDelta(const std::vector<netmap::NodeMutation>& muts) {
  WriterLock lock(mu_);
  deltaChanges out;
  if (!netMap_) return out;
  // With a map every index exists (see rebuildIndexesLocked).
  routemanager::Mutation batch = routeMgr_->Begin();
  // Views in peers_ are not edited in place. Several patches to one peer build up on a single
  // working copy.
  std::unordered_map<corvcfg::NodeID, corvcfg::Node> patched;

  for (const netmap::NodeMutation& mut : muts) {
    if (const auto* rm = mut.As<netmap::NodeMutationRemove>()) {
      auto it = peers_->find(rm->ID);
      if (it == peers_->end()) continue;
      // Holds on to the record, which is still needed after its entry is erased.
      const corvcfg::NodeView old = it->second;
      unindexNodeLocked(*old);
      peers_->erase(it);
      // A patch staged before the removal must not bring the node back.
      patched.erase(rm->ID);
      batch.RemovePeer(rm->ID);
      out.removed.push_back(old->StableID);
    } else if (const auto* up = mut.As<netmap::NodeMutationUpsert>()) {
      const corvcfg::NodeView& n = up->Node;
      auto it = peers_->find(n->ID);
      if (it != peers_->end()) {
        const corvcfg::NodeView old = it->second;
        if (old->Key == n->Key && discoChanged(n->Key, old->DiscoKey, n->DiscoKey)) out.discoChanged.insert(n->Key);
        // Must come before indexNodeLocked: entries are erased by ID, so unindexing afterwards
        // would also remove those the new record shares with the old.
        unindexNodeLocked(*old);
      }
      (*peers_)[n->ID] = n;
      // Nor may a patch staged before the upsert overwrite the new record.
      patched.erase(n->ID);
      indexNodeLocked(*n);
      batch.UpsertPeer(*n);
    } else {
      const corvcfg::NodeID id = mut.NodeIDBeingMutated();
      auto copy = patched.find(id);
      if (copy == patched.end()) {
        auto it = peers_->find(id);
        if (it == peers_->end()) {
          // Staged patches are dropped here, but earlier removals and upserts stay, so their route
          // changes are still committed and returned.
          out.routeChanges = commitLocked(batch);
          return out;
        }
        copy = patched.emplace(id, *it->second.AsStruct()).first;
      }
      mut.Apply(&copy->second);
    }
  }

  // Neither the indexes nor the route batch are updated for patches, so a patch must not alter
  // what they are built from, such as keys, addresses, names or routes.
  for (auto& [id, n] : patched) (*peers_)[id] = corvcfg::NodeView(std::move(n));
  wakeKeyWaitersLocked();
  out.routeChanges = commitLocked(batch);
  out.handled = true;
  return out;
}

// Replaces both forms together so that they stay in step. The next SetNetMap overwrites them.
void nodeBackend::setPacketFilter(views::Slice<corvcfg::FilterRule> rules, wire::List<filtertype::Match> matches) {
  WriterLock lock(mu_);
  packetFilterRules_ = std::move(rules);
  packetFilter_ = std::move(matches);
}

// Adds to the known profiles: one with the same ID is replaced and the others stay. It works
// before any map too, but the next SetNetMap starts the set afresh.
void nodeBackend::mergeUserProfiles(const std::map<corvcfg::UserID, corvcfg::UserProfileView>& profiles) {
  WriterLock lock(mu_);
  auto& mine = reused(userProfiles_);
  for (const auto& [id, p] : profiles) mine[id] = p;
}

routemanager::PeersWithRouteChanges nodeBackend::updateRouteManagerPrefs(const corvcfg::StableNodeID& exit_node,
                                                                         bool selected, bool route_all,
                                                                         bool one_cgnat) {
  WriterLock lock(mu_);
  // Stays at its default when no exit node is named or no peer has that stable ID. The selected
  // flag is passed on regardless, so a chosen exit node that cannot be found differs from none
  // chosen.
  corvcfg::NodeID exit_id;
  if (!exit_node.str().empty() && nodeByStableID_) {
    auto it = nodeByStableID_->find(exit_node);
    if (it != nodeByStableID_->end()) exit_id = it->second;
  }
  routemanager::Mutation batch = routeMgr_->Begin();
  batch.SetPrefs({exit_id, selected, route_all});
  batch.SetCorvnetConfig({false, one_cgnat});
  return commitLocked(batch);
}

// The callback runs with mu_ held, so it must not call a method that takes mu_. The iterator it
// receives points into peers_ and must not be kept beyond the call.
routemanager::PeersWithRouteChanges nodeBackend::updateRouteManagerExtras(const ExtrasFunc& extras) {
  WriterLock lock(mu_);
  const auto* peers = peers_ ? &*peers_ : nullptr;
  const PeerIter each = [peers](const std::function<bool(corvcfg::NodeID, const key::NodePublic&)>& yield) {
    if (peers == nullptr) return;
    for (const auto& [id, v] : *peers) {
      // The visitor ends the walk early by returning false.
      if (!yield(id, v->Key)) return;
    }
  };
  routemanager::ExtraAllowedIPs extra = extras(each);
  routemanager::Mutation batch = routeMgr_->Begin();
  batch.SetExtraAllowedIPs(std::move(extra));
  return commitLocked(batch);
}

std::shared_ptr<const routemanager::OutboundTable> nodeBackend::outboundTable() const { return routeMgr_->Outbound(); }

bool nodeBackend::hasDataPlaneAttrs() const { return routeMgr_->HasDataPlaneAttrs(); }

// Does not take mu_. No route set gives an empty list, and sorting makes the result independent of
// the order in which the set yields its prefixes.
std::vector<netip::Prefix> nodeBackend::osRoutes() const {
  const auto routes = routeMgr_->OSRoutes();
  std::vector<netip::Prefix> out = routes ? routes->Prefixes() : std::vector<netip::Prefix>{};
  qvaddr::SortPrefixes(out);
  return out;
}

}  // namespace halvern::ipnlocal
