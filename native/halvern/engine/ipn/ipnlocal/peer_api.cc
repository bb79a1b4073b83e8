/*
 * Both functions hand their arguments unchanged to the peerapi package and return its answer,
 * keeping no state.
 */
#include "ipn/ipnlocal/peer_api.h"

#include "ipn/peerapi/peerapi.h"

namespace halvern::ipnlocal {

std::string peerAPIURL(const netip::Addr& ip, uint16_t port) { return peerapi::PeerAPIURL(ip, port); }

std::string peerAPIBase(const netmap::NetworkMap* nm, const corvcfg::NodeView& peer) {
  return peerapi::PeerAPIBase(nm, peer);
}

}  // namespace halvern::ipnlocal
