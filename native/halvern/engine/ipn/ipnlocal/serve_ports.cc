// What the serve configuration intercepts: its ports on the node's own
// addresses, the operating-system listeners for them, the host-information
// fields it keeps, and the slots through which the backend reaches all this.
#include <algorithm>
#include <mutex>

#include "base/sprintf.h"
#include "ipn/ipnlocal/local_backend.h"
#include "ipn/ipnlocal/serve_glue.h"
#include "qvd/system.h"

namespace halvern::ipnlocal {

std::vector<uint16_t> LocalBackend::serveSetTCPPortsInterceptedFromNetmapAndPrefsLocked(const ipn::PrefsView& prefs) {
  reloadServeConfigLocked(prefs);
  if (!serveConfig_.Valid()) {
    shouldInterceptVIPServicesTCPPortAtomic_.Store(std::make_shared<const VipPredicate>());
    return {};
  }
  std::vector<uint16_t> ports;
  serveConfig_.TCPs([&](uint16_t port, const ipn::TCPPortHandlerView&) {
    if (port != 0) ports.push_back(port);
    return true;
  });
  std::map<corvcfg::ServiceName, std::vector<uint16_t>> svcPorts;
  serveConfig_.Services().All([&](const corvcfg::ServiceName& name, const ipn::ServiceConfigView& svc) {
    if (!svc.Valid()) return;
    auto& list = svcPorts[name];
    if (svc.Tun()) return;
    svc.TCP().All([&](uint16_t port, const ipn::TCPPortHandlerView& h) {
      if (port != 0 && h.Valid()) list.push_back(port);
    });
  });
  serveGlue::setServeProxyHandlersLocked(*this);
  if (!sys_->IsNetstack()) updateServeTCPPortNetMapAddrListenersLocked(ports);
  setVIPServicesTCPPortsInterceptedLocked(svcPorts);
  return ports;
}

void LocalBackend::updateServeTCPPortNetMapAddrListenersLocked(const std::vector<uint16_t>& ports) {
  if (sys_->IsNetstack()) return;
  for (auto it = serveListeners_.begin(); it != serveListeners_.end();) {
    if (std::find(ports.begin(), ports.end(), it->first.port()) != ports.end()) {
      ++it;
      continue;
    }
    logf_("closing listener %v", it->first);
    (void)it->second->Close();
    it = serveListeners_.erase(it);
  }
  // A backend that is shutting down opens nothing new.
  if (shutdownCalled_) return;
  const auto nm = currentNode()->NetMap();
  if (!nm) {
    logf_("netMap is nil");
    return;
  }
  if (!nm->SelfNode.Valid()) {
    logf_("netMap SelfNode is nil");
    return;
  }
  if (!nm->SelfNode->Addresses) return;
  const auto netMon = sys_->NetMon.GetOK().first;
  for (const netip::Prefix& a : *nm->SelfNode->Addresses) {
    for (uint16_t port : ports) {
      const netip::AddrPort ap(a.addr(), port);
      if (serveListeners_.contains(ap)) continue;
      auto handler = [w = weak_from_this(), port](std::shared_ptr<netio::Conn> c) -> Error {
        auto b = w.lock();
        if (!b) return c->Close();
        return b->handleServeListenerConn(port, c);
      };
      auto ln = std::make_unique<localListener>(Background(), ap, logf_, "serve-listener", clock_, netMon,
                                                std::move(handler));
      ln->Start();
      serveListeners_.emplace(ap, std::move(ln));
    }
  }
}

void LocalBackend::closeServeListenersLocked() {
  for (auto& [ap, ln] : serveListeners_) (void)ln->Close();
  serveListeners_.clear();
}

Error LocalBackend::handleServeListenerConn(uint16_t port, const std::shared_ptr<netio::Conn>& conn) {
  const netio::Addr ra = conn->RemoteAddr();
  if (TCPHandler h = serveGlue::tcpHandlerForServe(*this, port, ra.ip, nullptr)) return h(conn);
  logf_("[unexpected] local-serve: no handler for %v to port %v", ra, port);
  return conn->Close();
}

bool LocalBackend::maybeUpdateHostinfoServicesHashLocked(corvcfg::Hostinfo& hi, const ipn::PrefsView& prefs) {
  std::string hash = vipServiceHash(vipServicesFromPrefsLocked(prefs));
  if (hash == hi.ServicesHash) return false;
  hi.ServicesHash = std::move(hash);
  return true;
}

bool LocalBackend::maybeUpdateHostinfoFunnelLocked(corvcfg::Hostinfo& hi) {
  bool changed = false;
  const bool ingress = serveConfig_.IsFunnelOn();
  if (hi.IngressEnabled != ingress) {
    hi.IngressEnabled = ingress;
    logf_("Hostinfo.IngressEnabled changed to %v", ingress);
    changed = true;
  }
  const bool wire = serveConfig_.Valid() && !ingress && serveConfig_.HasAllowFunnel();
  if (hi.WireIngress != wire) {
    hi.WireIngress = wire;
    logf_("Hostinfo.WireIngress changed to %v", wire);
    changed = true;
  }
  return changed;
}

bool LocalBackend::ShouldInterceptVIPServiceTCPPort(const netip::AddrPort& ap) {
  const std::shared_ptr<const VipPredicate> p = shouldInterceptVIPServicesTCPPortAtomic_.Load();
  return p && (*p)(ap);
}

void registerServeHooks() {
  static std::once_flag once;
  std::call_once(once, [] {
    hookServeSetTCPPortsInterceptedFromNetmapAndPrefsLocked.Set(
        [](LocalBackend& b, const ipn::PrefsView& prefs) HV_NO_THREAD_SAFETY_ANALYSIS {
          return b.serveSetTCPPortsInterceptedFromNetmapAndPrefsLocked(prefs);
        });
    hookServeClearVIPServicesTCPPortsInterceptedLocked.Set([](LocalBackend& b) {
      b.shouldInterceptVIPServicesTCPPortAtomic_.Store(std::make_shared<const VipPredicate>());
    });
    hookMaybeMutateHostinfoLocked.Add(
        [](LocalBackend& b, corvcfg::Hostinfo& hi, const ipn::PrefsView& prefs) HV_NO_THREAD_SAFETY_ANALYSIS {
          return b.maybeUpdateHostinfoServicesHashLocked(hi, prefs);
        });
    hookMaybeMutateHostinfoLocked.Add(
        [](LocalBackend& b, corvcfg::Hostinfo& hi, const ipn::PrefsView&) HV_NO_THREAD_SAFETY_ANALYSIS {
          return b.maybeUpdateHostinfoFunnelLocked(hi);
        });
    registerServeHandlers();
    c2n::RegisterC2N("GET /vip-services", [](c2n::Backend& b, httpapi::ResponseWriter& w, const httpapi::Request& r) {
      // Only the engine's backend serves control-to-node requests.
      if (auto* lb = dynamic_cast<LocalBackend*>(&b)) return lb->handleC2NVIPServicesGet(w, r);
      httpapi::Error(w, "no backend", 500);
    });
  });
}

}  // namespace halvern::ipnlocal
