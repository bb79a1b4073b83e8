// The control-to-node certificate status: reads the store, never issues.
#include "corvcfg/messages.h"
#include "feature/acme/extension.h"
#include "types/wire/codec.h"

namespace halvern::acme {
namespace {

std::string rfc3339UTCSeconds(Time t) {
  const Time u = t.UTC();
  return u.Add(-Duration(u.Nanosecond())).FormatRFC3339Nano();
}

}  // namespace

void extension::handleC2NTLSCertStatus(certBackend& b, httpapi::ResponseWriter& w, const httpapi::Request& r) {
  Result<std::shared_ptr<certStore>> cs = b.CertStore();
  if (!cs.ok()) return httpapi::Error(w, cs.error().Message(), 500);
  const std::string domain = r.FormValue("domain");
  if (domain.empty()) return httpapi::Error(w, "no 'domain'", 400);

  corvcfg::C2NTLSCertInfo info;
  Result<TLSCertKeyPair> pair = getCertPEMCached(**cs, domain, b.Clock()->Now());
  if (!pair.ok()) {
    info.Error = pair.error().Message();
    if (Is(pair.error(), errCertExpired())) {
      info.Expired = true;
    } else if (Is(pair.error(), ipn::ErrStateNotExist())) {
      info.Missing = true;
      info.Error = "no certificate";
    }
  } else {
    info.Valid = true;
    std::string_view rest = pair->CertPEM;
    std::optional<PEMBlock> block = decodePEMBlock(&rest);
    if (!block) {
      info.Error = "invalid PEM";
      info.Valid = false;
    } else if (Result<tlsconn::Certificate> leaf = tlsconn::Certificate::ParseDER(block->bytes); !leaf.ok()) {
      info.Error = "invalid certificate: " + leaf.error().Message();
      info.Valid = false;
    } else {
      info.NotBefore = rfc3339UTCSeconds(leaf->NotBefore());
      info.NotAfter = rfc3339UTCSeconds(leaf->NotAfter());
    }
  }
  Result<std::string> body = wire::Marshal(info);
  if (!body.ok()) return httpapi::Error(w, body.error().Message(), 500);
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  w.Write(*body + "\n");
}

}  // namespace halvern::acme
