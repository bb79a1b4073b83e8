// File: platform/tcpip/tcp_options.h
//
// TCP options as a value: parsed from a received header (malformed options
// end parsing, keeping what came before, as RFC 9293 section 3.1 allows) and
// written into a header, padded to a multiple of four bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/tcpip/seqnum.h"
#include "platform/tcpip/wire.h"

namespace halvern::tcpip {

struct SackBlock {
  SeqNum start;
  SeqNum end;  // exclusive
};

struct TcpOptionValues {
  uint16_t mss = 0;  // 0: absent
  int8_t window_scale = -1;  // -1: absent
  bool sack_permitted = false;
  bool has_timestamps = false;
  uint32_t ts_val = 0;
  uint32_t ts_ecr = 0;
  uint8_t num_sack_blocks = 0;
  SackBlock sack_blocks[kTcpMaxSackBlocks];
};

// Parses the option bytes of a TCP header (between the fixed header and the
// data offset).
TcpOptionValues ParseTcpOptions(std::span<const uint8_t> b);

// Writes options into out (at most kTcpMaxOptionsSize bytes) and returns the
// number of bytes written, a multiple of 4. SYN options (mss, window_scale,
// sack_permitted) are written only when present; SACK blocks are cut to what
// fits.
size_t WriteTcpOptions(const TcpOptionValues& o, uint8_t* out);

}  // namespace halvern::tcpip
