// File: helper/route_log.h
//
// The helper's plain-text record of the routes it changes, one line an
// entry: "2025-03-01 14:05:09 +0000 message". Root writes it, so it is opened
// without following a link and never written through a link or into a
// file with other names: a user who can plant a file there gains nothing.
// It keeps to a size: an entry that would take "route.log" past its cap
// first moves it to "route.log.1", in place of the older one.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/mutex.h"
#include "qvtime/clock.h"

namespace velmora::helper {

inline constexpr std::string_view kRouteLogDir = "/var/log/velmora-helper";
inline constexpr off_t kRouteLogCap = 1 << 20;

class RouteLog {
 public:
  RouteLog(std::string dir, std::shared_ptr<halvern::qvtime::Clock> clock, off_t cap = kRouteLogCap)
      : dir_(std::move(dir)), clock_(std::move(clock)), cap_(cap) {}

  // Appends one entry (mode 0640 when created); an entry that cannot be
  // written is dropped, and the caller never fails for it.
  void Append(std::string_view message) const HV_EXCLUDES(mu_);

 private:
  const std::string dir_;
  const std::shared_ptr<halvern::qvtime::Clock> clock_;
  const off_t cap_;
  // One rotation at a time; appends themselves are single writes.
  mutable halvern::Mutex mu_;
};

}  // namespace velmora::helper
