/*
 * Encodes, decodes, prints and checks node-key signatures, which form a chain through Nested.
 * Serialize and SigHash share one encoder, so what gets signed is the wire form minus the
 * outermost Signature. Verification walks from the newest rotation down to a direct or credential
 * signature, taking each layer's rotation key from the layers beneath it. authorizingKeyID names
 * the trusted key that verifySignature is then given for the bottom of the chain.
 */
#include "qka/sig.h"

#include <algorithm>

#include "base/sprintf.h"
#include "qka/blake2s.h"
#include "types/key/util.h"
#include "util/ed25519/ed25519.h"

namespace halvern::qka {

std::string SigKindString(SigKind k) {
  switch (k) {
    case SigKind::kInvalid:
      return "invalid";
    case SigKind::kDirect:
      return "direct";
    case SigKind::kRotation:
      return "rotation";
    case SigKind::kCredential:
      return "credential";
  }
  // Decode casts any byte to SigKind, so values outside the enum do reach this line: 9 gives
  // "Sig?<9>".
  return Sprintf("Sig?<%d>", static_cast<int>(k));
}

std::shared_ptr<NodeKeySignature> NodeKeySignature::Clone(const NodeKeySignature* s) {
  if (s == nullptr) return nullptr;
  auto out = std::make_shared<NodeKeySignature>(*s);
  // The struct copy above still points at the source's Nested, so that pointer is replaced with a
  // copy of its own, recursively to the end of the chain.
  out->Nested = Clone(s->Nested.get());
  return out;
}

void NodeKeySignature::Encode(cbor::Writer& w, bool with_signature) const {
  const bool sig = with_signature && !Signature.empty();
  // The count must equal the number of fields written below, or the map is malformed. The leading
  // 1 is the kind, written even when zero; the others are left out when empty. A direct signature
  // with Pubkey, KeyID and Signature gives 4, or 3 when encoded for hashing.
  w.MapHeader(1 + !Pubkey.empty() + !KeyID.empty() + sig + (Nested != nullptr) + !WrappingPubkey.empty());
  w.Uint(1);
  w.Uint(static_cast<uint8_t>(SigKind));
  if (!Pubkey.empty()) {
    w.Uint(2);
    w.Bytes(Pubkey);
  }
  if (!KeyID.empty()) {
    w.Uint(3);
    w.Bytes(KeyID);
  }
  if (sig) {
    w.Uint(4);
    w.Bytes(Signature);
  }
  if (Nested) {
    w.Uint(5);
    // Nested signatures keep their Signature even when the outer one is left out, so a rotation's
    // hash also commits to the signature it nests.
    Nested->Encode(w, true);
  }
  if (!WrappingPubkey.empty()) {
    w.Uint(6);
    w.Bytes(WrappingPubkey);
  }
}

Error NodeKeySignature::Decode(const cbor::Item& it) {
  // Fields gather in a local that replaces *this only after the last one is read. A failure
  // partway leaves the object as it was, and a field absent from the input ends up at its default,
  // not at its earlier value.
  NodeKeySignature s;
  HV_RETURN_IF_ERROR(cbor::ForEachField(it, "NodeKeySignature", [&](uint64_t field, const cbor::Item& v) -> Error {
    switch (field) {
      case 1: {
        HV_ASSIGN_OR_RETURN(const uint8_t kind, cbor::ReadUint8(v, "NodeKeySignature.SigKind"));
        // The byte is not range-checked here; authorizingKeyID and verifySignature turn unknown
        // kinds away in their default cases.
        s.SigKind = static_cast<qka::SigKind>(kind);
        break;
      }
      case 2: {
        HV_ASSIGN_OR_RETURN(s.Pubkey, cbor::ReadBytes(v, "NodeKeySignature.Pubkey"));
        break;
      }
      case 3: {
        HV_ASSIGN_OR_RETURN(s.KeyID, cbor::ReadBytes(v, "NodeKeySignature.KeyID"));
        break;
      }
      case 4: {
        HV_ASSIGN_OR_RETURN(s.Signature, cbor::ReadBytes(v, "NodeKeySignature.Signature"));
        break;
      }
      case 5:
        s.Nested = std::make_shared<NodeKeySignature>();
        return s.Nested->Decode(v);
      case 6: {
        HV_ASSIGN_OR_RETURN(s.WrappingPubkey, cbor::ReadBytes(v, "NodeKeySignature.WrappingPubkey"));
        break;
      }
    }
    return Error();
  }));
  *this = std::move(s);
  return Error();
}

std::vector<uint8_t> NodeKeySignature::Serialize() const {
  cbor::Writer w;
  Encode(w, true);
  return w.Take();
}

Error NodeKeySignature::Unserialize(std::span<const uint8_t> data) {
  HV_ASSIGN_OR_RETURN(const cbor::Item it, cbor::Decode(data));
  return Decode(it);
}

std::array<uint8_t, 32> NodeKeySignature::SigHash() const {
  cbor::Writer w;
  // Leaving out Signature gives the same hash before and after signing, so a signer can call this
  // on a half-built signature and a verifier on the finished one.
  Encode(w, false);
  return Blake2s256(w.bytes());
}

namespace {

std::string QLPub(std::span<const uint8_t> id) {
  std::array<uint8_t, 32> k{};
  // Short IDs are padded with zeros and long ones cut to 32 bytes, so an ID of odd length still
  // prints: 3 bytes show as 6 hex digits and 58 zeros.
  std::copy_n(id.begin(), std::min(id.size(), k.size()), k.begin());
  std::string out;
  key::appendHexKey(out, "qlpub:", k);
  return out;
}

void AppendSigLines(std::string& out, const NodeKeySignature& s, int level) {
  const std::string indent(2 * level, ' ');
  Appendf(out, "%sSigKind: %s\n", indent, SigKindString(s.SigKind));
  if (!s.Pubkey.empty()) {
    key::NodePublic k;
    if (Error err = k.UnmarshalBinary(s.Pubkey)) {
      Appendf(out, "%sPubkey: <error: %s>\n", indent, err);
    } else {
      Appendf(out, "%sPubkey: %s\n", indent, k.ShortString());
    }
  }
  if (!s.KeyID.empty()) Appendf(out, "%sKeyID: %s\n", indent, QLPub(s.KeyID));
  if (!s.WrappingPubkey.empty()) Appendf(out, "%sWrappingPubkey: %s\n", indent, QLPub(s.WrappingPubkey));
  if (s.Nested) {
    Appendf(out, "%sNested:\n", indent);
    AppendSigLines(out, *s.Nested, level + 1);
  }
}

}  // namespace

std::string NodeKeySignature::String() const {
  std::string out;
  AppendSigLines(out, *this, 0);
  // Strips the line feed that ends the last line. The outermost lines have no indent, so nothing
  // is lost at the front.
  const size_t first = out.find_first_not_of(" \t\n");
  if (first == std::string::npos) return "";
  return out.substr(first, out.find_last_not_of(" \t\n") - first + 1);
}

std::optional<std::vector<uint8_t>> NodeKeySignature::wrappingPublic() const {
  if (!WrappingPubkey.empty()) return WrappingPubkey;
  // Only a rotation passes the question down. A direct signature or credential without a
  // WrappingPubkey ends the search, and a rotation above it then fails with "missing rotation
  // key".
  if (SigKind == qka::SigKind::kRotation && Nested) return Nested->wrappingPublic();
  return std::nullopt;
}

Result<qkatype::KeyID> NodeKeySignature::authorizingKeyID() const {
  switch (SigKind) {
    case qka::SigKind::kDirect:
    case qka::SigKind::kCredential:
      if (KeyID.empty()) return Error::New("invalid signature: no keyID present");
      return KeyID;
    case qka::SigKind::kRotation:
      if (!Nested) return Error::New("invalid signature: rotation signature missing nested signature");
      // A KeyID set on a rotation itself is ignored; the answer comes from the signature at the
      // bottom of the chain.
      return Nested->authorizingKeyID();
    default:
      return Errorf("unhandled signature type: %v", SigKindString(SigKind));
  }
}

Error NodeKeySignature::verifySignature(const key::NodePublic& node_key, const qka::Key& verification_key) const {
  // The caller's node key is compared at the outermost layer; the recursion below hands each
  // nested signature its own Pubkey.
  if (SigKind != qka::SigKind::kCredential && node_key.MarshalBinary() != Pubkey) {
    return Error::New("signature does not authorize nodeKey");
  }
  const std::array<uint8_t, 32> hash = SigHash();
  switch (SigKind) {
    case qka::SigKind::kDirect:
    case qka::SigKind::kCredential:
      if (Nested) {
        return Errorf("invalid signature: signatures of type %v cannot nest another signature", SigKindString(SigKind));
      }
      if (verification_key.Kind != KeyKind::k25519) {
        return Errorf("unhandled key type: %v", KeyKindString(verification_key.Kind));
      }
      if (verification_key.Public.size() != 32) {
        return Errorf("ed25519 key has wrong length: %d", verification_key.Public.size());
      }
      if (!ed25519::VerifyZIP215(verification_key.Public, hash, Signature)) return Error::New("invalid signature");
      return Error();
    case qka::SigKind::kRotation: {
      if (!Nested) return Error::New("nested signatures must nest a signature");
      const std::optional<std::vector<uint8_t>> rotation_key = Nested->wrappingPublic();
      if (!rotation_key) return Error::New("missing rotation key");
      if (rotation_key->size() != 32) return Errorf("bad rotation key length: %d", rotation_key->size());
      // Passing here only ties this layer to the rotation key that the nested chain names. The
      // recursion below must still tie that chain to verification_key.
      if (!ed25519::VerifyRFC8032(*rotation_key, hash, Signature)) return Error::New("invalid signature");
      key::NodePublic nested_key;  // zero for a nested credential, which does not compare it
      if (Nested->SigKind != qka::SigKind::kCredential) {
        if (Error err = nested_key.UnmarshalBinary(Nested->Pubkey)) return Errorf("nested pubkey: %v", err);
      }
      // Each level adds a prefix, so a bad credential under two rotations reports "nested: nested:
      // invalid signature".
      if (Error err = Nested->verifySignature(nested_key, verification_key)) return Errorf("nested: %v", err);
      return Error();
    }
    default:
      return Errorf("unhandled signature type: %v", SigKindString(SigKind));
  }
}

Result<std::optional<RotationDetails>> NodeKeySignature::rotationDetails() const {
  if (SigKind != qka::SigKind::kRotation) return std::optional<RotationDetails>();
  RotationDetails d;
  // Starts below this signature, so its own Pubkey is not listed. For n3 over n2 over a direct
  // signature of n1 the keys are {n2, n1}.
  std::shared_ptr<const NodeKeySignature> s = Nested;
  while (s) {
    if (!s->Pubkey.empty()) {
      key::NodePublic k;
      if (Error err = k.UnmarshalBinary(s->Pubkey)) return Errorf("nested pubkey: %v", err);
      d.PrevNodeKeys.push_back(k);
    }
    // Breaking before the step down leaves s on the first signature that is no rotation.
    // InitialSig then shares that object with this chain; it is not a copy.
    if (s->SigKind != qka::SigKind::kRotation) break;
    s = s->Nested;
  }
  d.InitialSig = std::move(s);
  return std::optional<RotationDetails>(std::move(d));
}

}  // namespace halvern::qka
