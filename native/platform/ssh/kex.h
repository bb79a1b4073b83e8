// File: platform/ssh/kex.h
//
// The pieces of a key exchange (RFC 4253 sections 7 and 8, RFC 8731):
// KEXINIT messages and the choice of algorithms from two of them, the
// curve25519-sha256 key agreement, the exchange hash and the derivation of
// each direction's keys. `KeyExchange` (key_exchange.h) puts them in order.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/ssh/cipher.h"
#include "platform/ssh/secret.h"
#include "platform/ssh/wire.h"

namespace halvern::ssh {

enum class Role { kClient, kServer };

// The algorithms one side offers, in its order of preference.
struct AlgorithmLists {
  std::vector<std::string> kex;  // with the ext-info and strict-exchange markers
  std::vector<std::string> host_keys;
  std::vector<std::string> ciphers;
  std::vector<std::string> macs;
};

// Everything we speak, AEAD ciphers first. The markers (ext-info-c, the
// strict-exchange names) are added to the first exchange's lists only.
AlgorithmLists DefaultAlgorithms(Role role, bool first_exchange);

// A KEXINIT as it travels (the exchange hash takes the whole payload) and
// the lists it carries.
struct KexInit {
  Bytes payload;
  std::vector<std::string> kex, host_keys, ciphers_c2s, ciphers_s2c, macs_c2s, macs_s2c, compression_c2s,
      compression_s2c;
  bool first_kex_follows = false;
};

KexInit BuildKexInit(const AlgorithmLists& ours);
// Fails with a protocol error on a malformed message.
Result<KexInit> ParseKexInit(ByteView payload);

// What two KEXINITs agree on.
struct Negotiated {
  std::string kex;
  std::string host_key;
  std::string cipher_c2s, cipher_s2c;
  std::string mac_c2s, mac_s2c;  // empty for AEAD ciphers
  bool strict = false;           // both offered strict key exchange
  // The peer sent a guessed exchange message that guessed wrong: it is dropped.
  bool ignore_guess = false;
};

// RFC 4253 section 7.1: for each list the client's first name the server
// also has. Fails with a key-exchange error when a list has no match.
Result<Negotiated> Negotiate(const KexInit& client, const KexInit& server, Role we, bool first_exchange);

// An X25519 key pair for one exchange.
struct EphemeralKey {
  Secret private_key;
  std::array<uint8_t, 32> public_key{};
};
EphemeralKey NewEphemeralKey();
// The shared secret K as the hash takes it (an mpint), or a protocol error
// for a public key of the wrong size or of low order.
Result<Secret> SharedSecret(const EphemeralKey& ours, ByteView peer_public);

// The exchange hash H of curve25519-sha256.
struct ExchangeHashInput {
  std::string_view client_version, server_version;
  ByteView client_kexinit, server_kexinit;
  ByteView host_key;
  ByteView client_public, server_public;
  const Secret* shared;
};
Bytes ExchangeHash(const ExchangeHashInput& in);

// Both directions' keys for the negotiated algorithms.
struct SessionKeys {
  DirectionKeys c2s, s2c;
};
SessionKeys DeriveKeys(const Secret& shared, ByteView exchange_hash, ByteView session_id, const Negotiated& algs);

}  // namespace halvern::ssh
