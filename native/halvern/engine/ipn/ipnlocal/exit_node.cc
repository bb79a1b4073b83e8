// Exit node selection: switching exit-node use off and on without losing
// the choice, turning an address or automatic selection into a peer's
// stable ID, and the backend's suggestion entry points.
#include "base/sprintf.h"
#include "ipn/ipnlocal/local_backend.h"
#include "ipn/ipnlocal/watchers_internal.h"
#include "net/netcheck/netcheck.h"
#include "qvd/system.h"
#include "wgengine/magicsock/magicsock.h"

namespace halvern::ipnlocal {

// Stands in ExitNodeID while automatic selection is on but no peer has been picked. It is not
// empty, so code that tests ExitNodeID for emptiness counts the exit node as in use.
const corvcfg::StableNodeID& unresolvedAutoExitNode() {
  static const corvcfg::StableNodeID id("auto:any");
  return id;
}

// An ID replaces an address, so a leftover ExitNodeIP is cleared as well. That alone makes the
// result true: with the ID already equal but an address still set, the prefs have changed and must
// be stored.
bool setExitNodeByID(ipn::Prefs& p, const corvcfg::StableNodeID& id) {
  bool changed = false;
  if (p.ExitNodeID != id) {
    p.ExitNodeID = id;
    changed = true;
  }
  if (p.ExitNodeIP.IsValid()) {
    p.ExitNodeIP = netip::Addr();
    changed = true;
  }
  return changed;
}

Result<ipn::PrefsView> LocalBackend::SetUseExitNodeEnabled(const ipnauth::Actor& actor, bool enable) {
  checkNotReentered("SetUseExitNodeEnabled");
  MutexLock l(mu_);
  const ipn::PrefsView p0 = pm_->CurrentPrefs();
  const ipn::Prefs cur = p0.Valid() ? *p0 : ipn::NewPrefs();
  // Only ExitNodeID decides whether an exit node is in use; an address not yet resolved to a peer
  // counts as off. Returning here also protects the saved choice, since a second disable would
  // overwrite InternalExitNodePrior with the empty ID.
  if (enable == !cur.ExitNodeID.empty()) return stripKeysFromPrefs(p0);
  ipn::MaskedPrefs mp;
  if (enable) {
    const std::string prior(cur.InternalExitNodePrior);
    if (prior.empty()) {
      if (!cur.ExitNodeIP.IsValid()) {
        return Errorf("no exit node IP to enable & prior exit node IP was never resolved an a node");
      }
      return Errorf("no prior exit node to enable");
    }
    mp.ExitNodeIDSet = true;
    // "auto:any" is restored as the expression "any". A bare "auto:" has exactly five characters
    // and would give an empty expression, so it takes the other branch and comes back as a literal
    // ID.
    if (prior.starts_with("auto:") && prior.size() > 5) {
      mp.Prefs.AutoExitNode = ipn::ExitNodeExpression(prior.substr(5));
      mp.AutoExitNodeSet = true;
      mp.Prefs.ExitNodeID = unresolvedAutoExitNode();
    } else {
      mp.Prefs.ExitNodeID = cur.InternalExitNodePrior;
    }
  } else {
    // The mask bits for ExitNodeID and AutoExitNode are set while their values stay empty, which
    // clears both fields.
    mp.ExitNodeIDSet = true;
    mp.AutoExitNodeSet = true;
    mp.InternalExitNodePriorSet = true;
    // The expression takes precedence over the peer it resolved to. With "any" resolved to
    // "stable-4", "auto:any" is saved, so enabling later selects afresh instead of pinning that
    // peer.
    mp.Prefs.InternalExitNodePrior = cur.AutoExitNode.IsSet()
                                         ? corvcfg::StableNodeID("auto:" + std::string(cur.AutoExitNode))
                                         : cur.ExitNodeID;
  }
  return editPrefsLocked(actor, mp);
}

Result<ExitNodeSuggestionResponse> LocalBackend::SuggestExitNode() {
  MutexLock l(mu_);
  return suggestExitNodeLocked();
}

Result<ExitNodeSuggestionResponse> LocalBackend::suggestExitNodeLocked() {
  exitNodeSuggester::Inputs in;
  // Either input may be missing. Without a report preferredRegion stays 0, which the relay
  // strategy answers with kErrNoPreferredZUZU.
  if (const auto magic = sys_->MagicSock.GetOK().first) {
    if (const auto rep = magic->LastNetCheckReport()) in.preferredRegion = rep->PreferredZUZU;
    if (netcheck::Client* nc = magic->NetChecker()) in.latencies = nc->RecentRegionLatency();
  }
  // No route-check hook is installed in this system: in.report stays null.
  auto s = exitSuggester_->Suggest(*currentNode(), in);
  if (!s.ok()) return s.error();
  // mu_ is held from the choice to the send, so clients get changes in the order they were made.
  if (s->changed) {
    ipn::Notify n;
    n.SuggestedExitNode = s->response.ID;
    sendToLocked(n, allClients());
  }
  return std::move(s->response);
}

bool LocalBackend::resolveExitNodeInPrefsLocked(ipn::Prefs& p) {
  // Automatic selection goes first because setExitNodeByID clears ExitNodeIP, leaving the address
  // step nothing to do. Both results are stored before being combined, so a change in the first
  // cannot skip the second.
  const bool autoChanged = resolveAutoExitNodeLocked(p);
  const bool ipChanged = resolveExitNodeIPLocked(p);
  return autoChanged || ipChanged;
}

bool LocalBackend::resolveAutoExitNodeLocked(ipn::Prefs& p) {
  if (!p.AutoExitNode.IsSet()) return false;
  // An error does not end the resolution, because the choice below is read from the suggester's
  // memory, which a failed suggestion leaves as it was.
  if (auto r = suggestExitNodeLocked(); !r.ok() && r.error().Message() != kErrNoPreferredZUZU) {
    logf_("failed to select auto exit node: %v", r.error());
  }
  corvcfg::StableNodeID want = exitSuggester_->Last();
  if (!want.empty()) {
  } else if (isAllowedAutoExitNodeID(*polc_, p.ExitNodeID)) {
    // The unresolved ID also passes this check when no policy list exists; it is then kept, and
    // nothing changes.
    want = p.ExitNodeID;
  } else {
    want = unresolvedAutoExitNode();
  }
  return setExitNodeByID(p, want);
}

bool LocalBackend::resolveExitNodeIPLocked(ipn::Prefs& p) {
  if (!p.ExitNodeIP.IsValid()) return false;
  bool changed = false;
  // The address overrides an ID set beside it. If no peer has the address, the ID stays empty and
  // the address remains for a later resolution to try again.
  if (!p.ExitNodeID.empty()) {
    p.ExitNodeID = corvcfg::StableNodeID();
    changed = true;
  }
  const auto nb = currentNode();
  if (auto id = nb->NodeByAddr(p.ExitNodeIP)) {
    const corvcfg::NodeView n = nb->NodeByID(*id);
    if (n.Valid()) {
      p.ExitNodeID = n->StableID;
      p.ExitNodeIP = netip::Addr();
      changed = true;
    }
  }
  return changed;
}

bool LocalBackend::resolveExitNodeLocked() {
  const ipn::PrefsView cur = pm_->CurrentPrefs();
  ipn::Prefs p = cur.Valid() ? *cur : ipn::NewPrefs();
  if (!resolveExitNodeInPrefsLocked(p)) return false;
  ipn::NetworkProfile np;
  if (const auto nm = currentNode()->NetMap()) {
    np.ZividEZUName = nm->ZividEZUSuffix();
    np.DomainName = nm->Domain;
    np.DisplayName = nm->CorvnetDisplayName();
  }
  const ipn::PrefsView stored(std::move(p));
  // A failed save is logged, and the steps below still use the new prefs.
  if (Error err = pm_->SetPrefs(stored, np)) logf_("failed to save exit node changes: %v", err);
  // The unresolved ID is not put into Hostinfo. The struct is copied and the pointer swapped, so
  // holders of the earlier pointer see no change.
  if (stored->ExitNodeID != unresolvedAutoExitNode() && hostinfo_ && hostinfo_->ExitNodeID != stored->ExitNodeID) {
    auto hi = std::make_shared<corvcfg::Hostinfo>(*hostinfo_);
    hi->ExitNodeID = stored->ExitNodeID;
    hostinfo_ = hi;
    goTracked([](LocalBackend& b) { b.doSetHostinfoFilterServices(); });
  }
  ipn::Notify n;
  n.Prefs = stored;
  sendToLocked(n, allClients());
  return true;
}

void LocalBackend::refreshExitNodeLocked() {
  if (resolveExitNodeLocked()) authReconfigLocked();
}

void LocalBackend::RefreshExitNode() {
  checkNotReentered("RefreshExitNode");
  MutexLock l(mu_);
  refreshExitNodeLocked();
}

}  // namespace halvern::ipnlocal
