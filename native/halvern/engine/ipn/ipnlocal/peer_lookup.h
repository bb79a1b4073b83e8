// File: ipn/ipnlocal/peer_lookup.h
//
// The per-packet and per-query lookups that the engine, the dialer and the
// in-network resolver run without the local backend's lock. Each fetches the
// current node backend anew on every call, so a profile switch takes effect
// on the next one, and pairs index reads under the node backend's lock with
// lock-free reads of the route manager's outbound table. The two steps may
// see two moments of an update; either failing means not found.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvcfg/node.h"
#include "ipn/ipnlocal/node_backend.h"
#include "net/dns/resolver/resolver.h"
#include "net/netip/netip.h"
#include "types/key/node.h"
#include "types/logger/logger.h"
#include "util/dnsname/dnsname.h"
#include "wgengine/engine.h"
#include "wgengine/wgcfg/wgcfg.h"

namespace halvern::ipnlocal {

// The current node backend; null before there is one.
using currentNodeFunc = std::function<std::shared_ptr<nodeBackend>()>;

// The owner of an indexed address, else the peer whose route covers it.
std::optional<key::NodePublic> lookupPeerByIP(const currentNodeFunc& current, const netip::Addr& ip);

// The peer's allowed IPs and a zero pre-shared key; nullopt for an unknown
// key.
std::optional<wgcfg::PeerConfig> peerConfig(const currentNodeFunc& current, const key::NodePublic& k);

// A mesh address's owner (with IsSelf and a single-address route), else the
// peer of the longest outbound route with the prefix it matched.
std::optional<wgengine::PeerForIP> PeerForIP(const currentNodeFunc& current, const netip::Addr& ip,
                                             const logger::Logf& logf);

// host: lower-case, no trailing dot; network: "tcp", "udp4", "tcp6", ...
std::optional<netip::Addr> resolveZividEZU(const currentNodeFunc& current, const std::string& host,
                                           const std::string& network, const logger::Logf& logf);

// The node's first address of the family the network's last character asks
// for ("4" or "6"); otherwise its first IPv4 address, else its first other.
std::optional<netip::Addr> nodeAddrForNetwork(const corvcfg::NodeView& n, const std::string& network);

// The in-network resolver's view of mesh names.
class zividEZUHosts : public resolver::ZividEZUHosts {
 public:
  explicit zividEZUHosts(currentNodeFunc current) : current_(std::move(current)) {}

  std::pair<std::vector<netip::Addr>, bool> LookupHost(const dnsname::FQDN& name) override;
  std::pair<dnsname::FQDN, bool> LookupPTR(const netip::Addr& ip) override;
  bool SubdomainHost(const dnsname::FQDN& name) override;

 private:
  currentNodeFunc current_;
};

}  // namespace halvern::ipnlocal
