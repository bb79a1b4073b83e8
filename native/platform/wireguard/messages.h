// File: platform/wireguard/messages.h
//
// Every wire constant and message layout of the WireGuard protocol, in one
// place. Multi-byte integers on the wire are little-endian; the layouts are
// packed byte arrays so they can be overlaid on received buffers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "base/time.h"

namespace halvern::wireguard {

inline constexpr size_t kKeySize = 32;
inline constexpr size_t kAeadTagSize = 16;
inline constexpr size_t kMacSize = 16;
inline constexpr size_t kTimestampSize = 12;  // TAI64N
inline constexpr size_t kCookieSize = 16;
inline constexpr size_t kCookieNonceSize = 24;  // XChaCha20-Poly1305

using Key = std::array<uint8_t, kKeySize>;  // public, private, preshared or symmetric

inline constexpr std::string_view kConstruction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
inline constexpr std::string_view kIdentifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";
inline constexpr std::string_view kLabelMac1 = "mac1----";
inline constexpr std::string_view kLabelCookie = "cookie--";

inline constexpr uint32_t kMessageInitiationType = 1;
inline constexpr uint32_t kMessageResponseType = 2;
inline constexpr uint32_t kMessageCookieReplyType = 3;
inline constexpr uint32_t kMessageTransportType = 4;

// Handshake initiation.
struct MessageInitiation {
  uint8_t type[4];  // type byte then three zero bytes
  uint8_t sender[4];
  uint8_t ephemeral[kKeySize];
  uint8_t encrypted_static[kKeySize + kAeadTagSize];
  uint8_t encrypted_timestamp[kTimestampSize + kAeadTagSize];
  uint8_t mac1[kMacSize];
  uint8_t mac2[kMacSize];
};
static_assert(sizeof(MessageInitiation) == 148);
static_assert(offsetof(MessageInitiation, mac1) == 116);
static_assert(offsetof(MessageInitiation, mac2) == 132);

// Handshake response.
struct MessageResponse {
  uint8_t type[4];
  uint8_t sender[4];
  uint8_t receiver[4];
  uint8_t ephemeral[kKeySize];
  uint8_t encrypted_nothing[kAeadTagSize];
  uint8_t mac1[kMacSize];
  uint8_t mac2[kMacSize];
};
static_assert(sizeof(MessageResponse) == 92);
static_assert(offsetof(MessageResponse, mac1) == 60);
static_assert(offsetof(MessageResponse, mac2) == 76);

// Cookie reply, sent instead of a response while under load.
struct MessageCookieReply {
  uint8_t type[4];
  uint8_t receiver[4];
  uint8_t nonce[kCookieNonceSize];
  uint8_t encrypted_cookie[kCookieSize + kAeadTagSize];
};
static_assert(sizeof(MessageCookieReply) == 64);

// Transport data header; the encrypted packet and its tag follow.
struct MessageTransportHeader {
  uint8_t type[4];
  uint8_t receiver[4];
  uint8_t counter[8];
};
static_assert(sizeof(MessageTransportHeader) == 16);

inline constexpr size_t kMessageInitiationSize = sizeof(MessageInitiation);
inline constexpr size_t kMessageResponseSize = sizeof(MessageResponse);
inline constexpr size_t kMessageCookieReplySize = sizeof(MessageCookieReply);
inline constexpr size_t kMessageTransportHeaderSize = sizeof(MessageTransportHeader);
inline constexpr size_t kMessageKeepaliveSize = kMessageTransportHeaderSize + kAeadTagSize;
inline constexpr size_t kMessageTransportOverhead = kMessageTransportHeaderSize + kAeadTagSize;
// Plaintext is padded to a multiple of this (never past the MTU).
inline constexpr size_t kPaddingMultiple = 16;
// Largest UDP payload we read or write.
inline constexpr size_t kMaxMessageSize = 65535 - 8 - 40;
inline constexpr size_t kMaxContentSize = kMaxMessageSize - kMessageTransportOverhead;

// Protocol limits and timers.
inline constexpr uint64_t kRekeyAfterMessages = uint64_t{1} << 60;
inline constexpr uint64_t kRejectAfterMessages = UINT64_MAX - (uint64_t{1} << 13);  // 2^64 - 2^13 - 1
inline constexpr Duration kRekeyAfterTime = 120 * kSecond;
inline constexpr Duration kRekeyAttemptTime = 90 * kSecond;
inline constexpr Duration kRekeyTimeout = 5 * kSecond;
inline constexpr Duration kRejectAfterTime = 180 * kSecond;
inline constexpr Duration kKeepaliveTimeout = 10 * kSecond;
inline constexpr Duration kCookieRefreshTime = 120 * kSecond;
inline constexpr Duration kRekeyTimeoutJitterMax = 334 * kMillisecond;
// Initiations a peer sends before giving up (rekey attempt time / rekey timeout).
inline constexpr int kMaxTimerHandshakes = 90 / 5;
// Initiations from one peer closer together than this are dropped.
inline constexpr Duration kHandshakeInitiationRate = kSecond / 50;

// Replay window: a bitmap of 2^13 bits in 64-bit words; one word is kept free
// so the window can slide by whole words.
inline constexpr size_t kReplayBitmapBits = 8192;
inline constexpr size_t kReplayWindowSize = kReplayBitmapBits - 64;

inline uint32_t LoadLE32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void StoreLE32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}
inline uint64_t LoadLE64(const uint8_t* p) { return uint64_t(LoadLE32(p)) | uint64_t(LoadLE32(p + 4)) << 32; }
inline void StoreLE64(uint8_t* p, uint64_t v) {
  StoreLE32(p, uint32_t(v));
  StoreLE32(p + 4, uint32_t(v >> 32));
}

// The message type of a received datagram, or 0 when it is no valid message
// (wrong reserved bytes or wrong length for its type).
inline uint32_t MessageType(const uint8_t* p, size_t n) {
  if (n < 4) return 0;
  uint32_t t = LoadLE32(p);
  switch (t) {
    case kMessageInitiationType: return n == kMessageInitiationSize ? t : 0;
    case kMessageResponseType: return n == kMessageResponseSize ? t : 0;
    case kMessageCookieReplyType: return n == kMessageCookieReplySize ? t : 0;
    case kMessageTransportType: return n >= kMessageKeepaliveSize ? t : 0;
    default: return 0;
  }
}

}  // namespace halvern::wireguard
