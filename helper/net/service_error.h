// File: helper/net/service_error.h
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "host/shared/helper_protocol.h"

namespace velmora::helper::net {

// An error of the helper's own ("HelperService" domain).
inline HelperError ServiceError(int64_t code, std::string message) {
  return HelperError{"HelperService", code, std::move(message)};
}

}  // namespace velmora::helper::net
