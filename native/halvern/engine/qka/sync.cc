/*
 * Works out which updates another node lacks. A node describes its chain as an offer, its head
 * plus a sparse list of older updates, which travels as text. The receiving side builds its own
 * offer, looks for a point both chains share, and replays its chain forward from there to collect
 * what follows. Walks are bounded by iteration limits, and storage errors other than a missing
 * update are returned to the caller.
 */
#include "base/check.h"
#include "base/sprintf.h"
#include "qka/authority.h"

namespace halvern::qka {

const Error& ErrNoIntersection() {
  static const Error& e = *new Error(Error::New("no intersection"));
  return e;
}

// Walks from the head towards the oldest update, collecting checkpoints newest first. The loop
// stops at the oldest before the checkpoint test, so it is listed exactly once, at the end. With
// checkpoints at 0, 10 and 20 the list is 20, 10, 0. A missing update or the iteration limit
// shortens the list without failing.
Result<qka::SyncOffer> Authority::SyncOffer(Chonk& storage) const {
  const AUMHash oldest = oldestAncestor_.Hash();
  qka::SyncOffer offer;
  offer.Head = Head();
  AUMHash cursor = offer.Head;
  for (int i = 0; i < kMaxSyncIter; ++i) {
    Result<AUM> a = storage.AUM(cursor);
    if (!a.ok() && a.error() == ErrNotExist()) break;
    if (!a.ok()) return a.error();
    if (cursor == oldest) break;
    if (a->MessageKind == AUMKind::kCheckpoint) offer.Ancestors.push_back(cursor);
    const std::optional<AUMHash> parent = a->Parent();
    if (!parent) break;
    cursor = *parent;
  }
  offer.Ancestors.push_back(oldest);
  return offer;
}

std::pair<std::string, std::vector<std::string>> FromSyncOffer(const SyncOffer& offer) {
  std::vector<std::string> ancestors;
  ancestors.reserve(offer.Ancestors.size());
  for (const AUMHash& h : offer.Ancestors) ancestors.push_back(h.String());
  return {offer.Head.String(), std::move(ancestors)};
}

Result<SyncOffer> ToSyncOffer(std::string_view head, std::span<const std::string> ancestors) {
  SyncOffer out;
  if (Error err = out.Head.UnmarshalText(head)) return Errorf("head.UnmarshalText: %v", err);
  out.Ancestors.resize(ancestors.size());
  for (size_t i = 0; i < ancestors.size(); ++i) {
    if (Error err = out.Ancestors[i].UnmarshalText(ancestors[i])) {
      return Errorf("ancestor[%d].UnmarshalText: %v", i, err);
    }
  }
  return out;
}

Result<intersection> computeSyncIntersection(Chonk& storage, const SyncOffer& local, const SyncOffer& remote,
                                             StateMemo* memo) {
  // Each ancestor may cost a state computation; an honest offer never lists
  // more than this.
  if (remote.Ancestors.size() > kMaxOfferAncestors) return Errorf("too many ancestors: %d", remote.Ancestors.size());
  intersection out;
  if (local.Head == remote.Head) {
    out.upToDate = true;
    out.headIntersection = local.Head;
    return out;
  }

  Result<AUM> remote_head = storage.AUM(remote.Head);
  // An unknown remote head is normal when the remote side is ahead or has forked, so it falls
  // through to the ancestors; other storage errors end the search.
  if (!remote_head.ok() && remote_head.error() != ErrNotExist()) return remote_head.error();
  if (remote_head.ok()) {
    // Is the remote side behind on our chain?
    AUMHash cursor = local.Head;
    for (int i = 0; i < kMaxSyncIter; ++i) {
      Result<AUM> a = storage.AUM(cursor);
      if (!a.ok() && a.error() == ErrNotExist()) break;
      if (!a.ok()) return a.error();
      if (cursor == remote.Head) {
        out.headIntersection = remote.Head;
        return out;
      }
      const std::optional<AUMHash> parent = a->Parent();
      if (!parent) break;
      cursor = *parent;
    }
  }

  // Ancestors are tried in the order offered. SyncOffer lists newest first, so the first match
  // keeps the list of updates to send short.
  for (const AUMHash& ancestor : remote.Ancestors) {
    Result<State> state = computeStateAt(storage, kMaxIter, ancestor, memo);
    if (!state.ok() && state.error() == ErrNotExist()) continue;
    if (!state.ok()) return Errorf("computeStateAt: %v", state.error());
    const DoneFn at_local_head = [&local](const AUM& cur, const State&) { return cur.Hash() == local.Head; };
    HV_ASSIGN_OR_RETURN(const Position end, fastForward(storage, kMaxIter, *state, at_local_head));
    // The forward walk can also end elsewhere, for instance on another branch, so the ancestor
    // counts only if the walk really reached our head.
    if (end.aum.Hash() == local.Head) {
      out.tailIntersection = ancestor;
      return out;
    }
  }
  return ErrNoIntersection();
}

Result<std::vector<AUM>> Authority::MissingAUMs(Chonk& storage, const qka::SyncOffer& remote) const {
  Result<qka::SyncOffer> local = SyncOffer(storage);
  if (!local.ok()) return Errorf("local syncOffer: %v", local.error());
  // Shared by both steps, so the state computed at the intersection can be reused for the replay.
  StateMemo memo;
  Result<intersection> isect = computeSyncIntersection(storage, *local, remote, &memo);
  if (!isect.ok()) return Errorf("intersection: %v", isect.error());
  if (isect->upToDate) return std::vector<AUM>();
  std::optional<AUMHash> start = isect->headIntersection ? isect->headIntersection : isect->tailIntersection;
  if (!start) Fatal("unreachable");

  HV_ASSIGN_OR_RETURN(const State state, computeStateAt(storage, kMaxIter, *start, &memo));
  std::vector<AUM> out;
  // Returning false keeps the walk going to the end of the chain. The starting update is left out
  // because the remote side already has it.
  const DoneFn collect = [&](const AUM& cur, const State&) {
    if (cur.Hash() != *start) out.push_back(cur);
    return false;
  };
  HV_RETURN_IF_ERROR(fastForward(storage, kMaxIter, state, collect).error());
  return out;
}

}  // namespace halvern::qka
