// File: wgengine/netstack/gro/gro.h
//
// Hands packets from peers to the userspace TCP/IP stack. Checksums are
// verified once here, so the stack is given buffers marked as verified
// (`RXChecksumOffload`). `GRO` carries one batch's packets for the stack: the
// netstack glue starts one on the batch's first packet for it and enqueues,
// the TUN wrapper flushes it when the batch ends. Our stack has no receive
// coalescer, so a flush delivers the batch in order.
//
//   gro::GRO* g = gro::NewGRO();
//   g->SetDispatcher(stack);
//   g->Enqueue(parsed);  // for each packet of the batch
//   g->Flush();          // g goes back to the pool
#pragma once

#include <vector>

#include "net/packet/packet.h"
#include "platform/tcpip/link_endpoint.h"
#include "platform/tcpip/packet_buffer.h"

namespace halvern::gro {

// A copy of the packet with checksum_validated and network_protocol set, or
// null when the packet is malformed or an IP, TCP or UDP checksum is wrong.
// For an IPv6 packet whose transport header follows extension headers,
// p->IPProto becomes the transport protocol found.
tcpip::PacketBufferPtr RXChecksumOffload(packet::Parsed* p);

class GRO {
 public:
  // Where Flush delivers; unset (null) until set.
  void SetDispatcher(tcpip::NetworkDispatcher* d) { dispatcher_ = d; }
  // Keeps a verified copy of the packet for the stack; nothing without a
  // dispatcher, or when RXChecksumOffload refuses the packet.
  void Enqueue(packet::Parsed* p);
  // Delivers what was enqueued, in order, and returns this object to the
  // pool: the caller must not use it afterwards.
  void Flush();

 private:
  tcpip::NetworkDispatcher* dispatcher_ = nullptr;
  std::vector<tcpip::PacketBufferPtr> held_;
};

// A GRO from the process-wide pool.
GRO* NewGRO();

}  // namespace halvern::gro
