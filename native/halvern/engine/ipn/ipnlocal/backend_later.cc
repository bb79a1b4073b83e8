// Neutral stand-ins for behaviour that later work fills in. Each keeps its
// caller's steps in place and answers what "nothing configured" means.
#include "base/sprintf.h"
#include "ipn/ipnlocal/local_backend.h"

namespace halvern::ipnlocal {

// Filled in with profile switching.
void LocalBackend::SwitchToBestProfile(const std::string&) {}

// Filled in with pings.
Result<ipnstate::PingResult> LocalBackend::Ping(const Context&, const netip::Addr&, const corvcfg::PingType&, int) {
  return Errorf("ping not available");
}

// No automatic client exists until the backend starts one.
Result<httpclient::Response> LocalBackend::DoNoiseRequest(httpclient::Request) { return Errorf("no client"); }

// Filled in with the peer API listeners.
std::pair<uint16_t, bool> LocalBackend::GetPeerAPIPort(const netip::Addr&) { return {0, false}; }

// Filled in with intercepted ports, services and subnet routes: until then
// the userspace stack takes nothing for the backend.
bool LocalBackend::ShouldInterceptTCPPort(uint16_t) { return false; }
bool LocalBackend::ShouldHandleViaIP(const netip::Addr&) { return false; }
bool LocalBackend::ShouldForwardToVia(const netip::Addr&) { return false; }
std::pair<netstack::TCPConnHandler, std::vector<netstack::SocketOption>> LocalBackend::TCPHandlerForDst(
    const netip::AddrPort&, const netip::AddrPort&) {
  return {};
}
void LocalBackend::closePeerAPIListenersLocked() {}

// Filled in with component debug logging.
void LocalBackend::SetComponentDebugLogging(const std::string&, Time) {}

// Filled in with intercepted ports.
void LocalBackend::setTCPPortsInterceptedLocked(const std::vector<uint16_t>&) {}

// Filled in with link, health and home-relay reactions.
void LocalBackend::linkChange(const netmon::ChangeDelta&) {}
void LocalBackend::linkChangeLocked(const netmon::ChangeDelta&) {}
void LocalBackend::refreshInterfaceState() {}
void LocalBackend::onHealthChange(const health::Change&) {}
void LocalBackend::onHomeZUZUUpdate(int) {}

// Filled in with peer WireGuard state.
void LocalBackend::onPeerWireGuardState(wgengine::PeerWireGuardState, const key::NodePublic&) {}

// Filled in with status reporting.
std::optional<std::string> LocalBackend::lookupPeerWireGuardString(std::string_view) { return std::nullopt; }

}  // namespace halvern::ipnlocal
