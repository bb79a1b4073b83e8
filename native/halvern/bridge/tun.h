// File: halvern/bridge/tun.h
//
// TUN devices of a start and the UDP listener on this node's mesh address.
// Linux stand-ins: /dev/net/tun with IFF_TUN|IFF_NO_PI, interfaces named
// "velmora%d".
#pragma once

#include <cstdint>
#include <memory>

#include "base/error.h"
#include "base/result.h"
#include "halvern/bridge/mesh_server.h"
#include "net/netio/conn.h"

namespace halvern::bridge {

// A new TUN interface with the MTU (0 or less keeps the kernel's default);
// the caller owns the descriptor. Needs CAP_NET_ADMIN.
Result<int> OpenNativeTUN(int32_t mtu);
// Takes over a TUN descriptor; the device owns it from then on, except when
// it cannot be made non-blocking.
Result<std::shared_ptr<wireguard::Tun>> AdoptTUN(int fd, int32_t mtu);
Result<std::shared_ptr<wireguard::Tun>> CreateNativeTUN(int32_t mtu);
// Fills cfg.Tun for the start's TUN mode (adopted descriptor, native,
// userspace); the packet-flow mode is handled by the caller.
Error AttachTUN(MeshServerConfig& cfg, int32_t tun_fd, int32_t mtu);
// A datagram socket on this node's first mesh address (IPv4, else IPv6) and
// port; 0 lets the system choose.
Result<std::shared_ptr<netio::PacketConn>> ListenCorvnetPacket(MeshServer& srv, int64_t port);

}  // namespace halvern::bridge
