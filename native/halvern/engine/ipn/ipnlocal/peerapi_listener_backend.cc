// File: ipn/ipnlocal/peerapi_listener_backend.cc
//
// The backend's side of the peer API listeners: making the component with
// what it needs of the backend, and opening and closing its listeners as
// the engine's configuration and the state machine go.
#include "ipn/ipnlocal/local_backend.h"
#include "ipn/ipnlocal/peerapi_backend.h"
#include "ipn/ipnlocal/peerapi_listener.h"
#include "net/dns/manager.h"
#include "qvd/system.h"

namespace halvern::ipnlocal {

std::unique_ptr<peerAPIListeners> LocalBackend::newPeerAPIListeners() {
  peerAPIListeners::Host host;
  host.logf = logf_;
  host.backend = newPeerAPIBackend(weak_from_this());
  host.resolver = [sys = sys_]() -> std::shared_ptr<peerapi::peerDNSQueryHandler> {
    if (sys == nullptr) return nullptr;
    auto [dm, ok] = sys->DNSManager.GetOK();
    return ok && dm ? newPeerDNSQueryHandler(dm->Resolver()) : nullptr;
  };
  host.onlyNetstack = [sys = sys_] { return sys != nullptr && sys->IsNetstack(); };
  return std::make_unique<peerAPIListeners>(std::move(host));
}

std::pair<uint16_t, bool> LocalBackend::GetPeerAPIPort(const netip::Addr& ip) { return peerAPI_->Port(ip); }

void LocalBackend::closePeerAPIListenersLocked() { peerAPI_->Close(); }

void LocalBackend::initPeerAPIListenerLocked() {
  logf_("[v1] initPeerAPIListener: entered");
  if (shutdownCalled_) {
    logf_("[v1] initPeerAPIListener: shutting down");
    return;
  }
  const auto nm = currentNode()->NetMap();
  if (!nm) {
    logf_("[v1] initPeerAPIListener: no netmap");
    return;
  }
  if (peerAPI_->Update(*nm)) goTracked([](LocalBackend& b) { b.doSetHostinfoFilterServices(); });
}

}  // namespace halvern::ipnlocal
