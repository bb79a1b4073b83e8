// File: qka/qka_test_util.h
//
// Builders of trusted keys and node-key signatures for the package's tests
// and fuzzers.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/check.h"
#include "base/hex.h"
#include "qka/key.h"
#include "qka/sig.h"
#include "types/key/nl.h"
#include "types/key/node.h"
#include "types/key/util.h"

namespace halvern::qka::testutil {

inline std::vector<uint8_t> Unhex(std::string_view h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(HexValue(h[i]) << 4 | HexValue(h[i + 1])));
  }
  return out;
}

// Base64 without padding, as wrapped pre-auth keys carry their parts.
inline std::string RawBase64(std::span<const uint8_t> b) {
  std::string s = key::Base64Std(b);
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

inline qka::Key TrustedKey(const key::NLPrivate& k, uint64_t votes = 1) {
  qka::Key out;
  out.Kind = KeyKind::k25519;
  out.Votes = votes;
  out.Public = k.KeyID();
  return out;
}

inline key::NodePublic NewNodeKey() { return key::NewNode().Public(); }

inline void SignWith(NodeKeySignature& s, const key::NLPrivate& signer) { s.Signature = *signer.SignNKS(s.SigHash()); }

// A direct signature of node by signer, optionally naming a rotation key.
inline NodeKeySignature DirectSig(const key::NLPrivate& signer, const key::NodePublic& node,
                                  std::vector<uint8_t> wrapping = {}) {
  NodeKeySignature s;
  s.SigKind = SigKind::kDirect;
  s.Pubkey = node.MarshalBinary();
  s.KeyID = signer.KeyID();
  s.WrappingPubkey = std::move(wrapping);
  SignWith(s, signer);
  return s;
}

inline NodeKeySignature CredentialSig(const key::NLPrivate& signer, std::vector<uint8_t> wrapping) {
  NodeKeySignature s;
  s.SigKind = SigKind::kCredential;
  s.KeyID = signer.KeyID();
  s.WrappingPubkey = std::move(wrapping);
  SignWith(s, signer);
  return s;
}

// A rotation to node signed by rotation_key over nested.
inline NodeKeySignature RotationSig(const key::NLPrivate& rotation_key, const key::NodePublic& node,
                                    const NodeKeySignature& nested) {
  NodeKeySignature s;
  s.SigKind = SigKind::kRotation;
  s.Pubkey = node.MarshalBinary();
  s.Nested = NodeKeySignature::Clone(&nested);
  SignWith(s, rotation_key);
  return s;
}

// The number of nested signatures below s.
inline int NestingDepth(const NodeKeySignature& s) {
  int n = 0;
  for (auto* p = s.Nested.get(); p; p = p->Nested.get()) ++n;
  return n;
}

}  // namespace halvern::qka::testutil


namespace halvern::qka::testutil {

// For fuzzers: whatever decodes must re-encode to bytes that decode again
// and encode to the same bytes (the first encoding makes the input
// canonical: shortest heads, known keys, ordered). Returns the record when
// data decodes.
template <typename T>
std::optional<T> CheckStableEncoding(std::span<const uint8_t> data) {
  T first;
  if (first.Unserialize(data)) return std::nullopt;
  const std::vector<uint8_t> enc = first.Serialize();
  T second;
  HV_CHECK(!second.Unserialize(enc), "re-encoded record does not decode");
  HV_CHECK(second.Serialize() == enc, "re-encoded record encodes differently");
  return first;
}

}  // namespace halvern::qka::testutil
