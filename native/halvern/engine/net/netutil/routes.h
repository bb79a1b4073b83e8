// File: net/netutil/routes.h
//
// Parsing and validation of the routes a node advertises: subnet routes,
// 4via6 routes and the exit-node default routes.
#pragma once

#include <string_view>
#include <vector>

#include "base/result.h"
#include "net/netip/netip.h"

namespace halvern::netutil {

// A 4via6 prefix: at least a /96, with a site ID of 0xffff or less.
Error ValidateViaPrefix(const netip::Prefix& p);

// Parses comma-separated prefixes (no trimming; an empty piece is an error),
// adds both default routes when advertise_default is set, and returns the set
// sorted by length, then IPv4 before IPv6, then address. An empty set gives
// an empty list.
Result<std::vector<netip::Prefix>> CalcAdvertiseRoutes(std::string_view routes, bool advertise_default);

}  // namespace halvern::netutil
