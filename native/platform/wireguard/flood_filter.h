// File: platform/wireguard/flood_filter.h
//
// A classic BPF socket filter against a flood of handshake initiations, of
// forged data messages or of garbage: the kernel drops a message of a filtered kind before
// it is queued on the socket unless it comes from one of `keep` (the peers'
// own addresses) or wins a one in `sample` draw, so a peer at an address we
// do not know yet still gets through, more slowly; every other message
// passes. Reading and refusing a flood in userspace costs a system call, a
// copy and a wake-up per handful of datagrams, and the flood fills the
// receive buffer that data needs.
#pragma once

#include <linux/filter.h>

#include <cstdint>
#include <vector>

#include "base/result.h"
#include "net/netip/netip.h"

namespace halvern::wireguard {

struct FloodFilter {
  std::vector<netip::Addr> keep;
  uint32_t sample = 16;  // for initiations; a power of two
  // The kinds filtered: handshake initiations, data (transport) messages.
  bool initiations = true;
  bool transport = false;
  uint32_t transport_sample = 16;  // for data messages; a power of two
  // Datagrams that start with no message type of ours: no peer sends them,
  // so none is kept, and only the draw lets one in `garbage_sample` through
  // (a power of two), for the device to see when the flood is over.
  bool garbage = false;
  uint32_t garbage_sample = 128;
  friend bool operator==(const FloodFilter&, const FloodFilter&) = default;
};

// The most addresses of a family a program keeps; peers beyond them go by
// the draw.
inline constexpr size_t kMaxFilterAddresses = 64;

// The program for a UDP socket of `family` (AF_INET, or AF_INET6 with
// IPV6_V6ONLY), which sees each datagram from its UDP header on.
std::vector<sock_filter> FloodFilterProgram(const FloodFilter& f, int family);

// Puts the program on the socket fd of `family`, replacing any before it.
Error AttachFloodFilter(int fd, int family, const FloodFilter& f);
// Takes any filter off fd.
Error DetachFloodFilter(int fd);

}  // namespace halvern::wireguard
