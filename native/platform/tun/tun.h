// File: platform/tun/tun.h
//
// Kernel TUN devices: /dev/net/tun with IFF_TUN|IFF_NO_PI, named
// "velmora%d" so the kernel picks the next free number. Needs CAP_NET_ADMIN.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"

namespace halvern::tun {

inline constexpr const char* kNamePattern = "velmora%d";

// A new TUN interface, non-blocking, up, with the MTU (0 or less keeps the
// kernel's default); the caller owns the descriptor. Errors: "open
// /dev/net/tun: ", "TUNSETIFF: ", "set nonblock: ", "set MTU: " (with
// "AF_INET socket: " or "SIOCSIFMTU on <name>: "), "link up: " + cause.
Result<int> OpenNativeTUN(int32_t mtu);

// The interface name of a TUN descriptor.
Result<std::string> InterfaceName(int fd);

// Sets an interface's MTU through a short-lived AF_INET socket.
Error SetMTU(const std::string& name, int mtu);

}  // namespace halvern::tun
