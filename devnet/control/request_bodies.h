// File: devnet/control/request_bodies.h
//
// The bodies of /machine/register and /machine/map as the handlers read
// them, checked before anything of them is stored or sent to peers: JSON of
// the request with a node key and a Hostinfo (when sent) of at most
// kMaxHostinfoBytes as JSON; a map request lists at most kMaxEndpoints
// endpoints, and endpoint types (when sent) match them.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/result.h"
#include "corvcfg/map.h"
#include "corvcfg/register.h"

namespace halvern::devcontrol {

inline constexpr size_t kMaxEndpoints = 256;
inline constexpr size_t kMaxHostinfoBytes = 32 << 10;
Result<corvcfg::RegisterRequest> ParseRegisterBody(std::string_view body);
Result<corvcfg::MapRequest> ParseMapBody(std::string_view body);

}  // namespace halvern::devcontrol
