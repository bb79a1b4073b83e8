/*
 * Writes the two MACs that end a handshake message, checks them on arrival, and runs the cookie
 * exchange between the two. CreateReply seals a cookie derived from the sender's address;
 * ConsumeReply on the other side opens and keeps it, and the next AddMacs keys mac2 with it for
 * CheckMac2 to recompute. Both classes derive the same two keys from the receiver's public key, so
 * Init has to run first.
 */
#include "platform/wireguard/cookie.h"

#include <cstring>

namespace halvern::wireguard {
namespace {

// mac1 covers the message up to mac1; mac2 up to mac2 (which ends the message).
size_t Mac1Offset(std::span<const uint8_t> msg) { return msg.size() - 2 * kMacSize; }
// Counting back from the end lets one pair of offsets serve both message types: a 148-byte
// initiation has mac1 at 116 and mac2 at 132. The subtraction is unsigned, so a message must hold
// at least both MACs.
size_t Mac2Offset(std::span<const uint8_t> msg) { return msg.size() - kMacSize; }

void Keys(const Key& pub, uint8_t mac1_key[32], uint8_t cookie_key[32]) {
  Hash(mac1_key, {AsBytes(kLabelMac1), Bytes(pub)});
  Hash(cookie_key, {AsBytes(kLabelCookie), Bytes(pub)});
}

}  // namespace

void CookieChecker::Init(const Key& local_public) {
  Keys(local_public, mac1_key_, cookie_key_);
  MutexLock l(mu_);
  // Without a secret CheckMac2 refuses every cookie until CreateReply draws a new one.
  has_secret_ = false;
}

bool CookieChecker::CheckMac1(std::span<const uint8_t> msg) const {
  uint8_t mac[kMacSize];
  size_t off = Mac1Offset(msg);
  Mac(mac, Bytes(mac1_key_, 32), msg.first(off));
  return ConstantTimeEqual(Bytes(mac, kMacSize), msg.subspan(off, kMacSize));
}

void CookieChecker::CookieLocked(uint8_t out[kCookieSize], std::span<const uint8_t> src, Time now) {
  if (!has_secret_ || now.Sub(secret_set_) >= kCookieRefreshTime) {
    RandomBytes(secret_);
    secret_set_ = now;
    has_secret_ = true;
  }
  // The cookie depends on the secret and the address alone, so no state is kept per sender.
  Mac(out, Bytes(secret_, 32), src);
}

bool CookieChecker::CheckMac2(std::span<const uint8_t> msg, std::span<const uint8_t> src, Time now) {
  uint8_t cookie[kCookieSize];
  {
    MutexLock l(mu_);
    // A lapsed secret means every cookie handed out is stale.
    if (!has_secret_ || now.Sub(secret_set_) >= kCookieRefreshTime) return false;
    Mac(cookie, Bytes(secret_, 32), src);
  }
  uint8_t mac[kMacSize];
  size_t off = Mac2Offset(msg);
  Mac(mac, Bytes(cookie, kCookieSize), msg.first(off));
  return ConstantTimeEqual(Bytes(mac, kMacSize), msg.subspan(off, kMacSize));
}

MessageCookieReply CookieChecker::CreateReply(std::span<const uint8_t> msg, uint32_t receiver,
                                              std::span<const uint8_t> src, Time now) {
  MessageCookieReply reply{};
  StoreLE32(reply.type, kMessageCookieReplyType);
  StoreLE32(reply.receiver, receiver);
  RandomBytes(reply.nonce);
  uint8_t cookie[kCookieSize];
  {
    MutexLock l(mu_);
    CookieLocked(cookie, src, now);
  }
  // Binding the reply to the message's mac1 means it opens only for a sender that still holds that
  // mac1.
  XAeadSeal(reply.encrypted_cookie, cookie_key_, reply.nonce, Bytes(cookie, kCookieSize),
            msg.subspan(Mac1Offset(msg), kMacSize));
  return reply;
}

void CookieGenerator::Init(const Key& remote_public) {
  Keys(remote_public, mac1_key_, cookie_key_);
  MutexLock l(mu_);
  has_last_mac1_ = false;
  has_cookie_ = false;
}

void CookieGenerator::AddMacs(std::span<uint8_t> msg, Time now) {
  size_t off1 = Mac1Offset(msg), off2 = Mac2Offset(msg);
  Mac(msg.data() + off1, Bytes(mac1_key_, 32), msg.first(off1));
  MutexLock l(mu_);
  // Kept because ConsumeReply needs it as the associated data of a reply.
  std::memcpy(last_mac1_, msg.data() + off1, kMacSize);
  has_last_mac1_ = true;
  // Leave a little margin so the receiver never sees a cookie it just retired.
  if (has_cookie_ && now.Sub(cookie_set_) < kCookieRefreshTime - kRekeyTimeout - kRekeyTimeoutJitterMax) {
    Mac(msg.data() + off2, Bytes(cookie_, kCookieSize), msg.first(off2));
  } else {
    std::memset(msg.data() + off2, 0, kMacSize);
  }
}

bool CookieGenerator::ConsumeReply(const MessageCookieReply& reply, Time now) {
  MutexLock l(mu_);
  if (!has_last_mac1_) return false;
  uint8_t cookie[kCookieSize];
  if (!XAeadOpen(cookie, cookie_key_, reply.nonce, Bytes(reply.encrypted_cookie, sizeof reply.encrypted_cookie),
                 Bytes(last_mac1_, kMacSize))) {
    return false;
  }
  std::memcpy(cookie_, cookie, kCookieSize);
  cookie_set_ = now;
  has_cookie_ = true;
  // One message accepts one reply. A reply that failed to open leaves the flag set, so a genuine
  // one can still follow.
  has_last_mac1_ = false;
  return true;
}

}  // namespace halvern::wireguard
