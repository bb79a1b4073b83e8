// File: platform/ssh/rekey_policy.h
//
// `RekeyPolicy`: how much traffic and time one set of keys may serve.
#pragma once

#include <chrono>
#include <cstdint>

#include "base/time.h"

namespace halvern::ssh {

// When either side starts a new key exchange.
struct RekeyPolicy {
  uint64_t bytes = uint64_t{1} << 30;  // sent or received since the last exchange
  Duration interval = std::chrono::hours(1);
};

}  // namespace halvern::ssh
