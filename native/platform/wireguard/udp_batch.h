// File: platform/wireguard/udp_batch.h
//
// Batched UDP I/O on a non-blocking socket, shared by the binds: recvmmsg
// with UDP GRO, whose coalesced reads are cut into slots without copying,
// and sendmmsg with UDP GSO for runs of equal-sized datagrams.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <span>

#include "base/error.h"
#include "net/netip/netip.h"
#include "platform/wireguard/bind.h"

namespace halvern::wireguard {

// The most datagrams the kernel coalesces into one read.
inline constexpr size_t kMaxGroSegments = 64;

// Asks the kernel to coalesce received datagrams (harmless where it will not).
void EnableUdpGro(int fd);
// Whether the socket can send segmented batches.
bool UdpGsoAvailable(int fd);

// Reads what is waiting into the slots' own buffers. A coalesced read is cut
// into consecutive slots that point into its buffer, each at its offset; a
// read is only started where all of its segments fit. from[i] gets slot i's
// source. Returns the slots filled, 0 when nothing is waiting, -1 with errno
// on error. `from` has at least as many entries as `pkts`. *drained, when
// given, tells whether the read emptied the socket: it found fewer datagrams
// waiting than it had room to take.
ssize_t ReadUdpBatch(int fd, std::span<RecvPacket> pkts, std::span<netip::AddrPort> from,
                     bool* drained = nullptr);

// Sends each buffer from `offset` on as one datagram to `to`. Clears *gso when
// the route turns out unable to segment. A full socket buffer drops the rest
// of the batch with an error rather than waiting.
Error SendUdpBatch(int fd, std::span<const std::span<const uint8_t>> bufs, size_t offset, const sockaddr* to,
                   socklen_t to_len, std::atomic<bool>* gso);

}  // namespace halvern::wireguard
