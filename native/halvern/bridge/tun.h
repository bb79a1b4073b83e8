// File: halvern/bridge/tun.h
//
// TUN devices of a start and the UDP listener on this node's mesh address.
// Linux stand-ins: /dev/net/tun with IFF_TUN|IFF_NO_PI, interfaces named
// "velmora%d".
#pragma once

#include <unistd.h>

#include <cstdint>
#include <memory>

#include "base/error.h"
#include "base/result.h"
#include "halvern/bridge/mesh_server.h"
#include "net/netio/conn.h"

namespace halvern::bridge {

// The TUN value a start was given: a descriptor (>= 0) or a mode. A start
// owns a descriptor from the call on; it is closed here unless Adopt handed
// it to a device, so every failure of the start closes it exactly once.
class HandedTun {
 public:
  explicit HandedTun(int32_t value) : value_(value), owned_(value >= 0) {}
  ~HandedTun() {
    if (owned_) ::close(value_);
  }
  HandedTun(const HandedTun&) = delete;
  HandedTun& operator=(const HandedTun&) = delete;
  int32_t value() const { return value_; }
  // The value for AttachTUN, which owns a descriptor from then on.
  int32_t Adopt() {
    owned_ = false;
    return value_;
  }

 private:
  const int32_t value_;
  bool owned_;
};

// Takes over a TUN descriptor; the device owns it from then on, and it is
// closed on every failure.
Result<std::shared_ptr<wireguard::Tun>> AdoptTUN(int fd, int32_t mtu);
Result<std::shared_ptr<wireguard::Tun>> CreateNativeTUN(int32_t mtu);
// Fills cfg.Tun for the start's TUN mode (adopted descriptor, native,
// userspace); the packet-flow mode is handled by the caller.
Error AttachTUN(MeshServerConfig& cfg, int32_t tun_fd, int32_t mtu);
// A datagram socket on this node's first mesh address (IPv4, else IPv6) and
// port; 0 lets the system choose.
Result<std::shared_ptr<netio::PacketConn>> ListenCorvnetPacket(MeshServer& srv, int64_t port);

}  // namespace halvern::bridge
