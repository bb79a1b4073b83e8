// File: wgengine/filter/filter_test_util.h
//
// Builds raw IPv4 and IPv6 packets for filter tests and benchmarks.
#pragma once

#include <cstdint>
#include <vector>

#include "net/netip/netip.h"
#include "net/packet/packet.h"
#include "types/ipproto/ipproto.h"

namespace halvern::filter::testutil {

struct PacketSpec {
  ipproto::Proto proto;
  netip::AddrPort src;
  netip::AddrPort dst;
  uint8_t tcp_flags = 0;
  uint8_t icmp_type = 0;
  uint8_t icmp_code = 0;
  // Bytes behind the IP header; 0 chooses the protocol's usual header size.
  size_t transport_len = 0;
};

// Ports, TCP flags and ICMP type and code are written where the protocol
// keeps them; everything else is zero. Checksums are not filled in.
inline std::vector<uint8_t> BuildPacket(const PacketSpec& s) {
  const bool v6 = s.src.addr().Is6();
  const size_t ip_len = v6 ? 40 : 20;
  size_t tlen = s.transport_len;
  if (tlen == 0) tlen = s.proto == ipproto::kTCP ? 20 : s.proto == ipproto::kSCTP ? 12 : 8;
  std::vector<uint8_t> b(ip_len + tlen, 0);
  auto put16 = [&](size_t at, uint16_t v) {
    if (at + 1 < b.size()) b[at] = uint8_t(v >> 8), b[at + 1] = uint8_t(v);
  };
  if (v6) {
    b[0] = 0x60;
    put16(4, uint16_t(tlen));
    b[6] = s.proto;
    b[7] = 64;
    const auto src = s.src.addr().As16(), dst = s.dst.addr().As16();
    std::copy(src.begin(), src.end(), b.begin() + 8);
    std::copy(dst.begin(), dst.end(), b.begin() + 24);
  } else {
    b[0] = 0x45;
    put16(2, uint16_t(b.size()));
    b[8] = 64;
    b[9] = s.proto;
    const auto src = s.src.addr().As4(), dst = s.dst.addr().As4();
    std::copy(src.begin(), src.end(), b.begin() + 12);
    std::copy(dst.begin(), dst.end(), b.begin() + 16);
  }
  const size_t t = ip_len;
  if (s.proto == ipproto::kICMPv4 || s.proto == ipproto::kICMPv6) {
    if (tlen >= 1) b[t] = s.icmp_type;
    if (tlen >= 2) b[t + 1] = s.icmp_code;
    return b;
  }
  put16(t, s.src.port());
  put16(t + 2, s.dst.port());
  if (s.proto == ipproto::kTCP && tlen >= 14) {
    b[t + 12] = 5 << 4;
    b[t + 13] = s.tcp_flags;
  }
  if (s.proto == ipproto::kUDP) put16(t + 4, uint16_t(tlen));
  return b;
}

// A packet and its decoded form, which refers to the packet's bytes.
struct TestPacket {
  explicit TestPacket(const PacketSpec& s) : bytes(BuildPacket(s)) { parsed.Decode(bytes); }
  explicit TestPacket(std::vector<uint8_t> b) : bytes(std::move(b)) { parsed.Decode(bytes); }
  TestPacket(const TestPacket&) = delete;
  TestPacket& operator=(const TestPacket&) = delete;

  std::vector<uint8_t> bytes;
  packet::Parsed parsed;
};

}  // namespace halvern::filter::testutil
