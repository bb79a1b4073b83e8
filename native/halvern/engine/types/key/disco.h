// File: types/key/disco.h
//
// Discovery keys: peers seal their discovery messages under the shared key of
// their two discovery key pairs.
//   DiscoPublic text: "discokey:" + 64 hex digits; short form "d:" + 16 hex.
//   DiscoPrivate and DiscoShared have no text form at all.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace halvern::key {

class DiscoPublic {
 public:
  static constexpr std::string_view kTypeName = "key.DiscoPublic";

  DiscoPublic() = default;

  bool IsZero() const;
  std::string String() const { return MarshalText(); }
  std::string MarshalText() const;
  void AppendText(std::string& out) const;
  Error UnmarshalText(std::string_view text);
  // "d:" + the hex of the first 8 bytes; empty for the zero key.
  std::string ShortString() const;
  void AppendTo(std::vector<uint8_t>& out) const;
  int Compare(const DiscoPublic& o) const;
  const std::array<uint8_t, 32>& Raw32() const { return k_; }

  friend bool operator==(const DiscoPublic&, const DiscoPublic&) = default;
  friend bool operator<(const DiscoPublic& a, const DiscoPublic& b) { return a.k_ < b.k_; }
  size_t Hash() const;

 private:
  friend DiscoPublic DiscoPublicFromRaw32(std::span<const uint8_t> raw);
  std::array<uint8_t, 32> k_{};
};

// Aborts with "input has wrong size" unless raw has exactly 32 bytes.
DiscoPublic DiscoPublicFromRaw32(std::span<const uint8_t> raw);

// The precomputed box key of a pair of discovery keys.
class DiscoShared {
 public:
  DiscoShared() = default;
  DiscoShared(const DiscoShared&) = default;
  DiscoShared& operator=(const DiscoShared&) = default;
  ~DiscoShared();

  bool IsZero() const;
  bool Equal(const DiscoShared& o) const;
  // nonce(24) || secretbox(clear); aborts for the zero key.
  std::vector<uint8_t> Seal(std::span<const uint8_t> clear) const;
  // nullopt for short or forged input; aborts for the zero key.
  std::optional<std::vector<uint8_t>> Open(std::span<const uint8_t> sealed) const;

  friend bool operator==(const DiscoShared& a, const DiscoShared& b) { return a.Equal(b); }

 private:
  friend class DiscoPrivate;
  std::array<uint8_t, 32> k_{};
};

class DiscoPrivate {
 public:
  DiscoPrivate() = default;
  DiscoPrivate(const DiscoPrivate&) = default;
  DiscoPrivate& operator=(const DiscoPrivate&) = default;
  ~DiscoPrivate();

  bool IsZero() const;
  bool Equal(const DiscoPrivate& o) const;
  // Aborts for the zero key.
  DiscoPublic Public() const;
  // Aborts when either key is zero.
  DiscoShared Shared(const DiscoPublic& peer) const;

  friend bool operator==(const DiscoPrivate& a, const DiscoPrivate& b) { return a.Equal(b); }

 private:
  friend DiscoPrivate NewDisco();
  friend DiscoPrivate DiscoPrivateFromRaw32(std::span<const uint8_t> raw);
  std::array<uint8_t, 32> k_{};
};

DiscoPrivate NewDisco();
// For known-answer checks against fixed keys; aborts with "input has wrong
// size" unless raw has exactly 32 bytes. The bytes are taken as given.
DiscoPrivate DiscoPrivateFromRaw32(std::span<const uint8_t> raw);

// Two discovery public keys, the bytewise smaller first, so that (a, b) and
// (b, a) make the same pair.
class SortedPairOfDiscoPublic {
 public:
  SortedPairOfDiscoPublic() = default;

  const DiscoPublic& first() const { return a_; }
  const DiscoPublic& second() const { return b_; }
  bool Equal(const SortedPairOfDiscoPublic& o) const { return a_ == o.a_ && b_ == o.b_; }
  // "<first short> <=> <second short>".
  std::string String() const;

  friend bool operator==(const SortedPairOfDiscoPublic&, const SortedPairOfDiscoPublic&) = default;
  size_t Hash() const;

 private:
  friend SortedPairOfDiscoPublic NewSortedPairOfDiscoPublic(const DiscoPublic& a, const DiscoPublic& b);
  DiscoPublic a_, b_;
};

SortedPairOfDiscoPublic NewSortedPairOfDiscoPublic(const DiscoPublic& a, const DiscoPublic& b);

}  // namespace halvern::key

template <>
struct std::hash<halvern::key::DiscoPublic> {
  size_t operator()(const halvern::key::DiscoPublic& k) const { return k.Hash(); }
};
template <>
struct std::hash<halvern::key::SortedPairOfDiscoPublic> {
  size_t operator()(const halvern::key::SortedPairOfDiscoPublic& k) const { return k.Hash(); }
};
