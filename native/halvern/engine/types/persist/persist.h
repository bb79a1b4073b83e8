// File: types/persist/persist.h
//
// Persist: what the coordination client learns at login and must keep across
// restarts (the node's private keys, the logged-in user, the network-lock
// key, the stable node ID, the hardware attestation key). It is stored as
// JSON inside the preferences.
//
// The JSON form holds private keys; logs use Pretty (String), which shows
// public key forms only.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "corvcfg/ids.h"
#include "corvcfg/node.h"
#include "types/key/hardware_attestation.h"
#include "types/key/nl.h"
#include "types/key/node.h"
#include "types/views/record_view.h"
#include "types/wire/codec.h"

namespace halvern::persist {

// Owns a platform attestation key, possibly none. Copies hold their own
// copy of the key (the key's Clone).
class OwnedAttestationKey {
 public:
  OwnedAttestationKey() = default;
  explicit OwnedAttestationKey(std::unique_ptr<key::HardwareAttestationKey> k) : k_(std::move(k)) {}
  OwnedAttestationKey(const OwnedAttestationKey& o) : k_(o.k_ ? o.k_->Clone() : nullptr) {}
  OwnedAttestationKey& operator=(const OwnedAttestationKey& o) {
    if (this != &o) k_ = o.k_ ? o.k_->Clone() : nullptr;
    return *this;
  }
  OwnedAttestationKey(OwnedAttestationKey&&) noexcept = default;
  OwnedAttestationKey& operator=(OwnedAttestationKey&&) noexcept = default;

  // Absent when there is no key.
  const key::HardwareAttestationKey* get() const { return k_.get(); }
  key::HardwareAttestationKey* get() { return k_.get(); }
  explicit operator bool() const { return k_ != nullptr; }
  void reset() { k_.reset(); }

  // No key, or a key that reports itself zero.
  bool IsZero() const { return !k_ || k_->IsZero(); }
  // The key's public half; the zero key when IsZero.
  key::HardwareAttestationPublic Public() const;

 private:
  std::unique_ptr<key::HardwareAttestationKey> k_;
};

// JSON: the key's own JSON, null when absent. Reading decodes into the key
// already held, else into one from the platform's empty-key factory;
// without either a present key is an error.
void WireEncode(wire::Writer& w, const OwnedAttestationKey& k);
void WireDecode(wire::Reader& r, OwnedAttestationKey* k);
inline bool WireIsZero(const OwnedAttestationKey& k) { return k.IsZero(); }
// By public key (constant time).
bool WireEqual(const OwnedAttestationKey& a, const OwnedAttestationKey& b);

struct Persist {
  key::NodePrivate PrivateNodeKey;
  // The node key that PrivateNodeKey replaced; zero when none.
  key::NodePrivate OldPrivateNodeKey;
  corvcfg::UserProfile UserProfile;
  key::NLPrivate NetworkLockKey;
  corvcfg::StableNodeID NodeID;
  OwnedAttestationKey AttestationKey;
  wire::List<std::string> DisallowedQKAStateIDs;

  // (the public key of PrivateNodeKey, true), or (zero key, false) when
  // PrivateNodeKey is zero.
  std::pair<key::NodePublic, bool> PublicNodeKeyOK() const;

  // Keys compared in constant time; the user profile field by field (an
  // absent group list equal to an empty one); attestation keys by public
  // key, an absent or zero key counting as the zero key; the disallowed
  // state IDs in order, an empty list equal to an absent one.
  bool Equals(const Persist& other) const;

  // "Persist{o=%v, n=%v u=%#v ak=%s}": short forms of the old and current
  // public node keys, the login name, the attestation public key or "-".
  std::string Pretty() const;
  // Pretty, so that formatting a Persist never shows a private key.
  std::string String() const { return Pretty(); }
};
HV_WIRE_DECLARE(Persist);

// Two absent records are equal, an absent and a present one are not.
bool Equals(const Persist* a, const Persist* b);

class PersistView : public views::RecordView<Persist> {
 public:
  using RecordView::RecordView;
  // A view of the persisted user profile, sharing the record.
  corvcfg::UserProfileView UserProfile() const {
    return corvcfg::UserProfileView(std::shared_ptr<const corvcfg::UserProfile>(shared(), &(**this).UserProfile));
  }
  const corvcfg::StableNodeID& NodeID() const { return (**this).NodeID; }
};

}  // namespace halvern::persist
