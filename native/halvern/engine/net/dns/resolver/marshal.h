// File: net/dns/resolver/marshal.h
//
// Encoding the in-network resolver's answers. Every answer record has class
// IN and a TTL of 5 seconds; the SOA record in the authority section has a
// TTL of 10 seconds and a serial taken from the current Unix time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "net/dnsmessage/builder.h"
#include "net/dnsmessage/message.h"
#include "net/netip/netip.h"

namespace halvern::resolver {

struct SRV {
  uint16_t Priority = 0;
  uint16_t Weight = 0;
  uint16_t Port = 0;
  std::string Target;
};

// Everything one answer holds. Names are dotted text with the trailing dot.
struct response {
  dnsmessage::Header Header;      // the query's; RCode is the caller's choice
  dnsmessage::Question Question;  // the query's first question
  std::string Name;               // PTR target
  netip::Addr IP;                 // may be invalid: no address
  std::vector<netip::Addr> IPs;   // further addresses
  std::vector<std::string> TXT;
  std::string CNAME;
  std::vector<SRV> SRVs;
  std::vector<std::string> NSs;
  std::string SOAZone;  // empty: no SOA record
};

inline constexpr uint32_t kAnswerTTL = 5;
inline constexpr uint32_t kSOATTL = 10;

// The encoded answer, or the builder's first error (nothing partial).
Result<std::vector<uint8_t>> marshalResponse(const response& resp);

// Each appends answer records owned by `name` to the builder's current
// section and returns the builder's error.
// An A record for IPv4, AAAA for IPv6 (a mapped address included), nothing
// for an invalid address.
Error marshalIP(const netip::Addr& ip, dnsmessage::Builder* b, const std::string& name);
Error marshalARecord(const netip::Addr& ip, dnsmessage::Builder* b, const std::string& name);
Error marshalAAAARecord(const netip::Addr& ip, dnsmessage::Builder* b, const std::string& name);
Error marshalPTRRecord(const std::string& target, dnsmessage::Builder* b, const std::string& name);
// One record per text, each holding that single text.
Error marshalTXT(const std::vector<std::string>& txts, dnsmessage::Builder* b, const std::string& name);
// Nothing for an empty target.
Error marshalCNAME(const std::string& target, dnsmessage::Builder* b, const std::string& name);
Error marshalNS(const std::vector<std::string>& hosts, dnsmessage::Builder* b, const std::string& name);
Error marshalSRV(const std::vector<SRV>& srvs, dnsmessage::Builder* b, const std::string& name);
// The SOA record of `zone` (primary server and mailbox the zone itself,
// timers 10 seconds) in the builder's current section.
Error marshalSOA(const std::string& zone, dnsmessage::Builder* b);

}  // namespace halvern::resolver
