// File: halvern/bridge/deskstream_seal.h
//
// Sealing of desk video through the outside relay, which must neither read
// nor inject the stream. The viewer draws a 32-byte key per session and
// sends it, Base64, in its hello over the mesh control connection. Each
// relay data payload is then
//
//   8-byte big-endian counter || ChaCha20-Poly1305(RTP packet) || 16-byte tag
//
// with the nonce 4 zero bytes || counter and no associated data: 24 bytes
// of overhead. The counter belongs to the session, not to one relay
// connection, so a redial never reuses a nonce; one key is used by one
// sending side only (each end's key is the viewer's, and the host and the
// viewer count separately, so the directions are told apart by a flag
// folded into the counter's top bit). A payload that does not open, or
// whose counter was seen or fell out of the 1,024-wide window, is dropped
// and counted.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace halvern::bridge {

inline constexpr size_t kDeskSealOverhead = 24;

// A session's relay key: wiped when it goes, never printed (it has no
// String and no stream operator; only the hello carries its Base64).
class deskRelayKey {
 public:
  static constexpr size_t kSize = 32;
  static deskRelayKey random();
  // Standard Base64 of exactly 32 bytes, padded; anything else is refused.
  static Result<deskRelayKey> fromBase64(std::string_view text);
  std::string base64() const;
  std::span<const uint8_t, kSize> bytes() const { return std::span<const uint8_t, kSize>(key_, kSize); }

  deskRelayKey(const deskRelayKey& o);
  deskRelayKey& operator=(const deskRelayKey& o);
  ~deskRelayKey();

 private:
  deskRelayKey() = default;
  uint8_t key_[kSize] = {};
};

// Which end seals: the two directions share the key and keep apart by
// the counter's top bit.
enum class deskSealSide : uint8_t { host = 0, viewer = 1 };

// The sealing state of one session, shared by its relay connections
// (redials keep the counter and the window). Safe for concurrent use.
class deskRelaySeal {
 public:
  static Result<std::shared_ptr<deskRelaySeal>> create(const deskRelayKey& key, deskSealSide side);
  ~deskRelaySeal();

  // The payload of one data datagram for an RTP packet.
  Result<std::vector<uint8_t>> seal(std::span<const uint8_t> rtp) HV_EXCLUDES(sealMu_);
  // The RTP packet of a payload from the other end; an error (counted in
  // dropped) for a payload that does not open or replays a counter.
  Result<std::vector<uint8_t>> open(std::span<const uint8_t> payload) HV_EXCLUDES(openMu_);
  uint64_t dropped() const { return dropped_.load(); }

 private:
  struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const;
  };
  using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;
  deskRelaySeal(Ctx seal, Ctx open, deskSealSide side);
  // Whether a counter is new to the window; marks it when mark is set.
  bool fresh(uint64_t counter, bool mark) HV_REQUIRES(openMu_);
  Error drop(const char* why);

  const uint64_t sendSide_;
  Mutex sealMu_;
  Ctx sealCtx_ HV_GUARDED_BY(sealMu_);
  uint64_t next_ HV_GUARDED_BY(sealMu_) = 0;
  Mutex openMu_;
  Ctx openCtx_ HV_GUARDED_BY(openMu_);
  bool seen_ HV_GUARDED_BY(openMu_) = false;
  uint64_t top_ HV_GUARDED_BY(openMu_) = 0;
  uint64_t window_[16] HV_GUARDED_BY(openMu_) = {};  // bit i: top - i seen
  std::atomic<uint64_t> dropped_{0};
};

}  // namespace halvern::bridge
