/*
 * Reduces a node to the view the route manager keeps, then turns a view and its extras into a map
 * from prefix to contribution bits.
 */
#include "net/routemanager/peer_view.h"

#include <algorithm>

#include "net/qvaddr/qvaddr.h"

namespace halvern::routemanager {
namespace {

// Mapped IPv4 becomes plain IPv4 and zones go; the length stays, so a length
// too long for IPv4 makes the prefix invalid.
netip::Prefix Normalised(const netip::Prefix& p) { return netip::Prefix(p.addr().Unmap(), p.bits()); }

}  // namespace

bool peerView::HasDataPlaneAttrs() const { return Jailed || MasqAddr4.IsValid() || MasqAddr6.IsValid(); }

bool peerView::SameRouteAttrs(const peerView& o) const {
  return Key == o.Key && Jailed == o.Jailed && MasqAddr4 == o.MasqAddr4 && MasqAddr6 == o.MasqAddr6;
}

peerView peerViewOf(const corvcfg::Node& n) {
  peerView v;
  v.ID = n.ID;
  v.Key = n.Key;
  v.Jailed = n.IsJailed;
  if (n.SelfNodeV4MasqAddrForThisPeer) v.MasqAddr4 = *n.SelfNodeV4MasqAddrForThisPeer;
  if (n.SelfNodeV6MasqAddrForThisPeer) v.MasqAddr6 = *n.SelfNodeV6MasqAddrForThisPeer;
  const bool reachable = !n.DiscoKey.IsZero() || !n.HomeZUZU.IsZero() || n.IsWireGuardOnly;
  // Such a peer keeps its key, jail flag and masquerade addresses but gets no prefixes, so it
  // attracts no traffic.
  if (n.Expired || !reachable || !n.AllowedIPs) return v;
  for (const netip::Prefix& p : *n.AllowedIPs) {
    // Own means a single address in the mesh ranges or an exact match in Addresses; the rest are
    // advertised routes.
    const bool own = (p.IsSingleIP() && qvaddr::IsCorvaneIP(p.addr())) ||
                     (n.Addresses && std::find(n.Addresses->begin(), n.Addresses->end(), p) != n.Addresses->end());
    (own ? v.SelfAddrs : v.Routes).push_back(p);
  }
  return v;
}

Contribs contribs(const peerView& v, const std::vector<netip::Prefix>& extras, const logger::Logf& logf) {
  Contribs out;
  auto add = [&](const netip::Prefix& raw, contribKind k) {
    const netip::Prefix p = Normalised(raw);
    const netip::Prefix masked = p.Masked();
    if (!p.IsValid() || p != masked) {
      logf("routemanager: prefix %s from %s has non-address bits set; expected %s; skipping", p.String(),
           v.Key.ShortString(), masked.String());
      return;
    }
    // A prefix found in several lists gets all their bits.
    out[p] |= k;
  };
  for (const auto& p : v.SelfAddrs) add(p, contribSelf);
  for (const auto& p : v.Routes) add(p, contribRoute);
  // Extras alone must not make an expired or unreachable peer routable.
  if (!out.empty()) {
    for (const auto& p : extras) add(p, contribExtra);
  }
  return out;
}

}  // namespace halvern::routemanager
