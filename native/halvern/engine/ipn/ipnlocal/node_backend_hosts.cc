// Mesh names as the in-network resolver asks for them, and the map's
// answers about the exit node and unlocked peers.
#include <string>

#include "base/ascii.h"
#include "ipn/ipnlocal/dns_config.h"
#include "ipn/ipnlocal/node_backend.h"
#include "ipn/ipnlocal/reconfig.h"

namespace halvern::ipnlocal {

// Turns mesh names into nodes and addresses into names, and answers map-wide DNS and peer
// questions. Each public method takes mu_ shared once and keeps it until its answer is built, so
// the index and the map it reads belong together. nodeByFQDNLocked drops one trailing dot and
// lower-cases, so "Host.Corp." is looked up as "host.corp"; without DNS.Proxied a bare "host"
// finds nothing.
corvcfg::NodeView nodeBackend::nodeByFQDNLocked(std::string_view name) const {
  if (!netMap_ || !nodeByName_) return {};
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  const std::string key = ascii::Lower(name);
  if (!netMap_->DNS.Proxied && key.find('.') == std::string::npos) return {};
  auto it = nodeByName_->find(key);
  return it == nodeByName_->end() ? corvcfg::NodeView() : nodeByIDLocked(it->second);
}

std::optional<std::vector<netip::Addr>> nodeBackend::zividEZUHostAddrs(std::string_view name) const {
  ReaderLock lock(mu_);
  const corvcfg::NodeView n = nodeByFQDNLocked(name);
  if (!n.Valid() || !n->Addresses || n->Addresses->empty()) return std::nullopt;
  // A valid node implies a stored map, because nodeByFQDNLocked gives up first when netMap_ is
  // null, so the dereference needs no check of its own.
  return zividEZUAddrs(*n->Addresses, zividEZUFlags(*netMap_));
}

std::optional<dnsname::FQDN> nodeBackend::zividEZUPTR(const netip::Addr& ip) const {
  ReaderLock lock(mu_);
  if (!nodeByAddr_) return std::nullopt;
  auto it = nodeByAddr_->find(ip);
  if (it == nodeByAddr_->end()) return std::nullopt;
  const corvcfg::NodeView n = nodeByIDLocked(it->second);
  if (!n.Valid()) return std::nullopt;
  auto fqdn = dnsname::ToFQDN(n->Name);
  if (!fqdn.ok()) return std::nullopt;
  return std::move(fqdn.value());
}

std::optional<dns::Config> nodeBackend::dnsConfigForNetmap(const ipn::Prefs& prefs, bool self_expired,
                                                           std::string_view os) const {
  // Stands in for peers_, which is absent until a map is stored; the null map is passed on as it
  // is.
  static const peerTable kNoPeers;
  ReaderLock lock(mu_);
  return ipnlocal::dnsConfigForNetmap(netMap_.get(), peers_ ? *peers_ : kNoPeers, prefs, self_expired, logf_, os);
}

std::pair<std::string, bool> nodeBackend::exitNodeCanProxyDNS(const corvcfg::StableNodeID& exit_node) const {
  static const peerTable kNoPeers;
  ReaderLock lock(mu_);
  return ipnlocal::exitNodeCanProxyDNS(netMap_.get(), peers_ ? *peers_ : kNoPeers, exit_node);
}

bool nodeBackend::unlockedNodesPermitted(const std::vector<filtertype::Match>& matches) const {
  static const peerTable kNoPeers;
  ReaderLock lock(mu_);
  return packetFilterPermitsUnlockedNodes(peers_ ? *peers_ : kNoPeers, matches);
}

bool nodeBackend::zividEZUSubdomainHost(std::string_view name) const {
  static const corvcfg::nodecap::Cap kSubdomainResolve("dns-subdomain-resolve");
  ReaderLock lock(mu_);
  const corvcfg::NodeView n = nodeByFQDNLocked(name);
  if (!n.Valid()) return false;
  // For the self node the capability is looked up in the map's AllCaps, for a peer in the node
  // itself.
  if (netMap_->SelfNode.Valid() && netMap_->SelfNode->ID == n->ID) return netMap_->AllCaps.Contains(kSubdomainResolve);
  return n->HasCap(kSubdomainResolve);
}

}  // namespace halvern::ipnlocal
