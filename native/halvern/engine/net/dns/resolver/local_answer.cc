// The in-network resolver's own answers: mesh names, their subdomains, via
// names, its own name and reverse lookups of mesh addresses.

#include <charconv>

#include "base/sprintf.h"
#include "net/dns/resolver/counters.h"
#include "net/dns/resolver/names.h"
#include "net/dns/resolver/parse.h"
#include "net/dns/resolver/resolver.h"
#include "net/dnsmessage/parser.h"
#include "net/qvaddr/qvaddr.h"

namespace halvern::resolver {

namespace {

using dnsmessage::RCode;
using dnsmessage::Type;

bool isAddressType(Type t) { return t == Type::A || t == Type::AAAA || t == Type::ALL; }

// The site number of a via name: decimal, or with a 0x, 0o, 0b or plain 0
// prefix.
bool parseSiteID(std::string_view s, uint32_t* out) {
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16, s.remove_prefix(2);
  } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'O')) {
    base = 8, s.remove_prefix(2);
  } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'b' || s[1] == 'B')) {
    base = 2, s.remove_prefix(2);
  } else if (s.size() > 1 && s[0] == '0') {
    base = 8, s.remove_prefix(1);
  }
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out, base);
  return ec == std::errc() && end == s.data() + s.size();
}

const netip::Addr* firstOf(const std::vector<netip::Addr>& addrs, bool (netip::Addr::*family)() const) {
  for (const netip::Addr& a : addrs) {
    if ((a.*family)()) return &a;
  }
  return nullptr;
}

}  // namespace

Result<std::vector<uint8_t>> Resolver::respond(std::span<const uint8_t> query) {
  response resp;
  pooledParser p;
  if (Error err = p->parseQuery(query)) {
    if (Is(err, dnsmessage::ErrSectionDone())) {
      counters().dns_query_respond_error_no_question.Add(1);
      logf_("parseQuery(%02x): no DNS questions", query);
    } else {
      counters().dns_query_respond_error_parse.Add(1);
      logf_("parseQuery(%02x): %v", query, err);
    }
    resp.Header = p->Header;
    resp.Question = p->Question;
    resp.Header.RCode = RCode::FormatError;
    return marshalResponse(resp);
  }
  resp.Header = p->Header;
  resp.Question = p->Question;
  Result<dnsname::FQDN> name = dnsname::ToFQDN(rawNameToLower(p->Question.Name));
  if (!name.ok()) {
    counters().dns_query_respond_error_not_fqdn.Add(1);
    resp.Header.RCode = RCode::FormatError;
    return marshalResponse(resp);
  }
  if (resp.Question.Type == Type::PTR) return respondReverse(resp, *name);

  localAnswer a = resolveLocal(*name, resp.Question.Type);
  if (a.rcode == RCode::Refused) return errNotOurName();
  resp.Header.RCode = a.rcode;
  resp.IP = a.ip;
  if (a.rcode == RCode::NameError ||
      (a.rcode == RCode::Success && !a.ip.IsValid() && isAddressType(resp.Question.Type))) {
    if (const dnsname::FQDN* zone = snap().tables->authoritativeZoneFor(*name)) resp.SOAZone = zone->String();
  }
  counters().dns_query_magic_success_name.Add(1);
  return marshalResponse(resp);
}

Resolver::localAnswer Resolver::resolveLocal(const dnsname::FQDN& name, Type qtype) {
  Counters& c = counters();
  c.dns_resolve_local.Add(1);
  if (dnsname::HasSuffix(name, "onion")) {
    c.dns_resolve_local_error_onion.Add(1);
    return {{}, RCode::NameError};
  }
  if (name.String() == kResolverName) {
    if (qtype == Type::A) return {qvaddr::CorvaneServiceIP(), RCode::Success};
    if (qtype == Type::AAAA) return {qvaddr::CorvaneServiceIPv6(), RCode::Success};
  }
  if (netip::Addr via; resolveViaDomain(name, qtype, &via)) return {via, RCode::Success};

  const snapshot s = snap();
  const hostTables& t = *s.tables;
  const std::vector<netip::Addr>* addrs = nullptr;
  std::vector<netip::Addr> magicAddrs;  // owns what the mesh table returned
  if (auto it = t.hostToIP.find(std::string_view(name)); it != t.hostToIP.end()) {
    addrs = &it->second;
  } else if (s.magicHosts) {
    bool ok = false;
    std::tie(magicAddrs, ok) = s.magicHosts->LookupHost(name);
    if (ok) addrs = &magicAddrs;
  }
  if (!addrs) {
    for (dnsname::FQDN parent = name.Parent(); !parent.String().empty(); parent = parent.Parent()) {
      if (t.subdomainHosts.Contains(parent)) {
        if (auto it = t.hostToIP.find(std::string_view(parent)); it != t.hostToIP.end()) addrs = &it->second;
        break;
      }
      if (s.magicHosts && s.magicHosts->SubdomainHost(parent)) {
        bool ok = false;
        std::tie(magicAddrs, ok) = s.magicHosts->LookupHost(parent);
        if (ok) addrs = &magicAddrs;
        break;
      }
    }
  }
  if (!addrs) {
    if (t.inLocalDomain(name)) {
      c.dns_resolve_local_error_missing.Add(1);
      return {{}, RCode::NameError};
    }
    c.dns_resolve_local_error_refused.Add(1);
    return {{}, RCode::Refused};
  }
  switch (qtype) {
    case Type::A:
      if (const netip::Addr* a = firstOf(*addrs, &netip::Addr::Is4)) {
        c.dns_resolve_local_ok_a.Add(1);
        return {*a, RCode::Success};
      }
      c.dns_resolve_local_no_a.Add(1);
      return {};
    case Type::AAAA:
      if (const netip::Addr* a = firstOf(*addrs, &netip::Addr::Is6)) {
        c.dns_resolve_local_ok_aaaa.Add(1);
        return {*a, RCode::Success};
      }
      c.dns_resolve_local_no_aaaa.Add(1);
      return {};
    case Type::ALL:
      if (!addrs->empty()) {
        c.dns_resolve_local_ok_all.Add(1);
        return {addrs->front(), RCode::Success};
      }
      c.dns_resolve_local_no_all.Add(1);
      return {};
    default:
      break;
  }
  constexpr uint16_t kHINFO = 13, kAXFR = 252;
  const auto raw = static_cast<uint16_t>(qtype);
  if (qtype == Type::NS || qtype == Type::SOA || raw == kHINFO || raw == kAXFR) {
    c.dns_resolve_local_not_impl_type.Add(1);
    return {{}, RCode::NotImplemented};
  }
  c.dns_resolve_local_no_record_type.Add(1);
  return {};
}

