// File: wgengine/magicsock/rebind_on_error.h
//
// Which send errors call for fresh sockets, and how often they may.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "qvtime/mono/mono.h"

namespace halvern::magicsock {

// "broken-pipe" or "operation-not-permitted"; empty for errors that a new
// socket would not cure.
std::string_view RebindReason(const Error& err);

// Lets one rebind through per 5 s.
class RebindThrottle {
 public:
  static constexpr Duration kInterval = 5 * kSecond;
  bool Allow(mono::Time now);

 private:
  std::atomic<int64_t> last_{0};  // mono ns; 0: never
};

}  // namespace halvern::magicsock
