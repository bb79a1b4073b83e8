// File: net/qvaddr/qvaddr.h
//
// The mesh's address plan: the IPv4 and IPv6 ranges mesh addresses come from,
// the in-network resolver's addresses, the range that carries site-numbered
// IPv4 routes inside IPv6 ("4via6"), the range that maps mesh IPv4 addresses
// into IPv6, and the two default routes of an exit node. Other parts ask here
// instead of writing the numbers themselves.
//
// Every accessor parses its text once (thread-safe) and returns the same value.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <utility>
#include <vector>

#include "base/result.h"
#include "net/netip/netip.h"

namespace halvern::qvaddr {

using netip::Addr;
using netip::Prefix;

const Prefix& CGNATRange();            // 100.64.0.0/10
const Prefix& ChromeOSVMRange();       // 100.115.92.0/23, never a mesh address
const Addr& CorvaneServiceIP();        // 100.100.100.100
const Addr& CorvaneServiceIPv6();      // fd7a:115c:a1e0::53
const Prefix& CorvaneULARange();       // fd7a:115c:a1e0::/48
const Prefix& CorvaneViaRange();       // fd7a:115c:a1e0:b1a::/64
const Prefix& Corvane4To6Range();      // fd7a:115c:a1e0:ab12:4843:cd96:6200::/104
const Prefix& DefaultRouteV4();        // 0.0.0.0/0
const Prefix& DefaultRouteV6();        // ::/0
// A new list: DefaultRouteV4, DefaultRouteV6.
std::vector<Prefix> DefaultRoutes();

// Mesh IPv4 (after unmapping) or inside the mesh's IPv6 range.
bool IsCorvaneIP(const Addr& ip);
// In CGNATRange but not ChromeOSVMRange; a mapped address is not unmapped.
bool IsCorvaneIPv4(const Addr& ip);
bool PrefixIs4(const Prefix& p);
bool PrefixIs6(const Prefix& p);
bool PrefixesContainsIP(std::span<const Prefix> prefixes, const Addr& ip);
// The address of the first IPv4 and the first IPv6 prefix whose address is a
// mesh address; invalid where there is none.
std::pair<Addr, Addr> FirstCorvaneAddrs(std::span<const Prefix> prefixes);

// Equal to DefaultRouteV4 or DefaultRouteV6.
bool IsExitRoute(const Prefix& p);
// Holds both default routes.
bool ContainsExitRoutes(std::span<const Prefix> prefixes);
// Holds some prefix of length 0, of any address.
bool ContainsExitRoute(std::span<const Prefix> prefixes);
// The list itself when ContainsExitRoute is false; otherwise the prefixes of
// length 1 or more, in order.
std::vector<Prefix> WithoutExitRoute(std::vector<Prefix> prefixes);

// By family (invalid, IPv4, IPv6), then length, then address.
void SortPrefixes(std::vector<Prefix>& prefixes);
// The prefixes for which keep holds, in order; empty when none does.
std::vector<Prefix> FilterPrefixesCopy(std::span<const Prefix> prefixes, const std::function<bool(const Prefix&)>& keep);

// Whether CorvaneViaRange contains the prefix's address.
bool IsViaPrefix(const Prefix& p);
// Site ID and IPv4 prefix as an IPv6 prefix inside CorvaneViaRange;
// "want IPv4 CIDR with a site ID" for anything but an IPv4 prefix.
Result<Prefix> MapVia(uint32_t site_id, const Prefix& v4);
// The IPv4 address carried by a via address; any other address unchanged.
Addr UnmapVia(const Addr& ip);
// The mesh IPv4 address carried by an address of Corvane4To6Range.
std::pair<Addr, bool> Corvane6to4(const Addr& ip);

}  // namespace halvern::qvaddr
