/*
 * Verifies single updates against a state and rebuilds chains and states from stored updates.
 * Forward walks share one loop, fastForwardWithAdvancer, which reads the children of the current
 * update and lets an advancer choose and apply one: advanceByPrimary settles forks by rank, while
 * computeStateAt follows hashes collected on a walk back. computeActiveChain ties these together:
 * it walks the heads back to their oldest stored updates, settles on one of those, then walks
 * forward from it by the primary rule. Nothing is kept between calls; a StateMemo, when given,
 * belongs to the caller.
 */
#include "qka/chain.h"

#include <algorithm>
#include <map>
#include <unordered_set>

#include "base/check.h"
#include "base/sprintf.h"
#include "util/ed25519/ed25519.h"

namespace halvern::qka {

// Kind and length are checked first, so an unusable key gets its own error instead of "invalid
// signature". ZIP 215 fixes how edge-case signatures are judged, so implementations that follow it
// agree on which ones are valid.
Error signatureVerify(const qkatype::Signature& s, const qkatype::AUMSigHash& hash, const Key& key) {
  if (key.Kind != KeyKind::k25519) return Errorf("unhandled key type: %v", KeyKindString(key.Kind));
  if (key.Public.size() != 32) return Errorf("ed25519 key has wrong length: %d", key.Public.size());
  if (!ed25519::VerifyZIP215(key.Public, hash, s.Signature)) return Error::New("invalid signature");
  return Error();
}

Error checkParent(const State& state, const AUM& update) {
  const std::optional<AUMHash> parent = update.Parent();
  if (!parent) return Error::New("aum has no parent");
  if (!state.LastAUMHash) return Error::New("cannot check update parent hash against a state with no previous AUM");
  if (*parent != *state.LastAUMHash) {
    return Errorf("aum with parent %x cannot be applied to a state with parent %x", *parent, *state.LastAUMHash);
  }
  return Error();
}

Error aumVerify(const AUM& update, const State& state, bool is_genesis_aum) {
  if (Error err = update.StaticValidate()) return Errorf("invalid: %v", err);
  // Comes before the signatures because their keys are looked up in state, which is the right key
  // set only if it is the state the parent left behind.
  if (!is_genesis_aum) HV_RETURN_IF_ERROR(checkParent(state, update));
  if (update.Signatures.empty()) return Error::New("unsigned AUM");
  const qkatype::AUMSigHash sig_hash = update.SigHash();
  for (size_t i = 0; i < update.Signatures.size(); ++i) {
    Result<Key> k = state.GetKey(update.Signatures[i].KeyID);
    if (!k.ok()) return Errorf("bad keyID on signature %d: %v", i, k.error());
    if (Error err = signatureVerify(update.Signatures[i], sig_hash, *k)) return Errorf("signature %d: %v", i, err);
  }
  // The count is taken before the removal: with two keys in the state a removal passes here and
  // leaves one.
  if (update.MessageKind == AUMKind::kRemoveKey && state.Keys.size() == 1) {
    Result<qkatype::KeyID> id = state.Keys[0].ID();
    if (id.ok() && update.KeyID && *id == *update.KeyID) return Error::New("cannot remove the last key in the state");
  }
  return Error();
}

AUM pickNextAUM(const State& state, std::vector<AUM> candidates) {
  HV_CHECK(!candidates.empty(), "pickNextAUM called with empty candidate set");
  if (candidates.size() == 1) return std::move(candidates[0]);
  struct Ranked {
    uint64_t weight;
    bool remove;
    AUMHash hash;
    size_t index;
  };
  // Weight, kind and hash are computed once per candidate, since the comparison may use them
  // repeatedly. The index leads back to the update itself, which stays unmoved until the winner is
  // known.
  std::vector<Ranked> ranked;
  ranked.reserve(candidates.size());
  for (size_t i = 0; i < candidates.size(); ++i) {
    ranked.push_back({candidates[i].Weight(state), candidates[i].MessageKind == AUMKind::kRemoveKey,
                      candidates[i].Hash(), i});
  }
  // The better candidate compares as smaller, hence the > on weights: weight 2 comes ahead of
  // weight 1 even when the lighter one is a removal. Distinct hashes make the order total, so the
  // order of the candidates does not matter.
  const auto best = std::min_element(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
    if (a.weight != b.weight) return a.weight > b.weight;
    if (a.remove != b.remove) return a.remove;
    return a.hash.bytes() < b.hash.bytes();
  });
  return std::move(candidates[best->index]);
}

