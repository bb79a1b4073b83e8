/*
 * Turns peer path MTU discovery on or off for the IPv4 and IPv6 sockets, and tells how long ago a
 * peer was last heard. The environment knob decides first, then the control knob, and otherwise
 * discovery is off. When the wish differs from the current state, it is applied to both sockets,
 * and the endpoints' states are reset after the flag is stored.
 */
#include <chrono>

#include "wgengine/magicsock/knobs.h"
#include "wgengine/magicsock/magicsock.h"

namespace halvern::magicsock {

bool Conn::ShouldPMTUD() const {
  const bool debug = Knobs().debug_pmtud();
  // `set` is tested, not the value: an environment setting of false also overrides control.
  if (auto [forced, set] = Knobs().enable_pmtud().Get(); set) {
    if (debug) logf_("magicsock: peermtu: peer path MTU discovery set via envknob to %v", forced);
    return forced;
  }
  if (opts_.ControlKnobs && opts_.ControlKnobs->PeerMTUEnable.load()) {
    if (debug) logf_("magicsock: peermtu: peer path MTU discovery enabled by control");
    return true;
  }
  if (debug) logf_("magicsock: peermtu: peer path MTU discovery set by default to false");
  return false;
}

void Conn::UpdatePMTUD() {
  const bool debug = Knobs().debug_pmtud();
  if (debug) {
    Result<bool> v4 = pconn4_.DontFragment(), v6 = pconn6_.DontFragment();
    logf_("magicsock: peermtu: peer MTU status %v DF bit status: v4: %v (%v) v6: %v (%v)", peer_mtu_enabled_.load(),
          v4.ok() && *v4, v4.ok() ? Error() : v4.error(), v6.ok() && *v6, v6.ok() ? Error() : v6.error());
  }
  bool want = ShouldPMTUD();
  if (want == peer_mtu_enabled_.load()) {
    logf_("[v1] magicsock: peermtu: peer MTU status is %v", want);
    return;
  }
  const Error e4 = pconn4_.SetDontFragment(want), e6 = pconn6_.SetDontFragment(want);
  auto not_applicable = [](const Error& e) { return !e || Is(e, ErrUnsupportedConnType()); };
  // At least one family must succeed, and the other may only fail as unsupported. IPv4 set with
  // IPv6 unsupported passes; both unsupported does not.
  if ((!e4 || !e6) && not_applicable(e4) && not_applicable(e6)) {
    logf_("magicsock: peermtu: peer MTU status updated to %v", want);
  } else {
    logf_("[unexpected] magicsock: peermtu: updating peer MTU status to %v failed (v4: %v, v6: %v), disabling", want,
          e4, e6);
    (void)pconn4_.SetDontFragment(false);
    (void)pconn6_.SetDontFragment(false);
    // Stored below as the state, so a later call still wishing for discovery sees a difference and
    // tries again.
    want = false;
  }
  if (debug) {
    std::vector<uint32_t> mtus(WireMTUsToProbe().begin(), WireMTUsToProbe().end());
    logf_("magicsock: peermtu: peer MTU probes are %v", mtus);
  }
  peer_mtu_enabled_.store(want);
  ResetEndpointStates();
}

std::string Conn::LastRecvActivityOfNodeKey(const key::NodePublic& k) const {
  mono::Time last;
  {
    MutexLock l(mu_);
    if (auto ep = peer_map_.EndpointForNodeKey(k)) last = ep->LastRecvWG();
  }
  // An unknown key leaves `last` zero too, so it reads the same as a peer never heard.
  if (last.IsZero()) return "never";
  return FormatDuration(std::chrono::round<std::chrono::seconds>(MonoNow().Sub(last)));
}

}  // namespace halvern::magicsock
