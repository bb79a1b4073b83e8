// File: wgengine/magicsock/endpoint_tracker.h
//
// A short memory of the node's own endpoints: one discovery run may miss
// an endpoint (a STUN reply lost), and peers should not lose the path for
// it. Each endpoint is kept 310 s after a run last found it, at most six
// per IP address, the earliest-expiring going first. A run whose STUN
// answers name public addresses of a family is believed over the memory,
// though: remembered STUN endpoints of that family at other addresses go at
// once. Those answers mean the router's public address changed, and the old
// endpoint will answer no more.
//
// Thread-safe; used by one discovery run at a time.
#pragma once

#include <map>
#include <vector>

#include "base/mutex.h"
#include "base/time.h"
#include "corvcfg/hostinfo.h"

namespace halvern::magicsock {

inline constexpr Duration kEndpointTrackerLifetime = 310 * kSecond;
inline constexpr size_t kEndpointTrackerMaxPerAddr = 6;

class EndpointTracker {
 public:
  // Remembers `eps` as seen at `now` and returns them followed by the
  // remembered endpoints whose address and port are not among them.
  std::vector<corvcfg::Endpoint> Update(Time now, std::vector<corvcfg::Endpoint> eps) HV_EXCLUDES(mu_);

 private:
  struct Entry {
    corvcfg::Endpoint endpoint;
    Time until;
  };
  // Per IP, a min-heap on `until`.
  using Heap = std::vector<Entry>;

  void ExtendLocked(const std::vector<corvcfg::Endpoint>& eps, Time until) HV_REQUIRES(mu_);
  void RemoveExpiredLocked(Time now) HV_REQUIRES(mu_);
  void AddLocked(const std::vector<corvcfg::Endpoint>& eps, Time until) HV_REQUIRES(mu_);
  void RemoveRenumberedLocked(const std::vector<corvcfg::Endpoint>& eps) HV_REQUIRES(mu_);

  Mutex mu_;
  std::map<netip::Addr, Heap> endpoints_ HV_GUARDED_BY(mu_);
};

}  // namespace halvern::magicsock
