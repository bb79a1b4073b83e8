// The serve-configuration route.
#include <string>

#include "base/sprintf.h"
#include "ipn/localapi/localapi.h"
#include "ipn/localapi/localapi_internal.h"
#include "types/wire/codec.h"
#include "version/version.h"

namespace halvern::localapi {

// Answers reads and writes of the serve configuration. A GET returns the backend's current config
// as JSON with its version in the Etag header, and a POST decodes a new config and hands it to the
// backend together with the caller's If-Match value. The POST steps keep their order because
// authorization depends on the decoded content. The mismatch error is one shared object,
// recognised with Is, so that a conflicting write gets a 412 instead of the general error reply.
const Error& ErrETagMismatch() {
  static const Error err = Error::New("etag mismatch");
  return err;
}

namespace {

constexpr size_t kMaxServeConfigBody = 4 << 20;

// goos names the platform whose rules apply; this build is never
// sandboxed.
Error authorizeServeConfigForGOOSAndUserContext(std::string_view goos, const ipn::ServeConfig& sc, Handler& h) {
  (void)goos;
  constexpr bool kSandboxed = false;
  if (kSandboxed) return Error();
  // The admin rule covers just configs that serve a path or a Unix socket; other configs pass with
  // the write permission the route has already checked.
  if (!sc.HasPathHandler() && !sc.IsServingUnixAny()) return Error();
  // A request without an actor is judged as ipnauth::Self().
  const ipnauth::Actor& actor = h.Actor ? *h.Actor : ipnauth::Self();
  if (actor.IsLocalAdmin(h.LocalBackend()->OperatorUserID())) return Error();
  return Error::New(
      "must be root, or be an operator and able to run 'sudo corvane' to serve a path or Unix socket");
}

void serveServeConfig(Handler& h, httpapi::ResponseWriter& w, const httpapi::Request& r) {
  if (r.method == "GET") {
    if (!h.PermitRead) return httpapi::Error(w, "serve config denied", 403);
    auto res = h.LocalBackend()->ServeConfigETag();
    if (!res.ok()) return httpapi::Error(w, res.error().Message(), 500);
    const auto& [config, etag] = *res;
    // With no config to show, the reply is still a 200 with an Etag, and its body is the JSON
    // literal null.
    std::string js = "null";
    if (config.Valid()) {
      Result<std::string> m = wire::Marshal(*config.get());
      if (!m.ok()) return httpapi::Error(w, "error encoding config: " + m.error().Message(), 500);
      js = *m;
    }
    w.Header().Set("Etag", etag);
    w.Header().Set("Content-Type", "application/json");
    w.Write(js);
    return;
  }
  if (r.method == "POST") {
    if (!h.PermitWrite) return httpapi::Error(w, "serve config denied", 403);
    ipn::ServeConfig sc;
    Result<std::string> body = ReadBody(r, kMaxServeConfigBody);
    // A body that could not be read and a body that could not be decoded end in the same error
    // reply.
    Error err = body.ok() ? wire::Unmarshal(*body, &sc) : body.error();
    if (err) return WriteErrorJSON(w, Errorf("decoding config: %w", err));
    if (Error aerr = authorizeServeConfigForGOOSAndUserContext(version::OS(), sc, h)) {
      return httpapi::Error(w, aerr.Message(), 401);
    }
    if (Error serr = h.LocalBackend()->SetServeConfig(sc, r.header.Get("If-Match"))) {
      if (Is(serr, ErrETagMismatch())) return httpapi::Error(w, serr.Message(), 412);
      return WriteErrorJSON(w, Errorf("updating config: %w", serr));
    }
    w.WriteHeader(200);
    return;
  }
  httpapi::Error(w, "method not allowed", 405);
}

}  // namespace

void RegisterServeConfigRoute() { Register("serve-config", serveServeConfig); }

}  // namespace halvern::localapi
