// File: qka/sig.h
//
// NodeKeySignature: the network lock's signature over a node key. A direct
// signature is made by a trusted key; a credential certifies a rotation key
// (WrappingPubkey) and authorises no node by itself; a rotation is made by
// a rotation key over a new node key and nests the signature it replaces.
// Wire records carry it encoded (qkatype::MarshaledSignature).
//
// Verification rules: direct and credential signatures are checked under
// ZIP 215, rotation signatures under RFC 8032, so that every node judges a
// chain alike.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "qka/key.h"
#include "types/key/node.h"
#include "types/qkatype/qkatype.h"

namespace halvern::qka {

enum class SigKind : uint8_t {
  kInvalid = 0,
  kDirect = 1,      // a trusted key signs a node key
  kRotation = 2,    // a rotation key signs a new node key, nesting the old signature
  kCredential = 3,  // a trusted key certifies a rotation key
};

// "invalid", "direct", "rotation", "credential", or "Sig?<n>".
std::string SigKindString(SigKind k);

struct NodeKeySignature;

// What a rotation signature tells of the node's history.
struct RotationDetails {
  std::vector<key::NodePublic> PrevNodeKeys;  // newest first
  // The first signature below the rotations; null when the chain ends in a
  // rotation without a nested signature.
  std::shared_ptr<const NodeKeySignature> InitialSig;
};

struct NodeKeySignature {
  qka::SigKind SigKind = qka::SigKind::kInvalid;
  std::vector<uint8_t> Pubkey;  // "np" + 32 key bytes; empty in a credential
  std::vector<uint8_t> KeyID;
  std::vector<uint8_t> Signature;
  std::shared_ptr<NodeKeySignature> Nested;  // absent unless a rotation
  std::vector<uint8_t> WrappingPubkey;

  // A deep copy: the nested chain is copied too and shares nothing.
  static std::shared_ptr<NodeKeySignature> Clone(const NodeKeySignature* s);

  std::vector<uint8_t> Serialize() const;
  // On error the signature is unchanged.
  Error Unserialize(std::span<const uint8_t> data);
  // BLAKE2s-256 of the encoding without Signature; nested signatures are
  // hashed with theirs.
  std::array<uint8_t, 32> SigHash() const;
  // Indented lines for logs, no trailing line feed.
  std::string String() const;

  // The nearest rotation key at or below this signature.
  std::optional<std::vector<uint8_t>> wrappingPublic() const;
  // The trusted key the signature claims, before any check.
  Result<qkatype::KeyID> authorizingKeyID() const;
  Result<qkatype::KeyID> UnverifiedAuthorizingKeyID() const { return authorizingKeyID(); }
  // Checks that the chain authorises node_key under verification_key, the
  // trusted key authorizingKeyID named.
  Error verifySignature(const key::NodePublic& node_key, const qka::Key& verification_key) const;
  // Absent for a signature that is not a rotation.
  Result<std::optional<RotationDetails>> rotationDetails() const;

  void Encode(cbor::Writer& w, bool with_signature) const;
  Error Decode(const cbor::Item& it);
};

}  // namespace halvern::qka
