// File: qka/chain.h
//
// Chain selection over an update store that may hold several branches:
// verifying one update against a state, picking the next update of the
// primary chain at a fork, walking the chain forward, computing the state at
// any stored update, and choosing the active chain among all stored heads.
// These functions only read the store. Stored updates were verified when they
// were committed, so walks apply them without checking signatures again.
// Every walk is bounded: 2000 steps for state walks, 1000 for sync walks.
#pragma once

#include <functional>
#include <optional>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "qka/aum.h"
#include "qka/chonk.h"
#include "qka/state.h"

namespace halvern::qka {

inline constexpr int kMaxIter = 2000;      // state computations and forward walks
inline constexpr int kMaxSyncIter = 1000;  // walks back from a head when syncing

// States already computed during one call, by the hash of the update after
// which they hold.
using StateMemo = std::unordered_map<AUMHash, State>;

struct chain {
  AUM Oldest;  // the oldest update of the chain still stored
  AUM Head;
  State state;  // after Head
  bool chainsThroughActive = false;
};

struct Advance {
  std::optional<AUM> next;  // none: the walk ends
  State state;
};
using Advancer = std::function<Result<Advance>(const State& state, std::vector<AUM> candidates)>;
// True stops a forward walk at the current update.
using DoneFn = std::function<bool(const AUM& current, const State& state)>;

struct Position {
  AUM aum;
  State state;
};

Error signatureVerify(const qkatype::Signature& s, const qkatype::AUMSigHash& hash, const Key& key);
Error checkParent(const State& state, const AUM& update);
// Signatures must all be valid and by keys trusted in state; no minimum of
// votes applies.
Error aumVerify(const AUM& update, const State& state, bool is_genesis_aum);
// At a fork: the heaviest update, a removal before anything else at equal
// weight, then the lower hash. An empty list is a programming error.
AUM pickNextAUM(const State& state, std::vector<AUM> candidates);
Result<Advance> advanceByPrimary(const State& state, std::vector<AUM> candidates);
Result<Position> fastForwardWithAdvancer(Chonk& storage, int maxIter, const Advancer& advancer, const State& start,
                                         const DoneFn& done);
Result<Position> fastForward(Chonk& storage, int maxIter, const State& start, const DoneFn& done);
// The state after the stored update wanted. With a memo, states found there
// shorten the walk and the result is added to it.
Result<State> computeStateAt(Chonk& storage, int maxIter, const AUMHash& wanted, StateMemo* memo = nullptr);
Result<std::vector<chain>> computeChainCandidates(Chonk& storage, const std::optional<AUMHash>& lastKnownOldest,
                                                  int maxIter);
Result<AUMHash> computeActiveAncestor(const std::vector<chain>& chains);
Result<chain> computeActiveChain(Chonk& storage, const std::optional<AUMHash>& lastKnownOldest, int maxIter);

}  // namespace halvern::qka
