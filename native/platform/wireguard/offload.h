// File: platform/wireguard/offload.h
//
// The Linux TUN device's segmentation offloads done in user space: a large
// TCP or UDP packet read with a virtio-net header is cut into MTU-sized
// segments (with their checksums), and consecutive segments of one TCP flow
// or equal datagrams of one UDP flow about to be written are joined into one
// large packet that the kernel takes whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace halvern::wireguard {

// The header that precedes every packet on a TUN opened with IFF_VNET_HDR
// (host byte order, little-endian on the machines we run on).
struct VirtioNetHdr {
  uint8_t flags;
  uint8_t gso_type;
  uint16_t hdr_len;
  uint16_t gso_size;
  uint16_t csum_start;
  uint16_t csum_offset;
};
static_assert(sizeof(VirtioNetHdr) == 10);

inline constexpr uint8_t kVirtioNetHdrFNeedsCsum = 1;
inline constexpr uint8_t kVirtioNetHdrGsoNone = 0;
inline constexpr uint8_t kVirtioNetHdrGsoTcpV4 = 1;
inline constexpr uint8_t kVirtioNetHdrGsoUdp = 3;
inline constexpr uint8_t kVirtioNetHdrGsoTcpV6 = 4;
inline constexpr uint8_t kVirtioNetHdrGsoUdpL4 = 5;
inline constexpr uint8_t kVirtioNetHdrGsoEcn = 0x80;

// Sum of the TCP/UDP pseudo-header of an IPv4 or IPv6 packet for `len` bytes,
// in memory order (see inetsum::Accumulate).
uint64_t PseudoHeaderSum(const uint8_t* ip, uint8_t proto, size_t len);

// A packet read from the TUN device with header `h`: how many IP packets it
// stands for (0 when it is malformed and must be dropped).
size_t GsoSegmentCount(const VirtioNetHdr& h, std::span<const uint8_t> pkt);
// Writes segment `i` of the packet to `out` (room for the largest segment)
// with complete checksums; returns its length.
size_t GsoWriteSegment(const VirtioNetHdr& h, std::span<const uint8_t> pkt, size_t i, uint8_t* out);

// Plans TUN writes for a batch of IP packets: runs of segments of one TCP flow
// that the kernel could have cut from one packet, and runs of equal-sized
// datagrams of one UDP flow (the last may be shorter), become one write. The
// runs of several flows interleaved in a batch are joined side by side, as
// GRO does: packets of one flow keep their order, packets of different flows
// may change places.
class WriteCoalescer {
 public:
  struct Write {
    size_t first;      // index of the first packet
    size_t count;      // packets joined (1: written as it is)
  };
  // join_udp: the device takes UDP segmentation offload.
  explicit WriteCoalescer(bool join_udp = true) : join_udp_(join_udp) {}
  // Groups `pkts` (IP packets) into writes, in order, moving each write's
  // packets next to each other in `pkts`.
  void Plan(std::span<std::span<const uint8_t>> pkts, std::vector<Write>* out);
  // Segments in one write at most: with its header, IOV_MAX pieces.
  static constexpr size_t kMaxRun = 1023;
  // Datagrams in one UDP write at most: what every kernel with UDP
  // segmentation cuts one packet into.
  static constexpr size_t kMaxUdpRun = 64;
  // Flows whose runs are joined at once; a further flow ends the oldest run.
  static constexpr size_t kMaxOpenRuns = 16;
  // Room for the header piece of a joined packet.
  static constexpr size_t kMaxJoinedHeader = sizeof(VirtioNetHdr) + 60 + 60;
  // The joined packet of a write with count > 1 as pieces of one gathering
  // write, into `pieces`: first the header, made in `hdr` (virtio-net header
  // and the first packet's IP and TCP or UDP headers with the joined lengths,
  // checksums and, for TCP, PSH and window), then each packet's payload in
  // place in `pkts`.
  static void Join(std::span<const std::span<const uint8_t>> pkts, const Write& w, uint8_t* hdr,
                   std::vector<std::span<const uint8_t>>* pieces);

 private:
  // A run being joined: its first packet, and what the next one must match.
  struct Run {
    uint32_t id;     // runs are numbered as they start: the order of writes
    size_t first;    // index of its first packet
    size_t count, gso, total;
    uint32_t next_seq;
    uint8_t proto;
    bool v6;
    size_t thl;
    bool closed;     // ended by a short segment or PSH
  };
  bool join_udp_;
  // Scratch, kept to spare allocations per batch.
  std::vector<Run> open_;
  std::vector<uint32_t> run_of_;
  std::vector<size_t> run_start_;
  std::vector<std::span<const uint8_t>> sorted_;
};

}  // namespace halvern::wireguard
