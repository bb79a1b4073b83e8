/*
 * Makes, derives, compares and writes discovery keys. A private key comes from NewDisco or from
 * raw bytes; Public gives the key a peer needs, and Shared combines the private key with the
 * peer's public key into a DiscoShared, whose Seal and Open protect the messages. These four
 * operations abort on a zero key. The two secret types wipe their bytes on destruction and compare
 * through the constant-time helpers.
 */
#include "types/key/disco.h"

#include <sodium.h>

#include <cstring>

#include "base/check.h"
#include "base/sprintf.h"
#include "types/key/util.h"

namespace halvern::key {
namespace {
constexpr std::string_view kDiscoPublicHexPrefix = "discokey:";
}  // namespace

// ---- DiscoPublic ----

bool DiscoPublic::IsZero() const { return k_ == std::array<uint8_t, 32>{}; }

std::string DiscoPublic::MarshalText() const {
  std::string out;
  AppendText(out);
  return out;
}

void DiscoPublic::AppendText(std::string& out) const { appendHexKey(out, kDiscoPublicHexPrefix, k_); }

Error DiscoPublic::UnmarshalText(std::string_view text) { return parseHex(k_, text, kDiscoPublicHexPrefix); }

std::string DiscoPublic::ShortString() const {
  if (IsZero()) return std::string();
  std::string out;
  // Eight of the 32 bytes give 16 hex digits, so two different keys can share a short form; it
  // suits display, not identity.
  appendHexKey(out, "d:", std::span<const uint8_t>(k_.data(), 8));
  return out;
}

void DiscoPublic::AppendTo(std::vector<uint8_t>& out) const { out.insert(out.end(), k_.begin(), k_.end()); }

int DiscoPublic::Compare(const DiscoPublic& o) const {
  // memcmp compares unsigned bytes but promises only the sign of its result, so that sign is
  // reduced to -1, 0 or 1; a key starting 0x01 sorts before one starting 0x80.
  const int c = std::memcmp(k_.data(), o.k_.data(), k_.size());
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

size_t DiscoPublic::Hash() const {
  return std::hash<std::string_view>()(std::string_view(reinterpret_cast<const char*>(k_.data()), k_.size()));
}

DiscoPublic DiscoPublicFromRaw32(std::span<const uint8_t> raw) {
  HV_CHECK(raw.size() == 32, "input has wrong size");
  DiscoPublic k;
  std::memcpy(k.k_.data(), raw.data(), 32);
  return k;
}

// ---- DiscoShared ----

DiscoShared::~DiscoShared() { Wipe(k_); }

bool DiscoShared::IsZero() const { return ConstantTimeIsZero(k_); }

bool DiscoShared::Equal(const DiscoShared& o) const { return ConstantTimeEqual(k_, o.k_); }

std::vector<uint8_t> DiscoShared::Seal(std::span<const uint8_t> clear) const {
  if (IsZero()) Fatal("can't seal with zero key");
  return secretboxSealWithRandomNonce(k_, clear);
}

std::optional<std::vector<uint8_t>> DiscoShared::Open(std::span<const uint8_t> sealed) const {
  if (IsZero()) Fatal("can't open with zero key");
  std::vector<uint8_t> clear;
  if (!secretboxOpen(k_, sealed, &clear)) return std::nullopt;
  return clear;
}

// ---- DiscoPrivate ----

DiscoPrivate::~DiscoPrivate() { Wipe(k_); }

DiscoPrivate NewDisco() {
  DiscoPrivate k;
  rand(k.k_);
  // Clamped before the key is handed out, unlike DiscoPrivateFromRaw32, which copies its bytes as
  // they are.
  clamp25519Private(k.k_);
  return k;
}

DiscoPrivate DiscoPrivateFromRaw32(std::span<const uint8_t> raw) {
  HV_CHECK(raw.size() == 32, "input has wrong size");
  DiscoPrivate k;
  std::memcpy(k.k_.data(), raw.data(), 32);
  return k;
}

bool DiscoPrivate::IsZero() const { return ConstantTimeIsZero(k_); }

bool DiscoPrivate::Equal(const DiscoPrivate& o) const { return ConstantTimeEqual(k_, o.k_); }

DiscoPublic DiscoPrivate::Public() const {
  if (IsZero()) Fatal("can't take the public key of a zero DiscoPrivate");
  EnsureCrypto();
  std::array<uint8_t, 32> pub;
  crypto_scalarmult_curve25519_base(pub.data(), k_.data());
  return DiscoPublicFromRaw32(pub);
}

DiscoShared DiscoPrivate::Shared(const DiscoPublic& peer) const {
  if (IsZero() || peer.IsZero()) Fatal("can't compute shared secret with zero keys");
  DiscoShared s;
  boxBeforeNM(s.k_, peer.Raw32(), k_);
  return s;
}

// ---- SortedPairOfDiscoPublic ----

SortedPairOfDiscoPublic NewSortedPairOfDiscoPublic(const DiscoPublic& a, const DiscoPublic& b) {
  SortedPairOfDiscoPublic p;
  // Equal keys take the else branch, which gives the same pair either way.
  if (a.Compare(b) < 0) {
    p.a_ = a;
    p.b_ = b;
  } else {
    p.a_ = b;
    p.b_ = a;
  }
  return p;
}

std::string SortedPairOfDiscoPublic::String() const {
  return Sprintf("%s <=> %s", a_.ShortString(), b_.ShortString());
}

// The factor 31 makes the hash depend on position; (a, b) and (b, a) still hash alike because
// NewSortedPairOfDiscoPublic has already put the smaller key first.
size_t SortedPairOfDiscoPublic::Hash() const { return a_.Hash() * 31 + b_.Hash(); }

}  // namespace halvern::key
