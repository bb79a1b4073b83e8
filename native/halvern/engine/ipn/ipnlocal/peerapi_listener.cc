// The peer API listeners of the node's own addresses.
#include "base/sprintf.h"
#include "ipn/ipnlocal/local_backend.h"
#include "ipn/ipnlocal/local_listener.h"
#include "ipn/ipnlocal/peerapi_backend.h"
#include "ipn/peerapi/doh.h"
#include "ipn/peerapi/server.h"
#include "net/dns/manager.h"
#include "qvd/system.h"

namespace halvern::ipnlocal {

std::pair<uint16_t, bool> LocalBackend::GetPeerAPIPort(const netip::Addr& ip) {
  const auto ports = peerAPIPortsAtomic_.Load();
  if (!ports) return {0, false};
  auto it = ports->find(ip);
  if (it == ports->end()) return {0, false};
  return {it->second, true};
}

void LocalBackend::closePeerAPIListenersLocked() {
  peerAPIServer_.reset();
  // Each listener's accept loop takes no backend lock, so joining it here
  // cannot wait on us.
  for (const auto& pln : peerAPIListeners_) pln->Close();
  peerAPIListeners_.clear();
  peerAPIPortsAtomic_.Store(nullptr);
}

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
  const auto addrs = nm->GetAddresses();
  if (addrs.Len() == peerAPIListeners_.size()) {
    bool same = true;
    for (size_t i = 0; i < addrs.Len() && same; i++) same = peerAPIListeners_[i]->ip == addrs.At(i).addr();
    if (same) {
      logf_("[v1] initPeerAPIListener: %d netmap addresses match existing listeners", int(addrs.Len()));
      return;
    }
  }
  closePeerAPIListenersLocked();
  if (!nm->SelfNode.Valid() || addrs.Len() == 0) {
    logf_("[v1] initPeerAPIListener: no addresses in netmap");
    return;
  }
  peerapi::RegisterDNSAccessHooks();
  if (!peerAPIBackend_) peerAPIBackend_ = newPeerAPIBackend(weak_from_this());
  peerapi::Server::Options opts;
  opts.limiter = peerAPILimiter_;
  opts.http1 = listenerSettings_.http;
  if (sys_ != nullptr) {
    if (auto [dm, ok] = sys_->DNSManager.GetOK(); ok && dm) opts.resolver = newPeerDNSQueryHandler(dm->Resolver());
  }
  auto ps = peerapi::Server::New(peerAPIBackend_, logf_, std::move(opts));
  peerAPIServer_ = ps;
  const bool onlyNetstack = IsNetstack();
  auto ports = std::make_shared<std::map<netip::Addr, uint16_t>>();
  for (size_t i = 0; i < addrs.Len(); i++) {
    const netip::Addr ip = addrs.At(i).addr();
    std::shared_ptr<peerapi::Listener> pln;
    if (i > 0 && onlyNetstack && !peerAPIListeners_.empty()) {
      pln = std::make_shared<peerapi::Listener>(ps, ip, nullptr, peerAPIListeners_.front()->port);
    } else {
      auto ln = ps->Listen(ip);
      if (!ln.ok()) {
        logf_("[unexpected] peerapi listen(%q) error: %v", ip.String(), ln.error());
        continue;
      }
      pln = *ln;
    }
    logf_("peerapi: serving on %s", pln->urlStr);
    pln->StartServe();
    peerAPIListeners_.push_back(pln);
    (*ports)[ip] = pln->port;
  }
  peerAPIPortsAtomic_.Store(std::move(ports));
  goTracked([](LocalBackend& b) { b.doSetHostinfoFilterServices(); });
}

}  // namespace halvern::ipnlocal
