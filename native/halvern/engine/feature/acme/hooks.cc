// Registration at process start and the backend's certificate slots.
#include "feature/feature.h"
#include "feature/acme/extension.h"
#include "ipn/ipnlocal/local_backend.h"

namespace halvern::acme {
namespace {

std::shared_ptr<extension> extOf(ipnlocal::LocalBackend& b) { return ipnlocal::GetExt<extension>(b.extHost()); }

Result<TLSCertKeyPair> getCertPEMHook(const Context& ctx, ipnlocal::LocalBackend& b, const std::string& domain,
                                      Duration min_validity) {
  std::shared_ptr<extension> e = extOf(b);
  if (!e) return errNoExt();
  Result<TLSCertKeyPair> pair = e->getCertPEMWithValidity(ctx, b, domain, min_validity);
  if (pair.ok()) return pair;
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
  if (getACMETLSALPNCertHook(b, hello)) return {std::string(kALPNProto), true};
  return {"", false};
}

void updateCertRefreshLoopHook(ipnlocal::LocalBackend& b, ipn::State state, const ipn::ServeConfigView& sc) {
  if (std::shared_ptr<extension> e = extOf(b)) e->updateCertRefreshLoop(b, state, sc);
}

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
  e->handleC2NTLSCertStatus(b, w, r);
}

}  // namespace

Result<std::shared_ptr<ipnext::Extension>> newExtension(logger::Logf logf, ipnext::SafeBackend&) {
  return std::shared_ptr<ipnext::Extension>(std::make_shared<extension>(std::move(logf)));
}

Error extension::Init(ipnext::Host&) { return Error(); }

void Init() {
  // Made before any backend can count or raise them.
  (void)counters();
  (void)certPendingWarnable();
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
