/*
 * Limits each source with a token bucket counted in time: Allow maps the address to a key, finds
 * or creates its bucket and takes from it.
 */
#include "platform/wireguard/ratelimiter.h"

#include <algorithm>
#include <cstring>

namespace halvern::wireguard {

SourceKey SourceKeyOf(const netip::Addr& a) {
  netip::Addr u = a.Unmap();
  SourceKey k = u.As16();
  // Unmap comes first, or every mapped IPv4 address would lose its tail here and share one key.
  if (u.Is6()) std::fill(k.begin() + 8, k.end(), 0);
  return k;
}

size_t SourceKeyHash::operator()(const SourceKey& k) const {
  uint64_t a, b;
  std::memcpy(&a, k.data(), 8);
  std::memcpy(&b, k.data() + 8, 8);
  return size_t((a * 0x9e3779b97f4a7c15ULL) ^ b);
}

bool TokenBucket::Take(Time now) {
  // At 50 ms per token and a burst of 5, the balance caps at 250 ms; a clock stepping back adds
  // nothing.
  if (!last_.IsZero()) tokens_ = std::min(max_, tokens_ + std::max(Duration::zero(), now.Sub(last_)));
  last_ = now;
  if (tokens_ < per_token_) return false;
  tokens_ -= per_token_;
  return true;
}

bool RateLimiter::Allow(const netip::Addr& src, Time now) {
  SourceKey key = SourceKeyOf(src);
  MutexLock l(mu_);
  if (last_sweep_.IsZero() || now.Sub(last_sweep_) >= kSecond) SweepLocked(now);
  auto it = sources_.find(key);
  if (it == sources_.end()) {
    if (sources_.size() >= max_sources_) return false;
    it = sources_.emplace(key, Entry{TokenBucket(per_token_, burst_), now}).first;
  }
  it->second.last_seen = now;
  return it->second.bucket.Take(now);
}

void RateLimiter::SweepLocked(Time now) {
  last_sweep_ = now;
  const Duration refill = per_token_ * burst_;
  // A source idle this long has a full bucket, so forgetting it changes no later answer.
  std::erase_if(sources_, [&](const auto& e) { return now.Sub(e.second.last_seen) >= refill; });
}

}  // namespace halvern::wireguard
