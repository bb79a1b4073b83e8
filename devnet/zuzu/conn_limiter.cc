/*
 * Admits a connection while both its source's count and the total are below their caps. Acquire
 * and Release unmap the address alike, so both reach the same entry.
 */
#include "devnet/zuzu/conn_limiter.h"

#include "base/check.h"

namespace halvern::devzuzu {

bool ConnLimiter::Acquire(const netip::Addr& source) {
  const netip::Addr a = source.Unmap();
  MutexLock lock(mu_);
  size_t& n = per_source_[a];
  if (total_ >= limits_.max_total || n >= limits_.max_per_source) {
    // The lookup above created this entry; erasing it keeps refused sources from growing the map.
    if (n == 0) per_source_.erase(a);
    refused_++;
    return false;
  }
  n++;
  total_++;
  return true;
}

void ConnLimiter::Release(const netip::Addr& source) {
  const netip::Addr a = source.Unmap();
  MutexLock lock(mu_);
  auto it = per_source_.find(a);
  HV_DCHECK(it != per_source_.end(), "ConnLimiter::Release without Acquire");
  if (it == per_source_.end()) return;
  if (--it->second == 0) per_source_.erase(it);
  total_--;
}

size_t ConnLimiter::Active() const {
  MutexLock lock(mu_);
  return total_;
}

uint64_t ConnLimiter::Refused() const {
  MutexLock lock(mu_);
  return refused_;
}

}  // namespace halvern::devzuzu
