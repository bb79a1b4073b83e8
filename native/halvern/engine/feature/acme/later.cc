// Neutral stand-ins for the issuing path, the refresh loop and the status
// route; each is replaced by its behaviour.
#include "feature/acme/extension.h"

namespace halvern::acme {

Result<TLSCertKeyPair> extension::getCertPEMWithValidity(const Context&, ipnlocal::LocalBackend&,
                                                         const std::string& domain, Duration) {
  ipnlocal::CertGetter override_getter;
  {
    MutexLock lk(mu);
    override_getter = getCertForTest;
  }
  if (override_getter) return override_getter(domain);
  return Error::New("acme: certificate issuance is not available yet");
}

void extension::updateCertRefreshLoop(ipnlocal::LocalBackend&, ipn::State, const ipn::ServeConfigView&) {}

void extension::handleC2NTLSCertStatus(ipnlocal::LocalBackend&, httpapi::ResponseWriter& w, const httpapi::Request&) {
  httpapi::Error(w, "acme: certificate status is not available yet", 501);
}

}  // namespace halvern::acme
