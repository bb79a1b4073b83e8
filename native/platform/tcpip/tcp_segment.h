// File: platform/tcpip/tcp_segment.h
//
// A received TCP segment, parsed: it points into the packet's bytes.
#pragma once

#include <cstdint>
#include <span>

#include "platform/tcpip/seqnum.h"
#include "platform/tcpip/tcp_options.h"

namespace halvern::tcpip {

struct TcpSegment {
  uint16_t src_port = 0;
  uint16_t dst_port = 0;
  SeqNum seq;
  SeqNum ack;
  uint8_t flags = 0;
  uint16_t window = 0;  // as sent (not scaled)
  TcpOptionValues options;
  std::span<const uint8_t> payload;

  bool Has(uint8_t f) const { return (flags & f) != 0; }
  // Sequence space the segment occupies (data plus SYN and FIN).
  uint32_t SeqLen() const {
    return static_cast<uint32_t>(payload.size()) + (Has(kTcpSyn) ? 1 : 0) + (Has(kTcpFin) ? 1 : 0);
  }
};

}  // namespace halvern::tcpip
