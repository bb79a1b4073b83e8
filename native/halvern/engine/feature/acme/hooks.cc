// Registration at process start and the backend's certificate slots.
#include "feature/feature.h"
#include "feature/acme/extension.h"
#include "hostinfo/hostinfo.h"
#include "ipn/ipnlocal/local_backend.h"
#include "qvd/system.h"

namespace halvern::acme {
namespace {

// Null when this backend's host has no such extension. The hooks below must allow for that,
// because the slots are shared by the process while extensions belong to a backend.
std::shared_ptr<extension> extOf(ipnlocal::LocalBackend& b) { return ipnlocal::GetExt<extension>(b.extHost()); }

// The local backend as the certificate feature sees it. Held by tasks that
// may outlive a request, so it holds the backend weakly.
class localCertBackend final : public certBackend {
 public:
  // The clock and health tracker are taken now, so they stay usable after the backend has gone.
  // weak_from_this needs the backend to be owned by a shared_ptr. Sys() may be null, which leaves
  // a default tracker.
  explicit localCertBackend(ipnlocal::LocalBackend& b)
      : b_(b.weak_from_this()),
        clock_(b.Clock()),
        health_(b.Sys() ? b.Sys()->HealthTracker.GetOK().first : health::Tracker()) {}

  std::shared_ptr<const netmap::NetworkMap> NetMapNoPeers() override {
    // Locking keeps the backend alive for the length of the call. Once it has gone, readers get
    // null or an empty view, while SetDNS and CertStore return an error.
    auto b = b_.lock();
    return b ? b->NetMapNoPeers() : nullptr;
  }
  ipn::ServeConfigView ServeConfig() override {
    auto b = b_.lock();
    return b ? b->ServeConfig() : ipn::ServeConfigView();
  }
  std::shared_ptr<qvtime::Clock> Clock() override { return clock_; }
  Error SetDNS(const Context& ctx, const std::string& name, const std::string& value) override {
    auto b = b_.lock();
    if (!b) return Error::New("backend gone");
    return b->SetDNS(ctx, name, value);
  }
  health::Tracker HealthTracker() override { return health_; }
  Result<std::shared_ptr<certStore>> CertStore() override {
    auto b = b_.lock();
    if (!b) return Error::New("backend gone");
    // Stays null without a system or a state store; getCertStore is then left to choose from the
    // remaining arguments.
    std::shared_ptr<ipn::StateStore> state = b->Sys() ? b->Sys()->StateStore.GetOK().first : nullptr;
    return getCertStore(state, hostinfo::GetEnvType(), b->CorvaneVarRoot(), "");
  }

 private:
  std::weak_ptr<ipnlocal::LocalBackend> b_;
  std::shared_ptr<qvtime::Clock> clock_;
  health::Tracker health_;
};

// Shared ownership, because background renewals and the refresh loop may keep it after the hook
// returns.
std::shared_ptr<certBackend> certBackendOf(ipnlocal::LocalBackend& b) {
  return std::make_shared<localCertBackend>(b);
}

Result<TLSCertKeyPair> getCertPEMHook(const Context& ctx, ipnlocal::LocalBackend& b, const std::string& domain,
                                      Duration min_validity) {
  std::shared_ptr<extension> e = extOf(b);
  if (!e) return errNoExt();
  Result<TLSCertKeyPair> pair = e->getCertPEMWithValidity(ctx, certBackendOf(b), domain, min_validity);
  if (pair.ok()) return pair;
  // Only errors are converted. The backend's clock is the base for a Retry-After given as a date,
  // so the delay agrees with the time the backend itself uses.
  return rateLimitedFrom(pair.error(), b.Clock()->Now());
}

std::shared_ptr<const tlsconn::KeyPair> getACMETLSALPNCertHook(ipnlocal::LocalBackend& b,
                                                               const ipnlocal::ClientHelloInfo& hello) {
  std::shared_ptr<extension> e = extOf(b);
  if (!e) return nullptr;
  return e->getACMETLSALPNCert(hello.ServerName, hello.SupportedProtos);
}

std::pair<std::string, bool> getACMETLSALPNProtoHook(ipnlocal::LocalBackend& b,
                                                     const ipnlocal::ClientHelloInfo& hello) {
  // Uses the same lookup as the certificate slot, so the protocol is accepted only when there is a
  // certificate to serve with it. A hello offering "acme-tls/1" for a name with no challenge gives
  // an empty protocol and false.
  if (getACMETLSALPNCertHook(b, hello)) return {std::string(kALPNProto), true};
  return {"", false};
}

// The backend's mutex is held during this call, so nothing added here may take it.
void updateCertRefreshLoopHook(ipnlocal::LocalBackend& b, ipn::State state, const ipn::ServeConfigView& sc) {
  if (std::shared_ptr<extension> e = extOf(b)) e->updateCertRefreshLoop(certBackendOf(b), state, sc);
}

// Ends the whole extension, not just the loop: running tasks are cancelled and waited for. The
// host may have shut it down already, in which case this returns at once.
void shutdownCertRefreshLoopHook(ipnlocal::LocalBackend& b) {
  if (std::shared_ptr<extension> e = extOf(b)) (void)e->Shutdown();
}

void configureCertsForTestHook(ipnlocal::LocalBackend& b, ipnlocal::CertGetter getter) {
  std::shared_ptr<extension> e = extOf(b);
  if (!e) return;
  MutexLock lk(e->mu);
  e->getCertForTest = std::move(getter);
}

void handleC2NTLSCertStatus(ipnlocal::LocalBackend& b, httpapi::ResponseWriter& w, const httpapi::Request& r) {
  std::shared_ptr<extension> e = extOf(b);
  if (!e) {
    httpapi::Error(w, errNoExt().Message(), 500);
    return;
  }
  // A local object is enough here, since the handler takes it by reference for this one call.
  localCertBackend cb(b);
  e->handleC2NTLSCertStatus(cb, w, r);
}

}  // namespace

// The backend argument goes unused, because each slot passes the backend in when it is called.
Result<std::shared_ptr<ipnext::Extension>> newExtension(logger::Logf logf, ipnext::SafeBackend&) {
  return std::shared_ptr<ipnext::Extension>(std::make_shared<extension>(std::move(logf)));
}

Error extension::Init(ipnext::Host&) { return Error(); }

void Init() {
  // Made before any backend can count or raise them.
  (void)counters();
  (void)certPendingWarnable();
  // False when the feature is disabled. Returning here leaves the extension and all slots unset
  // together, so the backend gives its own answers for missing certificate support.
  if (!feature::Register(extension::kName)) return;
  ipnext::RegisterExtension(std::string(extension::kName), newExtension);
  const std::string_view from = extension::kName;
  ipnlocal::HookGetCertPEM.Set(getCertPEMHook, from);
  ipnlocal::HookGetACMETLSALPNCert.Set(getACMETLSALPNCertHook, from);
  ipnlocal::HookGetACMETLSALPNProto.Set(getACMETLSALPNProtoHook, from);
  ipnlocal::HookUpdateCertRefreshLoop.Set(updateCertRefreshLoopHook, from);
  ipnlocal::HookShutdownCertRefreshLoop.Set(shutdownCertRefreshLoopHook, from);
  ipnlocal::HookConfigureCertsForTest.Set(configureCertsForTestHook, from);
  ipnlocal::HookHandleC2NTLSCertStatus.Set(handleC2NTLSCertStatus, from);
}

}  // namespace halvern::acme
