// File: platform/wireguard/ratelimiter.h
//
// Token buckets, and the per-source limiter for handshake messages under
// load: each source address (an IPv6 /64 counts as one) gets its messages
// handled at most 20 times a second, in bursts of up to 5. A flooding source
// then costs a key exchange only at that rate, however fast it sends.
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

class RateLimiter {
 public:
  static constexpr int64_t kPerSecond = 20;
  static constexpr int64_t kBurst = 5;

  // Tracks at most `max_sources` at once; new sources beyond are refused.
  explicit RateLimiter(size_t max_sources = 1 << 16) : max_sources_(max_sources) {}
  bool Allow(const netip::Addr& src, Time now) HV_EXCLUDES(mu_);

 private:
  // Drops sources idle long enough for their bucket to be full again.
  void SweepLocked(Time now) HV_REQUIRES(mu_);

  const size_t max_sources_;
  Mutex mu_;
  struct Entry {
    TokenBucket bucket;
    Time last_seen;
  };
  std::unordered_map<SourceKey, Entry, SourceKeyHash> sources_ HV_GUARDED_BY(mu_);
  Time last_sweep_ HV_GUARDED_BY(mu_);
};

}  // namespace halvern::wireguard
