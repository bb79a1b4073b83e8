// File: platform/wireguard/ratelimiter.h
//
// Token buckets, and per-source limiters for handshake messages under load:
// each source address (an IPv6 /64 counts as one) gets its messages handled
// at most 20 times a second, in bursts of up to 5. A flooding source then
// costs a key exchange only at that rate, however fast it sends. The receive
// task holds a looser limiter of its own in front of the queue, so a flood
// costs neither copies, nor mac checks, nor cookie replies beyond that rate.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <unordered_map>

#include "base/mutex.h"
#include "base/time.h"
#include "net/netip/netip.h"

namespace halvern::wireguard {

// A source as the limiter counts it: an IPv4 address in its mapped form, or
// the /64 of an IPv6 address.
using SourceKey = std::array<uint8_t, 16>;
SourceKey SourceKeyOf(const netip::Addr& a);
struct SourceKeyHash {
  size_t operator()(const SourceKey& k) const;
};

// Not thread-safe: its owner serialises Take.
class TokenBucket {
 public:
  TokenBucket(Duration per_token, int64_t burst) : per_token_(per_token), max_(per_token * burst) {}
  // Takes a token if one has accrued by `now`.
  bool Take(Time now);

 private:
  Duration per_token_, max_;
  Duration tokens_ = max_;
  Time last_;
};

// The receive task's limiter in front of the handshake queue under load,
// looser than the handshake rate so a message that draws a cookie reply and
// its retry both get in.
inline constexpr int64_t kAdmitPerSecond = 50;
inline constexpr int64_t kAdmitBurst = 10;
// Cookie replies the whole device sends under load, whatever the sources:
// a flood from many addresses gets no more answers than this.
inline constexpr int64_t kCookieRepliesPerSecond = 1000;
inline constexpr int64_t kCookieReplyBurst = 100;
// Initiations a second the admission limiter refuses, data messages a
// second refused (failed to open, or replays), or garbage datagrams a second
// (counting, while the bind filters that kind, each one that reached the
// device for the filter's sample), that make a flood:
// the bind's flood filter goes on for that kind, and off once fewer come.
inline constexpr int64_t kFloodRefusalsPerSecond = 2000;
inline constexpr uint32_t kFloodFilterSample = 16;
// Under a flood of forged data, data messages from unknown sources pass one
// in this many: each that passes costs the device a wake-up and a failed
// open (a flood of 200,000 a second took 15% of a core from an idle device
// at one in 16). A peer that roamed still gets through at once: its
// handshakes are not filtered by a data flood, and its data is plenty.
inline constexpr uint32_t kForgedDataSample = 128;
// Of garbage during a flood of it, the one in so many that is still read.
inline constexpr uint32_t kGarbageSample = 128;

class RateLimiter {
 public:
  static constexpr int64_t kPerSecond = 20;
  static constexpr int64_t kBurst = 5;

  // Tracks at most `max_sources` at once; new sources beyond are refused.
  explicit RateLimiter(size_t max_sources = 1 << 16, int64_t per_second = kPerSecond, int64_t burst = kBurst)
      : max_sources_(max_sources), per_token_(kSecond / per_second), burst_(burst) {}
  bool Allow(const netip::Addr& src, Time now) HV_EXCLUDES(mu_);

 private:
  // Drops sources idle long enough for their bucket to be full again.
  void SweepLocked(Time now) HV_REQUIRES(mu_);

  const size_t max_sources_;
  const Duration per_token_;
  const int64_t burst_;
  Mutex mu_;
  struct Entry {
    TokenBucket bucket;
    Time last_seen;
  };
  std::unordered_map<SourceKey, Entry, SourceKeyHash> sources_ HV_GUARDED_BY(mu_);
  Time last_sweep_ HV_GUARDED_BY(mu_);
};

}  // namespace halvern::wireguard
