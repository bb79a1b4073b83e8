// The serve-configuration route.
#include <string>

#include "base/sprintf.h"
#include "ipn/localapi/localapi.h"
#include "ipn/localapi/localapi_internal.h"
#include "types/wire/codec.h"

namespace halvern::localapi {

const Error& ErrETagMismatch() {
  static const Error err = Error::New("etag mismatch");
  return err;
}

namespace {

constexpr size_t kMaxServeConfigBody = 4 << 20;

template <typename Web>
bool AnyWebHandler(const Web& web, bool (*pred)(const ipn::HTTPHandler&)) {
  if (!web) return false;
  for (const auto& [hp, conf] : *web) {
    if (!conf || !conf->Handlers) continue;
    for (const auto& [mount, handler] : *conf->Handlers) {
      if (handler && pred(*handler)) return true;
    }
  }
  return false;
}

bool ServesPath(const ipn::HTTPHandler& h) { return !h.Path.empty(); }
bool ProxiesUnix(const ipn::HTTPHandler& h) { return h.Proxy.starts_with("unix:"); }

template <typename TCP>
bool AnyUnixForward(const TCP& tcp) {
  if (!tcp) return false;
  for (const auto& [port, handler] : *tcp) {
    if (handler && handler->TCPForward.starts_with("unix:")) return true;
  }
  return false;
}

bool HasPathHandler(const ipn::ServeConfig& sc) {
  if (AnyWebHandler(sc.Web, ServesPath)) return true;
  if (sc.Services) {
    for (const auto& [name, svc] : *sc.Services) {
      if (svc && AnyWebHandler(svc->Web, ServesPath)) return true;
    }
  }
  if (sc.Foreground) {
    for (const auto& [id, fg] : *sc.Foreground) {
      if (fg && HasPathHandler(*fg)) return true;
    }
  }
  return false;
}

bool IsServingUnixAny(const ipn::ServeConfig& sc) {
  if (AnyUnixForward(sc.TCP) || AnyWebHandler(sc.Web, ProxiesUnix)) return true;
  if (sc.Services) {
    for (const auto& [name, svc] : *sc.Services) {
      if (svc && (AnyUnixForward(svc->TCP) || AnyWebHandler(svc->Web, ProxiesUnix))) return true;
    }
  }
  if (sc.Foreground) {
    for (const auto& [id, fg] : *sc.Foreground) {
      if (fg && IsServingUnixAny(*fg)) return true;
    }
  }
  return false;
}

// goos names the platform whose rules apply; this build is never
// sandboxed.
Error authorizeServeConfigForGOOSAndUserContext(std::string_view goos, const ipn::ServeConfig& sc, Handler& h) {
  (void)goos;
  constexpr bool kSandboxed = false;
  if (kSandboxed) return Error();
  if (!HasPathHandler(sc) && !IsServingUnixAny(sc)) return Error();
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
    Error err = body.ok() ? wire::Unmarshal(*body, &sc) : body.error();
    if (err) return WriteErrorJSON(w, Errorf("decoding config: %w", err));
    if (Error aerr = authorizeServeConfigForGOOSAndUserContext("linux", sc, h)) {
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
