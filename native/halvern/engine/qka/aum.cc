/*
 * Converts an AUM to CBOR and back, hashes it, checks which fields its kind may carry and adds up
 * the votes behind its signatures. One encoder serves both hashes: Hash covers the signatures and
 * SigHash leaves them out, so signing does not change the digest that SigHash yields. Since both
 * are taken over the encoded bytes, a change to the field numbers, their order or the rules for
 * omitting empty fields changes the hashes of existing AUMs.
 */
#include "qka/aum.h"

#include <set>

#include "base/hex.h"
#include "qka/blake2s.h"

namespace halvern::qka {

std::string AUMKindString(AUMKind k) {
  switch (k) {
    case AUMKind::kInvalid:
      return "invalid";
    case AUMKind::kAddKey:
      return "add-key";
    case AUMKind::kRemoveKey:
      return "remove-key";
    case AUMKind::kNoOp:
      return "no-op";
    case AUMKind::kUpdateKey:
      return "update-key";
    case AUMKind::kCheckpoint:
      return "checkpoint";
  }
  // Decode accepts any uint8 as a kind, so a value outside the cases above can get here and is
  // shown by its number.
  return Sprintf("AUM?<%d>", static_cast<int>(k));
}

// Five bits go into each character, so a 32-byte hash gives 52 characters without padding.
std::string PrevAUMHash::String() const {
  std::string out;
  AppendBase32StdNoPad(out, bytes());
  return out;
}

namespace {

void EncodeAUM(cbor::Writer& w, const AUM& a, bool with_signatures) {
  // Optional fields that are present but empty count as absent here. The same flags feed the
  // header count and the writes below, and the two must agree or the CBOR map is malformed.
  const bool sigs = with_signatures && !a.Signatures.empty();
  const bool key_id = a.KeyID.has_value() && !a.KeyID->empty();
  const bool meta = a.Meta.has_value() && !a.Meta->empty();
  // Kind and parent are always written, hence the 2. An AUM with a key and one signature, and
  // nothing else optional, gets a count of 4.
  w.MapHeader(2 + a.Key.has_value() + key_id + a.State.has_value() + a.Votes.has_value() + meta + sigs);
  w.Uint(1);
  w.Uint(static_cast<uint8_t>(a.MessageKind));
  w.Uint(2);
  // An absent parent becomes null, while a present but empty one becomes a zero-length byte
  // string. The two encode, and so hash, differently, and StaticValidate refuses the second.
  if (a.PrevAUMHash.present()) {
    w.Bytes(a.PrevAUMHash.bytes());
  } else {
    w.Null();
  }
  if (a.Key) {
    w.Uint(3);
    a.Key->Encode(w);
  }
  if (key_id) {
    w.Uint(4);
    w.Bytes(*a.KeyID);
  }
  if (a.State) {
    w.Uint(5);
    a.State->Encode(w);
  }
  if (a.Votes) {
    w.Uint(6);
    w.Uint(*a.Votes);
  }
  if (meta) {
    w.Uint(7);
    w.TextMap(*a.Meta);
  }
  if (sigs) {
    w.Uint(23);
    w.ArrayHeader(a.Signatures.size());
    for (const qkatype::Signature& s : a.Signatures) {
      w.MapHeader(2);
      w.Uint(1);
      s.KeyID.empty() ? w.Null() : w.Bytes(s.KeyID);
      w.Uint(2);
      s.Signature.empty() ? w.Null() : w.Bytes(s.Signature);
    }
  }
}

Result<qkatype::Signature> DecodeSignature(const cbor::Item& it) {
  qkatype::Signature s;
  // Null yields a signature with both parts empty, which decodes without error but fails the
  // length checks in StaticValidate.
  if (it.IsNull()) return s;
  HV_RETURN_IF_ERROR(cbor::ForEachField(it, "Signature", [&](uint64_t field, const cbor::Item& v) -> Error {
    if (field == 1) {
      HV_ASSIGN_OR_RETURN(s.KeyID, cbor::ReadBytes(v, "Signature.KeyID"));
    } else if (field == 2) {
      HV_ASSIGN_OR_RETURN(s.Signature, cbor::ReadBytes(v, "Signature.Signature"));
    }
    return Error();
  }));
  return s;
}

}  // namespace

std::vector<uint8_t> AUM::Serialize() const {
  cbor::Writer w(128);
  EncodeAUM(w, *this, true);
  return w.Take();
}

void AUM::Encode(cbor::Writer& w) const { EncodeAUM(w, *this, true); }

Error AUM::Unserialize(std::span<const uint8_t> data) {
  HV_ASSIGN_OR_RETURN(const cbor::Item it, cbor::Decode(data));
  return Decode(it);
}

Error AUM::Decode(const cbor::Item& it) {
  // Decoding fills a local that replaces *this only at the end. A failure midway leaves the object
  // untouched, and fields missing from the input end up at their defaults instead of keeping
  // earlier values.
  AUM a;
  HV_RETURN_IF_ERROR(cbor::ForEachField(it, "AUM", [&](uint64_t field, const cbor::Item& v) -> Error {
    // There is no default case, so fields with other numbers are ignored and do not cause an
    // error.
    switch (field) {
      case 1: {
        HV_ASSIGN_OR_RETURN(const uint8_t kind, cbor::ReadUint8(v, "AUM.MessageKind"));
        a.MessageKind = static_cast<AUMKind>(kind);
        break;
      }
      case 2: {
        HV_ASSIGN_OR_RETURN(std::vector<uint8_t> prev, cbor::ReadBytes(v, "AUM.PrevAUMHash"));
        a.PrevAUMHash = qka::PrevAUMHash(std::move(prev));
        break;
      }
      case 3:
        HV_RETURN_IF_ERROR(a.Key.emplace().Decode(v));
        break;
      case 4: {
        HV_ASSIGN_OR_RETURN(a.KeyID, cbor::ReadBytes(v, "AUM.KeyID"));
        break;
      }
      case 5:
        HV_RETURN_IF_ERROR(a.State.emplace().Decode(v));
        break;
      case 6: {
        HV_ASSIGN_OR_RETURN(a.Votes, cbor::ReadUint(v, "AUM.Votes"));
        break;
      }
      case 7: {
        HV_ASSIGN_OR_RETURN(a.Meta, cbor::ReadTextMap(v, "AUM.Meta"));
        break;
      }
      case 23:
        if (v.type != cbor::Item::Type::kArray) return cbor::WrongType(v, "AUM.Signatures", "array");
        for (const cbor::Item& s : v.array) {
          HV_ASSIGN_OR_RETURN(qkatype::Signature sig, DecodeSignature(s));
          a.Signatures.push_back(std::move(sig));
        }
        break;
    }
    return Error();
  }));
  *this = std::move(a);
  return Error();
}

AUMHash AUM::Hash() const { return AUMHash(Blake2s256(Serialize())); }

qkatype::AUMSigHash AUM::SigHash() const {
  cbor::Writer w(128);
  // Without signatures the map count drops as well, so a signed AUM gives the same bytes here as
  // it did before signing.
  EncodeAUM(w, *this, false);
  return Blake2s256(w.bytes());
}

// Absent and empty parents both give nullopt. Otherwise at most 32 bytes are copied, and a shorter
// value is filled up with zeros at the end.
std::optional<AUMHash> AUM::Parent() const {
  const std::span<const uint8_t> b = PrevAUMHash.bytes();
  if (b.empty()) return std::nullopt;
  std::array<uint8_t, 32> h{};
  std::copy_n(b.begin(), std::min(b.size(), h.size()), h.begin());
  return AUMHash(h);
}

// Looks only at the AUM itself: field lengths and which fields are set. It neither verifies
// signatures nor looks up key IDs in a state. The general checks run before the rules for each
// kind, and the first failure is returned.
Error AUM::StaticValidate() const {
  if (Key) HV_RETURN_IF_ERROR(Key->StaticValidate());
  if (PrevAUMHash.present() && PrevAUMHash.bytes().empty()) {
    return Error::New("absent parent must be represented by a nil slice");
  }
  for (size_t i = 0; i < Signatures.size(); ++i) {
    if (Signatures[i].KeyID.size() != 32 || Signatures[i].Signature.size() != 64) {
      return Errorf("signature %d has missing keyID or malformed signature", i);
    }
  }
  if (State) {
    if (Error err = State->staticValidateCheckpoint()) return Errorf("checkpoint state: %v", err);
  }
  // Kinds that need a key ID require a non-empty one, but kinds that forbid it test mere presence.
  // An AddKey with a present but empty KeyID is therefore refused, although the encoder would omit
  // that field.
  const bool key_id = KeyID.has_value() && !KeyID->empty();
  switch (MessageKind) {
    case AUMKind::kAddKey:
      if (!Key) return Error::New("AddKey AUMs must contain a key");
      if (KeyID || State || Votes || Meta) return Error::New("AddKey AUMs may only specify a Key");
      break;
    case AUMKind::kRemoveKey:
      if (!key_id) return Error::New("RemoveKey AUMs must specify a key ID");
      if (Key || State || Votes || Meta) return Error::New("RemoveKey AUMs may only specify a KeyID");
      break;
    case AUMKind::kUpdateKey:
      if (!key_id) return Error::New("UpdateKey AUMs must specify a key ID");
      if (!Votes && !Meta) return Error::New("UpdateKey AUMs must contain an update to votes or key metadata");
      if (Key || State) return Error::New("UpdateKey AUMs may only specify KeyID, Votes, and Meta");
      break;
    case AUMKind::kCheckpoint:
      if (!State) return Error::New("Checkpoint AUMs must specify the state");
      if (KeyID || Key || Votes || Meta) return Error::New("Checkpoint AUMs may only specify State");
      break;
    // No-op, invalid and unknown kinds have no field rules of their own; they pass once the
    // general checks above have.
    default:
      break;
  }
  return Error();
}

// Matches signatures to keys by ID alone; the signature bytes are not examined here.
uint64_t AUM::Weight(const qka::State& state) const {
  // A key ID that is not 32 bytes, or a key whose ID cannot be computed,
  // adds nothing: validated updates never carry one.
  std::set<qkatype::KeyID> seen;
  uint64_t total = 0;
  for (const qkatype::Signature& s : Signatures) {
    if (s.KeyID.size() != 32) continue;
    Result<qka::Key> k = state.GetKey(s.KeyID);
    if (!k.ok()) continue;
    // insert reports false for an ID already counted, so repeated signatures by one key add its
    // votes once. A key with 2 votes signing twice and another with 1 vote signing once give 3,
    // not 5.
    if (seen.insert(s.KeyID).second) total += k->Votes;
  }
  return total;
}

}  // namespace halvern::qka

