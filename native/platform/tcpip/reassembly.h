// File: platform/tcpip/reassembly.h
//
// IPv4 (RFC 791) and IPv6 (RFC 8200 section 4.5) fragment reassembly.
// Fragments are keyed by family, addresses, protocol and identification.
//
// Everything a flood of unfinished fragments can pin is bounded:
//  - memory: each pending datagram is charged what it holds (its fragments'
//    bytes, the piece and range lists, and its bookkeeping), `max_bytes` in
//    total; past it the oldest datagrams are evicted;
//  - count: `max_datagrams` in total (the oldest is evicted for a new one)
//    and `max_datagrams_per_source` (further datagrams from that source are
//    refused, so one sender cannot crowd out the others);
//  - time: a datagram has `timeout` to complete.
// Expiry and eviction take the oldest datagram from a queue in arrival order,
// so each fragment costs amortised constant time beyond its own range list.
//
// IPv6 datagrams with overlapping fragments are dropped whole (RFC 5722); for
// IPv4 later bytes replace earlier ones.
//
// Not safe for concurrent use; the stack serialises calls.
#pragma once

#include <cstdint>
#include <list>
#include <unordered_map>
#include <utility>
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
    size_t max_datagrams = 4096;
    size_t max_datagrams_per_source = 256;
  };
  Reassembler() : Reassembler(Options{}) {}
  explicit Reassembler(Options o) : opts_(o) {}

  // Takes one fragment. When it completes a datagram, returns a buffer with
  // the datagram's transport bytes (header and data), with headroom for an IP
  // header, and true.
  bool Process(const IpPacket& frag, Time now, PacketBufferPtr* out);

  size_t PendingDatagrams() const { return queue_.size(); }
  // The memory charged to pending datagrams.
  size_t BufferedBytes() const { return bytes_; }
  // Fragments refused and datagrams dropped before completing.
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
  struct Piece {
    uint32_t start;
    std::vector<uint8_t> bytes;
  };
  using Range = std::pair<uint32_t, uint32_t>;  // [start, end)
  struct Pending {
    Key key;
    Time first_seen;
    std::vector<Piece> pieces;  // in arrival order: replayed so later bytes win
    std::vector<Range> have;    // sorted, merged
    size_t piece_bytes = 0;     // capacity of the pieces' byte vectors
    uint32_t total = 0;         // 0 until the last fragment came
    size_t charged = 0;
  };
  using Queue = std::list<Pending>;  // oldest first

  // The entry for `key`, created when missing; end() when refused.
  Queue::iterator FindOrCreate(const Key& key, Time now);
  void Expire(Time now);
  void Drop(Queue::iterator it);
  void Remove(Queue::iterator it);
  // Brings the charge of `it` up to date and evicts the oldest datagrams
  // while over the memory limit. False when `it` itself was evicted.
  bool Recharge(Queue::iterator it);

  Options opts_;
  Queue queue_;
  std::unordered_map<Key, Queue::iterator, KeyHash> index_;
  std::unordered_map<IpAddress, size_t> per_source_;
  size_t bytes_ = 0;
  uint64_t dropped_ = 0;
};

}  // namespace halvern::tcpip
