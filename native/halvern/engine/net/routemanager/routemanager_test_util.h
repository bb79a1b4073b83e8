// Node records and table views shared by the route manager's tests.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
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

// A route record by value, as text: key, jailed, masquerade addresses.
inline std::string RouteText(const key::NodePublic& k, bool jailed, const netip::Addr& m4, const netip::Addr& m6) {
  return k.ShortString() + "/" + k.UntypedHexString().substr(0, 18) + (jailed ? " jailed " : " ") + m4.String() +
         " " + m6.String();
}

// Tables as texts, so that failures print readably.
inline std::map<std::string, std::string> OutboundContents(const OutboundTable& t) {
  std::map<std::string, std::string> out;
  t.ForEach([&](const netip::Prefix& p, const std::shared_ptr<const PeerRoute>& r) {
    out.emplace(p.String(), RouteText(r->Key, r->Jailed, r->MasqAddr4, r->MasqAddr6));
  });
  return out;
}

inline std::set<std::string> SetContents(const OSRouteSet& s) {
  std::set<std::string> out;
  for (const auto& p : s.Prefixes()) out.insert(p.String());
  return out;
}

}  // namespace halvern::routemanager::testing
