// File: platform/ssh/key_exchange.h
//
// `KeyExchange`: one run of curve25519-sha256 from the two KEXINITs to the
// new keys, for either role. The transport feeds it the peer's exchange
// messages and sends what it returns; once `has_keys()`, it sends NEWKEYS and
// takes the outgoing cipher, and takes the incoming one at the peer's
// NEWKEYS. The client checks the signature over the exchange hash, then asks
// its host-key judge.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/ssh/cipher.h"
#include "platform/ssh/host_key.h"
#include "platform/ssh/kex.h"

namespace halvern::ssh {

// What a run needs from its side of the connection.
struct ExchangeSide {
  Role role = Role::kClient;
  std::string client_version, server_version;  // without line ends
  std::shared_ptr<const HostKeys> host_keys;   // the server's
  std::function<Error(ByteView host_key)> check_host_key;  // the client's
  AlgorithmLists algorithms;  // ours, for the first exchange
};

class KeyExchange {
 public:
  // `session_id` is empty for the first exchange, which makes it.
  KeyExchange(const ExchangeSide& side, ByteView session_id);

  ByteView our_kexinit() const { return ours_.payload; }
  bool first() const { return session_id_.empty(); }
  bool peer_kexinit_seen() const { return peer_.has_value(); }
  bool strict() const { return algs_.strict; }
  bool has_keys() const { return keys_.has_value(); }
  const Bytes& exchange_hash() const { return h_; }

  // Each returns the messages to send, in order.
  Result<std::vector<Bytes>> OnPeerKexInit(ByteView payload);
  Result<std::vector<Bytes>> OnMethodMessage(ByteView payload);

  // Once has_keys().
  Result<std::unique_ptr<PacketCipher>> OutgoingCipher() const;
  Result<std::unique_ptr<PacketCipher>> IncomingCipher() const;

 private:
  Result<std::vector<Bytes>> ServerReply(ByteView payload);
  Error ClientFinish(ByteView payload);
  Bytes Hash(ByteView host_key, ByteView client_public, ByteView server_public, const Secret& shared) const;
  void Derive(const Secret& shared);

  const ExchangeSide& side_;
  const Bytes session_id_;
  KexInit ours_;
  std::optional<KexInit> peer_;
  Negotiated algs_;
  EphemeralKey ephemeral_;
  bool guess_dropped_ = false;
  Bytes h_;
  std::optional<SessionKeys> keys_;
};

}  // namespace halvern::ssh
