/*
 * Turns key changes into a run of signed updates, each linked to the one before, starting at the
 * head the authority had when the builder was made. Each change is linked, signed, checked and
 * applied to a private copy of the state, so later calls see the effect of earlier ones. Finalize
 * counts back through storage to see whether a checkpoint is due, and refuses the run if the
 * authority's head has moved.
 */
#include "qka/builder.h"

#include "base/hex.h"
#include "base/sprintf.h"
#include "qka/authority.h"

namespace halvern::qka {

UpdateBuilder::UpdateBuilder(const Authority& authority, std::shared_ptr<const Signer> signer)
    : authority_(&authority),
      signer_(std::move(signer)),
      pendingState_(authority.state().Clone()),
      lastHash_(authority.Head()) {}

UpdateBuilder Authority::NewUpdater(std::shared_ptr<const Signer> signer) const {
  return UpdateBuilder(*this, std::move(signer));
}

// The members change only after every step that can fail, which is how a failed call leaves the
// builder untouched.
Error UpdateBuilder::mkUpdate(AUM update) {
  update.PrevAUMHash = qka::PrevAUMHash(lastHash_);
  if (signer_) {
    Result<std::vector<qkatype::Signature>> sigs = signer_->SignAUM(update.SigHash());
    if (!sigs.ok()) return Errorf("signing failed: %v", sigs.error());
    update.Signatures.insert(update.Signatures.end(), sigs->begin(), sigs->end());
  }
  if (Error err = update.StaticValidate()) return Errorf("generated update was invalid: %v", err);
  Result<State> next = pendingState_.applyVerifiedAUM(update);
  if (!next.ok()) return Errorf("update cannot be applied: %v", next.error());
  pendingState_ = std::move(*next);
  // Has to come before the next line, which moves update away.
  lastHash_ = update.Hash();
  updates_.push_back(std::move(update));
  return Error();
}

Error UpdateBuilder::AddKey(const Key& key) {
  HV_ASSIGN_OR_RETURN(const qkatype::KeyID id, key.ID());
  if (pendingState_.GetKey(id).ok()) return Errorf("cannot add key qlpub:%s: already exists", HexEncode(key.Public));
  if (pendingState_.Keys.size() >= kMaxStateKeys) {
    return Errorf("cannot add key qlpub:%s: maximum number of keys reached", HexEncode(key.Public));
  }
  AUM a;
  a.MessageKind = AUMKind::kAddKey;
  a.Key = key;
  return mkUpdate(std::move(a));
}

Error UpdateBuilder::RemoveKey(std::span<const uint8_t> key_id) {
  if (Result<Key> k = pendingState_.GetKey(key_id); !k.ok()) {
    return Errorf("failed reading key %s: %v", HexEncode(key_id), k.error());
  }
  AUM a;
  a.MessageKind = AUMKind::kRemoveKey;
  a.KeyID = qkatype::KeyID(key_id.begin(), key_id.end());
  return mkUpdate(std::move(a));
}

Error UpdateBuilder::generateCheckpoint() {
  State s = authority_->state().Clone();
  for (size_t i = 0; i < updates_.size(); ++i) {
    Result<State> next = s.applyVerifiedAUM(updates_[i]);
    if (!next.ok()) return Errorf("applying update %d: %v", i, next.error());
    s = std::move(*next);
  }
  s.LastAUMHash.reset();
  AUM a;
  a.MessageKind = AUMKind::kCheckpoint;
  a.State = std::move(s);
  return mkUpdate(std::move(a));
}

Result<std::vector<AUM>> UpdateBuilder::Finalize(Chonk& storage) {
  bool due = false;
  {
    AUMHash cursor = authority_->Head();
    // Counts pending updates plus stored ones back to the last checkpoint. One pending and 49
    // stored make 50, so a checkpoint is due; with 48 stored the walk meets the checkpoint at 49
    // and stops.
    for (int count = static_cast<int>(updates_.size());; ++count) {
      if (count >= kCheckpointEvery) {
        due = true;
        break;
      }
      Result<AUM> a = storage.AUM(cursor);
      if (!a.ok()) {
        // Stored history may end before a checkpoint is found; that ends the count and is not an
        // error.
        if (Is(a.error(), ErrNotExist())) break;
        return Errorf("reading AUM (%v): %v", cursor, a.error());
      }
      const std::optional<AUMHash> parent = a->Parent();
      if (a->MessageKind == AUMKind::kCheckpoint || !parent) break;
      cursor = *parent;
    }
  }
  if (due) {
    if (Error err = generateCheckpoint()) return Errorf("generating checkpoint: %v", err);
  }
  // Tested after the checkpoint step, which can add the only update.
  if (!updates_.empty()) {
    const AUMHash head = authority_->Head();
    const std::optional<AUMHash> base = updates_.front().Parent();
    if (!base || *base != head) {
      return Errorf("updates no longer apply to head: based on %x but head is %x", base.value_or(AUMHash()), head);
    }
  }
  return std::move(updates_);
}

}  // namespace halvern::qka
