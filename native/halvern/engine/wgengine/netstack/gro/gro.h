// File: wgengine/netstack/gro/gro.h
//
// Hands packets from peers to the userspace TCP/IP stack. Checksums are
// verified once here, so the stack is given buffers marked as verified
// (`RXChecksumOffload`). `GRO` carries one batch's packets for the stack
// through the stack's receive coalescer (tcpip::TcpCoalescer): the netstack
// glue starts one on the batch's first TCP packet for it and enqueues, the
// TUN wrapper flushes it when the batch ends, and the stack then takes each
// flow's run of segments as one.
//
//   gro::GRO* g = gro::NewGRO();
//   g->SetDispatcher(stack);
//   g->Enqueue(parsed);  // for each packet of the batch
//   g->Flush();          // g goes back to the pool
#pragma once

#include <memory>

#include "net/packet/packet.h"
#include "platform/tcpip/link_endpoint.h"
#include "platform/tcpip/packet_buffer.h"
#include "platform/tcpip/tcp_coalescer.h"

namespace halvern::gro {

// A copy of the packet with checksum_validated and network_protocol set, or
// null when the packet is malformed or an IP, TCP or UDP checksum is wrong.
// For an IPv6 packet whose transport header follows extension headers,
// p->IPProto becomes the transport protocol found.
tcpip::PacketBufferPtr RXChecksumOffload(packet::Parsed* p);

class GRO {
 public:
  // Where Flush delivers; unset (null) until set. The shared form keeps the
  // dispatcher alive until the flush, which may come after its owner let go.
  void SetDispatcher(tcpip::NetworkDispatcher* d) { dispatcher_ = d; }
  void SetDispatcher(std::shared_ptr<tcpip::NetworkDispatcher> d) {
    dispatcher_ = d.get();
    keep_ = std::move(d);
  }
  // Keeps a verified copy of the packet for the stack; nothing without a
  // dispatcher, or when RXChecksumOffload refuses the packet.
  void Enqueue(packet::Parsed* p);
  // Delivers what was enqueued, in order, and returns this object to the
  // pool: the caller must not use it afterwards.
  void Flush();

 private:
  tcpip::NetworkDispatcher* dispatcher_ = nullptr;
  std::shared_ptr<tcpip::NetworkDispatcher> keep_;
  tcpip::TcpCoalescer coalescer_;
};

// A GRO from the process-wide pool.
GRO* NewGRO();

}  // namespace halvern::gro
