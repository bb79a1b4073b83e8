// File: corvcfg/dns.h
//
// The corvnet's DNS configuration as map responses carry it.
#pragma once

#include <string>

#include "net/netip/netip.h"
#include "types/dnstype/dnstype.h"
#include "types/wire/codec.h"

namespace halvern::corvcfg {

struct DNSRecord {
  std::string Name;
  // The record type; empty means A or AAAA by the value.
  std::string Type;
  std::string Value;
};
HV_WIRE_DECLARE(DNSRecord);

struct DNSConfig {
  // Resolvers for all names.
  wire::List<wire::Ref<dnstype::Resolver>> Resolvers;
  // Resolvers per domain; a domain with an absent list is kept as such.
  wire::Map<std::string, wire::List<wire::Ref<dnstype::Resolver>>> Routes;
  wire::List<wire::Ref<dnstype::Resolver>> FallbackResolvers;
  // Search domains.
  wire::List<std::string> Domains;
  bool Proxied = false;
  wire::List<netip::Addr> Nameservers;
  wire::List<std::string> CertDomains;
  wire::List<DNSRecord> ExtraRecords;
  wire::List<std::string> ExitNodeFilteredSet;
  std::string TempCorpIssue13969;
};
HV_WIRE_DECLARE(DNSConfig);

}  // namespace halvern::corvcfg
