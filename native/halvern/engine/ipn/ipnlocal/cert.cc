// The backend's certificate entry points; the certificate feature answers
// them through the slots of cert_hooks.h.
#include "ipn/c2n/c2n.h"
#include "ipn/ipnlocal/cert_hooks.h"
#include "ipn/ipnlocal/local_backend.h"

namespace halvern::ipnlocal {

// The ipnlocal:: qualifier is needed in these forwarders: a bare name would find the member
// function itself before the namespace's free function.
Result<TLSCertKeyPair> LocalBackend::GetCertPEM(const Context& ctx, const std::string& domain) {
  return ipnlocal::GetCertPEM(ctx, *this, domain);
}

Result<TLSCertKeyPair> LocalBackend::GetCertPEMWithValidity(const Context& ctx, const std::string& domain,
                                                            Duration min_validity) {
  return ipnlocal::GetCertPEMWithValidity(ctx, *this, domain, min_validity);
}

std::shared_ptr<const tlsconn::KeyPair> LocalBackend::getACMETLSALPNCert(const ClientHelloInfo& hello) {
  return ipnlocal::getACMETLSALPNCert(*this, hello);
}

std::pair<std::string, bool> LocalBackend::getACMETLSALPNProto(const ClientHelloInfo& hello) {
  return ipnlocal::getACMETLSALPNProto(*this, hello);
}

void LocalBackend::updateCertRefreshLoopLocked() {
  // Once shutdown has begun, the hook is no longer called, so a late state change cannot start the
  // refresh work again.
  if (shutdownCalled_) return;
  if (const auto& f = HookUpdateCertRefreshLoop.GetOrNil()) f(*this, state_, serve_->Config());
}

void registerCertC2N() {
  c2n::RegisterC2N("GET /tls-cert-status", [](c2n::Backend& cb, httpapi::ResponseWriter& w, const httpapi::Request& r) {
    // The slot is looked up at each request, not at registration, so this route may be registered
    // before the feature fills it.
    if (auto [f, ok] = HookHandleC2NTLSCertStatus.GetOk(); ok) {
      // Only the engine's backend serves control-to-node requests.
      auto* b = dynamic_cast<LocalBackend*>(&cb);
      if (!b) return httpapi::Error(w, "no backend", 500);
      return f(*b, w, r);
    }
    // Without the feature the answer is still a 200, and the body tells the caller that support is
    // missing.
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    w.Write(R"({"Missing":true})");
  });
}

}  // namespace halvern::ipnlocal