bool Resolver::resolveViaDomain(std::string_view name, Type qtype, netip::Addr* ip) const {
  if (!isAddressType(qtype)) return false;
  const std::string_view bare = name.ends_with('.') ? name.substr(0, name.size() - 1) : name;
  if (bare.size() <= 12 || bare.find("-via-") == std::string_view::npos) return false;

  const size_t dot = name.find('.');
  const std::string_view label = name.substr(0, dot);
  const std::string_view rest = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
  if (!rest.empty()) {
    bool below = false;
    for (const dnsname::FQDN& suffix : viaSuffixes_) below = below || dnsname::HasSuffix(rest, suffix);
    if (!below) return false;
  }
  const size_t via = label.find("-via-");
  if (via == std::string_view::npos) return false;
  std::string addrText(label.substr(0, via));
  for (char& ch : addrText) ch = ch == '-' ? '.' : ch;
  Result<netip::Addr> addr = netip::ParseAddr(addrText);
  uint32_t site = 0;
  if (!addr.ok() || !parseSiteID(label.substr(via + 5), &site)) return false;

  *ip = netip::Addr();
  if (qtype == Type::A || !addr->Is4()) return true;
  Result<netip::Prefix> p = qvaddr::MapVia(site, netip::Prefix(*addr, 32));
  if (p.ok()) *ip = p->addr();
  return true;
}

Result<std::vector<uint8_t>> Resolver::respondReverse(const response& base, const dnsname::FQDN& name) {
  Counters& c = counters();
  if (hasRDNSBonjourPrefix(name)) {
    c.dns_reverse_miss_bonjour.Add(1);
    return errNotOurName();
  }
  std::optional<netip::Addr> ip;
  if (name.String().ends_with(".in-addr.arpa.")) {
    ip = rdnsNameToIPv4(name);
  } else if (name.String().ends_with(".ip6.arpa.")) {
    ip = rdnsNameToIPv6(name);
  }
  const snapshot s = snap();
  auto lookup = [&](const netip::Addr& a) -> const dnsname::FQDN* {
    static const dnsname::FQDN kOwn{std::string(kResolverName)};
    if (a == qvaddr::CorvaneServiceIP() || a == qvaddr::CorvaneServiceIPv6()) return &kOwn;
    if (auto it = s.tables->ipToHost.find(a); it != s.tables->ipToHost.end()) return &it->second;
    return nullptr;
  };
  dnsname::FQDN found;
  bool ok = false;
  if (ip) {
    std::vector<netip::Addr> tries;
    if (qvaddr::Corvane4To6Range().Contains(*ip)) {
      if (auto [v4, mapped] = qvaddr::Corvane6to4(*ip); mapped) tries.push_back(v4);
    }
    tries.push_back(*ip);
    for (const netip::Addr& a : tries) {
      if (const dnsname::FQDN* n = lookup(a)) {
        found = *n, ok = true;
      } else if (s.magicHosts) {
        std::tie(found, ok) = s.magicHosts->LookupPTR(a);
      }
      if (ok) break;
    }
  }
  response resp = base;
  if (ok) {
    resp.Name = found.String();
  } else if (ip && s.tables->inLocalDomain(name)) {
    resp.Header.RCode = RCode::NameError;
    resp.SOAZone = s.tables->authoritativeZoneFor(name)->String();
  } else {
    c.dns_reverse_miss_other.Add(1);
    return errNotOurName();
  }
  c.dns_query_magic_success_reverse.Add(1);
  return marshalResponse(resp);
}

}  // namespace halvern::resolver
