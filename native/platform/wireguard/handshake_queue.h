// File: platform/wireguard/handshake_queue.h
//
// Handshake messages waiting for the handshake workers. One source may hold
// only a share of the queue, so a flood from one address leaves room for
// the messages of everyone else. Responses to our own initiations have a
// lane of their own, taken first and shared by no stranger: a flood from a
// peer's address (the same NAT) cannot crowd out the answer we wait for.
#pragma once

#include <array>
#include <cstddef>
#include <unordered_map>

#include "base/mutex.h"
#include "platform/wireguard/bind.h"
#include "platform/wireguard/messages.h"
#include "platform/wireguard/ratelimiter.h"
#include "runtime/chan.h"

namespace halvern::wireguard {

struct HandshakeMessage {
  std::array<uint8_t, kMessageInitiationSize> data{};
  size_t size = 0;
  EndpointPtr endpoint;
  SourceKey source{};
  bool own_response = false;  // answers an initiation of ours (own lane)
};

class HandshakeQueue {
 public:
  // A source may hold a sixteenth of `capacity` (at least one message).
  explicit HandshakeQueue(size_t capacity);

  enum class Push { kQueued, kFull, kSourceShareUsed };
  // Into the own lane when m.own_response, which holds a share as well.
  Push TryPush(HandshakeMessage m) HV_EXCLUDES(mu_);
  // What TryPush would answer now for a message from `source`, so the
  // receive task can refuse one before copying it.
  Push Probe(const SourceKey& source, bool own_response) HV_EXCLUDES(mu_);
  // Blocks for the next message, the own lane's first; false once closed
  // and empty.
  bool Pop(HandshakeMessage* m) HV_EXCLUDES(mu_);
  void Close() {
    ch_.Close();
    own_.Close();
  }
  size_t Len() const { return ch_.Len(); }
  size_t Cap() const { return ch_.Cap(); }

 private:
  void Release(const SourceKey& source) HV_REQUIRES(mu_);
  // A message of the shared lane, which must then be released.
  bool PopShared(HandshakeMessage* m) HV_EXCLUDES(mu_);

  const size_t share_;
  Chan<HandshakeMessage> ch_;
  Chan<HandshakeMessage> own_;
  Mutex mu_;
  std::unordered_map<SourceKey, size_t, SourceKeyHash> queued_ HV_GUARDED_BY(mu_);
};

}  // namespace halvern::wireguard
