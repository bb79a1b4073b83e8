/*
 * Validates trusted keys and converts them to and from CBOR maps with small integer field numbers.
 * Decoding checks only the shape of the data, so a decoded key can hold an unknown kind or too
 * many votes until StaticValidate is called.
 */
#include "qka/key.h"

#include "base/sprintf.h"

namespace halvern::qka {

std::string KeyKindString(KeyKind k) {
  switch (k) {
    case KeyKind::kInvalid:
      return "invalid";
    case KeyKind::k25519:
      return "25519";
  }
  // Reached for values outside the enum, which Decode can produce because it casts the byte
  // unchecked; kind 7 gives "Key?<7>".
  return Sprintf("Key?<%d>", static_cast<int>(k));
}

Result<qkatype::KeyID> Key::ID() const {
  if (Kind != KeyKind::k25519) return Errorf("unknown key kind: %v", KeyKindString(Kind));
  return Public;
}

// The first failure decides the message: votes, then metadata size, then kind. The length of
// Public is not checked.
Error Key::StaticValidate() const {
  if (Votes > kMaxKeyVotes) return Errorf("excessive key weight: %d > 4096", Votes);
  if (Votes == 0) return Error::New("key votes must be non-zero");
  size_t meta_bytes = 0;
  for (const auto& [name, value] : Meta) meta_bytes += name.size() + value.size();
  if (meta_bytes > kMaxKeyMetaBytes) return Errorf("key metadata too big (%d > %d)", meta_bytes, kMaxKeyMetaBytes);
  if (Kind != KeyKind::k25519) return Errorf("unrecognized key kind: %v", KeyKindString(Kind));
  return Error();
}

void Key::Encode(cbor::Writer& w) const {
  // The count must match the pairs written below: fields 1, 2 and 3, plus 12 when there is
  // metadata. They are written in ascending order.
  w.MapHeader(Meta.empty() ? 3 : 4);
  w.Uint(1);
  w.Uint(static_cast<uint8_t>(Kind));
  w.Uint(2);
  w.Uint(Votes);
  w.Uint(3);
  // An absent public key is written as null; a decoded empty one was absent
  // or empty, which the record does not tell apart.
  if (Public.empty()) {
    w.Null();
  } else {
    w.Bytes(Public);
  }
  if (!Meta.empty()) {
    w.Uint(12);
    w.TextMap(Meta);
  }
}

Error Key::Decode(const cbor::Item& it) {
  Key k;
  // A null list element is the zero key.
  if (it.IsNull()) {
    *this = k;
    return Error();
  }
  HV_RETURN_IF_ERROR(cbor::ForEachField(it, "Key", [&](uint64_t field, const cbor::Item& v) -> Error {
    switch (field) {
      case 1: {
        HV_ASSIGN_OR_RETURN(const uint8_t kind, cbor::ReadUint8(v, "Key.Kind"));
        k.Kind = static_cast<KeyKind>(kind);
        return Error();
      }
      case 2: {
        HV_ASSIGN_OR_RETURN(k.Votes, cbor::ReadUint(v, "Key.Votes"));
        return Error();
      }
      case 3: {
        HV_ASSIGN_OR_RETURN(k.Public, cbor::ReadBytes(v, "Key.Public"));
        return Error();
      }
      case 12: {
        HV_ASSIGN_OR_RETURN(k.Meta, cbor::ReadTextMap(v, "Key.Meta"));
        return Error();
      }
    }
    // Unknown fields are ignored, and encoding the key again drops them.
    return Error();
  }));
  *this = std::move(k);
  // The fields were gathered in a local key, so a failed decode leaves this object unchanged.
  return Error();
}

std::vector<uint8_t> Key::Serialize() const {
  cbor::Writer w;
  Encode(w);
  return w.Take();
}

Error Key::Unserialize(std::span<const uint8_t> data) {
  HV_ASSIGN_OR_RETURN(const cbor::Item it, cbor::Decode(data));
  return Decode(it);
}

}  // namespace halvern::qka
