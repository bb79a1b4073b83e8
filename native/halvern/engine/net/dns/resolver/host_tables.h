// File: net/dns/resolver/host_tables.h
//
// The in-network resolver's host tables: names to addresses, addresses to
// names, the zones it is authoritative for and the hosts whose subdomains
// are theirs. Built once per configuration and then only read, by any number
// of tasks at once, without a lock.
#pragma once

#include <functional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "net/netip/netip.h"
#include "util/dnsname/dnsname.h"
#include "util/set/set.h"

namespace halvern::resolver {

// Lets a table keyed by FQDN be searched with plain text, without building
// an FQDN per lookup.
struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
};
struct NameEq {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return a == b; }
};
using HostMap = std::unordered_map<dnsname::FQDN, std::vector<netip::Addr>, NameHash, NameEq>;

struct hostTables {
  std::vector<dnsname::FQDN> localDomains;  // in the order given
  HostMap hostToIP;
  // When an address is listed under several names, which one is kept is
  // unspecified.
  std::unordered_map<netip::Addr, dnsname::FQDN> ipToHost;
  set::Set<dnsname::FQDN> subdomainHosts;

  // The first local domain that name equals or lies below; null for none.
  // The domain "." holds every name.
  const dnsname::FQDN* authoritativeZoneFor(std::string_view name) const;
  bool inLocalDomain(std::string_view name) const { return authoritativeZoneFor(name) != nullptr; }
};

// Whether name (fully qualified) equals zone or lies below it.
bool nameInZone(std::string_view name, std::string_view zone);

}  // namespace halvern::resolver