Result<Advance> advanceByPrimary(const State& state, std::vector<AUM> candidates) {
  // Must come before pickNextAUM, which treats an empty list as fatal. Reaching an update without
  // children is the ordinary end of a walk.
  if (candidates.empty()) return Advance{std::nullopt, state};
  AUM next = pickNextAUM(state, std::move(candidates));
  Result<State> s = state.applyVerifiedAUM(next);
  if (!s.ok()) return Errorf("advancing state: %v", s.error());
  return Advance{std::move(next), std::move(*s)};
}

Result<Position> fastForwardWithAdvancer(Chonk& storage, int maxIter, const Advancer& advancer, const State& start,
                                         const DoneFn& done) {
  if (!start.LastAUMHash) return Error::New("invalid initial state");
  Result<AUM> first = storage.AUM(*start.LastAUMHash);
  if (!first.ok()) return Errorf("reading next (%v): %v", *start.LastAUMHash, first.error());
  Position cur{std::move(*first), start};
  // Turn i looks at the update i steps above the start, and done is asked before any children are
  // read. With maxIter 2000 the farthest update that done can accept is therefore 1999 steps up.
  for (int i = 0; i < maxIter; ++i) {
    if (done && done(cur.aum, cur.state)) return cur;
    const AUMHash h = cur.aum.Hash();
    Result<std::vector<AUM>> children = storage.ChildAUMs(h);
    if (!children.ok()) return Errorf("getting children of %X: %v", h, children.error());
    Result<Advance> adv = advancer(cur.state, std::move(*children));
    if (!adv.ok()) return Errorf("advance %X: %v", h, adv.error());
    if (!adv->next) return cur;
    cur.aum = std::move(*adv->next);
    cur.state = std::move(adv->state);
  }
  return Errorf("iteration limit exceeded (%d)", maxIter);
}

Result<Position> fastForward(Chonk& storage, int maxIter, const State& start, const DoneFn& done) {
  return fastForwardWithAdvancer(storage, maxIter, advanceByPrimary, start, done);
}

namespace {

// Walks back from wanted to where its state can start: a checkpoint, a
// genesis update, or a state already in the memo. Fills path with every
// visited hash.
Result<State> startStateFor(Chonk& storage, int maxIter, AUM cur, std::unordered_set<AUMHash>& path,
                            const StateMemo* memo) {
  for (int i = 0;; ++i) {
    if (i >= maxIter) return Errorf("iteration limit exceeded (%d)", maxIter);
    const AUMHash h = cur.Hash();
    // Recorded before any exit, so that path holds the whole line from wanted down to the starting
    // update. computeStateAt needs it to find the way back up.
    path.insert(h);
    if (memo) {
      auto m = memo->find(h);
      if (m != memo->end()) return m->second;
    }
    // Ends the walk even when the checkpoint names a parent, so history older than a checkpoint
    // need not be stored.
    if (cur.MessageKind == AUMKind::kCheckpoint) {
      // Stored checkpoints carry a state; a damaged file may not.
      if (!cur.State) return Error::New("missing checkpoint state");
      State s = cur.State->cloneForUpdate(cur);
      return s;
    }
    if (const std::optional<AUMHash> parent = cur.Parent()) {
      Result<AUM> p = storage.AUM(*parent);
      if (!p.ok()) return Errorf("reading parent (%v): %v", *parent, p.error());
      cur = std::move(*p);
      continue;
    }
    // With no parent and no checkpoint, the state is built up from an empty State, which is
    // accepted for these two kinds only.
    if (cur.MessageKind == AUMKind::kAddKey || cur.MessageKind == AUMKind::kNoOp) {
      Result<State> s = State().applyVerifiedAUM(cur);
      if (!s.ok()) return Errorf("applying genesis (%+v): %v", cur, s.error());
      return s;
    }
    return Errorf("invalid genesis update: %+v", cur);
  }
}

}  // namespace

Result<State> computeStateAt(Chonk& storage, int maxIter, const AUMHash& wanted, StateMemo* memo) {
  if (memo) {
    auto m = memo->find(wanted);
    if (m != memo->end()) return m->second;
  }
  // The error leaves unwrapped, so a caller can still compare it with ErrNotExist().
  HV_ASSIGN_OR_RETURN(AUM top, storage.AUM(wanted));
  std::unordered_set<AUMHash> path;
  HV_ASSIGN_OR_RETURN(const State start, startStateFor(storage, maxIter, std::move(top), path, memo));

  // Takes the branch that leads to wanted, even where pickNextAUM would prefer a sibling. The path
  // is a single line of parents, so at most one child of an update can be on it.
  const Advancer follow_path = [&path](const State& state, std::vector<AUM> candidates) -> Result<Advance> {
    for (AUM& c : candidates) {
      if (!path.contains(c.Hash())) continue;
      Result<State> s = state.applyVerifiedAUM(c);
      if (!s.ok()) return Errorf("advancing state: %v", s.error());
      return Advance{std::move(c), std::move(*s)};
    }
    // An empty list ends here too, so this advancer never ends a walk quietly: the walk stops at
    // wanted or fails.
    return Error::New("no candidate matching path");
  };
  const DoneFn at_wanted = [&wanted](const AUM& cur, const State&) { return cur.Hash() == wanted; };
  HV_ASSIGN_OR_RETURN(Position end, fastForwardWithAdvancer(storage, maxIter, follow_path, start, at_wanted));
  if (end.aum.Hash() != wanted) return Error::New("unexpected fastForward outcome");
  // Only the state at wanted is remembered, not those passed on the way. It is copied here before
  // the return moves it out.
  if (memo) (*memo)[wanted] = end.state;
  return std::move(end.state);
}

