// File: types/key/nl.h
//
// Network-lock keys (Ed25519). A node signs lock updates and node-key
// signatures with its NLPrivate.
//   NLPrivate text: "nlpriv:" + 128 hex digits (seed, then public key).
//   NLPublic text:  "nlpub:" + 64 hex digits; "qlpub:" is also read, and is
//                   the form CLIString shows.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "types/qkatype/qkatype.h"

namespace halvern::key {

class NLPublic {
 public:
  static constexpr std::string_view kTypeName = "key.NLPublic";

  NLPublic() = default;

  // Constant time.
  bool IsZero() const;
  bool Equal(const NLPublic& o) const;
  std::string MarshalText() const;
  void AppendText(std::string& out) const;
  // Reads "nlpub:" or "qlpub:" followed by 64 hex digits.
  Error UnmarshalText(std::string_view text);
  // "qlpub:" + 64 hex digits.
  std::string CLIString() const;
  // The key's identifier in the network lock: its 32 bytes.
  qkatype::KeyID KeyID() const { return {k_.begin(), k_.end()}; }

  friend bool operator==(const NLPublic& a, const NLPublic& b) { return a.Equal(b); }

 private:
  friend NLPublic NLPublicFromEd25519Unsafe(std::span<const uint8_t> pub);
  friend class NLPrivate;
  std::array<uint8_t, 32> k_{};
};

// The first 32 bytes of pub (fewer leave the rest zero); nothing is checked.
NLPublic NLPublicFromEd25519Unsafe(std::span<const uint8_t> pub);

class NLPrivate {
 public:
  static constexpr std::string_view kTypeName = "key.NLPrivate";

  NLPrivate() = default;
  NLPrivate(const NLPrivate&) = default;
  NLPrivate& operator=(const NLPrivate&) = default;
  ~NLPrivate();

  // Constant time over all 64 bytes.
  bool IsZero() const;
  bool Equal(const NLPrivate& o) const;
  std::string MarshalText() const;
  void AppendText(std::string& out) const;
  // On error the key is unchanged.
  Error UnmarshalText(std::string_view text);
  NLPublic Public() const;
  qkatype::KeyID KeyID() const;
  // One signature of the update hash (the network lock's Signer).
  Result<std::vector<qkatype::Signature>> SignAUM(const qkatype::AUMSigHash& hash) const;
  // The 64-byte Ed25519 signature of a node-key signature's hash.
  Result<std::vector<uint8_t>> SignNKS(const std::array<uint8_t, 32>& hash) const;

  friend bool operator==(const NLPrivate& a, const NLPrivate& b) { return a.Equal(b); }

 private:
  friend NLPrivate NewNLPrivate();
  std::array<uint8_t, 64> k_{};
};

// A new Ed25519 key pair from the system's random source.
NLPrivate NewNLPrivate();

}  // namespace halvern::key
