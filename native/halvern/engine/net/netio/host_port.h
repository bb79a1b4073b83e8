// File: net/netio/host_port.h
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"

namespace halvern::netio {

// Splits "host:port" or "[host]:port".
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);

}  // namespace halvern::netio
