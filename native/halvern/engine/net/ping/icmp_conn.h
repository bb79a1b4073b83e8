// File: net/ping/icmp_conn.h
//
// ICMP sockets as PacketConn, carrying ICMP messages without IP headers:
//   - "ip4:icmp", "ip6:icmp": raw sockets (CAP_NET_RAW); every ICMP message
//     reaching the host is read, so readers filter by identifier;
//   - "udp4", "udp6": the kernel's datagram ICMP sockets, allowed by
//     net.ipv4.ping_group_range; the kernel owns the identifier, rewrites it
//     on send and delivers only replies carrying it.
// Reads wake on Close and deadlines as for every netio socket. The address
// given to WriteTo names the peer; its port is ignored.
#pragma once

#include <memory>
#include <string_view>

#include "base/result.h"
#include "net/netio/conn.h"
#include "net/netio/socket.h"
#include "net/ping/echo.h"

namespace halvern::ping {

// The family of a socket kind; an error for an unknown kind.
Result<Family> KindFamily(std::string_view network);

// Opens an ICMP socket of kind `network` on the local address `address` (an
// IP without port), running `control` on it before binding.
Result<std::shared_ptr<netio::PacketConn>> ListenICMP(std::string_view network, std::string_view address,
                                                      const netio::Control& control = {});

}  // namespace halvern::ping
