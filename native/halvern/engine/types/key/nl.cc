/*
 * Generates Ed25519 key pairs, converts them to and from prefixed hex, and signs 32-byte hashes
 * with them. An NLPrivate holds the seed followed by the public key, so Public and KeyID slice the
 * second half while signing uses all 64 bytes. SignAUM builds on SignNKS and adds the key's
 * identifier to the raw signature.
 */
#include "types/key/nl.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "base/check.h"
#include "types/key/util.h"

namespace halvern::key {
namespace {
constexpr std::string_view kNLPrivateHexPrefix = "nlpriv:";
constexpr std::string_view kNLPublicHexPrefix = "nlpub:";
constexpr std::string_view kNLPublicHexPrefixCLI = "qlpub:";
}  // namespace

// ---- NLPublic ----

bool NLPublic::IsZero() const { return ConstantTimeIsZero(k_); }

bool NLPublic::Equal(const NLPublic& o) const { return ConstantTimeEqual(k_, o.k_); }

std::string NLPublic::MarshalText() const {
  std::string out;
  AppendText(out);
  return out;
}

void NLPublic::AppendText(std::string& out) const { appendHexKey(out, kNLPublicHexPrefix, k_); }

Error NLPublic::UnmarshalText(std::string_view text) {
  // Text that does not begin with "nlpub:" falls through to the second parse, so input with
  // neither prefix gets an error that names "qlpub:".
  if (text.size() >= kNLPublicHexPrefix.size() && text.starts_with(kNLPublicHexPrefix)) {
    return parseHex(k_, text, kNLPublicHexPrefix);
  }
  return parseHex(k_, text, kNLPublicHexPrefixCLI);
}

std::string NLPublic::CLIString() const {
  std::string out;
  appendHexKey(out, kNLPublicHexPrefixCLI, k_);
  return out;
}

NLPublic NLPublicFromEd25519Unsafe(std::span<const uint8_t> pub) {
  NLPublic k;
  // The smaller size bounds the copy on both sides: 64 input bytes copy 32, and 10 input bytes
  // copy 10 and leave 22 zeros.
  std::memcpy(k.k_.data(), pub.data(), std::min<size_t>(pub.size(), k.k_.size()));
  return k;
}

// ---- NLPrivate ----

NLPrivate::~NLPrivate() { Wipe(k_); }

NLPrivate NewNLPrivate() {
  EnsureCrypto();
  NLPrivate k;
  std::array<uint8_t, 32> seed;
  rand(seed);
  std::array<uint8_t, 32> pub;
  // libsodium writes the seed and then the public key into k_, the layout that Public, KeyID and
  // ed25519Sign rely on.
  HV_CHECK(crypto_sign_ed25519_seed_keypair(pub.data(), k.k_.data(), seed.data()) == 0,
           "ed25519 key generation failed");
  // The seed alone is enough to rebuild the private key, so its stack copy is cleared once k_
  // holds it.
  Wipe(seed);
  return k;
}

bool NLPrivate::IsZero() const { return ConstantTimeIsZero(k_); }

bool NLPrivate::Equal(const NLPrivate& o) const { return ConstantTimeEqual(k_, o.k_); }

std::string NLPrivate::MarshalText() const {
  std::string out;
  AppendText(out);
  return out;
}

void NLPrivate::AppendText(std::string& out) const { appendHexKey(out, kNLPrivateHexPrefix, k_); }

Error NLPrivate::UnmarshalText(std::string_view text) { return parseHex(k_, text, kNLPrivateHexPrefix); }

// Nothing is computed here, so a zero private key gives a zero public key instead of aborting.
NLPublic NLPrivate::Public() const { return NLPublicFromEd25519Unsafe(std::span<const uint8_t>(k_).subspan(32)); }

qkatype::KeyID NLPrivate::KeyID() const { return qkatype::KeyID(k_.begin() + 32, k_.end()); }

Result<std::vector<uint8_t>> NLPrivate::SignNKS(const std::array<uint8_t, 32>& hash) const {
  const std::array<uint8_t, 64> sig = ed25519Sign(k_, hash);
  return std::vector<uint8_t>(sig.begin(), sig.end());
}

Result<std::vector<qkatype::Signature>> NLPrivate::SignAUM(const qkatype::AUMSigHash& hash) const {
  HV_ASSIGN_OR_RETURN(std::vector<uint8_t> sig, SignNKS(hash));
  std::vector<qkatype::Signature> out(1);
  // Names the key that the signature verifies against; these are the same bytes as
  // Public().KeyID().
  out[0].KeyID = KeyID();
  out[0].Signature = std::move(sig);
  return out;
}

}  // namespace halvern::key
