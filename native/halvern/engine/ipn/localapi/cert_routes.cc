// The "cert/" route: a certificate and its key for one of the node's names.
#include <string>
#include <string_view>

#include "ipn/localapi/localapi.h"
#include "ipn/localapi/localapi_internal.h"
#include "qvtime/duration.h"
#include "qvweb/qvweb.h"

namespace halvern::localapi {
namespace {

// This must stay in step with the name given to Register at the end of the file: serveCert cuts
// the domain out of the path by this length and answers 500 when the prefix does not match.
constexpr std::string_view kCertPrefix = "/localapi/v0/cert/";

// Accepts the same names as the branches of serveKeyPair, with empty standing for "cert". A type
// added in one place only would be refused here or, after a fetch, there.
bool validCertType(std::string_view t) { return t.empty() || t == "cert" || t == "crt" || t == "key" || t == "pair"; }

void serveKeyPair(httpapi::ResponseWriter& w, const httpapi::Request& r, const ipn::TLSCertKeyPair& p) {
  const std::string t = r.FormValue("type");
  w.Header().Set("Content-Type", "text/plain");
  if (t.empty() || t == "cert" || t == "crt") {
    w.Write(p.CertPEM);
  } else if (t == "key") {
    w.Write(p.KeyPEM);
  } else if (t == "pair") {
    // The key comes first and the certificate follows in the same body, with nothing written
    // between them.
    w.Write(p.KeyPEM);
    w.Write(p.CertPEM);
  } else {
    httpapi::Error(w, "invalid type; want \"cert\" (default), \"key\", or \"pair\"", 400);
  }
}

void serveCert(Handler& h, httpapi::ResponseWriter& w, const httpapi::Request& r) {
  // Either permission is enough; a caller without write access can still hold the one for
  // certificates.
  if (!h.PermitWrite && !h.PermitCert) return httpapi::Error(w, "cert access denied", 403);
  if (!r.path.starts_with(kCertPrefix)) return httpapi::Error(w, "internal handler config wired wrong", 500);
  Result<std::string> domain = httpapi::PathUnescape(std::string_view(r.path).substr(kCertPrefix.size()));
  if (!domain.ok()) return httpapi::Error(w, domain.error().Message(), 400);
  // Zero is passed on when the parameter is absent, the same value that "0s" parses to.
  Duration minValidity = Duration::zero();
  if (const std::string mv = r.FormValue("min_validity"); !mv.empty()) {
    Result<Duration> d = qvtime::ParseDuration(mv);
    if (!d.ok()) return httpapi::Error(w, "invalid validity parameter: " + d.error().Message(), 400);
    minValidity = *d;
  }
  // An unknown type is refused before anything is issued for it.
  if (!validCertType(r.FormValue("type"))) {
    return httpapi::Error(w, "invalid type; want \"cert\" (default), \"key\", or \"pair\"", 400);
  }
  Result<ipn::TLSCertKeyPair> pair = h.LocalBackend()->GetCertPEMWithValidity(r.ctx, *domain, minValidity);
  if (!pair.ok()) {
    // An error that carries its own HTTP status keeps its code, message and headers, so a rate
    // limit reaches the client as 429 with Retry-After. The headers are added before Error writes
    // the answer.
    if (const auto* s = As<qvweb::HTTPStatuser>(pair.error())) {
      const qvweb::HTTPError he = s->HTTPStatus();
      if (he.Header) {
        for (const auto& [k, vs] : he.Header->Fields()) {
          for (const std::string& v : vs) w.Header().Add(k, v);
        }
      }
      return httpapi::Error(w, he.Msg, he.Code);
    }
    return httpapi::Error(w, pair.error().Message(), 500);
  }
  serveKeyPair(w, r, *pair);
}

}  // namespace

void RegisterCertRoute() { Register("cert/", serveCert); }

}  // namespace halvern::localapi
