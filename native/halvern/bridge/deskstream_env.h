// File: halvern/bridge/deskstream_env.h
//
// What every part of the desk needs of the bridge to run at all: its clock
// and its two logs. Tests give a fake clock and collect the lines.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/sprintf.h"
#include "base/time.h"
#include "qvtime/clock.h"

namespace halvern::bridge {

struct deskVideoEnv {
  std::shared_ptr<qvtime::Clock> clock;
  // Backend lines are rate-limited by their format, given as the key.
  std::function<void(const std::string& format, const std::string& text)> backendLine;
  std::function<void(const std::string& text)> userLine;

  template <typename... A>
  void logf(std::string_view format, const A&... a) const {
    if (backendLine) backendLine(std::string(format), Sprintf(format, a...));
  }
  template <typename... A>
  void userLogf(std::string_view format, const A&... a) const {
    if (userLine) userLine(Sprintf(format, a...));
  }
  Time now() const { return clock->Now(); }
};

}  // namespace halvern::bridge
