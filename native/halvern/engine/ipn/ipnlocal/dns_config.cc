/*
 * Derives the DNS configuration from the network map, the peers and the prefs. Hosts are filled
 * first, because they are returned even when CorpDNS is off; search domains, routes and default
 * resolvers follow, with a separate branch for an exit node that can proxy DNS. Routes are laid
 * down in layers, namely mesh zones, map routes, app-connector routes and then uncovered extra
 * names, so a later layer replaces an equal suffix and the last one can see which names are
 * already covered.
 */
#include "ipn/ipnlocal/dns_config.h"

#include <set>

#include "appc/appc.h"
#include "base/ascii.h"
#include "corvcfg/capability.h"
#include "types/appctype/appctype.h"
#include "util/dnsname/dnsname.h"

namespace halvern::ipnlocal {
namespace {

const corvcfg::nodecap::Cap& capPublishAAAA() {
  static const corvcfg::nodecap::Cap c("zividezu-aaaa");
  return c;
}

// An engaged but empty list, which is not the same as an absent one: as a route's value it means
// the in-network resolver answers the suffix itself.
dns::ResolverList emptyResolvers() { return std::vector<wire::Ref<dnstype::Resolver>>{}; }

// A later suffix of the same name replaces an earlier route.
void addRoutes(dns::Config& cfg, const dnsRoutes& routes, const logger::Logf& logf) {
  // Precondition: cfg.Routes is already engaged, since it is dereferenced below without a check.
  if (!routes) return;
  for (const auto& [suffix, resolvers] : *routes) {
    Result<dnsname::FQDN> fqdn = dnsname::ToFQDN(suffix);
    if (!fqdn.ok()) {
      logf("[unexpected] non-FQDN route suffix %q", suffix);
      continue;
    }
    (*cfg.Routes)[*fqdn] = resolvers ? resolvers : emptyResolvers();
  }
}

// Extra-record names that no route suffix covers become local domains, so
// the in-network resolver answers them from Hosts.
void addUncoveredNames(dns::Config& cfg, const std::vector<dnsname::FQDN>& names) {
  for (const dnsname::FQDN& name : names) {
    const std::string& n = name.String();
    bool covered = false;
    for (const auto& [key, unused] : *cfg.Routes) {
      const std::string& k = key.String();
      // Matches whole labels only: "corp.example." covers "db.corp.example.", where a dot precedes
      // the suffix, but not "xcorp.example.". The root "." covers every name.
      if (k == n || k == "." ||
          (n.size() > k.size() && n.compare(n.size() - k.size(), k.size(), k) == 0 && n[n.size() - k.size() - 1] == '.')) {
        covered = true;
        break;
      }
    }
    // The new route counts for the names that follow: "a.example." and then "b.a.example." gives
    // one route, the reverse order gives two.
    if (!covered) (*cfg.Routes)[name] = emptyResolvers();
  }
}

void appendResolver(dns::Config& cfg, const wire::Ref<dnstype::Resolver>& r) {
  if (!cfg.DefaultResolvers) cfg.DefaultResolvers = emptyResolvers();
  cfg.DefaultResolvers->push_back(r);
}

void setNodeHost(dns::Config& cfg, const corvcfg::NodeView& n, int flags) {
  // A node without a name or addresses gets no Hosts entry. One whose addresses are all filtered
  // out by the flags still gets an entry, with an empty list.
  if (!n.Valid() || !n->Addresses || n->Addresses->empty() || n->Name.empty()) return;
  Result<dnsname::FQDN> fqdn = dnsname::ToFQDN(n->Name);
  if (!fqdn.ok()) return;
  (*cfg.Hosts)[*fqdn] = zividEZUAddrs(*n->Addresses, flags);
}

}  // namespace

std::vector<netip::Addr> zividEZUAddrs(const std::vector<netip::Prefix>& prefixes, int flags) {
  bool has4 = false;
  // Needs its own pass, because an IPv6 prefix may come before the IPv4 one that hides it.
  for (const netip::Prefix& p : prefixes) has4 = has4 || p.addr().Is4();
  std::vector<netip::Addr> out;
  for (const netip::Prefix& p : prefixes) {
    const netip::Addr a = p.addr();
    const bool take = (flags & kZividEZUSelfIPv6Only) ? a.Is6()
                                                       : a.Is4() || !has4 || (flags & kZividEZUPublishAAAA) != 0;
    if (take) out.push_back(a);
  }
  return out;
}

bool selfIPv6Only(const corvcfg::NodeView& self) {
  if (!self.Valid() || !self->Addresses) return false;
  bool has4 = false, has6 = false;
  // The conditional yields a reference to one of the two flags, and the assignment sets that one.
  for (const netip::Prefix& p : *self->Addresses) (p.addr().Is4() ? has4 : has6) = true;
  return has6 && !has4;
}

int zividEZUFlags(const netmap::NetworkMap& nm) {
  int flags = selfIPv6Only(nm.SelfNode) ? kZividEZUSelfIPv6Only : 0;
  if (nm.AllCaps.Contains(capPublishAAAA())) flags |= kZividEZUPublishAAAA;
  return flags;
}

std::optional<dns::Config> dnsConfigForNetmap(const netmap::NetworkMap* nm, const peerTable& peers,
                                              const ipn::Prefs& prefs, bool self_expired, const logger::Logf& logf,
                                              std::string_view os) {
  if (nm == nullptr) return std::nullopt;
  if (self_expired) return dns::Config{};

  dns::Config cfg;
  cfg.AcceptDNS = prefs.CorpDNS;
  // Both maps are engaged up front, since the helpers dereference them unchecked.
  cfg.Routes.emplace();
  cfg.Hosts.emplace();
  cfg.OnlyIPv6 = selfIPv6Only(nm->SelfNode);
  const int flags = zividEZUFlags(*nm);

  if (os == "windows") {
    setNodeHost(cfg, nm->SelfNode, flags);
    for (const auto& [id, peer] : peers) setNodeHost(cfg, peer, flags);
  }

  std::vector<dnsname::FQDN> extra_names;
  std::set<dnsname::FQDN> seen;
  if (nm->DNS.ExtraRecords) {
    for (const corvcfg::DNSRecord& rec : *nm->DNS.ExtraRecords) {
      // The comparison is case-sensitive, so "a" is skipped. The type only filters; the address
      // family comes from the parsed value.
      if (!rec.Type.empty() && rec.Type != "A" && rec.Type != "AAAA") continue;
      Result<netip::Addr> ip = netip::ParseAddr(rec.Value);
      if (!ip.ok()) continue;
      Result<dnsname::FQDN> fqdn = dnsname::ToFQDN(rec.Name);
      if (!fqdn.ok()) continue;
      // Appends, so several records of one name keep their order, and a record named like a node
      // adds to that node's addresses.
      auto& addrs = (*cfg.Hosts)[*fqdn];
      if (!addrs) addrs.emplace();
      addrs->push_back(*ip);
      // Keeps extra_names free of duplicates, in order of first appearance.
      if (seen.insert(*fqdn).second) extra_names.push_back(*fqdn);
    }
  }

  if (!prefs.CorpDNS) return cfg;

  if (nm->DNS.Domains) {
    for (const std::string& d : *nm->DNS.Domains) {
      Result<dnsname::FQDN> fqdn = dnsname::ToFQDN(d);
      if (!fqdn.ok()) {
        logf("[unexpected] non-FQDN search domain %q", d);
        continue;
      }
      if (!cfg.SearchDomains) cfg.SearchDomains.emplace();
      cfg.SearchDomains->push_back(*fqdn);
    }
  }

  if (nm->DNS.Proxied) {
    // Goes in before the map's routes, so that a map route for the same suffix wins.
    for (const dnsname::FQDN& d : zividEZURootDomains(nm)) (*cfg.Routes)[d] = emptyResolvers();
  } else {
    cfg.ZividEZUHostsUnrouted = nm->SelfNode.Valid();
  }

  dnsRoutes app_routes;
  if (!prefs.AppConnector.Advertise) {
    // When the prefs advertise an app connector, app_routes stays absent and addRoutes does
    // nothing with it.
    app_routes = AppDNSRoutes([nm](const corvcfg::nodecap::Cap& c) { return nm->HasCap(c); }, nm->SelfNode);
  }

  const auto [doh_url, exit_dns] = exitNodeCanProxyDNS(nm, peers, prefs.ExitNodeID);
  if (exit_dns) {
    if (nm->DNS.Resolvers) {
      for (const auto& r : *nm->DNS.Resolvers) {
        if (r && r->UseWithExitNode) appendResolver(cfg, r);
      }
    }
    // The exit node's own URL is used only when no map resolver is marked for use with an exit
    // node.
    if (!cfg.hasDefaultResolvers()) appendResolver(cfg, dnstype::Resolver{.Addr = doh_url});
    addRoutes(cfg, useWithExitNodeRoutes(nm->DNS.Routes), logf);
    addRoutes(cfg, useWithExitNodeRoutes(app_routes), logf);
    addUncoveredNames(cfg, extra_names);
    return cfg;
  }

  // Order of preference: the map's resolvers, those of a WireGuard-only exit node, and at the end
  // the fallback ones.
  if (nm->DNS.Resolvers && !nm->DNS.Resolvers->empty()) {
    cfg.DefaultResolvers = nm->DNS.Resolvers;
  } else if (auto [resolvers, ok] = wireguardExitNodeDNSResolvers(nm, peers, prefs.ExitNodeID); ok) {
    cfg.DefaultResolvers = std::move(resolvers);
  }
  addRoutes(cfg, nm->DNS.Routes, logf);
  addRoutes(cfg, app_routes, logf);
  // Must follow both addRoutes calls, or names below their suffixes would get local routes that
  // shadow them.
  addUncoveredNames(cfg, extra_names);
  // Without a chosen exit node the defaults stay empty and the fallback resolvers go unused.
  if (!cfg.hasDefaultResolvers() && !prefs.ExitNodeID.empty()) cfg.DefaultResolvers = nm->DNS.FallbackResolvers;
  return cfg;
}

dnsRoutes useWithExitNodeRoutes(const dnsRoutes& routes) {
  if (!routes) return std::nullopt;
  std::map<std::string, dns::ResolverList> out;
  for (const auto& [suffix, resolvers] : *routes) {
    if (!resolvers || resolvers->empty()) {
      out[suffix] = emptyResolvers();
      continue;
    }
    // Left absent until a resolver qualifies. Storing an empty list instead would turn a dropped
    // suffix into one answered locally.
    dns::ResolverList kept;
    for (const auto& r : *resolvers) {
      if (!r || !r->UseWithExitNode) continue;
      if (!kept) kept.emplace();
      kept->push_back(r);
    }
    if (kept) out[suffix] = std::move(kept);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

const corvcfg::nodecap::Cap& appConnectorsCap() { return appc::AppConnectorsCap(); }

dnsRoutes AppDNSRoutes(const std::function<bool(const corvcfg::nodecap::Cap&)>& has_cap,
                       const corvcfg::NodeView& self) {
  return appc::AppDNSRoutes(has_cap, self);
}

}  // namespace halvern::ipnlocal
