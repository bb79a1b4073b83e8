// File: wgengine/filter/rule_index.h
//
// The address rules of one family laid out for the per-packet search: for
// each protocol, one flat list of (destination prefix, port range, match)
// entries in rule order, compared as plain integers. Immutable once built.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "net/netip/netip.h"
#include "types/ipproto/ipproto.h"
#include "wgengine/filter/filtertype/filtertype.h"

namespace halvern::filter::internal {

class RuleIndex {
 public:
  RuleIndex() = default;
  explicit RuleIndex(const std::vector<filtertype::Match>& matches);

  // Whether some match of protocol proto has a destination holding dst with
  // port inside its range (with all_ports_only, only destinations covering
  // every port count) and src_ok(index of that match) holds.
  template <typename F>
  bool Any(ipproto::Proto proto, const netip::Addr& dst, uint16_t port, bool all_ports_only, F&& src_ok) const {
    const uint64_t hi = dst.hi(), lo = dst.lo();
    for (const Entry& e : by_proto_[proto]) {
      if ((hi & e.mask_hi) != e.net_hi || (lo & e.mask_lo) != e.net_lo) continue;
      if (port < e.first || port > e.last) continue;
      if (all_ports_only && !(e.first == 0 && e.last == 65535)) continue;
      if (src_ok(e.match)) return true;
    }
    return false;
  }

 private:
  struct Entry {
    uint64_t net_hi, net_lo, mask_hi, mask_lo;
    uint16_t first, last;
    uint32_t match;
  };
  std::array<std::vector<Entry>, 256> by_proto_;
};

}  // namespace halvern::filter::internal
