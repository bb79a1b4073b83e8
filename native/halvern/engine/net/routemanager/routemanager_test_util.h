// Node records and table views shared by the route manager's tests.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "corvcfg/node.h"
#include "net/netip/netip.h"
#include "net/routemanager/routemanager.h"
#include "types/key/disco.h"
#include "types/key/node.h"

namespace halvern::routemanager::testing {

// A key whose bytes name the node and a version, so keys never collide.
inline key::NodePublic KeyFor(int64_t id, int version = 0) {
  std::vector<uint8_t> raw(32, 0);
  raw[0] = uint8_t(version + 1);
  for (int i = 0; i < 8; i++) raw[1 + i] = uint8_t(uint64_t(id) >> (8 * i));
  return key::NodePublicFromRaw32(raw);
}

// A reachable node (it has a disco key) with the given addresses and allowed IPs.
inline corvcfg::Node MakeNode(int64_t id, std::vector<std::string> addrs, std::vector<std::string> allowed) {
  corvcfg::Node n;
  n.ID = id;
  n.Key = KeyFor(id);
  n.DiscoKey = key::DiscoPublicFromRaw32(std::vector<uint8_t>(32, 7));
  n.Addresses = std::vector<netip::Prefix>{};
  for (const auto& a : addrs) n.Addresses->push_back(netip::MustParsePrefix(a));
  n.AllowedIPs = std::vector<netip::Prefix>{};
  for (const auto& a : allowed) n.AllowedIPs->push_back(netip::MustParsePrefix(a));
  return n;
}

inline std::vector<netip::Prefix> Prefixes(std::vector<std::string> texts) {
  std::vector<netip::Prefix> out;
  for (const auto& t : texts) out.push_back(netip::MustParsePrefix(t));
  return out;
}

// A route record by value: key, jailed, masquerade addresses.
using RouteAttrs = std::tuple<key::NodePublic, bool, netip::Addr, netip::Addr>;

inline std::map<netip::Prefix, RouteAttrs> OutboundContents(const OutboundTable& t) {
  std::map<netip::Prefix, RouteAttrs> out;
  t.ForEach([&](const netip::Prefix& p, const std::shared_ptr<const PeerRoute>& r) {
    out.emplace(p, RouteAttrs{r->Key, r->Jailed, r->MasqAddr4, r->MasqAddr6});
  });
  return out;
}

inline std::set<netip::Prefix> SetContents(const OSRouteSet& s) {
  auto v = s.Prefixes();
  return {v.begin(), v.end()};
}

}  // namespace halvern::routemanager::testing

// Readable failure messages.
namespace halvern::netip {
inline void PrintTo(const Prefix& p, std::ostream* os) { *os << p.String(); }
inline void PrintTo(const Addr& a, std::ostream* os) { *os << a.String(); }
}  // namespace halvern::netip
namespace halvern::key {
inline void PrintTo(const NodePublic& k, std::ostream* os) { *os << k.UntypedHexString().substr(0, 18); }
}  // namespace halvern::key
