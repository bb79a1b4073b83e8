// File: types/qkatype/qkatype.h
//
// The byte-string types that the network lock shares with the key package:
// key identifiers, update signature hashes and signatures. Kept apart from
// the network lock itself so that keys can sign without depending on it.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace halvern::qkatype {

// A signing key's identifier: for Ed25519 keys, the 32-byte public key.
using KeyID = std::vector<uint8_t>;

// The hash of an update message that a signer signs.
using AUMSigHash = std::array<uint8_t, 32>;

// An update message and a node-key signature in their encoded forms.
using MarshaledAUM = std::vector<uint8_t>;
using MarshaledSignature = std::vector<uint8_t>;

// One signature over an update's signature hash.
struct Signature {
  qkatype::KeyID KeyID;
  std::vector<uint8_t> Signature;

  friend bool operator==(const struct Signature&, const struct Signature&) = default;
};

}  // namespace halvern::qkatype
