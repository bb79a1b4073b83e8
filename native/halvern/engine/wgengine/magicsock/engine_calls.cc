#include <chrono>

#include "wgengine/magicsock/knobs.h"
#include "wgengine/magicsock/magicsock.h"

namespace halvern::magicsock {

bool Conn::ShouldPMTUD() const {
  const bool debug = Knobs().debug_pmtud();
  if (auto [forced, set] = Knobs().enable_pmtud().Get(); set) {
    if (debug) logf_("magicsock: peermtu: peer path MTU discovery set via envknob to %v", forced);
    return forced;
  }
  if (debug) logf_("magicsock: peermtu: peer path MTU discovery set by default to false");
  return false;
}

void Conn::UpdatePMTUD() {
  const bool want = ShouldPMTUD();
  if (want == peer_mtu_enabled_.load()) {
    logf_("[v1] magicsock: peermtu: peer MTU status is %v", want);
    return;
  }
  SetPeerMTUEnabled(want);
  logf_("magicsock: peermtu: peer MTU status updated to %v", want);
}

std::string Conn::LastRecvActivityOfNodeKey(const key::NodePublic& k) const {
  mono::Time last;
  {
    MutexLock l(mu_);
    if (auto ep = peer_map_.EndpointForNodeKey(k)) last = ep->LastRecvWG();
  }
  if (last.IsZero()) return "never";
  return FormatDuration(std::chrono::round<std::chrono::seconds>(MonoNow().Sub(last)));
}

}  // namespace halvern::magicsock
