// File: net/netio/socket.h
//
// OS TCP, UDP and Unix-domain sockets as Conn, Listener and PacketConn.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "net/netio/conn.h"

namespace halvern::netio {

// Runs on a new socket before it is bound or connected, given the network
// ("tcp4", "udp6", ...), the address as "host:port" (the remote one for a
// dial, the local one for a listen) and the descriptor. An error fails the
// dial or listen.
using Control = std::function<Error(std::string_view network, std::string_view address, int fd)>;

// Connects to `to`; gives up with ctx.Err() when ctx ends first.
Result<std::shared_ptr<Conn>> DialTCP(const Context& ctx, const netip::AddrPort& to, const Control& control = {});
// Listens on `at` (port 0 picks a free port; LocalAddr reports it).
Result<std::shared_ptr<Listener>> ListenTCP(const netip::AddrPort& at, const Control& control = {});

Result<std::shared_ptr<Conn>> DialUnix(const Context& ctx, const std::string& path);
Result<std::shared_ptr<Listener>> ListenUnix(const std::string& path);

// A UDP socket bound to `at`.
Result<std::shared_ptr<PacketConn>> ListenUDP(const netip::AddrPort& at, const Control& control = {});

}  // namespace halvern::netio
