// File: devnet/zuzu/conn_limiter.h
//
// `ConnLimiter`: caps on the connections a relay holds at once, overall and
// per source address, counted from accept to close, so that an outsider
// cannot make the relay hold a task and buffers for every connection it
// opens. IPv4-mapped IPv6 sources count as their IPv4 address. Shared by
// every listener of one relay; safe for concurrent use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>

#include "base/mutex.h"
#include "net/netip/netip.h"

namespace halvern::devzuzu {

struct ConnLimits {
  size_t max_total = 10000;
  // Many clients may share one address behind a NAT.
  size_t max_per_source = 256;
};

class ConnLimiter {
 public:
  explicit ConnLimiter(ConnLimits limits = {}) : limits_(limits) {}

  // Whether a connection from source fits; it then counts until Release.
  // A refusal is counted.
  bool Acquire(const netip::Addr& source) HV_EXCLUDES(mu_);
  void Release(const netip::Addr& source) HV_EXCLUDES(mu_);

  size_t Active() const HV_EXCLUDES(mu_);
  uint64_t Refused() const HV_EXCLUDES(mu_);

 private:
  const ConnLimits limits_;
  mutable Mutex mu_;
  size_t total_ HV_GUARDED_BY(mu_) = 0;
  std::unordered_map<netip::Addr, size_t> per_source_ HV_GUARDED_BY(mu_);
  uint64_t refused_ HV_GUARDED_BY(mu_) = 0;
};

}  // namespace halvern::devzuzu
