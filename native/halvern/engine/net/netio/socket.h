// File: net/netio/socket.h
//
// OS TCP, UDP and Unix-domain sockets as Conn, Listener and PacketConn.
#pragma once

#include <memory>
#include <string>

#include "net/netio/conn.h"

namespace halvern::netio {

// Connects to `to`; gives up with ctx.Err() when ctx ends first.
Result<std::shared_ptr<Conn>> DialTCP(const Context& ctx, const netip::AddrPort& to);
// Listens on `at` (port 0 picks a free port; LocalAddr reports it).
Result<std::shared_ptr<Listener>> ListenTCP(const netip::AddrPort& at);

Result<std::shared_ptr<Conn>> DialUnix(const Context& ctx, const std::string& path);
Result<std::shared_ptr<Listener>> ListenUnix(const std::string& path);

// A UDP socket bound to `at`.
Result<std::shared_ptr<PacketConn>> ListenUDP(const netip::AddrPort& at);

}  // namespace halvern::netio
