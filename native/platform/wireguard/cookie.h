// File: platform/wireguard/cookie.h
//
// The handshake's denial-of-service defence. Every handshake message carries
// mac1, keyed by the receiver's public key, so a receiver can drop messages
// from anyone who does not know it; under load a receiver also asks for mac2,
// keyed by a cookie bound to the sender's address that it hands out in an
// encrypted cookie reply.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "base/mutex.h"
#include "base/time.h"
#include "platform/wireguard/crypto.h"
#include "platform/wireguard/messages.h"

namespace halvern::wireguard {

// The receiving side, one per device (keyed by the device's public key).
class CookieChecker {
 public:
  void Init(const Key& local_public);
  // `msg` is a whole initiation or response.
  bool CheckMac1(std::span<const uint8_t> msg) const;
  // `src` is the sender's address in the bind's byte form.
  bool CheckMac2(std::span<const uint8_t> msg, std::span<const uint8_t> src, Time now);
  // A cookie reply to `msg` for the sender at `src`, addressed to its index.
  MessageCookieReply CreateReply(std::span<const uint8_t> msg, uint32_t receiver, std::span<const uint8_t> src,
                                 Time now);

 private:
  void CookieLocked(uint8_t out[kCookieSize], std::span<const uint8_t> src, Time now) HV_REQUIRES(mu_);

  uint8_t mac1_key_[32] = {};
  uint8_t cookie_key_[32] = {};
  Mutex mu_;
  uint8_t secret_[32] HV_GUARDED_BY(mu_) = {};
  Time secret_set_ HV_GUARDED_BY(mu_);
  bool has_secret_ HV_GUARDED_BY(mu_) = false;
};

// The sending side, one per peer (keyed by the peer's public key).
class CookieGenerator {
 public:
  void Init(const Key& remote_public);
  // Fills mac1 and (with a fresh cookie) mac2 of a whole initiation or response.
  void AddMacs(std::span<uint8_t> msg, Time now);
  // Takes the cookie from a reply to the last message sent; false when the
  // reply does not decrypt or answers nothing we sent.
  bool ConsumeReply(const MessageCookieReply& reply, Time now);

 private:
  uint8_t mac1_key_[32] = {};
  uint8_t cookie_key_[32] = {};
  Mutex mu_;
  uint8_t last_mac1_[kMacSize] HV_GUARDED_BY(mu_) = {};
  bool has_last_mac1_ HV_GUARDED_BY(mu_) = false;
  uint8_t cookie_[kCookieSize] HV_GUARDED_BY(mu_) = {};
  Time cookie_set_ HV_GUARDED_BY(mu_);
  bool has_cookie_ HV_GUARDED_BY(mu_) = false;
};

}  // namespace halvern::wireguard
