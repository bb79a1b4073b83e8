// The refresh loop: while the backend runs and serves with TLS, ask for
// every served certificate name once at start and then every hour.
#include <set>

#include "envknob/envknob.h"
#include "feature/acme/extension.h"
#include "net/netio/host_port.h"
#include "runtime/chan.h"

namespace halvern::acme {

bool serveConfigUsesACMECerts(const ipn::ServeConfigView& sc) {
  if (!sc.Valid()) return false;
  bool uses = false;
  sc.Webs([&](const ipn::HostPort&, const ipn::WebServerConfigView&) {
    uses = true;
    return false;
  });
  auto terminates = [&](uint16_t, const ipn::TCPPortHandlerView& h) {
    if (h.Valid() && !h.TerminateTLS().empty()) uses = true;
    return !uses;
  };
  if (!uses) sc.TCPs(terminates);
  if (!uses) {
    sc.Services().All([&](const corvcfg::ServiceName&, const ipn::ServiceConfigView& svc) {
      if (svc.Valid()) svc.TCP().All(terminates);
      return !uses;
    });
  }
  return uses;
}

// Safe to call repeatedly with the same state. certRefreshCancel, guarded by mu, doubles as the
// mark that a loop was started, so at most one is active.
void extension::updateCertRefreshLoop(std::shared_ptr<certBackend> b, ipn::State state,
                                      const ipn::ServeConfigView& sc) {
  const bool want = state == ipn::State::Running && serveConfigUsesACMECerts(sc);
  MutexLock lk(mu);
  if (!want) {
    if (certRefreshCancel) {
      certRefreshCancel();
      certRefreshCancel = nullptr;
    }
    return;
  }
  // A changed configuration needs no restart, because every pass reads b->ServeConfig() afresh;
  // new names are picked up at the next tick.
  if (certRefreshCancel) return;
  auto [ctx, cancel] = WithCancel(shutdownCtx_);
  certRefreshCancel = cancel;
  runTracked([this, ctx = ctx, b = std::move(b)](const Context&) { certRefreshLoop(ctx, b); });
}

void extension::certRefreshLoop(const Context& ctx, std::shared_ptr<certBackend> b) {
  // Returning here leaves certRefreshCancel set, so further updates in the running state don't
  // start another loop or log this again.
  if (envknob::String("QV_CERT_SHARE_MODE") == "ro") {
    backendLogf("cert refresh loop: cert-share read-only mode; loop is a no-op");
    return;
  }
  qvtime::Ticker ticker = b->Clock()->NewTicker(kRefreshInterval);
  for (;;) {
    // The pass comes before the wait, so a new loop asks at once rather than after the first
    // interval.
    refreshApplicableCerts(ctx, b);
    // Index 0 is the cancelled context; a tick gives the other index and leads to the next pass.
    if (Select(Recv(ctx.Done()), Recv(ticker.C)) == 0) break;
  }
  ticker.ctl->Stop();
}

void extension::refreshApplicableCerts(const Context& ctx, const std::shared_ptr<certBackend>& b) {
  const ipn::ServeConfigView sc = b->ServeConfig();
  if (!sc.Valid()) return;
  // The set merges duplicates: "a.x.com:80" and "a.x.com:443" lead to one request.
  std::set<std::string> domains;
  auto add = [&](const std::string& name) {
    // Names that resolveCertDomain rejects are dropped silently, and the name as configured is
    // kept, not the resolved result.
    if (resolveCertDomain(*b, name).ok()) domains.insert(name);
  };
  sc.Webs([&](const ipn::HostPort& hp, const ipn::WebServerConfigView&) {
    Result<std::pair<std::string, std::string>> hostPort = netio::SplitHostPort(hp.str());
    if (hostPort.ok() && !hostPort->first.empty()) add(hostPort->first);
    return true;
  });
  auto terminates = [&](uint16_t, const ipn::TCPPortHandlerView& h) {
    if (h.Valid() && !h.TerminateTLS().empty()) add(h.TerminateTLS());
    return true;
  };
  sc.TCPs(terminates);
  sc.Services().All([&](const corvcfg::ServiceName&, const ipn::ServiceConfigView& svc) {
    if (svc.Valid()) svc.TCP().All(terminates);
    return true;
  });
  for (const std::string& domain : domains) {
    // Domains run as separate tasks with their own timeouts, so a slow one doesn't hold up the
    // others or the loop. A failure is only logged; the next pass asks again.
    runTracked([this, ctx, b, domain](const Context&) {
      auto [rctx, cancel] = WithTimeout(ctx, kRefreshRequestTimeout);
      Result<TLSCertKeyPair> r = getCertPEMWithValidity(rctx, b, domain, Duration::zero());
      cancel();
      if (!r.ok()) backendLogf("cert refresh: %s: %v", domain, r.error());
    });
  }
}

}  // namespace halvern::acme
