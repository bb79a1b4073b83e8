// What the serve configuration intercepts: its ports on the node's own
// addresses, the operating-system listeners for them and the
// host-information fields it keeps.
#include <algorithm>

#include "base/sprintf.h"
#include "ipn/ipnlocal/serve_manager.h"

namespace halvern::ipnlocal {

std::vector<uint16_t> serveManager::Apply(const netmap::NetworkMap* nm, bool openListeners) {
  // Asked before taking mu_: the Host is never called with it held.
  const bool onlyNetstack = host_.onlyNetstack();
  const std::shared_ptr<netmon::Monitor> netMon = onlyNetstack ? nullptr : host_.netMon();
  const std::string sockPath = socketPath();

  MutexLock l(mu_);
  if (!config_.Valid()) {
    vipPredicate_.Store(std::make_shared<const VipPredicate>());
    return {};
  }
  std::vector<uint16_t> ports;
  config_.TCPs([&](uint16_t port, const ipn::TCPPortHandlerView&) {
    if (port != 0) ports.push_back(port);
    return true;
  });
  std::map<corvcfg::ServiceName, std::vector<uint16_t>> svcPorts;
  config_.Services().All([&](const corvcfg::ServiceName& name, const ipn::ServiceConfigView& svc) {
    if (!svc.Valid()) return;
    auto& list = svcPorts[name];
    if (svc.Tun()) return;
    svc.TCP().All([&](uint16_t port, const ipn::TCPPortHandlerView& h) {
      if (port != 0 && h.Valid()) list.push_back(port);
    });
  });
  setProxyHandlersLocked(sockPath);
  if (!onlyNetstack) updateListenersLocked(ports, nm, netMon, openListeners);
  setVIPServicesTCPPortsInterceptedLocked(svcPorts, nm);
  return ports;
}

void serveManager::updateListenersLocked(const std::vector<uint16_t>& ports, const netmap::NetworkMap* nm,
                                         const std::shared_ptr<netmon::Monitor>& netMon, bool openListeners) {
  const logger::Logf& logf = host_.logf;
  for (auto it = listeners_.begin(); it != listeners_.end();) {
    if (std::find(ports.begin(), ports.end(), it->first.port()) != ports.end()) {
      ++it;
      continue;
    }
    logf("closing listener %v", it->first);
    (void)it->second->Close();
    it = listeners_.erase(it);
  }
  if (!openListeners) return;
  if (!nm) {
    logf("netMap is nil");
    return;
  }
  if (!nm->SelfNode.Valid()) {
    logf("netMap SelfNode is nil");
    return;
  }
  if (!nm->SelfNode->Addresses) return;
  for (const netip::Prefix& a : *nm->SelfNode->Addresses) {
    for (uint16_t port : ports) {
      const netip::AddrPort ap(a.addr(), port);
      if (listeners_.contains(ap)) continue;
      auto handler = [w = weak_from_this(), port](std::shared_ptr<netio::Conn> c) -> Error {
        auto s = w.lock();
        if (!s) return c->Close();
        return s->handleListenerConn(port, c);
      };
      auto ln = std::make_unique<localListener>(Background(), ap, logf, "serve-listener", host_.clock, netMon,
                                                std::move(handler));
      ln->Start();
      listeners_.emplace(ap, std::move(ln));
    }
  }
}

void serveManager::CloseListeners() {
  MutexLock l(mu_);
  for (auto& [ap, ln] : listeners_) (void)ln->Close();
  listeners_.clear();
}

std::vector<netip::AddrPort> serveManager::Listeners() {
  MutexLock l(mu_);
  std::vector<netip::AddrPort> out;
  for (const auto& [ap, ln] : listeners_) out.push_back(ap);
  return out;
}

Error serveManager::handleListenerConn(uint16_t port, const std::shared_ptr<netio::Conn>& conn) {
  const netio::Addr ra = conn->RemoteAddr();
  if (TCPHandler h = tcpHandlerForServe(port, ra.ip, nullptr)) return h(conn);
  host_.logf("[unexpected] local-serve: no handler for %v to port %v", ra, port);
  return conn->Close();
}

bool serveManager::UpdateHostinfoServicesHash(corvcfg::Hostinfo& hi, const ipn::PrefsView& prefs) {
  std::string hash = VIPServiceHash(VIPServices(prefs));
  if (hash == hi.ServicesHash) return false;
  hi.ServicesHash = std::move(hash);
  return true;
}

bool serveManager::UpdateHostinfoFunnel(corvcfg::Hostinfo& hi) {
  const ipn::ServeConfigView sc = Config();
  bool changed = false;
  const bool ingress = sc.IsFunnelOn();
  if (hi.IngressEnabled != ingress) {
    hi.IngressEnabled = ingress;
    host_.logf("Hostinfo.IngressEnabled changed to %v", ingress);
    changed = true;
  }
  const bool wire = sc.Valid() && !ingress && sc.HasAllowFunnel();
  if (hi.WireIngress != wire) {
    hi.WireIngress = wire;
    host_.logf("Hostinfo.WireIngress changed to %v", wire);
    changed = true;
  }
  return changed;
}

void serveManager::ClearVIPPredicate() { vipPredicate_.Store(std::make_shared<const VipPredicate>()); }

bool serveManager::ShouldInterceptVIPServiceTCPPort(const netip::AddrPort& ap) const {
  const std::shared_ptr<const VipPredicate> p = vipPredicate_.Load();
  return p && (*p)(ap);
}

}  // namespace halvern::ipnlocal
