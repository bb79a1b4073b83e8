// File: net/dns/publicdns/publicdns.h
//
// What is known about public DNS resolvers by address.
#pragma once

#include "net/netip/netip.h"

namespace halvern::publicdns {

// Whether `ip` serves only DNS over HTTPS, not plain DNS on port 53: the
// NextDNS ranges, the Wikimedia addresses, the Control D IPv6 ranges and
// the Control D custom IPv4 addresses. Reads fixed tables only.
bool IPIsDoHOnlyServer(const netip::Addr& ip);

}  // namespace halvern::publicdns
