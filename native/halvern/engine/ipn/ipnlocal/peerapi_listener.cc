// File: ipn/ipnlocal/peerapi_listener.cc
#include "ipn/ipnlocal/peerapi_listener.h"

#include "base/sprintf.h"
#include "ipn/peerapi/doh.h"

namespace halvern::ipnlocal {

peerAPIListeners::peerAPIListeners(Host host) : host_(std::move(host)) {}

void peerAPIListeners::SetListenerSettings(const connlimit::Limits& limits, const httpserve::Options& http) {
  limiter_ = connlimit::Limiter("peerapi", limits, host_.logf);
  http_ = http;
}

std::pair<uint16_t, bool> peerAPIListeners::Port(const netip::Addr& ip) const {
  const auto ports = ports_.Load();
  if (!ports) return {0, false};
  auto it = ports->find(ip);
  if (it == ports->end()) return {0, false};
  return {it->second, true};
}

std::shared_ptr<peerapi::Listener> peerAPIListeners::ListenerFor(const netip::Addr& ip) {
  MutexLock l(mu_);
  for (const auto& pln : listeners_) {
    if (pln->ip == ip) return pln;
  }
  return nullptr;
}

std::vector<std::shared_ptr<peerapi::Listener>> peerAPIListeners::Listeners() {
  MutexLock l(mu_);
  return listeners_;
}

void peerAPIListeners::Close() {
  MutexLock l(mu_);
  closeLocked();
}

void peerAPIListeners::closeLocked() {
  server_.reset();
  // Each listener's accept loop takes no lock of ours or the backend's, so
  // joining it here cannot wait on a caller.
  for (const auto& pln : listeners_) pln->Close();
  listeners_.clear();
  ports_.Store(nullptr);
}

bool peerAPIListeners::Update(const netmap::NetworkMap& nm) {
  const logger::Logf& logf = host_.logf;
  // Asked before taking mu_: the Host is never called with it held.
  std::shared_ptr<peerapi::peerDNSQueryHandler> resolver = host_.resolver();
  const bool onlyNetstack = host_.onlyNetstack();

  MutexLock l(mu_);
  const auto addrs = nm.GetAddresses();
  if (addrs.Len() == listeners_.size()) {
    bool same = true;
    for (size_t i = 0; i < addrs.Len() && same; i++) same = listeners_[i]->ip == addrs.At(i).addr();
    if (same) {
      logf("[v1] initPeerAPIListener: %d netmap addresses match existing listeners", int(addrs.Len()));
      return false;
    }
  }
  closeLocked();
  if (!nm.SelfNode.Valid() || addrs.Len() == 0) {
    logf("[v1] initPeerAPIListener: no addresses in netmap");
    return false;
  }
  peerapi::RegisterDNSAccessHooks();
  peerapi::Server::Options opts;
  opts.limiter = limiter_;
  opts.http1 = http_;
  opts.resolver = std::move(resolver);
  auto ps = peerapi::Server::New(host_.backend, logf, std::move(opts));
  server_ = ps;
  auto ports = std::make_shared<std::map<netip::Addr, uint16_t>>();
  for (size_t i = 0; i < addrs.Len(); i++) {
    const netip::Addr ip = addrs.At(i).addr();
    std::shared_ptr<peerapi::Listener> pln;
    if (i > 0 && onlyNetstack && !listeners_.empty()) {
      pln = std::make_shared<peerapi::Listener>(ps, ip, nullptr, listeners_.front()->port);
    } else {
      auto ln = ps->Listen(ip);
      if (!ln.ok()) {
        logf("[unexpected] peerapi listen(%q) error: %v", ip.String(), ln.error());
        continue;
      }
      pln = *ln;
    }
    logf("peerapi: serving on %s", pln->urlStr);
    pln->StartServe();
    listeners_.push_back(pln);
    (*ports)[ip] = pln->port;
  }
  ports_.Store(std::move(ports));
  return true;
}

}  // namespace halvern::ipnlocal
