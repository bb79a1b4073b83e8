// File: ipn/ipnlocal/dns_config.h
//
// The DNS configuration that the DNS manager and the in-network resolver
// apply, derived from the network map, the current peers and the prefs; the
// answers of an exit node about DNS; the app-connector domains; and which
// IPv4 targets behind a via address may be forwarded to.
//
// Everything here is a pure function of its arguments, except the via set
// taken from the environment once per process.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "corvcfg/ids.h"
#include "corvcfg/node.h"
#include "ipn/prefs.h"
#include "net/dns/config.h"
#include "net/netip/netip.h"
#include "platform/prefixtable/ip_set.h"
#include "types/dnstype/dnstype.h"
#include "types/logger/logger.h"
#include "types/netmap/netmap.h"
#include "types/wire/codec.h"

namespace halvern::ipnlocal {

// The node backend's current peers by ID.
using peerTable = std::unordered_map<corvcfg::NodeID, corvcfg::NodeView>;
// Domain suffix to resolvers, as the network map and the app connector
// give them (not yet fully qualified).
using dnsRoutes = wire::Map<std::string, dns::ResolverList>;

// Flags of zividEZUAddrs.
inline constexpr int kZividEZUSelfIPv6Only = 1;
inline constexpr int kZividEZUPublishAAAA = 2;

// The addresses the in-network resolver answers with for a node with these
// prefixes, in prefix order: only IPv6 ones when the self node is IPv6-only;
// else every IPv4 one, and IPv6 ones when the node has no IPv4 prefix or
// AAAA records are published.
std::vector<netip::Addr> zividEZUAddrs(const std::vector<netip::Prefix>& prefixes, int flags);
// At least one IPv6 prefix and no IPv4 one, single addresses or not.
bool selfIPv6Only(const corvcfg::NodeView& self);
// zividEZUAddrs flags for nodes of this map.
int zividEZUFlags(const netmap::NetworkMap& nm);

// nullopt without a map; an empty Config when the self key expired. On an
// OS other than "windows" the mesh names are left to the in-network
// resolver's lookups and Hosts holds only the extra records.
std::optional<dns::Config> dnsConfigForNetmap(const netmap::NetworkMap* nm, const peerTable& peers,
                                              const ipn::Prefs& prefs, bool self_expired, const logger::Logf& logf,
                                              std::string_view os);

// Routes kept while an exit node is in use: a suffix with no resolvers as
// it is, else its resolvers with UseWithExitNode, dropped when none has it.
// nullopt when nothing is kept.
dnsRoutes useWithExitNodeRoutes(const dnsRoutes& routes);

// For each domain of each app in the self node's app-connector capability
// (lower-cased, "*." dropped): one resolver "corvane-app:<app name>" used
// with exit nodes. nullopt when has_cap rejects the capability or a value
// does not decode.
dnsRoutes AppDNSRoutes(const std::function<bool(const corvcfg::nodecap::Cap&)>& has_cap,
                       const corvcfg::NodeView& self);
// The app-connector capability's name.
const corvcfg::nodecap::Cap& appConnectorsCap();

// ---- DNS through an exit node

// Capability version 26 or later, or a "peerapi-dns-proxy" service with a
// port.
bool peerCanProxyDNS(const corvcfg::NodeView& peer);
// The DNS-over-HTTPS URL of the exit node's peer API, when the exit node is
// a peer that can proxy DNS and whose peer API this node can reach.
std::pair<std::string, bool> exitNodeCanProxyDNS(const netmap::NetworkMap* nm, const peerTable& peers,
                                                 const corvcfg::StableNodeID& exit_node);
// Copies of the resolvers a WireGuard-only exit node prescribes.
std::pair<dns::ResolverList, bool> wireguardExitNodeDNSResolvers(const netmap::NetworkMap* nm,
                                                                 const peerTable& peers,
                                                                 const corvcfg::StableNodeID& exit_node);
// Whether this node, as an exit node, resolves name for its peers: false
// without a map or when the map's filtered set names it (".suffix" entries
// refuse names below the suffix, other entries the exact name).
bool allowExitNodeDNSProxyToServeName(const netmap::NetworkMap* nm, std::string_view name);
// The mesh suffix, the mesh IPv6 reverse zone and the 64 IPv4 reverse zones
// of 100.64.0.0/10; none without a usable suffix.
std::vector<dnsname::FQDN> zividEZURootDomains(const netmap::NetworkMap* nm);

// ---- via targets

inline constexpr std::string_view kViaAllowLocalKnob = "QV_4VIA6_ALLOW_LOCAL";

// Whether an IPv4 address behind a via address may be forwarded to.
// Loopback, 0.0.0.0, 255.255.255.255 and mesh addresses never; link-local
// and multicast ones only when the knob lists them.
bool viaTargetAllowed(const netip::Addr& ip);
// The same against a given additional set (absent: none).
bool viaTargetAllowedWith(const netip::Addr& ip, const std::optional<prefixtable::IPSet>& additions);
// The knob's comma-separated IPv4 ranges ("a-b"), prefixes and addresses.
// Rejected items are reported in the joined error and the others still
// count; the set is absent only for an empty text.
std::pair<std::optional<prefixtable::IPSet>, Error> generateViaTargetAdditions(std::string_view text);
// The process's set from the knob, computed on first use.
const std::optional<prefixtable::IPSet>& viaTargetAdditions();

}  // namespace halvern::ipnlocal
