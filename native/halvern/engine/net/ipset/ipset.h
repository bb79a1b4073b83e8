// File: net/ipset/ipset.h
//
// `NewContainsIPFunc`: a membership test for a set of prefixes, built once
// and then asked for every packet. It picks the cheapest form for the set:
//
//   empty                         always false
//   only single addresses: 1, 2   equality with each
//                          3+     a hash set
//   a wider prefix among  1       one containment test
//               2 to 6 prefixes   a scan in order
//               7 or more         a lookup table
//
// Containment follows prefix rules: an address of the other family never
// matches (an IPv4-mapped IPv6 address is not in an IPv4 prefix), nor does
// an address with an IPv6 zone, except in the equality forms, which compare
// the zone too. The test keeps its own copy of the prefixes, is safe for
// concurrent use and allocates nothing per call.
#pragma once

#include <functional>
#include <span>

#include "net/netip/netip.h"

namespace halvern::ipset {

using ContainsIPFunc = std::function<bool(const netip::Addr&)>;

ContainsIPFunc NewContainsIPFunc(std::span<const netip::Prefix> prefixes);

namespace internal {

enum class Form { kNone, kOneAddr, kTwoAddrs, kAddrSet, kOnePrefix, kPrefixScan, kPrefixTable };
// The form NewContainsIPFunc uses for these prefixes.
Form FormFor(std::span<const netip::Prefix> prefixes);

}  // namespace internal
}  // namespace halvern::ipset
