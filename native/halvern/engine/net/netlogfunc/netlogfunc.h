// File: net/netlogfunc/netlogfunc.h
//
// The callback through which the flow logger counts the traffic of the
// packet path: the TUN wrapper and the magic socket each report every
// packet they move, this node's side first.
#pragma once

#include <cstdint>
#include <functional>

#include "net/netip/netip.h"
#include "types/ipproto/ipproto.h"

namespace halvern::netlogfunc {

// (protocol, local address, remote address, packets, bytes, received).
// Called on the packet path: it must not block.
using ConnectionCounter = std::function<void(ipproto::Proto, const netip::AddrPort& local,
                                             const netip::AddrPort& remote, uint64_t packets, uint64_t bytes,
                                             bool received)>;

}  // namespace halvern::netlogfunc
