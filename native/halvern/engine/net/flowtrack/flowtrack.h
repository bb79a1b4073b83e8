// File: net/flowtrack/flowtrack.h
//
// `Tuple`: the fixed-size key of a transport flow (protocol and the two
// address-and-port pairs), and `Cache`: a least-recently-used map keyed by it.
//
//   Cache<std::monostate> c;
//   c.MaxEntries = 512;
//   c.Add(MakeTuple(ipproto::kUDP, src, dst), {});
//   if (c.Get(t).second) ...
//
// Tuples are plain 37-byte values: copying, hashing and comparing them touch
// no heap. A Cache is not safe for concurrent use; its owner locks it.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/error.h"
#include "base/result.h"
#include "net/netip/netip.h"
#include "types/ipproto/ipproto.h"

namespace halvern::flowtrack {

class __attribute__((packed)) Tuple {
 public:
  static constexpr std::string_view kTypeName = "flowtrack.Tuple";

  Tuple() = default;

  // Src and Dst return the pairs with IPv4 unmapped.
  netip::AddrPort Src() const;
  netip::AddrPort Dst() const;
  netip::Addr SrcAddr() const;
  netip::Addr DstAddr() const;
  ipproto::Proto Proto() const { return ipproto::Proto(proto_); }

  // "(UDP 100.64.0.1:5000 => 100.64.0.2:53)".
  std::string String() const;
  // {"proto":17,"src":"100.64.0.1:5000","dst":"[fd7a::1]:53"}.
  Result<std::string> MarshalJSON() const;
  // Reads the object MarshalJSON writes; on error the tuple is unchanged.
  Error UnmarshalJSON(std::string_view raw);

  friend bool operator==(const Tuple& a, const Tuple& b) { return std::memcmp(&a, &b, sizeof(Tuple)) == 0; }
  size_t Hash() const;

 private:
  friend Tuple MakeTuple(ipproto::Proto proto, const netip::AddrPort& src, const netip::AddrPort& dst);

  std::array<uint8_t, 16> src_{};
  std::array<uint8_t, 16> dst_{};
  uint16_t src_port_ = 0;
  uint16_t dst_port_ = 0;
  uint8_t proto_ = 0;
};
static_assert(sizeof(Tuple) == 37);

// Addresses are stored in their 16-byte form (IPv4 mapped); zones are dropped.
Tuple MakeTuple(ipproto::Proto proto, const netip::AddrPort& src, const netip::AddrPort& dst);

struct TupleHash {
  size_t operator()(const Tuple& t) const { return t.Hash(); }
};

// A least-recently-used map from Tuple to V. MaxEntries 0 means no limit;
// a fresh (zero) cache is empty and usable.
template <typename V>
class Cache {
 public:
  size_t MaxEntries = 0;

  // Stores v under t as the most recent entry; past MaxEntries the least
  // recent entry leaves.
  void Add(const Tuple& t, V v) {
    if (auto it = index_.find(t); it != index_.end()) {
      order_.splice(order_.begin(), order_, it->second);
      it->second->second = std::move(v);
      return;
    }
    order_.emplace_front(t, std::move(v));
    index_.emplace(t, order_.begin());
    if (MaxEntries != 0 && index_.size() > MaxEntries) RemoveOldest();
  }

  // The value under t (which becomes the most recent entry) and true; the
  // zero value and false when absent.
  std::pair<V, bool> Get(const Tuple& t) {
    auto it = index_.find(t);
    if (it == index_.end()) return {V{}, false};
    order_.splice(order_.begin(), order_, it->second);
    return {it->second->second, true};
  }

  void RemoveOldest() {
    if (order_.empty()) return;
    index_.erase(order_.back().first);
    order_.pop_back();
  }

  size_t Len() const { return index_.size(); }

 private:
  using Entry = std::pair<Tuple, V>;
  std::list<Entry> order_;  // most recent first
  std::unordered_map<Tuple, typename std::list<Entry>::iterator, TupleHash> index_;
};

}  // namespace halvern::flowtrack
