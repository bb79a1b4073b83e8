// File: platform/tcpip/tcp_coalescer.h
//
// `TcpCoalescer`: receive coalescing for one batch of packets a link read.
// Consecutive in-order data segments of one TCP flow leave as one larger
// segment, so the stack makes one pass, one reader wake-up and one
// acknowledgement decision for many. The runs that merge are those the TUN
// link joins for the kernel to cut (`GsoRunLength`, tun_gso.h): segments a
// sender cut from one packet, so the receiver treats the merged one as it
// would each of them. Only packets whose checksums were verified merge, since
// the merged one carries the first one's TCP checksum. Everything else
// passes as it is; `Flush` delivers in arrival order.
#pragma once

#include <cstddef>
#include <vector>

#include "platform/tcpip/link_endpoint.h"
#include "platform/tcpip/packet_buffer.h"

namespace halvern::tcpip {

class TcpCoalescer {
 public:
  // Takes a received packet (its network_protocol and checksum_validated set).
  void Enqueue(PacketBufferPtr pkt) {
    if (pkt) held_.push_back(std::move(pkt));
  }
  // Delivers everything held, runs merged, in order, and empties the
  // coalescer.
  void Flush(NetworkDispatcher& d);
  size_t held() const { return held_.size(); }

 private:
  std::vector<PacketBufferPtr> held_;
};

}  // namespace halvern::tcpip
