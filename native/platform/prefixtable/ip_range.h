// File: platform/prefixtable/ip_range.h
//
// IPRange: the addresses from one address to another, both included, of one
// family. A range is valid when both ends are valid addresses of the same
// family (an IPv4-mapped IPv6 address is IPv6) and the first is not after the
// last. Zones are ignored.
#pragma once

#include <string>
#include <vector>

#include "net/netip/netip.h"

namespace halvern::prefixtable {

class IPRange {
 public:
  IPRange() = default;  // invalid
  IPRange(netip::Addr from, netip::Addr to) : from_(std::move(from)), to_(std::move(to)) {}
  // The addresses of a prefix (masked); invalid for an invalid prefix.
  static IPRange FromPrefix(const netip::Prefix& p);

  const netip::Addr& From() const { return from_; }
  const netip::Addr& To() const { return to_; }
  bool IsValid() const;
  bool Contains(const netip::Addr& a) const;

  // The fewest prefixes that together hold exactly the range's addresses, in
  // address order; empty for an invalid range.
  std::vector<netip::Prefix> Prefixes() const;

  // "from-to"; "invalid IPRange" when invalid.
  std::string String() const;

  friend bool operator==(const IPRange&, const IPRange&) = default;

 private:
  netip::Addr from_, to_;
};

}  // namespace halvern::prefixtable
