// File: net/routemanager/peer_view.h
//
// What the route manager keeps of one peer, and how a peer contributes
// prefixes: its own addresses, the routes it advertises and the extra allowed
// IPs handed out for it.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "corvcfg/ids.h"
#include "corvcfg/node.h"
#include "net/netip/netip.h"
#include "types/key/node.h"
#include "types/logger/logger.h"

namespace halvern::routemanager {

// How a peer contributes one prefix; several bits may be set.
using contribKind = uint8_t;
inline constexpr contribKind contribSelf = 1;
inline constexpr contribKind contribRoute = 2;
inline constexpr contribKind contribExtra = 4;

struct peerView {
  corvcfg::NodeID ID;
  key::NodePublic Key;
  bool Jailed = false;
  netip::Addr MasqAddr4, MasqAddr6;  // invalid when absent
  std::vector<netip::Prefix> SelfAddrs;
  std::vector<netip::Prefix> Routes;

  // Jailed, or a valid masquerade address of either family.
  bool HasDataPlaneAttrs() const;
  // Key, Jailed and both masquerade addresses are equal.
  bool SameRouteAttrs(const peerView& o) const;
};

// An expired or unreachable node contributes nothing.
peerView peerViewOf(const corvcfg::Node& n);

using Contribs = std::map<netip::Prefix, contribKind>;

// The view's contributions with its extras (those only when it contributes
// anything else). Prefixes with non-address bits are skipped and logged.
Contribs contribs(const peerView& v, const std::vector<netip::Prefix>& extras, const logger::Logf& logf);

}  // namespace halvern::routemanager
