// File: qka/sig_sign.h
//
// Making node-key signatures at registration: re-signing the node's
// signature when its node key changes (a new rotation layer made with the
// node's lock key), and signing a new node key with the credential of a
// wrapped pre-auth key. Rotation chains are kept to at most 15 layers.
#pragma once

#include <span>

#include "base/result.h"
#include "qka/sig.h"
#include "types/key/nl.h"
#include "types/key/node.h"
#include "types/qkatype/qkatype.h"

namespace halvern::qka {

// A rotation over old_sig for new_node_key, signed with priv; old_sig itself
// when it already signs new_node_key.
Result<qkatype::MarshaledSignature> ResignNKS(const key::NLPrivate& priv, const key::NodePublic& new_node_key,
                                              std::span<const uint8_t> old_sig);

// A rotation chain of 16 or more node keys rebuilt, signed with priv, as
// its 14 newest layers around the untouched initial signature; anything
// else unchanged.
Result<NodeKeySignature> maybeTrimRotationSignatureChain(const NodeKeySignature& sig, const key::NLPrivate& priv);

// A rotation over the credential for node_key, signed with the credential's
// 64-byte Ed25519 private key (seed, then public key), which must be whole.
Result<qkatype::MarshaledSignature> SignByCredential(std::span<const uint8_t> credential_private,
                                                     const NodeKeySignature& credential,
                                                     const key::NodePublic& node_key);

}  // namespace halvern::qka
