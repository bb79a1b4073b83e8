// File: net/dns/publicdns/publicdns.h
//
// What is known about public DNS resolvers by address.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "net/netip/netip.h"

namespace halvern::publicdns {

struct Endpoint {
  std::string base;      // the full DNS-over-HTTPS endpoint URL
  bool dohOnly = false;  // the address answers no plain DNS
};

// The DNS-over-HTTPS endpoint of a known resolver address: a table address
// gives its provider's URL; a NextDNS IPv6 address gives the NextDNS URL
// with the identifier it carries. Nothing for any other address.
std::optional<Endpoint> DoHEndpointFromIP(const netip::Addr& ip);

// The addresses that serve a base URL, in table order: the table's, or
// those of a NextDNS URL with a valid identifier or of a Control D custom
// URL; empty otherwise.
std::vector<netip::Addr> DoHIPsOfBase(const std::string& base);

// Whether `ip` serves only DNS over HTTPS, not plain DNS on port 53: the
// NextDNS ranges, the Wikimedia addresses, the Control D IPv6 ranges and
// the Control D custom IPv4 addresses. Reads fixed tables only.
bool IPIsDoHOnlyServer(const netip::Addr& ip);

}  // namespace halvern::publicdns
