// File: ipn/ipnlocal/serve_backend.cc
//
// The backend's side of serve: making the component with what it needs of
// the backend, the serve methods of the local API and the control-to-node
// routes, the steps of a configuration change that touch the backend's own
// record (certificates, watch sessions), and the process-wide slots through
// which the userspace stack, the peer API and the intercepted-port
// computation reach the component.
#include <mutex>

#include "base/sprintf.h"
#include "ipn/ipnlocal/cert_hooks.h"
#include "ipn/ipnlocal/local_backend.h"
#include "ipn/ipnlocal/peerapi_backend.h"
#include "ipn/ipnlocal/serve_hooks.h"
#include "ipn/ipnlocal/serve_manager.h"
#include "ipn/ipnlocal/tcp_handler_hooks.h"
#include "ipn/ipnlocal/watchers_internal.h"
#include "ipn/peerapi/peerapi.h"
#include "ipn/peerapi/server.h"
#include "net/netutil/conns.h"
#include "qvd/system.h"
#include "types/wire/codec.h"
#include "util/clientmetric/clientmetric.h"

namespace halvern::ipnlocal {

std::shared_ptr<serveManager> LocalBackend::newServeManager() {
  const std::weak_ptr<LocalBackend> w = weak_from_this();
  serveManager::Host host;
  host.logf = logf_;
  host.clock = clock_;
  host.store = store_;
  host.socketPath = [sys = sys_] { return sys->SocketPath; };
  host.onlyNetstack = [sys = sys_] { return sys->IsNetstack(); };
  host.netMon = [sys = sys_] { return sys->NetMon.GetOK().first; };
  host.netMap = [w]() -> std::shared_ptr<const netmap::NetworkMap> {
    auto b = w.lock();
    return b ? b->currentNode()->NetMap() : nullptr;
  };
  host.networkSuffix = [w]() -> std::string {
    auto b = w.lock();
    return b ? b->CurrentProfile().NetworkProfile.ZividEZUName : "";
  };
  host.whoIs = [w](const std::string& proto, const netip::AddrPort& ipp) -> std::optional<WhoIsResult> {
    auto b = w.lock();
    return b ? b->WhoIs(proto, ipp) : std::nullopt;
  };
  host.peerCaps = [w](const netip::Addr& src) -> std::optional<corvcfg::PeerCapMap> {
    auto b = w.lock();
    return b ? b->PeerCaps(src) : std::nullopt;
  };
  host.systemDial = [d = dialer_](const Context& ctx, const std::string& network, const std::string& addr) {
    return d->SystemDial(ctx, network, addr);
  };
  host.certPEM = [w](const Context& ctx, const std::string& domain, Duration minValidity) -> Result<TLSCertKeyPair> {
    auto b = w.lock();
    if (!b) return Error::New("serve: backend is gone");
    return b->GetCertPEMWithValidity(ctx, domain, minValidity);
  };
  host.acmeCert = [w](const ClientHelloInfo& hello) -> std::shared_ptr<const tlsconn::KeyPair> {
    auto b = w.lock();
    return b ? b->getACMETLSALPNCert(hello) : nullptr;
  };
  host.acmeProto = [w](const ClientHelloInfo& hello) -> std::pair<std::string, bool> {
    auto b = w.lock();
    return b ? b->getACMETLSALPNProto(hello) : std::pair<std::string, bool>{"", false};
  };
  host.bytesInbound = metrics_.serveBytesInbound;
  host.bytesOutbound = metrics_.serveBytesOutbound;
  return std::make_shared<serveManager>(std::move(host));
}

void LocalBackend::SetTCPHandlerForFunnelFlow(FunnelFlowHook f) { serve_->SetFunnelFlowHook(std::move(f)); }

ipn::ServeConfigView LocalBackend::ServeConfig() { return serve_->Config(); }

Result<std::pair<ipn::ServeConfigView, std::string>> LocalBackend::ServeConfigETag() { return serve_->ConfigETag(); }

Error LocalBackend::SetServeConfig(const ipn::ServeConfig& config, const std::string& etag) {
  checkNotReentered("SetServeConfig");
  MutexLock l(mu_);
  return setServeConfigLocked(&config, etag);
}

Error LocalBackend::setServeConfigLocked(const ipn::ServeConfig* config, const std::string& etag) {
  const ipn::PrefsView prefs = currentPrefsLocked();
  const auto nm = currentNode()->NetMap();
  const std::string profileID = pm_->CurrentProfile().Valid() ? pm_->CurrentProfile()->ID : "";
  HV_RETURN_IF_ERROR(serve_->Store(config, etag, prefs.Valid() && prefs->ShieldsUp, nm.get(), profileID));

  const ipn::ServeConfigView old = serve_->Config();
  setTCPPortsInterceptedFromNetmapAndPrefsLocked(prefs);

  // Watch sessions whose foreground configuration went away end with it.
  if (old.Valid()) {
    const ipn::ServeConfigView now = serve_->Config();
    old.Foreground().All([&](const std::string& id, const ipn::ServeConfigView&) {
      if (!now.Valid() || !now.Foreground().Has(id)) watchers_->Cancel(id);
    });
  }
  return Error();
}

Error LocalBackend::DeleteForegroundSession(const std::string& sessionID) {
  MutexLock l(mu_);
  const ipn::ServeConfigView sc = serve_->Config();
  if (!sc.Valid() || !sc.Foreground().Has(sessionID)) return Error();
  ipn::ServeConfig next = *sc.AsStruct();
  next.Foreground->erase(sessionID);
  return setServeConfigLocked(&next, "");
}

void LocalBackend::reloadServeConfigLocked(const ipn::PrefsView& prefs) {
  const auto nm = currentNode()->NetMap();
  const std::string profileID = pm_ && pm_->CurrentProfile().Valid() ? pm_->CurrentProfile()->ID : "";
  const bool usable = nm && nm->SelfNode.Valid() && prefs.Valid();
  const auto live = [this](const std::string& id) { return watchers_->Has(id); };
  if (serve_->Reload(usable, profileID, live)) updateCertRefreshLoopLocked();
}

std::vector<uint16_t> LocalBackend::serveSetTCPPortsInterceptedFromNetmapAndPrefsLocked(const ipn::PrefsView& prefs) {
  reloadServeConfigLocked(prefs);
  // A backend that is shutting down opens no new listeners.
  return serve_->Apply(currentNode()->NetMap().get(), !shutdownCalled_);
}

void LocalBackend::closeServeListenersLocked() { serve_->CloseListeners(); }

bool LocalBackend::ShouldInterceptVIPServiceTCPPort(const netip::AddrPort& ap) {
  return serve_->ShouldInterceptVIPServiceTCPPort(ap);
}

std::vector<corvcfg::VIPService> LocalBackend::VIPServices() {
  MutexLock l(mu_);
  return serve_->VIPServices(currentPrefsLocked());
}

void LocalBackend::handleC2NVIPServicesGet(httpapi::ResponseWriter& w, const httpapi::Request&) {
  logf_("c2n: GET /vip-services received");
  const std::vector<corvcfg::VIPService> services = VIPServices();
  corvcfg::C2NVIPServicesResponse res;
  if (!services.empty()) {
    res.VIPServices.emplace();
    for (const auto& s : services) res.VIPServices->push_back(s);
  }
  res.ServicesHash = serve_->VIPServiceHash(services);
  Result<std::string> js = wire::Marshal(res);
  if (!js.ok()) return httpapi::Error(w, js.error().Message(), 500);
  w.Header().Set("Content-Type", "application/json");
  w.Write(*js + "\n");
}

void LocalBackend::HandleIngressTCPConn(
    const corvcfg::NodeView& ingressPeer, const std::string& target, const netip::AddrPort& src,
    const std::function<std::pair<std::shared_ptr<ipn::FunnelConn>, bool>()>& getConn,
    const std::function<void()>& sendRST) {
  serve_->HandleIngressTCPConn(ingressPeer, target, src, getConn, sendRST);
}

namespace {

clientmetric::Metric* metricIngress() {
  // Published by the package at start-up already.
  static clientmetric::Metric* m = [] {
    auto r = clientmetric::Default().GetOrCreate("peerapi_ingress", clientmetric::Type::kCounter);
    if (!r.ok()) Fatal(r.error().Message());
    return *r;
  }();
  return m;
}

void handleServeIngress(peerapi::PeerAPIHandler& h, httpapi::ResponseWriter& w, const httpapi::Request& r) {
  metricIngress()->Add(1);
  const logger::Logf logf = h.Logf();
  auto* ph = dynamic_cast<peerapi::Handler*>(&h);
  if (ph == nullptr || !ph->canIngress()) {
    logf("ingress: denied; no ingress cap from %v", h.RemoteAddr());
    return httpapi::Error(w, "denied; no ingress cap", 403);
  }
  auto bad = [&](std::string_view msg, int code) {
    logf("ingress: bad request from %v: %s", h.RemoteAddr(), msg);
    httpapi::Error(w, msg, code);
  };
  netip::AddrPort src;
  const std::string target = r.header.Get("Corvane-Ingress-Target");
  if (auto [code, msg] = validateIngressRequest(r.method, r.header.Get("Corvane-Ingress-Src"), target, &src); code) {
    return bad(msg, code);
  }

  auto b = backendOfPeerAPI(h.LocalBackend());
  if (!b) return httpapi::Error(w, "denied", 403);
  auto getConn = [&]() -> std::pair<std::shared_ptr<ipn::FunnelConn>, bool> {
    httpapi::Hijacker* hj = w.hijacker();
    Result<httpapi::HijackedConn> hc = hj ? hj->Hijack() : Result<httpapi::HijackedConn>(Error::New("no hijacker"));
    if (!hc.ok()) {
      logf("ingress: failed hijacking conn");
      httpapi::Error(w, "failed hijacking conn", 500);
      return {nullptr, false};
    }
    (void)hc->conn->Write(std::string_view("HTTP/1.1 101 Switching Protocols\r\n\r\n"));
    return {std::make_shared<ipn::FunnelConn>(netutil::NewDrainBufConn(hc->conn, std::move(hc->buffered)), target, src),
            true};
  };
  b->HandleIngressTCPConn(h.Peer(), target, src, getConn, [&] { httpapi::Error(w, "denied", 403); });
}

// Turns a serve handler into the userspace stack's form; null for none.
netstack::TCPConnHandler stackHandler(TCPHandler h) {
  if (!h) return nullptr;
  return [h](std::shared_ptr<netio::Conn> c) { (void)h(std::move(c)); };
}

}  // namespace

void LocalBackend::RegisterServe() {
  static std::once_flag once;
  std::call_once(once, [] {
    hookServeSetTCPPortsInterceptedFromNetmapAndPrefsLocked.Set([](LocalBackend& b, const ipn::PrefsView& prefs) {
      b.mu_.AssertHeld();
      return b.serveSetTCPPortsInterceptedFromNetmapAndPrefsLocked(prefs);
    });
    hookServeClearVIPServicesTCPPortsInterceptedLocked.Set([](LocalBackend& b) { b.serve_->ClearVIPPredicate(); });
    hookMaybeMutateHostinfoLocked.Add([](LocalBackend& b, corvcfg::Hostinfo& hi, const ipn::PrefsView& prefs) {
      return b.serve_->UpdateHostinfoServicesHash(hi, prefs);
    });
    hookMaybeMutateHostinfoLocked.Add([](LocalBackend& b, corvcfg::Hostinfo& hi, const ipn::PrefsView&) {
      return b.serve_->UpdateHostinfoFunnel(hi);
    });
    hookTCPHandlerForServe.Set([](LocalBackend& b, uint16_t dport, const netip::AddrPort& src, bool) {
      return stackHandler(b.serve_->tcpHandlerForServe(dport, src, nullptr));
    });
    hookServeTCPHandlerForVIPService.Set([](LocalBackend& b, const netip::AddrPort& dst, const netip::AddrPort& src) {
      return stackHandler(b.serve_->tcpHandlerForVIPService(dst, src));
    });
    peerapi::RegisterPeerAPIHandler("/v0/ingress", handleServeIngress);
    c2n::RegisterC2N("GET /vip-services", [](c2n::Backend& b, httpapi::ResponseWriter& w, const httpapi::Request& r) {
      // Only the engine's backend serves control-to-node requests.
      if (auto* lb = dynamic_cast<LocalBackend*>(&b)) return lb->handleC2NVIPServicesGet(w, r);
      httpapi::Error(w, "no backend", 500);
    });
  });
}

void registerServeHooks() { LocalBackend::RegisterServe(); }

}  // namespace halvern::ipnlocal