namespace halvern {
namespace {

// Shared by the AUM's own key and the keys listed in its state, so both print in the same form.
void AppendKeyFields(std::string& out, const qka::Key& k) {
  Appendf(out, "{Kind:%s Votes:%d Public:%s Meta:%v}", qka::KeyKindString(k.Kind), k.Votes,
          HexEncode(k.Public), k.Meta);
}

}  // namespace

void Formatter<qka::AUM>::Format(std::string& out, const qka::AUM& a, const FormatSpec&) {
  Appendf(out, "{MessageKind:%s PrevAUMHash:", qka::AUMKindString(a.MessageKind));
  // Only an absent parent prints as "<nil>"; a present but empty one prints as nothing, which
  // keeps the two apart in the output.
  out += a.PrevAUMHash.present() ? a.PrevAUMHash.String() : "<nil>";
  out += " Key:";
  if (a.Key) {
    AppendKeyFields(out, *a.Key);
  } else {
    out += "<nil>";
  }
  Appendf(out, " KeyID:%s State:", a.KeyID ? HexEncode(*a.KeyID) : "<nil>");
  if (a.State) {
    const qka::State& s = *a.State;
    Appendf(out, "{LastAUMHash:%v DisablementValues:[", s.LastAUMHash);
    // The space goes before every value but the first, so two values print as "[aa bb]" and an
    // empty list as "[]".
    for (size_t i = 0; i < s.DisablementValues.size(); ++i) {
      if (i) out += ' ';
      out += HexEncode(s.DisablementValues[i]);
    }
    out += "] Keys:[";
    for (size_t i = 0; i < s.Keys.size(); ++i) {
      if (i) out += ' ';
      AppendKeyFields(out, s.Keys[i]);
    }
    Appendf(out, "] StateID1:%d StateID2:%d}", s.StateID1, s.StateID2);
  } else {
    out += "<nil>";
  }
  Appendf(out, " Votes:%v Meta:%v Signatures:[", a.Votes, a.Meta);
  for (size_t i = 0; i < a.Signatures.size(); ++i) {
    if (i) out += ' ';
    Appendf(out, "{KeyID:%s Signature:%s}", HexEncode(a.Signatures[i].KeyID),
            HexEncode(a.Signatures[i].Signature));
  }
  out += "]}";
}

}  // namespace halvern
