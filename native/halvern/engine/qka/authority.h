// File: qka/authority.h
//
// Authority: a node's view of its corvnet's network lock: the head of the
// active update chain, the oldest update of that chain still stored, and the
// state after the head. It holds no reference to its store: every operation
// that reads or writes updates takes the store, and the caller passes the
// same one each time. It is a value with no lock of its own; the owner
// serialises calls on it.
//
// Trust on first use: the genesis update is a self-signed checkpoint, so
// `Bootstrap` cannot tell a genuine lock from a forged one. It logs the
// genesis' trusted key IDs ("qlpub:<hex>") and the state IDs so a user can
// compare them with what the lock's creator sees.
//
// Sync offers: each side's head and its checkpoints within 1000 updates,
// newest first, then its oldest stored update. From the other side's offer a
// node finds the last update both chains share and sends what follows it.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "qka/aum.h"
#include "qka/builder.h"
#include "qka/chain.h"
#include "qka/chonk.h"
#include "qka/sig.h"
#include "qka/signer.h"
#include "qka/state.h"
#include "types/key/node.h"
#include "types/logger/logger.h"

namespace halvern::qka {

struct SyncOffer {
  AUMHash Head;
  std::vector<AUMHash> Ancestors;  // newest first; the last is the oldest stored update

  friend bool operator==(const SyncOffer&, const SyncOffer&) = default;
};

// The outcome of checking a signing deeplink. Version stays 0.
struct DeeplinkValidationResult {
  bool IsValid = false;
  std::string Error;  // empty when valid
  uint8_t Version = 0;
  std::string NodeKey;
  std::string QLPub;
  std::string DeviceName;
  std::string OSName;
  std::string EmailAddress;
};

class Authority {
 public:
  Authority() = default;

  // The hash of the head update.
  AUMHash Head() const;
  std::pair<uint64_t, uint64_t> StateIDs() const { return {state_.StateID1, state_.StateID2}; }
  // Copies of the trusted keys, in the state's order.
  std::vector<Key> Keys() const { return state_.Keys; }
  bool KeyTrusted(std::span<const uint8_t> key_id) const { return state_.GetKey(key_id).ok(); }
  bool ValidDisablement(std::span<const uint8_t> secret) const { return state_.checkDisablement(secret); }

  // Whether the serialised node-key signature authorises node_key under a
  // trusted key; the rotation details when it is a rotation.
  Result<std::optional<RotationDetails>> NodeKeyAuthorizedWithDetails(const key::NodePublic& node_key,
                                                                      std::span<const uint8_t> nks) const;
  Error NodeKeyAuthorized(const key::NodePublic& node_key, std::span<const uint8_t> nks) const {
    return NodeKeyAuthorizedWithDetails(node_key, nks).error();
  }

  // Verifies and commits the updates not yet stored (in any order that lets
  // each be verified from the store or an earlier one in the list) and
  // returns the authority that results; this one is unchanged. A failing
  // update commits nothing.
  Result<Authority> InformIdempotent(Chonk& storage, std::span<const AUM> updates) const;
  // InformIdempotent, replacing this authority on success.
  Error Inform(Chonk& storage, std::span<const AUM> updates);

  // Compacts the store from the head and moves the oldest ancestor forward.
  Error Compact(CompactableChonk& storage, const CompactOptions& opts);

  // An unsigned checkpoint that forks from fork_from (zero: the newest
  // update where none of remove_keys was trusted yet and our_key was) with
  // the current state minus remove_keys. The update comes back also when its
  // static validation fails.
  std::pair<AUM, Error> MakeRetroactiveRevocation(Chonk& storage, std::span<const qkatype::KeyID> remove_keys,
                                                  std::span<const uint8_t> our_key, const AUMHash& fork_from) const;
  Result<AUMHash> findParentForRewrite(Chonk& storage, std::span<const qkatype::KeyID> remove_keys,
                                       std::span<const uint8_t> our_key) const;

  // This side's offer.
  Result<qka::SyncOffer> SyncOffer(Chonk& storage) const;
  // The updates the remote side lacks, oldest first.
  Result<std::vector<AUM>> MissingAUMs(Chonk& storage, const qka::SyncOffer& remote) const;

  // A builder over this authority, which must outlive it; signer may be null.
  UpdateBuilder NewUpdater(std::shared_ptr<const Signer> signer) const;

  // Checks a "corvane://sign-device/v1/?nk=..&tp=..&dn=..&os=..&em=..&hm=.."
  // link. The code is keyed with StateID1, which every reader of the lock's
  // status learns: a valid result only says the link was made for this lock
  // instance (a UI consistency check). Nothing may be signed on its strength
  // alone; the user still confirms the node key.
  DeeplinkValidationResult ValidateDeeplink(std::string_view url) const;
  std::array<uint8_t, 32> generateHMAC(std::string_view nk, std::string_view tp, std::string_view dn,
                                       std::string_view os, std::string_view em) const;

  Authority Clone() const { return *this; }
  const State& state() const { return state_; }
  const AUM& oldestAncestor() const { return oldestAncestor_; }

 private:
  friend Result<Authority> Open(Chonk& storage);
  Authority(AUM head, AUM oldest, State state)
      : head_(std::move(head)), oldestAncestor_(std::move(oldest)), state_(std::move(state)) {}

  AUM head_;
  AUM oldestAncestor_;
  State state_;
};

// The authority over a non-empty store.
Result<Authority> Open(Chonk& storage);
// Signs a genesis checkpoint of state, bootstraps the empty store with it and
// returns the authority with the signed genesis (which also comes back when
// Bootstrap fails).
std::pair<Result<Authority>, AUM> Create(Chonk& storage, const State& state, const Signer& signer);
// Installs a self-signed genesis checkpoint into an empty store. logf (the
// process log when null) gets the key IDs and state IDs to compare.
Result<Authority> Bootstrap(Chonk& storage, const AUM& genesis, const logger::Logf& logf = logger::Logf());

// "no intersection".
const Error& ErrNoIntersection();

// An offer may list at most this many ancestors: the checkpoints within 1000
// updates of its head and the oldest stored update.
inline constexpr size_t kMaxOfferAncestors = kMaxSyncIter + 1;

std::pair<std::string, std::vector<std::string>> FromSyncOffer(const SyncOffer& offer);
Result<SyncOffer> ToSyncOffer(std::string_view head, std::span<const std::string> ancestors);

struct intersection {
  bool upToDate = false;
  std::optional<AUMHash> headIntersection;
  std::optional<AUMHash> tailIntersection;
};
Result<intersection> computeSyncIntersection(Chonk& storage, const SyncOffer& local, const SyncOffer& remote,
                                             StateMemo* memo = nullptr);

}  // namespace halvern::qka
