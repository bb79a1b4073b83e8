// File: net/netx/netx.h
//
// `DialFunc`, the shape of every dial function, and `RaceDial`, which dials
// several addresses of one host with a staggered start and keeps the first
// connection made.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "net/netio/conn.h"
#include "net/netip/netip.h"
#include "qvtime/clock.h"
#include "runtime/context.h"

namespace halvern::netx {

// (context, network, address) -> connection. May be called from several
// tasks at once.
using DialFunc =
    std::function<Result<std::shared_ptr<netio::Conn>>(const Context&, const std::string&, const std::string&)>;

// Dials the addresses over "tcp", IPv6 and IPv4 interleaved (IPv6 first),
// each order kept. Each attempt after the first starts when the previous one
// started `stagger` ago or when any attempt fails, whichever comes first.
// Returns the first connection made; later ones are closed. When every
// address failed, the first error; when ctx ends first (always, for an empty
// list), ctx's error.
//
// Attempts may outlive the call: each runs on a task of its own holding a
// copy of `dial`, so whatever `dial` captures must be shared ownership. They
// see their context end when RaceDial returns.
//
// `clock` times the stagger; nullptr means the system clock.
Result<std::shared_ptr<netio::Conn>> RaceDial(const Context& ctx, const std::vector<netip::AddrPort>& addrs,
                                              DialFunc dial, Duration stagger,
                                              std::shared_ptr<qvtime::Clock> clock = nullptr);

}  // namespace halvern::netx
