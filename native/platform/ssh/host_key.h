// File: platform/ssh/host_key.h
//
// The server's host keys and the signatures over the exchange hash: RSA
// (blob type "ssh-rsa", signatures rsa-sha2-512 and rsa-sha2-256, RFC 8332)
// and Ed25519 (ssh-ed25519, RFC 8709). Private keys live only in memory and
// are wiped when the keys go.
#pragma once

#include <string_view>

#include "base/result.h"
#include "platform/ssh/evp.h"
#include "platform/ssh/secret.h"
#include "platform/ssh/wire.h"

namespace halvern::ssh {

// Whether `algorithm` is a host-key signature algorithm we speak.
bool KnownHostKeyAlgorithm(std::string_view algorithm);

// Made by GenerateHostKeys (host_keys.h): a new RSA-2048 and a new Ed25519
// key.
class HostKeys {
 public:
  // The public key blob that `algorithm` signs with.
  Bytes PublicBlob(std::string_view algorithm) const;
  // The signature blob over `data`.
  Result<Bytes> Sign(std::string_view algorithm, ByteView data) const;

  HostKeys(PKey rsa, Bytes rsa_blob, Secret ed25519_secret);

 private:
  PKey rsa_;
  Bytes rsa_blob_;
  Secret ed25519_secret_;  // libsodium's form: seed and public key
  Bytes ed25519_blob_;
};

// Checks that `signature` (a signature blob) is `algorithm`'s signature over
// `data` by the key in `key_blob`.
Error VerifyHostSignature(std::string_view algorithm, ByteView key_blob, ByteView signature, ByteView data);

}  // namespace halvern::ssh
