// File: net/dns/resolver/names.h
//
// Name tests and conversions of the in-network resolver: DNS-SD browse
// queries for reverse zones, lower-casing wire names, and reading addresses
// back out of reverse-lookup names.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "net/netip/netip.h"

namespace halvern::resolver {

// Whether `name` is a DNS-SD browse or registration domain query (RFC 6763
// 11): a first label of b, db, r, dr or lb followed by "_dns-sd._udp.".
bool hasRDNSBonjourPrefix(std::string_view name);

// `name` with ASCII A-Z mapped to a-z; every other byte unchanged.
std::string rawNameToLower(std::string_view name);

// The address of "4.3.2.1.in-addr.arpa." (suffix optional): 1.2.3.4.
// Nothing unless the rest is a dotted quad without leading zeros.
std::optional<netip::Addr> rdnsNameToIPv4(std::string_view name);

// The address of a 32-nibble "....ip6.arpa." name (suffix optional), the
// last nibble being the first address byte's high half. Nothing unless the
// rest is exactly 32 single hexadecimal digits separated by dots.
std::optional<netip::Addr> rdnsNameToIPv6(std::string_view name);

}  // namespace halvern::resolver
