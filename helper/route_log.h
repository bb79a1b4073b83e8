// File: helper/route_log.h
//
// The helper's plain-text record of the routes it changes, one line an
// entry: "2025-03-01 14:05:09 +0000 message". Root writes it, so it is opened
// without following a link and never written through a link or into a
// file with other names: a user who can plant a file there gains nothing.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "qvtime/clock.h"

namespace velmora::helper {

inline constexpr std::string_view kRouteLogDir = "/var/log/velmora-helper";

class RouteLog {
 public:
  RouteLog(std::string dir, std::shared_ptr<halvern::qvtime::Clock> clock)
      : dir_(std::move(dir)), clock_(std::move(clock)) {}

  // Appends one entry (mode 0640 when created); an entry that cannot be
  // written is dropped, and the caller never fails for it.
  void Append(std::string_view message) const;

 private:
  const std::string dir_;
  const std::shared_ptr<halvern::qvtime::Clock> clock_;
};

}  // namespace velmora::helper
