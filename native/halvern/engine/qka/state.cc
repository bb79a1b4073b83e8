/*
 * Holds the rules for the network lock's state: how an update turns one state into the next, what
 * a checkpoint must contain, how a disablement secret is tested, and how a state is encoded.
 * applyVerifiedAUM never changes the state it is called on; it returns a new one whose LastAUMHash
 * is the update's hash, which the following update must name as its parent. Updates therefore have
 * to be applied in chain order, each to the result of the one before.
 */
#include "qka/state.h"

#include <argon2.h>

#include <algorithm>

#include "base/check.h"
#include "base/sprintf.h"
#include "qka/aum.h"

namespace halvern::qka {

const Error& ErrNoSuchKey() {
  // Allocated once and never freed, so the reference stays valid even while other static objects
  // are being destroyed at exit.
  static const Error& e = *new Error(Error::New("key not found"));
  return e;
}

Result<qka::Key> State::GetKey(std::span<const uint8_t> id) const {
  for (const qka::Key& k : Keys) {
    HV_ASSIGN_OR_RETURN(const qkatype::KeyID kid, k.ID());
    // Returns a copy, so a caller such as the kUpdateKey case can edit the key without touching
    // this state.
    if (std::ranges::equal(kid, id)) return k.Clone();
  }
  return ErrNoSuchKey();
}

State State::cloneForUpdate(const AUM& update) const {
  State s = Clone();
  // The hash of the update becomes the parent that the next update must carry.
  s.LastAUMHash = update.Hash();
  return s;
}

bool State::parentMatches(const AUM& update) const {
  // A state without a last hash accepts an update with any parent, as there is nothing yet to
  // compare it with.
  if (!LastAUMHash) return true;
  return std::ranges::equal(update.PrevAUMHash.bytes(), LastAUMHash->bytes());
}

// Checks the parent and the rules of the update's kind, but no signatures; as the name says, those
// must have been verified before the call. On error nothing has changed, since every case works on
// a copy.
Result<State> State::applyVerifiedAUM(const AUM& update) const {
  if (!parentMatches(update)) return Error::New("parent AUMHash mismatch");
  switch (update.MessageKind) {
    case AUMKind::kAddKey: {
      if (!update.Key) return Error::New("no key to add provided");
      HV_ASSIGN_OR_RETURN(const qkatype::KeyID id, update.Key->ID());
      if (GetKey(id).ok()) return Error::New("key already exists");
      State s = cloneForUpdate(update);
      s.Keys.push_back(update.Key->Clone());
      return s;
    }
    case AUMKind::kRemoveKey: {
      // A missing KeyID is treated as an empty one, so it runs through the same search and
      // normally ends in ErrNoSuchKey.
      const std::span<const uint8_t> want = update.KeyID ? std::span<const uint8_t>(*update.KeyID) : std::span<const uint8_t>();
      for (size_t i = 0; i < Keys.size(); ++i) {
        HV_ASSIGN_OR_RETURN(const qkatype::KeyID id, Keys[i].ID());
        if (std::ranges::equal(id, want)) {
          State s = cloneForUpdate(update);
          // The index comes from Keys and is used on the copy, which holds the same keys in the
          // same order. The remaining keys keep their order.
          s.Keys.erase(s.Keys.begin() + static_cast<ptrdiff_t>(i));
          return s;
        }
      }
      return ErrNoSuchKey();
    }
    case AUMKind::kUpdateKey: {
      const std::span<const uint8_t> want = update.KeyID ? std::span<const uint8_t>(*update.KeyID) : std::span<const uint8_t>();
      HV_ASSIGN_OR_RETURN(qka::Key k, GetKey(want));
      // Only the parts present in the update replace the old ones: an update with just Votes
      // leaves Meta alone. The edited key is validated before the state is copied, so a bad value
      // never reaches a new state.
      if (update.Votes) k.Votes = *update.Votes;
      if (update.Meta) k.Meta = *update.Meta;
      if (Error err = k.StaticValidate()) return Errorf("updated key fails validation: %v", err);
      State s = cloneForUpdate(update);
      for (qka::Key& existing : s.Keys) {
        HV_ASSIGN_OR_RETURN(const qkatype::KeyID id, existing.ID());
        if (std::ranges::equal(id, want)) existing = k;
      }
      return s;
    }
    case AUMKind::kCheckpoint: {
      if (!update.State) return Error::New("missing checkpoint state");
      // Both IDs must agree with the current state, so a checkpoint made for another lock cannot
      // replace this one.
      if (update.State->StateID1 != StateID1 || update.State->StateID2 != StateID2) {
        return Error::New("checkpointed state has an incorrect stateID");
      }
      // The new state is the checkpoint's, not this one's: keys and disablement values missing
      // from it are gone. Its last hash is that of the checkpoint message itself.
      State s = update.State->Clone();
      s.LastAUMHash = update.Hash();
      return s;
    }
    default:  // no-op, invalid and unknown kinds
      // These kinds change nothing but LastAUMHash, so the chain moves on past them.
      return cloneForUpdate(update);
  }
}

Error State::staticValidateCheckpoint() const {
  if (LastAUMHash) return Error::New("cannot specify a parent AUM");
  if (DisablementValues.empty()) return Error::New("at least one disablement secret required");
  if (DisablementValues.size() > kMaxDisablementValues) {
    return Errorf("too many disablement values (%d, max %d)", DisablementValues.size(), kMaxDisablementValues);
  }
  for (size_t i = 0; i < DisablementValues.size(); ++i) {
    const auto& v = DisablementValues[i];
    if (v.size() != 32) return Errorf("disablement[%d]: invalid length (got %d, want %d)", i, v.size(), 32);
    // Looks at every other index, not only later ones, and the first pair met is reported: equal
    // values at 0 and 2 give "disablement[0]: duplicates disablement[2]".
    for (size_t j = 0; j < DisablementValues.size(); ++j) {
      if (j != i && DisablementValues[j].size() == 32 && DisablementValues[j] == v) {
        return Errorf("disablement[%d]: duplicates disablement[%d]", i, j);
      }
    }
  }
  if (Keys.empty()) return Error::New("at least one key is required");
  if (Keys.size() > kMaxStateKeys) return Errorf("too many keys (%d, max %d)", Keys.size(), kMaxStateKeys);
  for (size_t i = 0; i < Keys.size(); ++i) {
    if (Error err = Keys[i].StaticValidate()) return Errorf("key[%d]: %v", i, err);
  }
  // Every ID is computed once; the comparison order stays that of the pairs.
  std::vector<qkatype::KeyID> ids(Keys.size());
  for (size_t k = 0; k < Keys.size(); ++k) {
    Result<qkatype::KeyID> id = Keys[k].ID();
    if (!id.ok()) return Errorf("key[%d]: %w", k, id.error());
    ids[k] = std::move(*id);
  }
  for (size_t k = 0; k < ids.size(); ++k) {
    for (size_t l = 0; l < ids.size(); ++l) {
      if (k != l && ids[k] == ids[l]) return Errorf("key[%d]: duplicates key[%d]", k, l);
    }
  }
  return Error();
}

std::array<uint8_t, 32> DisablementKDF(std::span<const uint8_t> secret) {
  std::array<uint8_t, 32> out;
  // Argon2i with 4 passes over 16384 KiB and 4 lanes, giving 32 raw bytes and no encoded string.
  // Changing the salt or any of these numbers changes the result, and secrets would no longer
  // match the values already stored in states.
  const int rc = argon2_hash(4, 16384, 4, secret.data(), secret.size(), disablementSalt.data(), disablementSalt.size(),
                             out.data(), out.size(), nullptr, 0, Argon2_i, ARGON2_VERSION_13);
  // Only a failed allocation of the 16 MiB or a secret beyond 2^32 bytes can
  // fail here.
  HV_CHECK(rc == ARGON2_OK, Sprintf("argon2: %s", argon2_error_message(rc)));
  return out;
}

bool State::checkDisablement(std::span<const uint8_t> secret) const {
  // The costly derivation runs once, and its result is compared with every stored value.
  const std::array<uint8_t, 32> derived = DisablementKDF(secret);
  for (const auto& v : DisablementValues) {
    // Values of another length cannot match, and the loop below relies on both having 32 bytes.
    if (v.size() != derived.size()) continue;
    uint8_t diff = 0;
    // Gathers the differences of all bytes instead of stopping at the first, so the time taken
    // does not tell how much of a value matched.
    for (size_t i = 0; i < v.size(); ++i) diff |= static_cast<uint8_t>(v[i] ^ derived[i]);
    if (diff == 0) return true;
  }
  return false;
}

void State::Encode(cbor::Writer& w) const {
  // Fields 1 to 3 are written even when empty, as null, while the two state IDs are left out when
  // zero. The count is thus 3, 4 or 5 and must agree with what follows.
  w.MapHeader(3 + (StateID1 != 0) + (StateID2 != 0));
  w.Uint(1);
  if (LastAUMHash) {
    w.Bytes(LastAUMHash->bytes());
  } else {
    w.Null();
  }
  w.Uint(2);
  if (DisablementValues.empty()) {
    w.Null();
  } else {
    w.ArrayHeader(DisablementValues.size());
    // An empty value becomes null inside the array, and Decode turns it back into an empty entry,
    // so the number of values and their positions survive.
    for (const auto& v : DisablementValues) v.empty() ? w.Null() : w.Bytes(v);
  }
  w.Uint(3);
  if (Keys.empty()) {
    w.Null();
  } else {
    w.ArrayHeader(Keys.size());
    for (const qka::Key& k : Keys) k.Encode(w);
  }
  if (StateID1 != 0) {
    w.Uint(4);
    w.Uint(StateID1);
  }
  if (StateID2 != 0) {
    w.Uint(5);
    w.Uint(StateID2);
  }
}

Error State::Decode(const cbor::Item& it) {
  State s;
  HV_RETURN_IF_ERROR(cbor::ForEachField(it, "State", [&](uint64_t field, const cbor::Item& v) -> Error {
    switch (field) {
      case 1: {
        HV_ASSIGN_OR_RETURN(const std::vector<uint8_t> h, cbor::ReadBytes(v, "State.LastAUMHash"));
        // Must come before the copy, which would otherwise run past the 32-byte array on longer
        // input.
        if (h.size() != 32) return Errorf("cbor: State.LastAUMHash: %d bytes, want 32", h.size());
        std::array<uint8_t, 32> a;
        std::copy(h.begin(), h.end(), a.begin());
        s.LastAUMHash = AUMHash(a);
        break;
      }
      case 2:
        if (v.type != cbor::Item::Type::kArray) return cbor::WrongType(v, "State.DisablementValues", "array");
        for (const cbor::Item& e : v.array) {
          if (e.IsNull()) {
            s.DisablementValues.emplace_back();
            continue;
          }
          HV_ASSIGN_OR_RETURN(std::vector<uint8_t> d, cbor::ReadBytes(e, "State.DisablementValues"));
          s.DisablementValues.push_back(std::move(d));
        }
        break;
      case 3:
        if (v.type != cbor::Item::Type::kArray) return cbor::WrongType(v, "State.Keys", "array");
        // The key is decoded in place inside the local state, so a half-read key is thrown away
        // with it on error and *this keeps its old contents.
        for (const cbor::Item& e : v.array) HV_RETURN_IF_ERROR(s.Keys.emplace_back().Decode(e));
        break;
      case 4: {
        HV_ASSIGN_OR_RETURN(s.StateID1, cbor::ReadUint(v, "State.StateID1"));
        break;
      }
      case 5: {
        HV_ASSIGN_OR_RETURN(s.StateID2, cbor::ReadUint(v, "State.StateID2"));
        break;
      }
    }
    return Error();
  }));
  *this = std::move(s);
  return Error();
}

std::vector<uint8_t> State::Serialize() const {
  cbor::Writer w;
  Encode(w);
  return w.Take();
}

Error State::Unserialize(std::span<const uint8_t> data) {
  HV_ASSIGN_OR_RETURN(const cbor::Item it, cbor::Decode(data));
  return Decode(it);
}

}  // namespace halvern::qka
