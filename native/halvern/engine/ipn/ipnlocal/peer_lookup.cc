/*
 * Answers address, key and name lookups from the node backend that the supplied function returns.
 * A lookup asks for that backend once and holds it in a local shared pointer, so a swap midway
 * neither frees it nor mixes two backends in one answer. Address lookups prefer an owner over a
 * route, and name lookups prefer a node over an extra DNS record.
 */
#include "ipn/ipnlocal/peer_lookup.h"

#include "net/qvaddr/qvaddr.h"

namespace halvern::ipnlocal {

std::optional<key::NodePublic> lookupPeerByIP(const currentNodeFunc& current, const netip::Addr& ip) {
  const std::shared_ptr<nodeBackend> nb = current();
  if (!nb) return std::nullopt;
  // An owner ID without a valid node ends the search. Going on to the routes could return a subnet
  // router's key for an address that belongs to another node.
  if (const auto owner = nb->nodeForAddr(ip); owner.id) {
    if (!owner.node.Valid()) return std::nullopt;
    return owner.node->Key;
  }
  const auto* route = nb->outbound().Lookup(ip);
  if (route == nullptr || !*route) return std::nullopt;
  return (*route)->Key;
}

std::optional<wgcfg::PeerConfig> peerConfig(const currentNodeFunc& current, const key::NodePublic& k) {
  const std::shared_ptr<nodeBackend> nb = current();
  if (!nb) return std::nullopt;
  auto allowed = nb->PeerAllowedIPs(k);
  if (!allowed) return std::nullopt;
  return wgcfg::PeerConfig{std::move(*allowed), {}};
}

std::optional<wgengine::PeerForIP> PeerForIP(const currentNodeFunc& current, const netip::Addr& ip,
                                             const logger::Logf& logf) {
  const std::shared_ptr<nodeBackend> nb = current();
  if (!nb) return std::nullopt;
  // Only mesh addresses consult the owner index here, whereas lookupPeerByIP consults it for any
  // address.
  if (qvaddr::IsCorvaneIP(ip)) {
    if (const auto owner = nb->nodeForAddr(ip); owner.id) {
      if (!owner.node.Valid()) {
        logf("[unexpected] peerForIP: NodeByAddr(%v) returned node %v but NodeByID failed", ip, *owner.id);
        return std::nullopt;
      }
      return wgengine::PeerForIP{owner.node, owner.isSelf, netip::Prefix(ip, ip.BitLen())};
    }
  }
  const auto match = nb->outbound().LookupPrefix(ip);
  if (!match || !*match->second) return std::nullopt;
  // The route table supplies the key and the index supplies the node, so a peer that has left the
  // index in between is not found.
  const auto server = nb->nodeForKey((*match->second)->Key);
  if (!server.node.Valid()) return std::nullopt;
  return wgengine::PeerForIP{server.node, false, match->first};
}

std::optional<netip::Addr> resolveZividEZU(const currentNodeFunc& current, const std::string& host,
                                           const std::string& network, const logger::Logf& logf) {
  const std::shared_ptr<nodeBackend> nb = current();
  if (!nb) return std::nullopt;
  // A known node name settles the answer: if it lacks the requested family, extra records are not
  // tried.
  if (const auto id = nb->NodeByName(host)) {
    const corvcfg::NodeView n = nb->NodeByID(*id);
    if (!n.Valid()) {
      logf("[unexpected] resolveZividEZU: NodeByName(%q) returned node %v but NodeByID failed", host, *id);
      return std::nullopt;
    }
    return nodeAddrForNetwork(n, network);
  }
  const auto ip = nb->ExtraDNSByName(host);
  if (!ip) return std::nullopt;
  if (network.ends_with('4') && !ip->Is4()) return std::nullopt;
  if (network.ends_with('6') && !ip->Is6()) return std::nullopt;
  return ip;
}

std::optional<netip::Addr> nodeAddrForNetwork(const corvcfg::NodeView& n, const std::string& network) {
  if (!n.Valid() || !n->Addresses) return std::nullopt;
  const bool want4 = network.ends_with('4');
  const bool want6 = network.ends_with('6');
  // Starts out invalid, meaning no address seen yet; it keeps the first non-IPv4 address in case
  // no IPv4 one follows.
  netip::Addr other;
  for (const netip::Prefix& p : *n->Addresses) {
    const netip::Addr a = p.addr();
    if (want4 || want6) {
      if ((want4 && a.Is4()) || (want6 && a.Is6())) return a;
      continue;
    }
    if (a.Is4()) return a;
    if (!other.IsValid()) other = a;
  }
  if (other.IsValid()) return other;
  return std::nullopt;
}

std::pair<std::vector<netip::Addr>, bool> zividEZUHosts::LookupHost(const dnsname::FQDN& name) {
  const std::shared_ptr<nodeBackend> nb = current_();
  if (!nb) return {{}, false};
  auto addrs = nb->zividEZUHostAddrs(name.String());
  // The flag follows the optional and not the size of the list.
  if (!addrs) return {{}, false};
  return {std::move(*addrs), true};
}

std::pair<dnsname::FQDN, bool> zividEZUHosts::LookupPTR(const netip::Addr& ip) {
  const std::shared_ptr<nodeBackend> nb = current_();
  if (!nb) return {{}, false};
  auto name = nb->zividEZUPTR(ip);
  if (!name) return {{}, false};
  return {std::move(*name), true};
}

bool zividEZUHosts::SubdomainHost(const dnsname::FQDN& name) {
  const std::shared_ptr<nodeBackend> nb = current_();
  return nb && nb->zividEZUSubdomainHost(name.String());
}

}  // namespace halvern::ipnlocal
