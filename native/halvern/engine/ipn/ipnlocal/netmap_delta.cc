// Incremental changes between full maps: peer mutations, a new packet filter
// and new user profiles, applied without rebuilding the map.
#include <unordered_set>

#include "base/sprintf.h"
#include "corvcfg/capability.h"
#include "envknob/envknob.h"
#include "ipn/ipnlocal/local_backend.h"
#include "ipn/ipnlocal/watchers_internal.h"
#include "net/qvaddr/qvaddr.h"
#include "qvd/system.h"
#include "util/clientmetric/clientmetric.h"
#include "wgengine/magicsock/magicsock.h"

namespace halvern::ipnlocal {

namespace {

// Applies incremental changes to the current node and passes them on to the magic socket, the
// engine, the disk cache and the clients watching the bus. Peer mutations, packet filters and user
// profiles each have an entry point that takes mu_, changes the node backend first and then
// informs the parts that depend on it. The two free functions in between are helpers of the peer
// path: one folds mutations into patches for clients, the other decides whether the exit node
// suggestion must be worked out again. The counters record what was applied.
clientmetric::Metric* deltaCounter(std::string_view name) {
  auto m = clientmetric::Default().GetOrCreate(name, clientmetric::Type::kCounter);
  HV_CHECK(m.ok(), "ipnlocal: counter");
  return *m;
}

struct deltaMetrics {
  clientmetric::Metric* upserted = deltaCounter("localbackend_netmap_delta_peer_upserted");
  clientmetric::Metric* removed = deltaCounter("localbackend_netmap_delta_peer_removed");
  clientmetric::Metric* patched = deltaCounter("localbackend_netmap_delta_peer_patched");
  clientmetric::Metric* packetFilter = deltaCounter("localbackend_update_packet_filter");
  clientmetric::Metric* userProfiles = deltaCounter("localbackend_update_user_profiles");
};

// The counters are created on the first call, and once only, even if several threads arrive
// together.
const deltaMetrics& metricsOfDeltas() {
  static const deltaMetrics m;
  return m;
}

bool offersExit(const corvcfg::NodeView& n) {
  if (!n->AllowedIPs) return false;
  for (const netip::Prefix& p : *n->AllowedIPs) {
    if (p.bits() == 0) return true;
  }
  return false;
}

}  // namespace

// Folds the mutations into one change per node, in order of first appearance; a later value for
// the same field wins. Online and last-seen for node 7 followed by endpoints for node 9 give two
// entries, the first with both fields set. Upserts and removals are passed over because the caller
// sends them in fields of their own. A mutation of a kind not handled here makes the whole result
// nullopt, while an empty list means there was nothing to patch.
std::optional<std::vector<corvcfg::PeerChange>> ipnBusPeerChangedPatchFromNodeMutations(
    const std::vector<netmap::NodeMutation>& muts) {
  std::vector<corvcfg::PeerChange> out;
  std::unordered_map<corvcfg::NodeID, size_t> at;
  for (const netmap::NodeMutation& m : muts) {
    if (m.As<netmap::NodeMutationUpsert>() != nullptr || m.As<netmap::NodeMutationRemove>() != nullptr) continue;
    const corvcfg::NodeID id = m.NodeIDBeingMutated();
    auto [it, fresh] = at.try_emplace(id, out.size());
    if (fresh) {
      out.emplace_back();
      out.back().NodeID = id;
    }
    // The reference is taken after the vector has grown, since growth can move the elements; the
    // map holds indexes for the same reason.
    corvcfg::PeerChange& pc = out[it->second];
    if (const auto* z = m.As<netmap::NodeMutationZUZUHome>()) {
      pc.ZUZURegion = z->ZUZURegion;
    } else if (const auto* e = m.As<netmap::NodeMutationEndpoints>()) {
      pc.Endpoints = e->Endpoints;
    } else if (const auto* o = m.As<netmap::NodeMutationOnline>()) {
      pc.Online = o->Online;
    } else if (const auto* l = m.As<netmap::NodeMutationLastSeen>()) {
      pc.LastSeen = l->LastSeen;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// True if a mutation of any kind touches the suggested node, or if a node offering an exit changes
// its online state. Nodes that nb does not know are passed over, and an empty suggestion matches
// no node.
bool mutationsAreWorthyOfRecalculatingSuggestedExitNode(const std::vector<netmap::NodeMutation>& muts,
                                                        const nodeBackend& nb,
                                                        const corvcfg::StableNodeID& suggested) {
  for (const netmap::NodeMutation& m : muts) {
    const corvcfg::NodeView n = nb.NodeByID(m.NodeIDBeingMutated());
    if (!n.Valid()) continue;
    if (!suggested.empty() && n->StableID == suggested) return true;
    if (m.As<netmap::NodeMutationOnline>() != nullptr && offersExit(n)) return true;
  }
  return false;
}

// The change is applied under mu_, while the notification is only built there and sent after the
// lock is released. The result is true even when there is no map.
bool LocalBackend::UpdateNetmapDelta(const std::vector<netmap::NodeMutation>& in) {
  const auto& ms = metricsOfDeltas();
  const localapi::DeadlockCheckDone check = CheckDeadlocks();
  std::optional<ipn::Notify> notify;
  {
    MutexLock lk(mu_);
    // Only the mutations that pass this filter count from here on; the unfiltered input is not
    // used again.
    const std::vector<netmap::NodeMutation> muts = qkaLocked().FilterDeltaMutsLocked(in);
    const auto nb = currentNode();
    const nodeBackend::deltaChanges changes = nb->UpdateNetmapDelta(muts);
    driveGen_++;

    const auto magic = sys_->MagicSock.GetOK().first;
    // An upsert or removal is structural and leads to a reconfiguration as well as a notification;
    // an online or last-seen change leads to a notification only. A batch with nothing but
    // endpoint changes sets neither flag and clients are not told, though such a patch goes along
    // when another mutation in the batch sets one.
    bool structural = false, worthTelling = false;
    std::vector<corvcfg::NodeID> changed;
    std::vector<corvcfg::NodeID> removedIDs;
    std::vector<corvcfg::NodeView> upserted;
    for (const netmap::NodeMutation& m : muts) {
      if (const auto* rm = m.As<netmap::NodeMutationRemove>()) {
        if (magic) magic->RemovePeer(rm->ID);
        ms.removed->Add(1);
        removedIDs.push_back(rm->ID);
        structural = true;
      } else if (const auto* up = m.As<netmap::NodeMutationUpsert>()) {
        if (magic) magic->UpsertPeer(up->Node);
        ms.upserted->Add(1);
        changed.push_back(up->Node->ID);
        upserted.push_back(up->Node);
        structural = true;
      } else {
        ms.patched->Add(1);
        changed.push_back(m.NodeIDBeingMutated());
        if (m.As<netmap::NodeMutationOnline>() != nullptr || m.As<netmap::NodeMutationLastSeen>() != nullptr) {
          worthTelling = true;
        }
      }
    }
    // Given the whole batch after the loop, so that peers upserted in it have already been handed
    // over when their patches are applied.
    if (magic) magic->UpdateNetmapDelta(muts);

    for (const auto& [k, routes] : changes.routeChanges) e_->SyncDevicePeer(k);
    setDataPlanePeerRoutes();
    for (const auto& k : changes.discoChanged) e_->MarkDevicePeerForHandshake(k);

    if (structural) {
      // The engine gets the current self node before the reconfiguration runs.
      if (const corvcfg::NodeView self = nb->Self(); self.Valid()) e_->SetSelfNode(self);
      authReconfigLocked();
    }

    const ipn::PrefsView prefs = currentPrefsLocked();
    // With an automatic exit node, the node in use going offline calls for a new choice at once.
    // One refresh is enough for the batch, hence the break.
    if (prefs.Valid() && prefs->AutoExitNode.IsSet()) {
      for (const netmap::NodeMutation& m : muts) {
        const auto* on = m.As<netmap::NodeMutationOnline>();
        if (on == nullptr || on->Online) continue;
        const corvcfg::NodeView n = nb->NodeByID(on->ID);
        if (n.Valid() && n->StableID == prefs->ExitNodeID) {
          refreshExitNodeLocked();
          break;
        }
      }
    }

    const auto nm = nb->NetMap();
    if (nm && mutationsAreWorthyOfRecalculatingSuggestedExitNode(muts, *nb, exitSuggester_->Last())) {
      (void)suggestExitNodeLocked();
    }

    if (!nm) {
      logf_("[unexpected] got node mutations but netmap is nil; mutations not applied");
    } else {
      if (nb->SelfHasCapOr(corvcfg::nodecap::Cap("cache-network-maps"), false) &&
          envknob::boolOr("QV_USE_CACHED_NETMAP", true)) {
        std::vector<corvcfg::NodeView> nodes;
        std::unordered_set<corvcfg::NodeID> seen;
        // A peer with both an online and a last-seen mutation is listed twice in changed but
        // written once. What is written is its state after the whole batch, read back from nb; an
        // ID that nb no longer finds is skipped, and removals are passed separately.
        for (const corvcfg::NodeID id : changed) {
          if (!seen.insert(id).second) continue;
          if (const corvcfg::NodeView n = nb->PeerByID(id); n.Valid()) nodes.push_back(n);
        }
        if (!nodes.empty() || !changes.removed.empty()) {
          diskCacheLocked().WritePeerDelta(ctx_, cacheProfileLocked(), std::move(nodes), changes.removed);
        }
      }
      if (structural || worthTelling) {
        ipn::Notify n;
        if (!removedIDs.empty()) n.PeersRemoved = std::move(removedIDs);
        if (!upserted.empty()) {
          std::vector<corvcfg::NodeView> copies;
          copies.reserve(upserted.size());
          for (const auto& v : upserted) copies.emplace_back(*v.AsStruct());
          n.PeersChanged = std::move(copies);
        }
        auto patch = ipnBusPeerChangedPatchFromNodeMutations(muts);
        // A failed conversion costs only the patch; removals and upserts collected above are still
        // sent.
        if (!patch) {
          logf_("[unexpected] got mutations worthy of telling IPN bus but failed to convert to peer changes");
        } else if (!patch->empty()) {
          n.PeerChangedPatch = std::move(*patch);
        }
        notify = std::move(n);
      }
    }
  }
  // Must stay outside the block above, as sendTo is the variant called without mu_ held.
  if (notify) sendTo(*notify, allClients());
  return true;
}

// Returns false and changes nothing while there is no map. The node backend receives the new rules
// before updateFilterLocked runs, so the filter is brought up to date after the rules are in
// place.
bool LocalBackend::UpdatePacketFilter(views::Slice<corvcfg::FilterRule> rules,
                                      const std::vector<filtertype::Match>& matches) {
  const localapi::DeadlockCheckDone check = CheckDeadlocks();
  bool handled = false;
  {
    MutexLock lk(mu_);
    const auto nb = currentNode();
    if (nb->NetMap()) {
      metricsOfDeltas().packetFilter->Add(1);
      nb->setPacketFilter(std::move(rules), wire::List<filtertype::Match>(matches));
      updateFilterLocked(currentPrefsLocked());
      driveGen_++;
      handled = true;
    }
  }
  return handled;
}

// An empty set counts as handled without taking the lock; without a map the result is false. The
// notification carries only the profiles passed in, not the merged set, and is sent while mu_ is
// still held, hence sendToLocked.
bool LocalBackend::UpdateUserProfiles(const std::map<corvcfg::UserID, corvcfg::UserProfileView>& profiles) {
  if (profiles.empty()) return true;
  const localapi::DeadlockCheckDone check = CheckDeadlocks();
  bool handled = false;
  {
    MutexLock lk(mu_);
    const auto nb = currentNode();
    if (nb->NetMap()) {
      metricsOfDeltas().userProfiles->Add(1);
      nb->mergeUserProfiles(profiles);
      ipn::Notify n;
      n.UserProfiles = profiles;
      sendToLocked(n, allClients());
      handled = true;
    }
  }
  return handled;
}

}  // namespace halvern::ipnlocal
