#include "ipn/ipnlocal/peer_api.h"

#include "ipn/ipnlocal/node_backend.h"

namespace halvern::ipnlocal {

std::string peerAPIURL(const netip::Addr& ip, uint16_t port) {
  if (port == 0 || !ip.IsValid()) return "";
  return "http://" + netip::AddrPort(ip, port).String();
}

std::string peerAPIBase(const netmap::NetworkMap* nm, const corvcfg::NodeView& peer) {
  if (nm == nullptr || !peer.Valid() || !peer->Hostinfo.Valid()) return "";
  bool have4 = false, have6 = false;
  for (const netip::Prefix& p : nm->GetAddresses()) {
    if (!p.IsSingleIP()) continue;
    (p.addr().Is4() ? have4 : have6) = true;
  }
  uint16_t port4 = 0, port6 = 0;
  if (const auto& services = peer->Hostinfo->Services) {
    for (const corvcfg::Service& s : *services) {
      if (s.Proto == corvcfg::ServiceProto("peerapi4")) port4 = s.Port;
      if (s.Proto == corvcfg::ServiceProto("peerapi6")) port6 = s.Port;
    }
  }
  if (have4 && port4 != 0) return peerAPIURL(nodeIP(peer, [](const netip::Addr& a) { return a.Is4(); }), port4);
  if (have6 && port6 != 0) return peerAPIURL(nodeIP(peer, [](const netip::Addr& a) { return a.Is6(); }), port6);
  return "";
}

}  // namespace halvern::ipnlocal
