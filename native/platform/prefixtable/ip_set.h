// File: platform/prefixtable/ip_set.h
//
// IPSet: an immutable set of addresses of both families, built from prefixes,
// ranges and single addresses. It is kept as sorted, disjoint, non-adjacent
// ranges, so two sets holding the same addresses are equal however they were
// built. Membership is a binary search. Safe to read from many threads.
#pragma once

#include <vector>

#include "net/netip/netip.h"
#include "platform/prefixtable/ip_range.h"

namespace halvern::prefixtable {

class IPSet {
 public:
  class Builder {
   public:
    // Invalid prefixes and ranges are ignored. Operations apply in order:
    // an address removed can be added back by a later add.
    void AddPrefix(const netip::Prefix& p);
    void AddRange(const IPRange& r);
    void RemovePrefix(const netip::Prefix& p);
    void RemoveRange(const IPRange& r);
    IPSet Build() &&;

   private:
    // Sorts and merges ranges_ in place.
    void Normalize();
    std::vector<IPRange> ranges_;
  };

  IPSet() = default;

  bool Empty() const { return ranges_.empty(); }
  bool Contains(const netip::Addr& a) const;
  // IPv4 before IPv6, in address order.
  const std::vector<IPRange>& Ranges() const { return ranges_; }
  // The fewest prefixes covering exactly the set, in address order.
  std::vector<netip::Prefix> Prefixes() const;

  friend bool operator==(const IPSet&, const IPSet&) = default;

 private:
  std::vector<IPRange> ranges_;
};

}  // namespace halvern::prefixtable