Result<std::vector<chain>> computeChainCandidates(Chonk& storage, const std::optional<AUMHash>& lastKnownOldest,
                                                  int maxIter) {
  Result<std::vector<AUM>> heads = storage.Heads();
  if (!heads.ok()) return Errorf("reading heads: %v", heads.error());
  std::vector<std::pair<AUMHash, chain>> sorted;
  sorted.reserve(heads->size());
  for (AUM& h : *heads) {
    chain c;
    // Oldest takes a copy before Head takes the original; both start at the head, and only Oldest
    // moves back.
    c.Oldest = h;
    c.Head = std::move(h);
    sorted.emplace_back(c.Oldest.Hash(), std::move(c));
  }
  // Heads() promises no order; sorting by hash makes the result the same on every call over the
  // same store.
  std::sort(sorted.begin(), sorted.end(),
            [](const auto& a, const auto& b) { return a.first.bytes() < b.first.bytes(); });
  std::vector<chain> chains;
  chains.reserve(sorted.size());
  for (auto& [_, c] : sorted) chains.push_back(std::move(c));

  // Each pass moves every unfinished chain back by one update, and a final pass must find nothing
  // to move. A head with n stored ancestors therefore needs n + 1 passes.
  for (int pass = 0; pass < maxIter; ++pass) {
    bool progress = false;
    for (chain& c : chains) {
      const std::optional<AUMHash> parent = c.Oldest.Parent();
      if (!parent) continue;
      Result<AUM> p = storage.AUM(*parent);
      // A parent that is not stored marks the end of this chain, and Oldest stays where it is.
      // Other read errors fail the whole call.
      if (!p.ok() && p.error() == ErrNotExist()) continue;
      if (!p.ok()) return Errorf("reading parent %s: %v", *parent, p.error());
      c.Oldest = std::move(*p);
      // Stays set while Oldest moves further back, so the recorded ancestor may lie anywhere below
      // the head.
      if (lastKnownOldest && *parent == *lastKnownOldest) c.chainsThroughActive = true;
      progress = true;
    }
    if (!progress) return chains;
  }
  return Errorf("iteration limit exceeded (%d)", maxIter);
}

Result<AUMHash> computeActiveAncestor(const std::vector<chain>& chains) {
  // Branches of one history share their oldest update and fall into one entry, so a fork is no
  // conflict here. The flags matter only when two or more distinct oldest updates remain.
  std::map<AUMHash, bool> ancestors;
  for (const chain& c : chains) ancestors[c.Oldest.Hash()] = c.chainsThroughActive;
  if (ancestors.size() == 1) return ancestors.begin()->first;
  for (const auto& [h, through_active] : ancestors) {
    if (through_active) return h;
  }
  return Error::New("multiple distinct chains");
}

Result<chain> computeActiveChain(Chonk& storage, const std::optional<AUMHash>& lastKnownOldest, int maxIter) {
  Result<std::vector<chain>> chains = computeChainCandidates(storage, lastKnownOldest, maxIter);
  if (!chains.ok()) return Errorf("computing candidates: %v", chains.error());
  if (chains->empty()) return Error::New("no chain candidates in AUM storage");
  Result<AUMHash> oldest_hash = computeActiveAncestor(*chains);
  if (!oldest_hash.ok()) return Errorf("computing ancestor: %v", oldest_hash.error());
  chain out;
  HV_ASSIGN_OR_RETURN(out.Oldest, storage.AUM(*oldest_hash));
  Result<State> start = computeStateAt(storage, maxIter, *oldest_hash);
  if (!start.ok()) return Errorf("bootstrapping state: %v", start.error());
  // Without a done function the walk runs until an update has no children. Head is thus the
  // outcome of the fork rule at each step, not one of the candidate heads taken over.
  Result<Position> end = fastForward(storage, maxIter, *start, nullptr);
  if (!end.ok()) return Errorf("fast forward: %v", end.error());
  out.Head = std::move(end->aum);
  out.state = std::move(end->state);
  return out;
}

}  // namespace halvern::qka
