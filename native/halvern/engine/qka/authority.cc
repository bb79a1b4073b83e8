/*
 * Builds an authority from stored updates and moves it forward. Bootstrap puts a genesis into an
 * empty store and ends in Open, which computes the active chain; Create signs that genesis first.
 * InformIdempotent verifies new updates against their parents' states, commits them as one batch
 * and returns a new authority, which Inform assigns over the old one. Revocation builds an
 * unsigned checkpoint on an earlier update, leaving signing and informing to the caller. The head
 * hash is read from the state, so state_ and head_ must be replaced together.
 */
#include "qka/authority.h"

#include <algorithm>

#include "base/check.h"
#include "base/hex.h"
#include "base/sprintf.h"

namespace halvern::qka {
namespace {

bool AnyTrusted(const State& state, std::span<const qkatype::KeyID> keys) {
  bool any = false;
  // The lookup stands to the left of ||, so an earlier hit cannot short-circuit it.
  for (const qkatype::KeyID& k : keys) any = state.GetKey(k).ok() || any;  // every key is looked up
  return any;
}

const logger::Logf& ProcessLog() {
  // The logger is allocated once and never destroyed, so it stays usable while other statics are
  // torn down at exit.
  static const logger::Logf& l = *new logger::Logf(logger::FromLines(logger::StdLog));
  return l;
}

}  // namespace

AUMHash Authority::Head() const {
  // A default-constructed authority has no LastAUMHash and fails this check; one from Open carries
  // the state after its head.
  HV_CHECK(state_.LastAUMHash.has_value(), "qka: authority without a head");
  return *state_.LastAUMHash;
}

Result<Authority> Open(Chonk& storage) {
  Result<std::optional<AUMHash>> last = storage.LastActiveAncestor();
  if (!last.ok()) return Errorf("reading last ancestor: %v", last.error());
  Result<chain> c = computeActiveChain(storage, *last, kMaxIter);
  if (!c.ok()) return Errorf("active chain: %v", c.error());
  return Authority(std::move(c->Head), std::move(c->Oldest), std::move(c->state));
}

std::pair<Result<Authority>, AUM> Create(Chonk& storage, const State& state, const Signer& signer) {
  AUM genesis;
  genesis.MessageKind = AUMKind::kCheckpoint;
  genesis.State = state;
  // Validation comes before signing, so the signer is never asked to sign an invalid genesis.
  if (Error err = genesis.StaticValidate()) return {Errorf("invalid state: %v", err), AUM()};
  Result<std::vector<qkatype::Signature>> sigs = signer.SignAUM(genesis.SigHash());
  if (!sigs.ok()) return {Errorf("signing failed: %v", sigs.error()), AUM()};
  genesis.Signatures.insert(genesis.Signatures.end(), sigs->begin(), sigs->end());
  return {Bootstrap(storage, genesis), genesis};
}

Result<Authority> Bootstrap(Chonk& storage, const AUM& genesis, const logger::Logf& logf) {
  Result<std::vector<AUM>> heads = storage.Heads();
  if (!heads.ok()) return Errorf("reading heads: %v", heads.error());
  if (!heads->empty()) return Error::New("corvchonk is not empty");
  if (genesis.MessageKind != AUMKind::kCheckpoint) {
    return Errorf("bootstrap AUMs must be checkpoint messages, got %v", AUMKindString(genesis.MessageKind));
  }
  if (!genesis.State) return Error::New("bootstrap AUM is missing state");
  // The genesis is checked against the state it carries itself, as there is no parent state to
  // supply trusted keys.
  if (Error err = aumVerify(genesis, *genesis.State, true)) return Errorf("invalid bootstrap: %v", err);
  const AUM one[] = {genesis};
  if (Error err = storage.CommitVerifiedAUMs(one)) return Errorf("commit: %v", err);
  // Set after the commit, so the recorded ancestor names an update that is already stored.
  if (Error err = storage.SetLastActiveAncestor(genesis.Hash())) return Errorf("set ancestor: %v", err);

  std::string keys;
  for (const Key& k : genesis.State->Keys) {
    if (!keys.empty()) keys += ' ';
    keys += "qlpub:" + HexEncode(k.Public);
  }
  const logger::Logf& log = logf ? logf : ProcessLog();
  log("network-lock: bootstrapped from genesis %v trusting [%s], state ID %d-%d; compare with the lock's creator",
      genesis.Hash(), keys, genesis.State->StateID1, genesis.State->StateID2);
  return Open(storage);
}

Result<std::optional<RotationDetails>> Authority::NodeKeyAuthorizedWithDetails(const key::NodePublic& node_key,
                                                                               std::span<const uint8_t> nks) const {
  NodeKeySignature decoded;
  if (Error err = decoded.Unserialize(nks)) return Errorf("unserialize: %v", err);
  // Refused before any key lookup: a credential alone does not authorise a node, even when a
  // trusted key made it.
  if (decoded.SigKind == SigKind::kCredential) {
    return Error::New("credential signatures cannot authorize nodes on their own");
  }
  HV_ASSIGN_OR_RETURN(const qkatype::KeyID key_id, decoded.authorizingKeyID());
  Result<Key> k = state_.GetKey(key_id);
  if (!k.ok()) return Errorf("key: %v", k.error());
  HV_RETURN_IF_ERROR(decoded.verifySignature(node_key, *k));
  return decoded.rotationDetails();
}

Result<Authority> Authority::InformIdempotent(Chonk& storage, std::span<const AUM> updates) const {
  if (updates.empty()) return Error::New("inform called with empty slice");
  StateMemo state_at;
  // Seeding the memo with the current head lets updates that extend it be checked without
  // replaying the chain. Each verified update adds its own state, so a later one in the list can
  // build on it before anything is committed.
  state_at[Head()] = state_;
  std::vector<AUM> to_commit;
  AUMHash prev_hash = Head();
  bool is_head_chain = true;
  for (size_t i = 0; i < updates.size(); ++i) {
    const AUM& update = updates[i];
    const AUMHash hash = update.Hash();
    if (storage.AUM(hash).ok()) {
      // A skipped update rules out the shortcut below, which needs the whole list to extend the
      // head.
      is_head_chain = false;
      continue;
    }
    const std::optional<AUMHash> parent = update.Parent();
    if (!parent) return Errorf("update %d: missing parent", i);
    Result<State> parent_state = computeStateAt(storage, kMaxIter, *parent, &state_at);
    if (!parent_state.ok()) return Errorf("update %d computing state: %v", i, parent_state.error());
    if (Error err = aumVerify(update, *parent_state, false)) return Errorf("update %d invalid: %v", i, err);
    Result<State> next = parent_state->applyVerifiedAUM(update);
    if (!next.ok()) return Errorf("update %d cannot be applied: %v", i, next.error());
    state_at[hash] = std::move(*next);
    // With head H, the list A (parent H), B (parent A) keeps the flag. A followed by C (parent H)
    // clears it, because prev_hash is A by then.
    if (*parent != prev_hash) is_head_chain = false;
    prev_hash = hash;
    to_commit.push_back(update);
  }
  // Reached after the whole list has passed, so a bad update leaves the store untouched.
  if (Error err = storage.CommitVerifiedAUMs(to_commit)) return Errorf("commit: %v", err);

  if (is_head_chain) {
    // back() is valid here: the list was not empty, and a skipped update would have cleared the
    // flag.
    const AUM& last = to_commit.back();
    return Authority(last, oldestAncestor_, state_at[last.Hash()]);
  }
  // On a fork or a repeat, the new updates need not win, so the head is chosen again from the
  // store, starting at the same oldest ancestor.
  Result<chain> c = computeActiveChain(storage, oldestAncestor_.Hash(), kMaxIter);
  if (!c.ok()) return Errorf("recomputing active chain: %v", c.error());
  return Authority(std::move(c->Head), std::move(c->Oldest), std::move(c->state));
}

Error Authority::Inform(Chonk& storage, std::span<const AUM> updates) {
  HV_ASSIGN_OR_RETURN(Authority next, InformIdempotent(storage, updates));
  *this = std::move(next);
  return Error();
}

Error Authority::Compact(CompactableChonk& storage, const CompactOptions& opts) {
  HV_ASSIGN_OR_RETURN(const AUMHash new_ancestor, qka::Compact(storage, Head(), opts));
  HV_ASSIGN_OR_RETURN(AUM oldest, storage.AUM(new_ancestor));
  // Only the oldest ancestor moves; the head and its state stay as they were.
  oldestAncestor_ = std::move(oldest);
  return Error();
}

Result<AUMHash> Authority::findParentForRewrite(Chonk& storage, std::span<const qkatype::KeyID> remove_keys,
                                                std::span<const uint8_t> our_key) const {
  const AUMHash oldest = oldestAncestor_.Hash();
  AUMHash cursor = Head();
  for (;;) {
    // The oldest update ends the walk untested, since its parent may no longer be stored. The
    // result can therefore be one where a removed key is already trusted.
    if (cursor == oldest) break;
    Result<AUM> a = storage.AUM(cursor);
    if (!a.ok()) return Errorf("reading AUM %v: %w", cursor, a.error());
    Result<State> s = computeStateAt(storage, kMaxIter, cursor);
    if (!s.ok()) return Errorf("computing state for %v: %w", cursor, s.error());
    // For a chain G, A, B, C where B added the key to remove, the walk passes C and B and stops at
    // A, provided our_key is trusted there.
    if (!AnyTrusted(*s, remove_keys) && s->GetKey(our_key).ok()) break;
    const std::optional<AUMHash> parent = a->Parent();
    if (!parent) break;
    cursor = *parent;
  }
  return cursor;
}

std::pair<AUM, Error> Authority::MakeRetroactiveRevocation(Chonk& storage, std::span<const qkatype::KeyID> remove_keys,
                                                           std::span<const uint8_t> our_key,
                                                           const AUMHash& fork_from) const {
  AUMHash fork = fork_from;
  if (fork.IsZero()) {
    // Checked when no fork point is given; with an explicit one, keys that are not trusted are
    // simply not found below.
    if (!AnyTrusted(state_, remove_keys)) return {AUM(), Error::New("no provided key is currently trusted")};
    Result<AUMHash> found = findParentForRewrite(storage, remove_keys, our_key);
    if (!found.ok()) return {AUM(), Errorf("finding parent: %v", found.error())};
    fork = *found;
  }
  State s = state_.Clone();
  for (const qkatype::KeyID& remove : remove_keys) {
    for (auto it = s.Keys.begin(); it != s.Keys.end(); ++it) {
      Result<qkatype::KeyID> id = it->ID();
      if (!id.ok()) return {AUM(), Errorf("computing keyID: %v", id.error())};
      if (*id == remove) {
        s.Keys.erase(it);
        // erase invalidates the iterator, so the scan must stop here; the next key to remove
        // starts a new one.
        break;
      }
    }
  }
  if (s.Keys.empty()) return {AUM(), Error::New("cannot revoke all trusted keys")};
  // The copied state still names the current head, and a checkpoint whose state names a parent
  // fails validation. The fork point goes into PrevAUMHash instead.
  s.LastAUMHash.reset();
  AUM out;
  out.MessageKind = AUMKind::kCheckpoint;
  out.State = std::move(s);
  out.PrevAUMHash = PrevAUMHash(fork);
  Error err = out.StaticValidate();
  return {std::move(out), err};
}

}  // namespace halvern::qka
