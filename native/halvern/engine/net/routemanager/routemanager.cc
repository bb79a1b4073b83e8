/*
 * Applies staged batches to the maps of peers, prefixes, scores and extras, and derives two tables
 * from them: the outbound one, from prefix to peer route, and the set of routes for the OS. A
 * commit notes the earlier state of affected peers, runs the operations while marking prefixes
 * dirty, then recomputes those prefixes, or everything after a prefs or config change. Both ways
 * must follow the same rules, so a change to one belongs in the other. Published tables are
 * immutable and replaced whole, so a reader keeps a consistent one.
 */
#include "net/routemanager/routemanager.h"

#include <algorithm>
#include <utility>

#include "base/check.h"
#include "net/qvaddr/qvaddr.h"

namespace halvern::routemanager {

using corvcfg::NodeID;
using netip::Prefix;

namespace {

// A peer's state before a commit changed it.
struct peerBefore {
  key::NodePublic key;
  std::vector<Prefix> pfxs;
  bool existed = false;
};

// 1: a single CGNAT address; 2: a single mesh IPv6 address; 0: the rest.
int classify(const Prefix& p) {
  if (!p.IsSingleIP()) return 0;
  if (p.addr().Is4() && qvaddr::CGNATRange().Contains(p.addr())) return 1;
  if (p.addr().Is6() && qvaddr::CorvaneULARange().Contains(p.addr())) return 2;
  return 0;
}

// Only masked prefixes can be in a table; others (an unmasked score prefix)
// must not reach the masking lookups of the tables.
bool canonical(const Prefix& p) { return p.IsValid() && p == p.Masked(); }

// Lets extrasOf return a reference for a peer without extras.
const std::vector<Prefix> kNoPrefixes;

}  // namespace

// Scratch data of one commit: dirty holds the prefixes to recompute, before the first recorded
// state of each affected peer, and rebuild makes the dirty set irrelevant.
struct RouteManager::commitState {
  CommitResult res;
  std::unordered_set<Prefix> dirty;
  std::map<NodeID, peerBefore> before;
  bool rebuild = false;
};

RouteManager::RouteManager(logger::Logf logf)
    : logf_(logf ? std::move(logf) : logger::Discard) {
  // Empty tables are stored at once because applyDirty copies the current ones without checking
  // for null.
  outbound_.Store(std::make_shared<const OutboundTable>());
  os_routes_.Store(std::make_shared<const OSRouteSet>());
}

Mutation RouteManager::Begin() { return Mutation(this, tx_gen_.load()); }

// Takes the lock for outside callers; commit already holds it and so uses allowedIPsLocked
// directly.
std::vector<Prefix> RouteManager::PeerAllowedIPs(NodeID id) const {
  MutexLock l(mu_);
  return allowedIPsLocked(id);
}

CommitResult RouteManager::commit(uint64_t gen, std::vector<stagedOp> ops) {
  uint64_t expected = gen;
  // Begin only reads the generation and commit advances it. If two mutations both begin at 5, the
  // first commit moves it to 6 and the second, still expecting 5, is fatal. An empty commit
  // advances it too.
  if (!tx_gen_.compare_exchange_strong(expected, gen + 1)) {
    Fatal("routemanager: concurrent Begin/Commit detected: caller must serialize mutations");
  }
  MutexLock l(mu_);
  commitState st;
  if (ops.empty()) return st.res;
  for (stagedOp& op : ops) {
    switch (op.kind) {
      case opKind::opUpsertPeer:
        // Recording must come before the change, or the peer's new state would be taken for its
        // old one.
        recordPeer(st, op.peer.ID);
        applyUpsert(st, std::move(op.peer));
        st.res.Upserts++;
        break;
      case opKind::opRemovePeer:
        recordPeer(st, op.id);
        if (applyRemove(st, op.id)) st.res.Removes++;
        break;
      case opKind::opSetPrefs:
        if (op.prefs == prefs_) break;
        // Eligibility depends on the prefs, so every peer's allowed IPs may change. They are
        // recorded before the assignment because allowedIPsLocked reads prefs_.
        recordAllPeers(st);
        prefs_ = op.prefs;
        st.res.PrefsChanged = st.rebuild = true;
        break;
      case opKind::opSetCorvnetConfig:
        if (op.cfg == cfg_) break;
        recordAllPeers(st);
        cfg_ = op.cfg;
        st.res.ConfigChanged = st.rebuild = true;
        break;
      case opKind::opSetScore:
        if (applyScore(st, op)) st.res.ScoreChanges++;
        break;
      case opKind::opSetExtras:
        // Both the old and the new IDs are recorded, since a peer that loses its extras may appear
        // only in the old map.
        for (const auto& [id, _] : extras_) recordPeer(st, id);
        for (const auto& [id, _] : op.extras) recordPeer(st, id);
        if (applyExtras(st, op.extras)) st.res.ExtrasChanged = true;
        break;
    }
  }
  if (st.rebuild) {
    rebuildAll(st);
  } else if (!st.dirty.empty()) {
    applyDirty(st);
  }
  // Comes last because it compares the recorded states with the final peers, prefs and config.
  buildRouteChanges(st);
  return std::move(st.res);
}

void RouteManager::recordPeer(commitState& st, NodeID id) {
  // The first record wins, so a peer removed and added again in one batch is compared with its
  // state before the commit.
  if (st.before.contains(id)) return;
  auto it = peers_.find(id);
  if (it == peers_.end()) {
    st.before.emplace(id, peerBefore{});
  } else {
    st.before.emplace(id, peerBefore{it->second.view.Key, allowedIPsLocked(id), true});
  }
}

void RouteManager::recordAllPeers(commitState& st) {
  for (const auto& [id, _] : peers_) recordPeer(st, id);
}

void RouteManager::applyUpsert(commitState& st, peerView v) {
  Contribs next = contribs(v, extrasOf(v.ID), logf_);
  auto it = peers_.find(v.ID);
  const peerView* prev = it == peers_.end() ? nullptr : &it->second.view;
  const bool attrsChanged = !prev || !prev->SameRouteAttrs(v);
  if (attrsChanged) {
    // A change of key or attributes makes a new route object. The outbound table holds pointers to
    // these, which is why all prefixes of the peer must then become dirty.
    routes_[v.ID] = std::make_shared<const PeerRoute>(PeerRoute{v.Key, v.Jailed, v.MasqAddr4, v.MasqAddr6});
  }
  // Taking the old view out and putting the new one in keeps attr_peers_ equal to the number of
  // peers with such attributes. It has to happen while prev still points at the old view.
  if (prev && prev->HasDataPlaneAttrs()) attr_peers_--;
  if (v.HasDataPlaneAttrs()) attr_peers_++;
  if (!prev) {
    for (const auto& [p, k] : next) {
      by_prefix_[p][v.ID] = k;
      st.dirty.insert(p);
    }
    // The ID is copied first because v is moved from in the same call.
    const NodeID id = v.ID;
    peers_.emplace(id, peerState{std::move(v), std::move(next)});
    return;
  }
  moveContribs(st, v.ID, it->second.contribs, next, attrsChanged);
  it->second = peerState{std::move(v), std::move(next)};
}

// Brings by_prefix_ from one set of contributions to the other. A prefix whose bits change, say
// from 1 to 3, is erased by the first loop and added again by the second. An unchanged one is only
// marked dirty, and only when the peer's route object is new.
void RouteManager::moveContribs(commitState& st, NodeID id, const Contribs& before, const Contribs& after,
                                bool attrsChanged) {
  for (const auto& [p, k] : before) {
    auto a = after.find(p);
    if (a != after.end() && a->second == k) {
      if (attrsChanged) st.dirty.insert(p);
      continue;
    }
    auto bp = by_prefix_.find(p);
    bp->second.erase(id);
    // No empty contributor map stays behind, so a prefix is in by_prefix_ exactly when some peer
    // contributes it.
    if (bp->second.empty()) by_prefix_.erase(bp);
    st.dirty.insert(p);
  }
  for (const auto& [p, k] : after) {
    auto b = before.find(p);
    if (b != before.end() && b->second == k) continue;
    by_prefix_[p][id] = k;
    st.dirty.insert(p);
  }
}

bool RouteManager::applyRemove(commitState& st, NodeID id) {
  auto it = peers_.find(id);
  if (it == peers_.end()) return false;
  for (const auto& [p, _] : it->second.contribs) {
    auto bp = by_prefix_.find(p);
    bp->second.erase(id);
    if (bp->second.empty()) by_prefix_.erase(bp);
    st.dirty.insert(p);
  }
  if (it->second.view.HasDataPlaneAttrs()) attr_peers_--;
  // The peer's extras stay in extras_ and apply again if the same ID comes back.
  peers_.erase(it);
  routes_.erase(id);
  // Scores are ordered by ID and then prefix, so this range holds all of the peer's scores, given
  // that a default Prefix sorts first.
  scores_.erase(scores_.lower_bound({id, Prefix()}), scores_.lower_bound({NodeID(id.value() + 1), Prefix()}));
  return true;
}

bool RouteManager::applyScore(commitState& st, const stagedOp& op) {
  const scoreKey key{op.id, op.pfx};
  auto it = scores_.find(key);
  const int64_t current = it == scores_.end() ? 0 : it->second;
  if (op.score == current) return false;
  if (op.score == 0) {
    // Zero is the same as no entry and is never stored. As current differs from zero here, the
    // entry was found and the iterator is valid.
    scores_.erase(it);
  } else {
    scores_[key] = op.score;
  }
  st.dirty.insert(op.pfx);
  return true;
}

bool RouteManager::applyExtras(commitState& st, const ExtraAllowedIPs& extras) {
  // The IDs are collected first because updateExtras erases from extras_, which must not happen
  // while it is being walked.
  std::vector<NodeID> gone;
  for (const auto& [id, _] : extras_) {
    if (!extras.contains(id)) gone.push_back(id);
  }
  bool changed = false;
  for (NodeID id : gone) changed |= updateExtras(st, id, kNoPrefixes);
  for (const auto& [id, list] : extras) changed |= updateExtras(st, id, list);
  return changed;
}

bool RouteManager::updateExtras(commitState& st, NodeID id, const std::vector<Prefix>& list) {
  if (extrasOf(id) == list) return false;
  if (list.empty()) {
    extras_.erase(id);
  } else {
    extras_[id] = list;
  }
  // For an unknown peer the list is only stored; applyUpsert picks it up when the peer arrives.
  auto it = peers_.find(id);
  if (it != peers_.end()) {
    Contribs next = contribs(it->second.view, list, logf_);
    moveContribs(st, id, it->second.contribs, next, false);
    it->second.contribs = std::move(next);
  }
  return true;
}

const std::vector<Prefix>& RouteManager::extrasOf(NodeID id) const {
  auto it = extras_.find(id);
  return it == extras_.end() ? kNoPrefixes : it->second;
}

bool RouteManager::eligible(NodeID id, contribKind k, const Prefix& pfx) const {
  // The self bit is tried first, so a peer's own address does not depend on RouteAll.
  if ((k & contribSelf) && !(pfx.addr().Is4() && cfg_.DisableIPv4)) return true;
  if (k & contribRoute) {
    // A default route goes only to the chosen exit node, whatever RouteAll says.
    if (qvaddr::IsExitRoute(pfx)) return !prefs_.ExitNodeID.IsZero() && prefs_.ExitNodeID == id;
    return prefs_.RouteAll;
  }
  return (k & contribExtra) != 0;
}

RouteManager::desired RouteManager::desiredFor(const Prefix& pfx, const Contributors& c) const {
  desired d;
  int64_t best_score = 0;
  // Contributors come lowest ID first, so only a higher score displaces one.
  for (const auto& [id, k] : c) {
    if (!eligible(id, k, pfx)) continue;
    // An extra allowed IP alone steers outbound traffic but asks for no OS route, so the check is
    // repeated without that bit.
    d.os = d.os || eligible(id, k & ~contribExtra, pfx);
    auto s = scores_.find({id, pfx});
    const int64_t score = s == scores_.end() ? 0 : s->second;
    // The first eligible peer is taken even with a negative score. With IDs 3 and 7 both at 0, 3
    // wins; with 7 at 5, 7 wins.
    if (!d.route || score > best_score) {
      best_score = score;
      d.route = routes_.at(id);
    }
  }
  return d;
}

// Lists what the peer may carry, even where another peer wins the prefix in the outbound table.
std::vector<Prefix> RouteManager::allowedIPsLocked(NodeID id) const {
  std::vector<Prefix> out;
  auto it = peers_.find(id);
  if (it == peers_.end()) return out;
  for (const auto& [p, k] : it->second.contribs) {
    if (eligible(id, k, p)) out.push_back(p);
  }
  qvaddr::SortPrefixes(out);
  return out;
}

// The count must exceed this: with OneCGNAT the second address brings in the single range route,
// otherwise the 10001st does.
size_t RouteManager::cgnatThreshold() const { return cfg_.OneCGNAT ? 1 : 10000; }

void RouteManager::applyDirty(commitState& st) {
  OutboundTable::Builder out(*outbound_.Load());
  OSRouteSet::Builder os(*os_routes_.Load());
  bool out_changed = false, os_changed = false;
  auto tableSet = [&](const Prefix& p, bool want) {
    if (os.Contains(p) == want) return;
    if (want) {
      os.Insert(p);
    } else {
      os.Delete(p);
    }
    os_changed = true;
  };
  std::vector<Prefix> cgnat_touched;
  for (const Prefix& p : st.dirty) {
    if (!canonical(p)) continue;
    auto bp = by_prefix_.find(p);
    // A prefix without contributors yields an empty result, which removes it from the tables
    // below.
    desired d = bp == by_prefix_.end() ? desired{} : desiredFor(p, bp->second);
    // The exit routes stay in the OS while an exit node is chosen, even when
    // it is absent or offline.
    if (prefs_.ExitNodeSelected && qvaddr::IsExitRoute(p)) d.os = true;
    const auto* current = out.Get(p);
    if (current ? *current != d.route : d.route != nullptr) {
      if (d.route) {
        out.Insert(p, d.route);
      } else {
        out.Delete(p);
      }
      out_changed = true;
    }
    switch (classify(p)) {
      case 0:
        tableSet(p, d.os);
        break;
      case 1:
        // Single CGNAT addresses are only collected here, since whether they get OS routes of
        // their own depends on the count after the whole loop.
        if (d.os) {
          cgnat_pfxs_.insert(p);
        } else {
          cgnat_pfxs_.erase(p);
        }
        cgnat_touched.push_back(p);
        break;
      case 2:
        if (d.os) {
          ula_pfxs_.insert(p);
        } else {
          ula_pfxs_.erase(p);
        }
        break;
    }
  }
  // One range route covers all mesh IPv6 addresses and stays while at least one is wanted.
  tableSet(qvaddr::CorvaneULARange(), !ula_pfxs_.empty());
  const bool coarse = cgnat_pfxs_.size() > cgnatThreshold();
  // Crossing the threshold swaps every address route for the range route, or back. With a
  // threshold of 1, adding a second address removes the first one's route and inserts the range.
  if (coarse != coarse_cgnat_) {
    coarse_cgnat_ = coarse;
    for (const Prefix& p : cgnat_pfxs_) tableSet(p, !coarse);
    tableSet(qvaddr::CGNATRange(), coarse);
  }
  // Addresses dropped in this commit are no longer in cgnat_pfxs_, so the loop above misses them;
  // this one removes their routes.
  for (const Prefix& p : cgnat_touched) tableSet(p, !coarse_cgnat_ && cgnat_pfxs_.contains(p));
  publish(st, out_changed ? std::optional(out.Build()) : std::nullopt,
          os_changed ? std::optional(os.Build()) : std::nullopt);
}

// Starts from empty tables and walks all prefixes, because a prefs or config change can affect any
// of them.
void RouteManager::rebuildAll(commitState& st) {
  OutboundTable::Builder out;
  OSRouteSet::Builder os;
  cgnat_pfxs_.clear();
  ula_pfxs_.clear();
  for (const auto& [p, c] : by_prefix_) {
    const desired d = desiredFor(p, c);
    if (!d.route) continue;
    out.Insert(p, d.route);
    if (!d.os) continue;
    switch (classify(p)) {
      case 0:
        os.Insert(p);
        break;
      case 1:
        cgnat_pfxs_.insert(p);
        break;
      case 2:
        ula_pfxs_.insert(p);
        break;
    }
  }
  if (prefs_.ExitNodeSelected) {
    // Added without looking for a peer that offers them, so the default routes stay while the exit
    // node is absent.
    os.Insert(qvaddr::DefaultRouteV4());
    os.Insert(qvaddr::DefaultRouteV6());
  }
  if (!ula_pfxs_.empty()) os.Insert(qvaddr::CorvaneULARange());
  coarse_cgnat_ = cgnat_pfxs_.size() > cgnatThreshold();
  if (coarse_cgnat_) {
    os.Insert(qvaddr::CGNATRange());
  } else {
    for (const Prefix& p : cgnat_pfxs_) os.Insert(p);
  }
  OutboundTable new_out = out.Build();
  OSRouteSet new_os = os.Build();
  // The rebuild tracks no single changes, so whole tables are compared; an equal one is not
  // published again.
  const bool out_changed = !(new_out == *outbound_.Load());
  const bool os_changed = !(new_os == *os_routes_.Load());
  publish(st, out_changed ? std::optional(std::move(new_out)) : std::nullopt,
          os_changed ? std::optional(std::move(new_os)) : std::nullopt);
}

// Replaces only the tables that are given. The result shares the stored object, so the caller sees
// the same table as later readers.
void RouteManager::publish(commitState& st, std::optional<OutboundTable> out, std::optional<OSRouteSet> os) {
  if (out) {
    auto t = std::make_shared<const OutboundTable>(std::move(*out));
    outbound_.Store(t);
    st.res.OutboundChanged = true;
    st.res.Outbound = std::move(t);
  }
  if (os) {
    auto s = std::make_shared<const OSRouteSet>(std::move(*os));
    os_routes_.Store(s);
    st.res.OSRoutesChanged = true;
    st.res.OSRoutes = std::move(s);
  }
}

void RouteManager::buildRouteChanges(commitState& st) {
  auto& changes = st.res.PeersWithRouteChanges;
  for (const auto& [id, before] : st.before) {
    auto it = peers_.find(id);
    if (it == peers_.end()) {
      // An empty list tells the caller that this key has no allowed IPs any more. A peer both
      // added and removed in this commit is not reported.
      if (before.existed && !before.pfxs.empty()) changes.try_emplace(before.key);
      continue;
    }
    std::vector<Prefix> now = allowedIPsLocked(id);
    const key::NodePublic& key = it->second.view.Key;
    if (before.existed && before.key != key) {
      // try_emplace never overwrites, while the assignments for current keys do. So if another
      // node has taken over the old key, its list survives in whichever order the two are visited.
      if (!before.pfxs.empty()) changes.try_emplace(before.key);
      if (!now.empty()) changes[key] = std::move(now);
    } else if (before.pfxs != now) {
      changes[key] = std::move(now);
    }
  }
}

}  // namespace halvern::routemanager
