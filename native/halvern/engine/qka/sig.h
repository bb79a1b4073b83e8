// File: qka/sig.h
//
// The network lock's signature over a node key. Wire records carry it in its
// encoded form (qkatype::MarshaledSignature) and never look inside.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace halvern::qka {

enum class SigKind : uint8_t {
  kInvalid = 0,
  kDirect = 1,      // a trusted key signs a node key
  kRotation = 2,    // a rotation key signs a new node key, nesting the old signature
  kCredential = 3,  // a trusted key certifies a rotation key
};

// "invalid", "direct", "rotation", "credential", or "Sig?<n>".
std::string SigKindString(SigKind k);

struct NodeKeySignature {
  qka::SigKind SigKind = qka::SigKind::kInvalid;
  std::vector<uint8_t> Pubkey;  // "np" + 32 key bytes; empty in a credential
  std::vector<uint8_t> KeyID;
  std::vector<uint8_t> Signature;
  std::shared_ptr<NodeKeySignature> Nested;  // absent unless a rotation
  std::vector<uint8_t> WrappingPubkey;

  // A deep copy: the nested chain is copied too and shares nothing.
  static std::shared_ptr<NodeKeySignature> Clone(const NodeKeySignature* s);
};

}  // namespace halvern::qka
