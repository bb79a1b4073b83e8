// File: net/qvdial/udp_conn.h
//
// Connected UDP sockets as `netio::Conn`s, for user and system dials over
// "udp": each Write sends one datagram and each Read returns one.
#pragma once

#include <memory>
#include <string_view>

#include "base/result.h"
#include "net/netio/conn.h"
#include "net/netio/socket.h"
#include "runtime/context.h"

namespace halvern::qvdial {

// network: "udp", "udp4" or "udp6"; address: "ip:port". `control` runs on
// the socket before it is connected.
Result<std::shared_ptr<netio::Conn>> DialUDP(const Context& ctx, std::string_view network, std::string_view address,
                                             const netio::Control& control = {});

}  // namespace halvern::qvdial
