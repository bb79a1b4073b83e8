#include "types/persist/persist.h"

#include "base/sprintf.h"
#include "types/wire/record.h"

namespace halvern::persist {

using wire::kEqLoose;
using wire::kOmitEmpty;
using wire::kOmitZero;

key::HardwareAttestationPublic OwnedAttestationKey::Public() const {
  if (IsZero()) return key::HardwareAttestationPublic();
  return key::HardwareAttestationPublicFromPlatformKey(k_.get());
}

void WireEncode(wire::Writer& w, const OwnedAttestationKey& k) {
  if (!k) {
    w.Null();
    return;
  }
  Result<std::string> json = k.get()->MarshalJSON();
  if (!json.ok()) {
    w.Fail(Errorf("json: error calling MarshalJSON for type key.HardwareAttestationKey: %w", json.error()));
    return;
  }
  w.RawChecked(*json);
}

void WireDecode(wire::Reader& r, OwnedAttestationKey* k) {
  if (r.TryNull()) {
    k->reset();
    return;
  }
  const std::string_view raw = r.ReadRaw();
  if (!r.ok()) return;
  // A key already in place reads its own JSON, so a caller can choose the
  // kind of key (the no-key stand-in for state this platform cannot load).
  if (k->get() != nullptr) {
    if (Error err = k->get()->UnmarshalJSON(raw)) r.Fail(std::move(err));
    return;
  }
  Result<std::unique_ptr<key::HardwareAttestationKey>> fresh = key::NewEmptyHardwareAttestationKey();
  if (!fresh.ok()) return r.Fail(Errorf("reading the hardware attestation key: %w", fresh.error()));
  if (Error err = (*fresh)->UnmarshalJSON(raw)) return r.Fail(std::move(err));
  *k = OwnedAttestationKey(std::move(*fresh));
}

bool WireEqual(const OwnedAttestationKey& a, const OwnedAttestationKey& b) { return a.Public().Equal(b.Public()); }

constexpr auto kPersistFields = wire::Fields(                                        //
    // Zero keys are left out: a copy stripped of its keys shows none.
    HV_WIRE_FIELD(Persist, PrivateNodeKey, kOmitZero),                               //
    HV_WIRE_FIELD(Persist, OldPrivateNodeKey, kOmitZero),                            //
    HV_WIRE_FIELD(Persist, UserProfile),                                             //
    HV_WIRE_FIELD(Persist, NetworkLockKey, kOmitZero),                               //
    HV_WIRE_FIELD(Persist, NodeID),                                                  //
    HV_WIRE_FIELD(Persist, AttestationKey, kOmitZero),                               //
    HV_WIRE_FIELD(Persist, DisallowedQKAStateIDs, kOmitEmpty | kEqLoose));
HV_WIRE_DEFINE(Persist, kPersistFields)

std::pair<key::NodePublic, bool> Persist::PublicNodeKeyOK() const {
  if (PrivateNodeKey.IsZero()) return {key::NodePublic(), false};
  return {PrivateNodeKey.Public(), true};
}

bool Persist::Equals(const Persist& other) const {
  if (this == &other) return true;
  // Every key comparison runs in full whatever came before, so the time
  // taken says nothing about where two records differ.
  bool eq = PrivateNodeKey.Equal(other.PrivateNodeKey);
  eq &= OldPrivateNodeKey.Equal(other.OldPrivateNodeKey);
  eq &= NetworkLockKey.Equal(other.NetworkLockKey);
  eq &= AttestationKey.Public().Equal(other.AttestationKey.Public());
  return eq && UserProfile.Equal(other.UserProfile) && NodeID == other.NodeID &&
         wire::DeepEqual(DisallowedQKAStateIDs, other.DisallowedQKAStateIDs, /*loose=*/true);
}

bool Equals(const Persist* a, const Persist* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return a->Equals(*b);
}

std::string Persist::Pretty() const {
  auto short_public = [](const key::NodePrivate& k) {
    return k.IsZero() ? key::NodePublic().ShortString() : k.Public().ShortString();
  };
  const std::string ak = AttestationKey.IsZero() ? std::string("-") : AttestationKey.Public().String();
  return Sprintf("Persist{o=%v, n=%v u=%#v ak=%s}", short_public(OldPrivateNodeKey), short_public(PrivateNodeKey),
                 UserProfile.LoginName, ak);
}

}  // namespace halvern::persist
