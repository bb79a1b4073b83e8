// File: qka/wrapped_authkey.h
//
// A wrapped pre-auth key carries a credential with the auth key:
//   <auth key>--QL<credential signature>-<credential private key>
// both parts standard base 64 without padding. Registration sends the plain
// auth key and signs its new node key with the credential.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "qka/sig.h"
#include "types/logger/logger.h"

namespace halvern::qka {

struct WrappedAuthkey {
  WrappedAuthkey() = default;
  WrappedAuthkey(WrappedAuthkey&&) = default;
  WrappedAuthkey& operator=(WrappedAuthkey&&) = default;
  ~WrappedAuthkey();

  // The auth key to send: the whole text when it holds no "--QL", else the
  // text before it.
  std::string authkey;
  bool wrapped = false;
  // The text holds "--QL" but what follows does not decode. Such a key must
  // not be sent anywhere: its tail may be a private key.
  bool malformed = false;
  std::shared_ptr<NodeKeySignature> sig;  // set when wrapped
  std::vector<uint8_t> priv;              // set when wrapped; wiped on destruction
};

// Logs why a text with "--QL" does not decode; never logs the key's tail.
WrappedAuthkey DecodeWrappedAuthkey(std::string_view key, const logger::Logf& logf);

}  // namespace halvern::qka
