/*
 * Builds rotation signatures, either with the node's lock key or with a credential's private key,
 * and shortens chains that have grown long. ResignNKS decodes the old signature, trims it if
 * needed and wraps it in one new layer, while SignByCredential puts a first rotation over a
 * credential. Neither verifies its result, so a key that is not the chain's rotation key still
 * yields a signature, which verifySignature then rejects.
 */
#include "qka/sig_sign.h"

#include <sodium.h>

#include <array>
#include <vector>

#include "base/sprintf.h"
#include "types/key/util.h"

namespace halvern::qka {
namespace {

constexpr size_t kMaxRotationKeys = 16;   // a chain this long is trimmed...
constexpr size_t kKeptRotationLayers = 14;  // ...to this many layers

// Signature comes last because SigHash covers Pubkey and Nested. WrappingPubkey stays empty, so
// the rotation key is still looked up in the layers below.
Result<NodeKeySignature> SignedRotation(std::vector<uint8_t> pubkey, std::shared_ptr<NodeKeySignature> nested,
                                        const key::NLPrivate& priv) {
  NodeKeySignature s;
  s.SigKind = SigKind::kRotation;
  s.Pubkey = std::move(pubkey);
  s.Nested = std::move(nested);
  HV_ASSIGN_OR_RETURN(s.Signature, priv.SignNKS(s.SigHash()));
  return s;
}

}  // namespace

Result<NodeKeySignature> maybeTrimRotationSignatureChain(const NodeKeySignature& sig, const key::NLPrivate& priv) {
  if (sig.SigKind != SigKind::kRotation) return sig;
  // Newest first, starting with the outermost key. A direct signature at the bottom adds its key
  // too, a credential has none: 15 rotations over a direct signature make 16 keys.
  std::vector<std::vector<uint8_t>> keys{sig.Pubkey};
  std::shared_ptr<NodeKeySignature> initial;
  for (std::shared_ptr<NodeKeySignature> s = sig.Nested; s; s = s->Nested) {
    if (!s->Pubkey.empty()) keys.push_back(s->Pubkey);
    if (s->SigKind != SigKind::kRotation) {
      initial = s;
      break;
    }
  }
  if (keys.size() < kMaxRotationKeys) return sig;
  std::shared_ptr<NodeKeySignature> cur = NodeKeySignature::Clone(initial.get());
  // Rebuilds from the oldest kept layer, index 13, up to the newest, index 0, since each hash
  // covers the signed layer beneath it. With 16 keys, index 14 is dropped and index 15 lives on
  // inside the initial signature. Every rebuilt layer is signed with priv, so priv must be the
  // rotation key the initial signature names.
  for (size_t i = kKeptRotationLayers; i-- > 0;) {
    HV_ASSIGN_OR_RETURN(NodeKeySignature layer, SignedRotation(keys[i], std::move(cur), priv));
    cur = std::make_shared<NodeKeySignature>(std::move(layer));
  }
  return std::move(*cur);
}

Result<qkatype::MarshaledSignature> ResignNKS(const key::NLPrivate& priv, const key::NodePublic& new_node_key,
                                              std::span<const uint8_t> old_sig) {
  NodeKeySignature old;
  if (Error err = old.Unserialize(old_sig)) return Errorf("decoding NKS: %w", err);
  std::vector<uint8_t> pubkey = new_node_key.MarshalBinary();
  if (old.Pubkey == pubkey) return qkatype::MarshaledSignature(old_sig.begin(), old_sig.end());
  // Trimming comes before the new layer is added, so a trimmed chain ends with 14 + 1 = 15
  // rotations.
  Result<NodeKeySignature> trimmed = maybeTrimRotationSignatureChain(old, priv);
  if (!trimmed.ok()) return Errorf("trimming rotation signature chain: %w", trimmed.error());
  HV_ASSIGN_OR_RETURN(const NodeKeySignature s,
                      SignedRotation(std::move(pubkey), std::make_shared<NodeKeySignature>(std::move(*trimmed)), priv));
  return s.Serialize();
}

Result<qkatype::MarshaledSignature> SignByCredential(std::span<const uint8_t> credential_private,
                                                     const NodeKeySignature& credential,
                                                     const key::NodePublic& node_key) {
  if (credential.SigKind != SigKind::kCredential) {
    return Errorf("wrapped signature must be a credential, got %v", SigKindString(credential.SigKind));
  }
  if (credential_private.size() != crypto_sign_SECRETKEYBYTES) return Error::New("invalid credential private key");
  // The public half must be the seed's: libsodium signs with the stored
  // half, and a mismatch makes signatures nobody can verify.
  key::EnsureCrypto();
  std::array<uint8_t, crypto_sign_PUBLICKEYBYTES> pub;
  std::array<uint8_t, crypto_sign_SECRETKEYBYTES> sk;
  // Only the first 32 bytes, the seed, are read here. The length was checked above, and the
  // comparison below then covers both halves of the key.
  crypto_sign_seed_keypair(pub.data(), sk.data(), credential_private.data());
  const bool whole = key::ConstantTimeEqual(sk, credential_private);
  if (!whole) {
    key::Wipe(sk);
    return Error::New("invalid credential private key");
  }
  NodeKeySignature s;
  s.SigKind = SigKind::kRotation;
  s.Pubkey = node_key.MarshalBinary();
  // A deep copy, so the new signature shares nothing with the caller's credential. It must be in
  // place before SigHash, which covers it.
  s.Nested = NodeKeySignature::Clone(&credential);
  const std::array<uint8_t, 32> hash = s.SigHash();
  s.Signature.resize(crypto_sign_BYTES);
  crypto_sign_detached(s.Signature.data(), nullptr, hash.data(), hash.size(), sk.data());
  key::Wipe(sk);
  return s.Serialize();
}

}  // namespace halvern::qka
