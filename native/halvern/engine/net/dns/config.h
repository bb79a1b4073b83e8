// File: net/dns/config.h
//
// Config: the node's DNS wishes (upstreams, per-suffix routes, search
// domains, the mesh's host records) as the local backend hands them to the
// DNS manager, with the predicates the manager's compilation relies on.
//
// Names are fully qualified and compared as stored (letter case kept). A
// producer must not change a Config after handing it over: the manager
// keeps its maps and lists without copying.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "net/dns/resolver/debug_text.h"
#include "net/netip/netip.h"
#include "types/dnstype/dnstype.h"
#include "types/views/record_view.h"
#include "types/wire/codec.h"
#include "util/dnsname/dnsname.h"
#include "util/set/set.h"
#include "util/set/set_json.h"

namespace halvern::dns {

using resolver::ResolverList;

struct Config {
  // Passed unchanged to the in-network resolver.
  bool AcceptDNS = false;
  // Upstreams for every name no route covers; empty means none.
  ResolverList DefaultResolvers;
  // Upstreams per suffix; an empty list makes the suffix a local domain
  // that the in-network resolver answers itself.
  wire::Map<dnsname::FQDN, ResolverList> Routes;
  wire::List<dnsname::FQDN> SearchDomains;
  // The names the in-network resolver answers, with their addresses.
  wire::Map<dnsname::FQDN, wire::List<netip::Addr>> Hosts;
  // Hosts whose subdomains resolve to the host's own addresses.
  set::Set<dnsname::FQDN> SubdomainHosts;
  // No IPv4 mesh address: the resolver is offered at its IPv6 address
  // alone and host entries skip IPv4 addresses.
  bool OnlyIPv6 = false;
  // Hosts are present although their domains are not routed to the
  // in-network resolver: every host counts as uncovered.
  bool ZividEZUHostsUnrouted = false;

  bool hasDefaultResolvers() const { return DefaultResolvers && !DefaultResolvers->empty(); }
  bool hasRoutes() const { return Routes && !Routes->empty(); }
  bool needsOSResolver() const { return hasDefaultResolvers() || hasRoutes(); }
  // Default resolvers only, no routes, each a plain IP resolver on port 53
  // that does not serve DNS over HTTPS alone.
  bool hasDefaultIPResolversOnly() const;
  // Some route suffix contains host.
  bool hasSplitDNSRouteForHost(const dnsname::FQDN& host) const;
  bool hasHostsWithoutSplitDNSRoutes() const;
  // Some host address is invalid or its reverse name has no route.
  bool hasHostsWithoutReverseRoutes() const;
  bool requiresPrimaryResolver() const { return hasHostsWithoutSplitDNSRoutes() || hasHostsWithoutReverseRoutes(); }
  // The one resolver list every route shares (local domains included);
  // nothing when lists differ or there are no routes.
  std::optional<ResolverList> singleResolverSet() const;
  // Every route suffix, in ascending byte order.
  std::vector<dnsname::FQDN> matchDomains() const;
  // Where the in-network resolver is offered to the OS.
  // `force_ipv4_only` is the control knob ForceRegisterZividEZUIPv4Only
  // (false when the node has no knobs).
  std::vector<netip::Addr> serviceIPs(bool force_ipv4_only) const;

  // "{DefaultResolvers:[..] Routes:{..} SearchDomains:[..] Hosts:<n>}".
  void WriteToBufioWriter(std::string& w) const;
  std::string String() const;
};
HV_WIRE_DECLARE(Config);

// Both absent is equal, one absent is not; otherwise every field, maps by
// content and lists by order.
bool Equal(const wire::Ref<Config>& a, const wire::Ref<Config>& b);
// A deep copy; absent stays absent.
wire::Ref<Config> Clone(const wire::Ref<Config>& c);

// Same length and, position by position, the same Addr and bootstrap
// addresses in order (UseWithExitNode is not compared).
bool sameResolverNames(const ResolverList& a, const ResolverList& b);

// "d.c.b.a.in-addr.arpa." for IPv4; for any other address (a mapped one
// included) the 32 nibbles, last first, then "ip6.arpa.".
dnsname::FQDN reverseDNSName(const netip::Addr& ip);

// A read-only Config; invalid when it holds none. JSON: the config as an
// object keyed by field names (RecordView's MarshalJSON/UnmarshalJSON).
class ConfigView : public views::RecordView<Config> {
 public:
  using RecordView::RecordView;
  bool Equal(const ConfigView& other) const;
};

}  // namespace halvern::dns
