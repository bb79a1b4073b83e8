#include "net/dns/config.h"

#include <algorithm>

#include "base/hex.h"
#include "base/sprintf.h"
#include "net/dns/startup.h"
#include "net/dns/publicdns/publicdns.h"
#include "types/wire/record.h"

namespace halvern::dns {

constexpr auto kConfigFields = wire::Fields(  //
    HV_WIRE_FIELD(Config, AcceptDNS),         //
    HV_WIRE_FIELD(Config, DefaultResolvers),  //
    HV_WIRE_FIELD(Config, Routes),            //
    HV_WIRE_FIELD(Config, SearchDomains),     //
    HV_WIRE_FIELD(Config, Hosts),             //
    HV_WIRE_FIELD(Config, SubdomainHosts),    //
    HV_WIRE_FIELD(Config, OnlyIPv6),          //
    HV_WIRE_FIELD(Config, ZividEZUHostsUnrouted));
HV_WIRE_DEFINE(Config, kConfigFields)

namespace {

const netip::Addr& quad100() {
  static const netip::Addr a = netip::MustParseAddr("100.100.100.100");
  return a;
}

const netip::Addr& quad100v6() {
  static const netip::Addr a = netip::MustParseAddr("fd7a:115c:a1e0::53");
  return a;
}

bool SameResolverName(const wire::Ref<dnstype::Resolver>& a, const wire::Ref<dnstype::Resolver>& b) {
  if (!a || !b) return !a && !b;
  auto boot = [](const dnstype::Resolver& r) {
    return r.BootstrapResolution ? *r.BootstrapResolution : std::vector<netip::Addr>{};
  };
  return a->Addr == b->Addr && boot(*a) == boot(*b);
}

}  // namespace

bool Config::hasDefaultIPResolversOnly() const {
  if (!hasDefaultResolvers() || hasRoutes()) return false;
  return std::all_of(DefaultResolvers->begin(), DefaultResolvers->end(), [](const wire::Ref<dnstype::Resolver>& r) {
    if (!r) return false;
    auto [ipp, ok] = r->IPPort();
    return ok && ipp.port() == 53 && !publicdns::IPIsDoHOnlyServer(ipp.addr());
  });
}

bool Config::hasSplitDNSRouteForHost(const dnsname::FQDN& host) const {
  if (!Routes) return false;
  return std::any_of(Routes->begin(), Routes->end(), [&](const auto& route) { return route.first.Contains(host); });
}

bool Config::hasHostsWithoutSplitDNSRoutes() const {
  if (ZividEZUHostsUnrouted) return true;
  if (!Hosts) return false;
  return std::any_of(Hosts->begin(), Hosts->end(),
                     [&](const auto& host) { return !hasSplitDNSRouteForHost(host.first); });
}

bool Config::hasHostsWithoutReverseRoutes() const {
  if (!Hosts) return false;
  for (const auto& [name, addrs] : *Hosts) {
    if (!addrs) continue;
    for (const netip::Addr& a : *addrs) {
      if (!a.IsValid() || !hasSplitDNSRouteForHost(reverseDNSName(a))) return true;
    }
  }
  return false;
}

std::optional<ResolverList> Config::singleResolverSet() const {
  if (!hasRoutes()) return std::nullopt;
  const ResolverList& first = Routes->begin()->second;
  for (const auto& [suffix, resolvers] : *Routes) {
    if (!sameResolverNames(first, resolvers)) return std::nullopt;
  }
  return first;
}

std::vector<dnsname::FQDN> Config::matchDomains() const {
  std::vector<dnsname::FQDN> out;
  if (Routes) {
    for (const auto& [suffix, resolvers] : *Routes) out.push_back(suffix);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<netip::Addr> Config::serviceIPs(bool force_ipv4_only) const {
  if (OnlyIPv6) return {quad100v6()};
  if (!zividEZUDualStack() && force_ipv4_only) return {quad100()};
  return {quad100(), quad100v6()};
}

void Config::WriteToBufioWriter(std::string& w) const {
  w += "{DefaultResolvers:";
  resolver::WriteDNSResolvers(w, DefaultResolvers);
  w += " Routes:";
  resolver::WriteRoutes(w, Routes ? *Routes : resolver::Routes{});
  w += " SearchDomains:[";
  if (SearchDomains) {
    for (size_t i = 0; i < SearchDomains->size(); i++) {
      if (i > 0) w += ' ';
      w += (*SearchDomains)[i].String();
    }
  }
  w += Sprintf("] Hosts:%d}", Hosts ? Hosts->size() : 0);
}

std::string Config::String() const {
  std::string s;
  WriteToBufioWriter(s);
  return s;
}

bool Equal(const wire::Ref<Config>& a, const wire::Ref<Config>& b) {
  if (!a || !b) return !a && !b;
  return &*a == &*b || WireEqual(*a, *b);
}

wire::Ref<Config> Clone(const wire::Ref<Config>& c) {
  if (!c) return std::nullopt;
  return wire::Clone(*c);
}

bool sameResolverNames(const ResolverList& a, const ResolverList& b) {
  const size_t n = a ? a->size() : 0;
  if (n != (b ? b->size() : 0)) return false;
  for (size_t i = 0; i < n; i++) {
    if (!SameResolverName((*a)[i], (*b)[i])) return false;
  }
  return true;
}

dnsname::FQDN reverseDNSName(const netip::Addr& ip) {
  if (ip.Is4()) {
    const auto b = ip.As4();
    return dnsname::FQDN(Sprintf("%d.%d.%d.%d.in-addr.arpa.", b[3], b[2], b[1], b[0]));
  }
  const auto b = ip.As16();
  std::string s;
  s.reserve(73);
  for (int i = 15; i >= 0; i--) s += {kLowerHexDigits[b[i] & 15], '.', kLowerHexDigits[b[i] >> 4], '.'};
  s += "ip6.arpa.";
  return dnsname::FQDN(std::move(s));
}

bool ConfigView::Equal(const ConfigView& other) const {
  if (!Valid() || !other.Valid()) return Valid() == other.Valid();
  return get() == other.get() || WireEqual(**this, *other);
}

}  // namespace halvern::dns
