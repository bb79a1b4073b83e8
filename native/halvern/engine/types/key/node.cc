/*
 * Implements the Curve25519 node key pair: generation, text and binary forms, log labels, and
 * authenticated encryption between two nodes. SealTo and OpenFrom both derive a shared key from
 * one side's private key and the other side's public key, so what A seals to B opens with B's
 * private key and A's public key. Private keys and shared keys are wiped after use, and zero keys
 * abort rather than take part in any key agreement.
 */
#include "types/key/node.h"

#include <sodium.h>

#include <cstring>

#include "base/check.h"
#include "base/sprintf.h"
#include "types/key/util.h"

namespace halvern::key {
namespace {

constexpr std::string_view kNodePrivateHexPrefix = "privkey:";
constexpr std::string_view kNodePublicHexPrefix = "nodekey:";
constexpr std::string_view kNodePublicBinaryPrefix = "np";
// Base64 "bad01dd0".
constexpr uint8_t kBadOldPrefix[6] = {0x6d, 0xa7, 0x74, 0xd5, 0xd7, 0x74};

}  // namespace

// ---- NodePublic ----

bool NodePublic::IsZero() const { return k_ == std::array<uint8_t, 32>{}; }

int NodePublic::Compare(const NodePublic& o) const {
  // memcmp promises only the sign of its result, so the next line reduces it to -1, 0 or 1. It
  // compares unsigned bytes, which gives the same order as Less.
  const int c = std::memcmp(k_.data(), o.k_.data(), k_.size());
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

std::string NodePublic::MarshalText() const {
  std::string out;
  AppendText(out);
  return out;
}

void NodePublic::AppendText(std::string& out) const { appendHexKey(out, kNodePublicHexPrefix, k_); }

Error NodePublic::UnmarshalText(std::string_view text) { return parseHex(k_, text, kNodePublicHexPrefix); }

std::vector<uint8_t> NodePublic::MarshalBinary() const {
  std::vector<uint8_t> out(kNodePublicBinaryPrefix.begin(), kNodePublicBinaryPrefix.end());
  AppendTo(out);
  return out;
}

Error NodePublic::UnmarshalBinary(std::span<const uint8_t> b) {
  // The full form is 34 bytes, 2 of prefix and 32 of key. A bare "np" therefore reports a length
  // error (2 != 34), while a single byte reports a prefix error. k_ is written only after both
  // checks pass.
  const size_t want = kNodePublicBinaryPrefix.size() + 32;
  if (b.size() >= 2 && b[0] == 'n' && b[1] == 'p') {
    if (b.size() != want) return Errorf("incorrect len for NodePublic (%d != %d)", b.size(), want);
    std::memcpy(k_.data(), b.data() + 2, 32);
    return Error();
  }
  return Errorf("missing/incorrect type prefix %s", kNodePublicBinaryPrefix);
}

void NodePublic::AppendTo(std::vector<uint8_t>& out) const { out.insert(out.end(), k_.begin(), k_.end()); }

std::string NodePublic::UntypedHexString() const {
  std::string out;
  appendHexKey(out, "", k_);
  return out;
}

std::string NodePublic::ShortString() const { return debug32(k_); }

std::string NodePublic::WireGuardGoString() const {
  const std::string b64 = Base64Std(k_);
  std::string out;
  // 5 for "peer(", 4 characters, 3 UTF-8 bytes for the ellipsis, 4 characters and 1 for the
  // parenthesis make 17.
  out.reserve(17);
  out += "peer(";
  out.append(b64, 0, 4);
  out += "\u2026";
  // 32 bytes encode to 44 Base64 characters, the last being '=' padding. Positions 39 to 42 are
  // thus the last four that carry key data.
  out.append(b64, 39, 4);
  out += ')';
  return out;
}

size_t NodePublic::Hash() const {
  return std::hash<std::string_view>()(std::string_view(reinterpret_cast<const char*>(k_.data()), k_.size()));
}

NodePublic NodePublicFromRaw32(std::span<const uint8_t> raw) {
  HV_CHECK(raw.size() == 32, "input has wrong size");
  NodePublic k;
  std::memcpy(k.k_.data(), raw.data(), 32);
  return k;
}

Result<NodePublic> ParseNodePublicUntyped(std::string_view hex) {
  std::array<uint8_t, 32> raw;
  // On a parse error raw may still be uninitialized, so the macro returns before it can be turned
  // into a key.
  HV_RETURN_IF_ERROR(parseHex(raw, hex, ""));
  return NodePublicFromRaw32(raw);
}

NodePublic NodePublicWithBadOldPrefix(const NodePublic& k) {
  // Works on a copy: k keeps its value, and bytes 6 to 31 of the result still match it.
  std::array<uint8_t, 32> raw = k.Raw32();
  std::memcpy(raw.data(), kBadOldPrefix, sizeof kBadOldPrefix);
  return NodePublicFromRaw32(raw);
}

// ---- NodePrivate ----

NodePrivate::~NodePrivate() { Wipe(k_); }

NodePrivate NewNode() {
  NodePrivate k;
  rand(k.k_);
  // Clamping must follow rand, which overwrites all 32 bytes.
  clamp25519Private(k.k_);
  return k;
}

bool NodePrivate::IsZero() const { return ConstantTimeIsZero(k_); }

bool NodePrivate::Equal(const NodePrivate& o) const { return ConstantTimeEqual(k_, o.k_); }

NodePublic NodePrivate::Public() const {
  if (IsZero()) Fatal("can't take the public key of a zero NodePrivate");
  EnsureCrypto();
  std::array<uint8_t, 32> pub;
  crypto_scalarmult_curve25519_base(pub.data(), k_.data());
  return NodePublicFromRaw32(pub);
}

std::string NodePrivate::MarshalText() const {
  std::string out;
  AppendText(out);
  return out;
}

void NodePrivate::AppendText(std::string& out) const { appendHexKey(out, kNodePrivateHexPrefix, k_); }

Error NodePrivate::UnmarshalText(std::string_view text) { return parseHex(k_, text, kNodePrivateHexPrefix); }

std::vector<uint8_t> NodePrivate::SealTo(const NodePublic& peer, std::span<const uint8_t> clear) const {
  if (IsZero() || peer.IsZero()) Fatal("can't seal with zero keys");
  std::array<uint8_t, 32> shared;
  // The shared key depends only on the two key pairs, so it is the same for each message between
  // these nodes; the random nonce is what makes the sealed outputs differ.
  boxBeforeNM(shared, peer.Raw32(), k_);
  std::vector<uint8_t> out = secretboxSealWithRandomNonce(shared, clear);
  Wipe(shared);
  return out;
}

std::optional<std::vector<uint8_t>> NodePrivate::OpenFrom(const NodePublic& peer,
                                                          std::span<const uint8_t> sealed) const {
  if (IsZero() || peer.IsZero()) Fatal("can't open with zero keys");
  // Rejects input too short for a nonce before doing the key agreement. Input of 24 to 39 bytes
  // passes here and is refused by secretboxOpen, which also needs the 16-byte authenticator.
  if (sealed.size() < crypto_box_NONCEBYTES) return std::nullopt;
  std::array<uint8_t, 32> shared;
  boxBeforeNM(shared, peer.Raw32(), k_);
  std::vector<uint8_t> clear;
  const bool ok = secretboxOpen(shared, sealed, &clear);
  Wipe(shared);
  if (!ok) return std::nullopt;
  // An authentic empty message returns an empty vector, which callers must tell apart from
  // nullopt.
  return clear;
}

}  // namespace halvern::key
