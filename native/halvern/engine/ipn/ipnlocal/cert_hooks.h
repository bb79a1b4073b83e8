// File: ipn/ipnlocal/cert_hooks.h
//
// The backend's certificate slots. The optional certificate feature fills
// them once at process start (feature::Hook setters, naming "acme"); the
// backend calls them and, where a slot is empty, falls back to the answers
// below ("cert support not compiled in this build", no challenge
// certificate, nothing to refresh or shut down).
//
// Slots are filled before any backend exists and only read afterwards.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "feature/feature.h"
#include "ipn/cert_pair.h"
#include "ipn/notify.h"
#include "ipn/serve.h"
#include "net/httpapi/httpapi.h"
#include "net/tlsconn/certificate.h"
#include "runtime/context.h"

namespace halvern::ipnlocal {

class LocalBackend;

using TLSCertKeyPair = ipn::TLSCertKeyPair;

// What a TLS listener knows of a client's hello when it picks a certificate.
struct ClientHelloInfo {
  std::string ServerName;                    // SNI; empty when none
  std::vector<std::string> SupportedProtos;  // ALPN, as offered
};

// Answers a domain with a pair, for tests that bypass issuance.
using CertGetter = std::function<Result<TLSCertKeyPair>(const std::string& domain)>;

// "cert support not compiled in this build"
inline const Error& errNoCerts() {
  static const Error& e = *new Error(Error::New("cert support not compiled in this build"));
  return e;
}

inline feature::Hook<Result<TLSCertKeyPair>(const Context& ctx, LocalBackend& b, const std::string& domain,
                                            Duration min_validity)>
    HookGetCertPEM;
inline feature::Hook<std::shared_ptr<const tlsconn::KeyPair>(LocalBackend& b, const ClientHelloInfo& hello)>
    HookGetACMETLSALPNCert;
inline feature::Hook<std::pair<std::string, bool>(LocalBackend& b, const ClientHelloInfo& hello)>
    HookGetACMETLSALPNProto;
// Called with the backend's mutex held.
inline feature::Hook<void(LocalBackend& b, ipn::State state, const ipn::ServeConfigView& sc)>
    HookUpdateCertRefreshLoop;
inline feature::Hook<void(LocalBackend& b)> HookShutdownCertRefreshLoop;
inline feature::Hook<void(LocalBackend& b, CertGetter getter)> HookConfigureCertsForTest;
inline feature::Hook<void(LocalBackend& b, httpapi::ResponseWriter& w, const httpapi::Request& r)>
    HookHandleC2NTLSCertStatus;

// Registers "GET /tls-cert-status"; once per process.
void registerCertC2N();

// A pair for domain that stays valid at least min_validity (0: any valid
// pair); errNoCerts without the feature.
inline Result<TLSCertKeyPair> GetCertPEMWithValidity(const Context& ctx, LocalBackend& b, const std::string& domain,
                                                     Duration min_validity) {
  if (auto [f, ok] = HookGetCertPEM.GetOk(); ok) return f(ctx, b, domain, min_validity);
  return errNoCerts();
}

inline Result<TLSCertKeyPair> GetCertPEM(const Context& ctx, LocalBackend& b, const std::string& domain) {
  return GetCertPEMWithValidity(ctx, b, domain, Duration::zero());
}

// The TLS-ALPN-01 challenge certificate for hello; none without the feature.
inline std::shared_ptr<const tlsconn::KeyPair> getACMETLSALPNCert(LocalBackend& b, const ClientHelloInfo& hello) {
  if (auto [f, ok] = HookGetACMETLSALPNCert.GetOk(); ok) return f(b, hello);
  return nullptr;
}

// ("acme-tls/1", true) while a challenge certificate answers hello.
inline std::pair<std::string, bool> getACMETLSALPNProto(LocalBackend& b, const ClientHelloInfo& hello) {
  if (auto [f, ok] = HookGetACMETLSALPNProto.GetOk(); ok) return f(b, hello);
  return {"", false};
}

}  // namespace halvern::ipnlocal
