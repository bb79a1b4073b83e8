// File: platform/tcpip/reassembly.h
//
// IPv4 (RFC 791) and IPv6 (RFC 8200 section 4.5) fragment reassembly.
// Fragments are keyed by family, addresses, protocol and identification.
// Limits: a datagram of at most 65535 payload bytes, a total of `max_bytes`
// of memory held for incomplete datagrams (what is allocated, not just what
// arrived, so scattered tiny fragments cannot pin large buffers), and
// `timeout` for a datagram to complete. IPv6 datagrams with
// overlapping fragments are dropped whole (RFC 5722); for IPv4 later bytes
// replace earlier ones.
//
// Not safe for concurrent use; the stack serialises calls.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "base/time.h"
#include "platform/tcpip/ip.h"
#include "platform/tcpip/packet_buffer.h"

namespace halvern::tcpip {

class Reassembler {
 public:
  struct Options {
    Duration timeout = 30 * kSecond;
    size_t max_bytes = 4 << 20;
  };
  Reassembler() : Reassembler(Options{}) {}
  explicit Reassembler(Options o) : opts_(o) {}

  // Takes one fragment. When it completes a datagram, returns a buffer with
  // the datagram's transport bytes (header and data), with headroom for an IP
  // header, and true.
  bool Process(const IpPacket& frag, Time now, PacketBufferPtr* out);

  size_t PendingDatagrams() const { return pending_.size(); }
  size_t BufferedBytes() const { return bytes_; }
  uint64_t Dropped() const { return dropped_; }

 private:
  struct Key {
    uint16_t netproto;
    uint8_t protocol;
    uint32_t id;
    IpAddress src, dst;
    friend bool operator==(const Key& a, const Key& b) {
      return a.netproto == b.netproto && a.protocol == b.protocol && a.id == b.id && a.src == b.src &&
             a.dst == b.dst;
    }
  };
  struct KeyHash {
    size_t operator()(const Key& k) const { return k.src.Hash() ^ (k.dst.Hash() * 3) ^ (size_t{k.id} << 8 | k.protocol); }
  };
  struct Pending {
    std::vector<uint8_t> data;  // grows to the highest fragment end seen
    std::vector<std::pair<uint32_t, uint32_t>> have;  // sorted [start, end)
    uint32_t total = 0;                               // 0 until the last fragment came
    Time first_seen;
    size_t bytes = 0;  // memory charged: the capacity of `data`
  };

  void Expire(Time now);
  void Drop(std::unordered_map<Key, Pending, KeyHash>::iterator it);

  Options opts_;
  std::unordered_map<Key, Pending, KeyHash> pending_;
  size_t bytes_ = 0;
  uint64_t dropped_ = 0;
};

}  // namespace halvern::tcpip
