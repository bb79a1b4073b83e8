/*
 * Shrinks a map response by turning whole peer records into small patches where the difference
 * allows it. patchifyPeersChanged walks the changed peers, patchifyPeer finds the session's stored
 * copy under a read lock, and peerChangeDiff compares the two copies field by field. A peer ends
 * up as a patch, as nothing when no compared field differs, or as the untouched full record when a
 * patch can't express the change. The comparison is driven by a table that classifies Node fields
 * by name, built on first use, which refuses to run with a field it doesn't know. Reasons for
 * keeping full records can be counted in a published metric.
 */
#include <algorithm>
#include <string>
#include <vector>

#include "base/check.h"
#include "control/controlclient/map_session.h"
#include "control/controlclient/settings.h"
#include "metrics/metrics.h"
#include "metrics/vars.h"
#include "types/dnstype/dnstype.h"

namespace halvern::controlclient {

using corvcfg::Node;
using corvcfg::NodeView;
using corvcfg::PeerChange;

namespace {

// How peerChangeDiff treats one Node field.
enum class DiffField {
  // Each value from here to kExitNodeDNSResolvers has its own case in peerChangeDiff, which
  // decides whether a difference there can be patched or forces the full record.
  kID,
  kStableID,
  kName,
  kUser,
  kSharer,
  kKey,
  kKeyExpiry,
  kKeySignature,
  kMachine,
  kDiscoKey,
  kAddresses,
  kAllowedIPs,
  kEndpoints,
  kLegacyZUZUString,
  kHomeZUZU,
  kHostinfo,
  kCreated,
  kCap,
  kTags,
  kPrimaryRoutes,
  kLastSeen,
  kOnline,
  kMachineAuthorized,
  kCapMap,
  kUnsignedPeerAPIOnly,
  kExpired,
  kSelfNodeV4MasqAddrForThisPeer,
  kSelfNodeV6MasqAddrForThisPeer,
  kIsWireGuardOnly,
  kIsJailed,
  kExitNodeDNSResolvers,
  // A known field whose differences are ignored on purpose: two records that differ only in such
  // fields count as equal, and the change is dropped.
  kNotCompared,
  // Marks a name that the table lacks. nodeFieldKinds stops on it, so a new Node field can't be
  // skipped silently.
  kUnknown,
};

// Matches the exact name, case included, by a linear scan. The cost hardly matters because
// nodeFieldKinds keeps the results. A new Node field needs a row here, and unless it is to be
// ignored, an enum value and a case in peerChangeDiff as well.
DiffField classifyNodeField(std::string_view name) {
  static constexpr std::pair<std::string_view, DiffField> kTable[] = {
      {"ID", DiffField::kID},
      {"StableID", DiffField::kStableID},
      {"Name", DiffField::kName},
      {"User", DiffField::kUser},
      {"Sharer", DiffField::kSharer},
      {"Key", DiffField::kKey},
      {"KeyExpiry", DiffField::kKeyExpiry},
      {"KeySignature", DiffField::kKeySignature},
      {"Machine", DiffField::kMachine},
      {"DiscoKey", DiffField::kDiscoKey},
      {"Addresses", DiffField::kAddresses},
      {"AllowedIPs", DiffField::kAllowedIPs},
      {"Endpoints", DiffField::kEndpoints},
      {"LegacyZUZUString", DiffField::kLegacyZUZUString},
      {"HomeZUZU", DiffField::kHomeZUZU},
      {"Hostinfo", DiffField::kHostinfo},
      {"Created", DiffField::kCreated},
      {"Cap", DiffField::kCap},
      {"Tags", DiffField::kTags},
      {"PrimaryRoutes", DiffField::kPrimaryRoutes},
      {"LastSeen", DiffField::kLastSeen},
      {"Online", DiffField::kOnline},
      {"MachineAuthorized", DiffField::kMachineAuthorized},
      {"Capabilities", DiffField::kNotCompared},
      {"CapMap", DiffField::kCapMap},
      {"UnsignedPeerAPIOnly", DiffField::kUnsignedPeerAPIOnly},
      {"ComputedName", DiffField::kNotCompared},
      {"computedHostIfDifferent", DiffField::kNotCompared},
      {"ComputedNameWithHost", DiffField::kNotCompared},
      {"DataPlaneAuditLogID", DiffField::kNotCompared},
      {"Expired", DiffField::kExpired},
      {"SelfNodeV4MasqAddrForThisPeer", DiffField::kSelfNodeV4MasqAddrForThisPeer},
      {"SelfNodeV6MasqAddrForThisPeer", DiffField::kSelfNodeV6MasqAddrForThisPeer},
      {"IsWireGuardOnly", DiffField::kIsWireGuardOnly},
      {"IsJailed", DiffField::kIsJailed},
      {"ExitNodeDNSResolvers", DiffField::kExitNodeDNSResolvers},
      {"StableCorvnetID", DiffField::kNotCompared},
  };
  for (const auto& [n, f] : kTable) {
    if (n == name) return f;
  }
  return DiffField::kUnknown;
}

// The classification of every Node field, in declaration order; built once.
const std::vector<DiffField>& nodeFieldKinds() {
  // Initialising a function-local static is thread-safe, so concurrent first calls build one
  // vector. It is never freed, so the returned reference stays valid until the process ends.
  static const std::vector<DiffField>* kinds = [] {
    auto* out = new std::vector<DiffField>();
    // Entry i of the result belongs to entry i of getNodeFields. peerChangeDiff relies on this
    // when it reports names[i] for a miss, so nothing may be skipped or reordered here.
    for (std::string_view name : getNodeFields()) {
      DiffField f = classifyNodeField(name);
      if (f == DiffField::kUnknown) Fatal("unhandled field: " + std::string(name));
      out->push_back(f);
    }
    return out;
  }();
  return *kinds;
}

// Two absent addresses are equal, and one absent address differs from any present one. Present
// addresses are compared by value, not by reference.
bool sameMasqAddr(const wire::Ref<netip::Addr>& a, const wire::Ref<netip::Addr>& b) {
  if (!a || !b) return a.has_value() == b.has_value();
  return *a == *b;
}

// Order matters: the same two resolvers listed the other way round count as a change. Checking the
// lengths first keeps the index into b in range.
bool sameResolvers(const wire::List<wire::Ref<dnstype::Resolver>>& a,
                   const wire::List<wire::Ref<dnstype::Resolver>>& b) {
  if (a->size() != b->size()) return false;
  for (size_t i = 0; i < a->size(); ++i) {
    if (!dnstype::Equal((*a)[i], (*b)[i])) return false;
  }
  return true;
}

bool sameCapValues(const wire::List<corvcfg::RawMessage>& a, const wire::List<corvcfg::RawMessage>& b) {
  return *a == *b;
}

// Whether the old CapMap differs from the new one in a way a patch shows;
// fills the patch's CapMap when it does.
bool diffCapMap(const wire::Nullable<corvcfg::NodeCapMap>& was, const wire::Nullable<corvcfg::NodeCapMap>& now,
                wire::Nullable<corvcfg::NodeCapMap>* out) {
  // With equal sizes, finding each old name in the new map proves that the names match, so one
  // pass over the old map is enough. {c1:[1]} against {c9:[1]} fails at find, and {c1:[1]} against
  // {c1:[2]} fails on the values. An absent map and an empty one both have size 0 and count as
  // equal.
  if (was->size() == now->size()) {
    for (const auto& [cap, values] : *was) {
      auto it = now->find(cap);
      if (it == now->end() || !sameCapValues(values, it->second)) {
        *out = now;
        return true;
      }
    }
    return false;
  }
  // The patch carries the whole new map, not just the capabilities that changed, so a removed name
  // disappears by being left out.
  if (now) {
    *out = now;
  } else {
    // Present and empty, so that applying the patch clears them.
    out->emplace();
  }
  return true;
}

// The metric is created and published on the first call, so it doesn't exist under its public name
// until a miss has been counted or a count has been read.
std::shared_ptr<metrics::LabelMap> patchifyMissStats() {
  static const std::shared_ptr<metrics::LabelMap> m = [] {
    auto lm = std::make_shared<metrics::LabelMap>("why");
    metrics::Publish("counter_patchify_miss", lm);
    return lm;
  }();
  return m;
}

}  // namespace

std::span<const std::string_view> getNodeFields() { return corvcfg::NodeFieldNames(); }

// Answers for a single name without going through nodeFieldKinds, so a test can report an
// unclassified field instead of hitting Fatal.
bool nodeFieldClassified(std::string_view name) { return classifyNodeField(name) != DiffField::kUnknown; }

void patchifyMissOnFalse(std::string_view why) { patchifyMissStats()->Add(why, 1); }

// A reason with no counter yet gives a null pointer from the cast and reads as 0.
int64_t patchifyMissCount(std::string_view why) {
  auto v = std::dynamic_pointer_cast<metrics::IntVar>(patchifyMissStats()->Map().Get(why));
  return v ? v->Value() : 0;
}

// Has three outcomes: a patch with true, no patch with true when nothing that counts has changed,
// and no patch with false when the full record is needed. In the last case onMiss, if set, is
// called once with the first field in declaration order that blocked the patch.
std::pair<std::optional<PeerChange>, bool> peerChangeDiff(const NodeView& old_view, const Node& n,
                                                           const std::function<void(std::string_view)>& onMiss) {
  const Node& was = *old_view;
  std::optional<PeerChange> pc;
  // Creates the patch at the first difference. An empty pc after the loop is therefore what tells
  // the caller that the records are equal, so cases must not call this without a change to store.
  auto patch = [&]() -> PeerChange& {
    if (!pc) pc.emplace();
    return *pc;
  };
  const std::vector<DiffField>& kinds = nodeFieldKinds();
  std::span<const std::string_view> names = getNodeFields();
  for (size_t i = 0; i < kinds.size(); ++i) {
    bool unpatchable = false;
    switch (kinds[i]) {
      case DiffField::kID:
        unpatchable = was.ID != n.ID;
        break;
      case DiffField::kStableID:
        unpatchable = was.StableID != n.StableID;
        break;
      case DiffField::kName:
        unpatchable = was.Name != n.Name;
        break;
      case DiffField::kUser:
        unpatchable = was.User != n.User;
        break;
      case DiffField::kSharer:
        unpatchable = was.Sharer != n.Sharer;
        break;
      case DiffField::kKey:
        if (!(was.Key == n.Key)) patch().Key = n.Key;
        break;
      case DiffField::kKeyExpiry:
        // Equal compares instants, so 01:00 at +01:00 and 00:00 UTC on the same day make no patch.
        if (!was.KeyExpiry.Equal(n.KeyExpiry)) patch().KeyExpiry = n.KeyExpiry;
        break;
      case DiffField::kKeySignature:
        if (was.KeySignature != n.KeySignature) {
          // An empty signature in a patch reads as "unchanged"; only the
          // full record can take the signature away.
          if (n.KeySignature.empty()) {
            unpatchable = true;
          } else {
            patch().KeySignature = n.KeySignature;
          }
        }
        break;
      case DiffField::kMachine:
        unpatchable = !(was.Machine == n.Machine);
        break;
      case DiffField::kDiscoKey:
        if (!(was.DiscoKey == n.DiscoKey)) patch().DiscoKey = n.DiscoKey;
        break;
      case DiffField::kAddresses:
        unpatchable = *was.Addresses != *n.Addresses;
        break;
      case DiffField::kAllowedIPs:
        unpatchable = *was.AllowedIPs != *n.AllowedIPs;
        break;
      case DiffField::kEndpoints:
        if (*was.Endpoints != *n.Endpoints) patch().Endpoints = n.Endpoints;
        break;
      case DiffField::kLegacyZUZUString:
        // Both sides are tested, so a stored peer that still holds the old string stops here just
        // as an incoming one does.
        if (!was.LegacyZUZUString.empty() || !n.LegacyZUZUString.empty()) {
          Fatal("unexpected; caller should've already called upgradeNode");
        }
        break;
      case DiffField::kHomeZUZU:
        if (was.HomeZUZU != n.HomeZUZU) {
          // A zero region in a patch reads as "unchanged".
          if (n.HomeZUZU.IsZero()) {
            unpatchable = true;
          } else {
            patch().ZUZURegion = n.HomeZUZU;
          }
        }
        break;
      case DiffField::kHostinfo:
        unpatchable = !was.Hostinfo.Equal(n.Hostinfo);
        break;
      case DiffField::kCreated:
        unpatchable = !was.Created.Equal(n.Created);
        break;
      case DiffField::kCap:
        if (was.Cap != n.Cap) {
          // Follows the same rule as the home region: 100 to 101 becomes a patch with Cap 101,
          // while 100 to 0 keeps the full record because a zero would read as no change.
          if (n.Cap.IsZero()) {
            unpatchable = true;
          } else {
            patch().Cap = n.Cap;
          }
        }
        break;
      case DiffField::kTags:
        unpatchable = *was.Tags != *n.Tags;
        break;
      case DiffField::kPrimaryRoutes:
        unpatchable = *was.PrimaryRoutes != *n.PrimaryRoutes;
        break;
      case DiffField::kLastSeen:
        // Compared only when both records carry a time. A value that appears or disappears neither
        // makes a patch nor blocks one.
        if (was.LastSeen && n.LastSeen && !was.LastSeen->Equal(*n.LastSeen)) patch().LastSeen = *n.LastSeen;
        break;
      case DiffField::kOnline:
        // As with LastSeen, going from absent to true is ignored, while false to true makes a
        // patch.
        if (was.Online && n.Online && *was.Online != *n.Online) patch().Online = *n.Online;
        break;
      case DiffField::kMachineAuthorized:
        unpatchable = was.MachineAuthorized != n.MachineAuthorized;
        break;
      case DiffField::kCapMap: {
        wire::Nullable<corvcfg::NodeCapMap> cm;
        if (diffCapMap(was.CapMap, n.CapMap, &cm)) patch().CapMap = std::move(cm);
        break;
      }
      case DiffField::kUnsignedPeerAPIOnly:
        unpatchable = was.UnsignedPeerAPIOnly != n.UnsignedPeerAPIOnly;
        break;
      case DiffField::kExpired:
        unpatchable = was.Expired != n.Expired;
        break;
      case DiffField::kSelfNodeV4MasqAddrForThisPeer:
        unpatchable = !sameMasqAddr(was.SelfNodeV4MasqAddrForThisPeer, n.SelfNodeV4MasqAddrForThisPeer);
        break;
      case DiffField::kSelfNodeV6MasqAddrForThisPeer:
        unpatchable = !sameMasqAddr(was.SelfNodeV6MasqAddrForThisPeer, n.SelfNodeV6MasqAddrForThisPeer);
        break;
      case DiffField::kIsWireGuardOnly:
        unpatchable = was.IsWireGuardOnly != n.IsWireGuardOnly;
        break;
      case DiffField::kIsJailed:
        unpatchable = was.IsJailed != n.IsJailed;
        break;
      case DiffField::kExitNodeDNSResolvers:
        unpatchable = !sameResolvers(was.ExitNodeDNSResolvers, n.ExitNodeDNSResolvers);
        break;
      case DiffField::kNotCompared:
      case DiffField::kUnknown:
        break;
    }
    // Returning here throws away any patch built from earlier fields, so a caller never receives
    // one that covers part of the change. A new KeyExpiry together with new Addresses, for
    // example, gives no patch at all.
    if (unpatchable) {
      if (onMiss) onMiss(names[i]);
      return {std::nullopt, false};
    }
  }
  // The ID is filled in last and only on an existing patch; setting it earlier would make equal
  // records look changed.
  if (pc) pc->NodeID = n.ID;
  return {std::move(pc), true};
}

std::pair<std::optional<PeerChange>, bool> mapSession::patchifyPeer(
    const Node& n, const std::function<void(std::string_view)>& onMiss) const {
  // The lock is held through the whole diff because the stored peer is passed on by reference into
  // the map. onMiss runs under it too, so a callback must not try to take peersMu for writing.
  ReaderLock lock(peersMu);
  auto it = peers.find(n.ID);
  if (it == peers.end()) {
    if (onMiss) onMiss("peer_not_found");
    return {std::nullopt, false};
  }
  return peerChangeDiff(it->second, n, onMiss);
}

// Rewrites resp in place. Records that can't be patched stay in PeersChanged in their original
// order, and the others move to PeersChangedPatch or vanish.
void mapSession::patchifyPeersChanged(corvcfg::MapResponse* resp) const {
  if (!resp->PeersChanged) return;
  // Left empty unless the knob is on, in which case misses are not counted. The knob is read once
  // per response.
  std::function<void(std::string_view)> onMiss;
  if (DevKnob().PatchifyPeerMiss()) onMiss = patchifyMissOnFalse;
  std::vector<wire::Ref<Node>> kept;
  for (wire::Ref<Node>& n : *resp->PeersChanged) {
    if (!n) {
      // Nothing to compare; left for the full path to deal with.
      kept.push_back(std::move(n));
      continue;
    }
    auto [pc, ok] = patchifyPeer(*n, onMiss);
    if (!ok) {
      kept.push_back(std::move(n));
      continue;
    }
    // Counts each record taken out of PeersChanged, including those that turn out equal. An
    // identical peer thus raises both this counter and PatchifiedPeerEqual.
    metrics().PatchifiedPeer->Add(1);
    if (DevKnob().PatchifyPeer()) {
      Result<std::string> js = pc ? wire::Marshal(*pc) : Result<std::string>(std::string("null"));
      logf("debug: patchifyPeer[ID=%v]: %s", n->ID.value(), js.ok() ? *js : std::string("null"));
    }
    if (pc) {
      // Patches the server sent itself are kept, and the generated ones go after them.
      if (!resp->PeersChangedPatch) resp->PeersChangedPatch.emplace();
      resp->PeersChangedPatch->push_back(std::move(*pc));
    } else {
      metrics().PatchifiedPeerEqual->Add(1);
    }
  }
  // An empty list becomes an absent one, so code that checks for PeersChanged sees that no full
  // records remain.
  if (kept.empty()) {
    resp->PeersChanged.reset();
  } else {
    resp->PeersChanged = std::move(kept);
  }
}

}  // namespace halvern::controlclient
