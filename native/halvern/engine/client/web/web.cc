// Construction, dispatch, the mesh-address requirement, cross-site
// protection, the path prefix and the page assets.
#include "client/web/web.h"

#include <utility>
#include <vector>

#include "base/sprintf.h"
#include "client/local/local.h"
#include "client/web/web_assets.h"
#include "envknob/envknob.h"
#include "net/httpclient/url.h"
#include "net/netip/netip.h"
#include "qvweb/compserve/compserve.h"
#include "qvweb/vcstime/vcstime.h"
#include "runtime/callback_pool.h"
#include "util/pathclean/pathclean.h"
#include "util/rofs/rofs.h"
#include "version/distro/distro.h"

namespace halvern::web {

// Looks the shared pool up once, on the first call; the reference stays in a function static,
// which C++ initialises exactly once even under parallel calls. NewServer sends its start-up
// counter through it.
CallbackPool& webClientPool() {
  static CallbackPool& pool = CallbackPool::ForProcess({.name = "web-client", .max_workers = 8});
  return pool;
}

namespace {

constexpr std::string_view kServiceIPv4 = "100.100.100.100";
constexpr std::string_view kServiceIPv6Bracketed = "[fd7a:115c:a1e0::53]";
constexpr uint16_t kListenPort = 5252;

void plainError(httpapi::ResponseWriter& w, std::string_view msg, int code) { httpapi::Error(w, msg, code); }

// An empty prefix stays empty, which ServeHTTP reads as "no prefix". Otherwise the cleaned path
// gets exactly one leading slash: "p" becomes "/p" and "a//b/../c/" becomes "/a/c". Stripping the
// leading slashes and backslashes matters because the prefix ends up in a Location header, where
// browsers read "//name" as another host.
std::string normalisePrefix(std::string_view prefix) {
  if (prefix.empty()) return "";
  std::string c = pathclean::Clean(prefix);
  size_t k = 0;
  while (k < c.size() && (c[k] == '/' || c[k] == '\\')) ++k;
  return "/" + c.substr(k);
}

// The Host without a port (brackets removed).
std::string hostOnly(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    size_t e = host.find(']');
    if (e != std::string_view::npos) return std::string(host.substr(1, e - 1));
    return std::string(host);
  }
  const size_t c = host.find(':');
  if (c != std::string_view::npos && host.find(':', c + 1) == std::string_view::npos) {
    return std::string(host.substr(0, c));
  }
  return std::string(host);
}

}  // namespace

std::string csrfRefusal(const httpapi::Request& r, std::string_view originOverride) {
  // These methods pass whatever their headers say, so a route that changes settings has to use
  // another method to be covered by the checks below.
  if (r.method == "GET" || r.method == "HEAD" || r.method == "OPTIONS") return "";
  const std::string site = r.header.Get("Sec-Fetch-Site");
  // Browsers set this header themselves and page scripts cannot. When present it decides alone:
  // "same-origin" passes even without an Origin, while other values, "same-site" and "none"
  // included, are refused. The Origin comparison below serves clients that leave it out.
  if (site == "same-origin") return "";
  if (!site.empty()) return Sprintf("CSRF request denied with Sec-Fetch-Site %q", site);
  if (r.host.empty()) return "CSRF request denied with no Host header";
  const std::string origin = r.header.Get("Origin");
  if (origin.empty()) return "CSRF request denied with no Origin header";
  Result<httpclient::URL> u = httpclient::ParseURL(origin);
  if (!u.ok()) return Sprintf("CSRF request denied with invalid Origin %q", origin);
  if (u->host.empty()) return "CSRF request denied with no host in the Origin header";
  const std::string want = originOverride.empty() ? r.host : std::string(originOverride);
  if (u->host != want) return Sprintf("CSRF request denied with mismatched Origin %q and Host %q", u->host, want);
  return "";
}

// Built once and deliberately not freed, so the reference holds until the process ends. The digest
// lets the browser run the page's one inline script; a script that no longer matches it would be
// blocked.
const std::string& contentSecurityPolicy() {
  static const std::string* csp = new std::string(
      std::string("default-src 'self'; img-src * data:; script-src 'self' 'sha384-") + kInlineScriptSHA384 + "'");
  return *csp;
}

// Fills in a logger and a clock when none are given, but not a local client: NewServer does that,
// so a Server made directly needs its lc set. The settings are const from here on, which lets
// parallel requests read them without a lock.
Server::Server(ServerSettings s)
    : mode_(std::move(s.mode)),
      logf_(s.logf ? std::move(s.logf) : logger::FromLines(logger::StdLog)),
      lc_(std::move(s.lc)),
      timeNow_(s.timeNow ? std::move(s.timeNow) : std::function<Time()>([] { return Time::Now(); })),
      cgiMode_(s.cgiMode),
      pathPrefix_(normalisePrefix(s.pathPrefix)),
      originOverride_(std::move(s.originOverride)),
      newAuthURL_(std::move(s.newAuthURL)),
      waitAuthURL_(std::move(s.waitAuthURL)),
      distro_(std::move(s.distro)),
      qnapOrigin_(std::move(s.qnapOrigin)),
      synologyAuthCGI_(std::move(s.synologyAuthCGI)) {}

// Refuses bad settings before anything is built or counted. Manage mode needs both identity-check
// functions because its sessions are confirmed through them; the other two modes start without.
Result<std::shared_ptr<Server>> NewServer(ServerSettings s) {
  if (s.mode.empty()) return Error::New("must specify a Mode");
  if (s.mode != kLoginServerMode && s.mode != kManageServerMode && s.mode != kReadOnlyServerMode) {
    return Error::New("invalid Mode provided");
  }
  if (s.mode == kManageServerMode) {
    if (!s.newAuthURL) return Error::New("must provide a NewAuthURL implementation");
    if (!s.waitAuthURL) return Error::New("must provide WaitAuthURL implementation");
  }
  if (!s.lc) s.lc = NewLocalClient(std::make_shared<local::Client>());
  auto srv = std::make_shared<Server>(std::move(s));
  // Development mode (a JavaScript toolchain it would download and run) is
  // not built; the knob is only reported.
  if (envknob::boolOr("QV_DEBUG_WEB_CLIENT_DEV", false)) {
    srv->logf_("web client development mode is not in this build");
  }
  // Counts the start under a name chosen by mode. This is best effort: a refused submission or a
  // failed call is ignored, and the new server does not depend on it.
  std::string counter = "web_client_initialization";
  if (srv->mode_ == kLoginServerMode) counter = "web_login_client_initialization";
  if (srv->mode_ == kReadOnlyServerMode) counter = "web_readonly_client_initialization";
  (void)webClientPool().TrySubmit([lc = srv->lc_, counter] {
    // Runs on a pool worker, so NewServer does not wait for the local API. The task holds its own
    // reference to the client and its own five-second limit, and so works even if the server is
    // dropped meanwhile.
    auto [ctx, cancel] = WithTimeout(Background(), 5 * kSecond);
    (void)lc->IncrementCounter(ctx, counter, 1);
    cancel();
  });
  return srv;
}

void Server::Shutdown() { logf_("web.Server: shutting down"); }

// Counts whatever the map holds, pending sessions and expired ones not yet dropped included.
size_t Server::sessionCount() {
  MutexLock l(sessionsMu_);
  return browserSessions_.size();
}

std::string Server::distro() const { return distro_.empty() ? std::string(distro::Get()) : distro_; }

void Server::ServeHTTP(httpapi::ResponseWriter& w, const httpapi::Request& r) {
  if (!(cgiMode_ && !pathPrefix_.empty())) return serve(w, r);
  std::string prefix = pathPrefix_;
  if (prefix.front() != '/') prefix.insert(prefix.begin(), '/');
  // The closing slash keeps "/p" from matching "/px". A request for "/p" itself does not match
  // either and is redirected to "/p/".
  if (prefix.back() != '/') prefix += '/';
  if (!r.path.starts_with(prefix)) {
    w.Header().Set("Location", prefix);
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
    w.WriteHeader(302);
    return;
  }
  httpapi::Request r2 = r;
  // Keeps the prefix's last slash as the new path's first: with "/p/" (3 characters),
  // "/p/api/auth" is cut at 2 and becomes "/api/auth", and "/p/" becomes "/".
  r2.path = r.path.substr(prefix.size() - 1);
  serve(w, r2);
}

void Server::serve(httpapi::ResponseWriter& w, const httpapi::Request& r) {
  if (mode_ == kManageServerMode) {
    // On false the answer, a redirect or an error, has already been written; going on would write
    // a second one.
    if (!requireCorvaneIP(w, r)) return;
    if (r.method == "GET" && r.path == "/ok") {
      w.WriteHeader(204);
      return;
    }
    // Set ahead of the routing, so the answers below carry them in manage mode, errors included.
    // DENY keeps other pages from showing this one in a frame.
    w.Header().Set("X-Frame-Options", "DENY");
    w.Header().Set("Content-Security-Policy", contentSecurityPolicy());
    w.Header().Set("Cross-Origin-Resource-Policy", "same-origin");
  }
  if (r.path == "/metrics") {
    httpapi::Request r2 = r;
    // Rewrites the path to the "/api/local/" form that the proxy maps to the local API, where it
    // arrives as "/localapi/v0/usermetrics".
    r2.path = "/api/local/v0/usermetrics";
    return serveMetrics(w, r2);
  }
  if (r.path.starts_with("/api/")) {
    // DNS rebinding: the API answers only at addresses that are ours.
    if (!hostAllowed(r)) return plainError(w, "forbidden host", 403);
    // Outside a NAS nothing proves who the viewer of the login modes is.
    if (mode_ != kManageServerMode && distro() != "qnap" && distro() != "synology") {
      return plainError(w, "not authorized", 401);
    }
    // These routes come before authorizeRequest because a viewer without a session needs them to
    // obtain one.
    if (r.method == "GET") {
      if (r.path == "/api/auth") return serveAPIAuth(w, r);
      if (r.path == "/api/auth/session/new") return serveAPIAuthSessionNew(w, r);
      if (r.path == "/api/auth/session/wait") return serveAPIAuthSessionWait(w, r);
    }
    // authorizeRequest writes its own refusal in manage mode and nothing in the NAS modes, so the
    // next line answers just for the latter. A change on either side must keep it at one answer
    // per request.
    if (authorizeRequest(w, r)) return csrfProtect(w, r);
    if (mode_ != kManageServerMode) plainError(w, "not authorized", 401);
    return;
  }
  serveAssets(w, r);
}

void Server::serveMetrics(httpapi::ResponseWriter& w, const httpapi::Request& r) { proxyRequestToLocalAPI(w, r); }

// With DNS rebinding a foreign name points at our address, but the browser still sends that name
// as Host, so it is the Host that is checked. The service addresses pass without a status call; if
// the status cannot be had, the host is refused.
bool Server::hostAllowed(const httpapi::Request& r) {
  const std::string h = hostOnly(r.host);
  if (h == kServiceIPv4 || h == "fd7a:115c:a1e0::53") return true;
  // Matches the override whole or by its host part: "nas.local:8080" also admits "nas.local" and
  // "nas.local:9000".
  if (!originOverride_.empty() && (r.host == originOverride_ || h == hostOnly(originOverride_))) return true;
  Result<ipnstate::Status> st = lc_->status(r.ctx, "?peers=false");
  if (!st.ok()) return false;
  // Names stop here, as they do not parse as addresses. Comparing parsed addresses rather than
  // text makes different spellings of one IPv6 address equal.
  Result<netip::Addr> a = netip::ParseAddr(h);
  if (!a.ok()) return false;
  if (st->CorvaneIPs) {
    for (const netip::Addr& ip : *st->CorvaneIPs) {
      if (ip == *a) return true;
    }
  }
  if (st->Self && st->Self->CorvaneIPs) {
    for (const netip::Addr& ip : *st->Self->CorvaneIPs) {
      if (ip == *a) return true;
    }
  }
  return false;
}

// Lets a request pass when Host is a service address or the node's own address with the listen
// port. Otherwise it writes a 301 to the right address, or a 500 if the status fails, and returns
// false.
bool Server::requireCorvaneIP(httpapi::ResponseWriter& w, const httpapi::Request& r) {
  std::string_view host = r.host;
  // Browsers leave out the default port 80, so both forms must match. The stripped form counts
  // just for the service addresses; the node's own are compared with the full Host below.
  if (host.ends_with(":80")) host.remove_suffix(3);
  if (host == kServiceIPv4 || host == kServiceIPv6Bracketed) return true;
  Result<ipnstate::Status> st = lc_->status(r.ctx, "?peers=false");
  if (!st.ok()) {
    logf_("error getting status: %v", st.error());
    plainError(w, "internal error", 500);
    return false;
  }
  const auto [v4, v6] = selfNodeAddresses(r, *st);
  if (!v4.empty() && r.host == Sprintf("%s:%d", v4, kListenPort)) return true;
  if (!v6.empty() && r.host == Sprintf("[%s]:%d", v6, kListenPort)) return true;
  Result<netip::AddrPort> hp = netip::ParseAddrPort(r.host);
  std::string newHost;
  // Keeps a viewer who came by IPv6 on IPv6: "[fd7a:115c:a1e0::1]:80" parses and is sent to the
  // IPv6 address, while "mydevice" does not parse and gets IPv4. Without an IPv4 address the IPv6
  // one is used.
  if ((hp.ok() && hp->addr().Is6() && !v6.empty()) || v4.empty()) {
    newHost = Sprintf("[%s]:%d", v6, kListenPort);
  } else {
    newHost = Sprintf("%s:%d", v4, kListenPort);
  }
  std::string url = "http://" + newHost + r.path;
  if (!r.raw_query.empty()) url += "?" + r.raw_query;
  w.Header().Set("Location", url);
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(301);
  return false;
}

std::pair<std::string, std::string> Server::selfNodeAddresses(const httpapi::Request& r,
                                                              const ipnstate::Status& st) {
  std::optional<netip::Addr> v4, v6;
  if (st.CorvaneIPs) {
    for (const netip::Addr& ip : *st.CorvaneIPs) {
      if (ip.Is4()) v4 = ip;
      if (ip.Is6()) v6 = ip;
      if (v4 && v6) break;
    }
  }
  // A peer may know this node under a masquerade address, and a redirect to the real one would not
  // fit it, so the peer's view replaces the node's own. A failed lookup is no error: the own
  // addresses stand.
  Result<apitype::WhoIsResponse> who = lc_->WhoIs(r.ctx, r.remote_addr);
  if (who.ok() && who->Node) {
    if (who->Node->SelfNodeV4MasqAddrForThisPeer) v4 = *who->Node->SelfNodeV4MasqAddrForThisPeer;
    if (who->Node->SelfNodeV6MasqAddrForThisPeer) v6 = *who->Node->SelfNodeV6MasqAddrForThisPeer;
  }
  return {v4 ? v4->String() : std::string(), v6 ? v6->String() : std::string()};
}

bool Server::authorizeRequest(httpapi::ResponseWriter& w, const httpapi::Request& r) {
  if (mode_ == kManageServerMode) {
    sessionLookup s = getSession(r);
    // Tested before the open routes below, so those too refuse a viewer who does not come over the
    // mesh.
    if (s.err && Is(s.err, errNotUsingCorvane())) {
      plainError(w, "must access over corvane", 401);
      return false;
    }
    // The page can show the node before sign-in: these two routes need a mesh viewer but no
    // session.
    if ((r.method == "GET" && r.path == "/api/data") ||
        (r.method == "POST" && r.path == "/api/device-details-click")) {
      return true;
    }
    if (!r.path.starts_with("/api/")) return true;
    if (!s.err && s.session && s.session->isAuthorized(timeNow_())) return true;
    // Such a session cannot become authorised, so the viewer is told why instead of getting the
    // plain text that invites another sign-in.
    if (!s.err && s.session && s.session->CheckUnsupported) {
      plainError(w, "identity check not supported by coordination server", 401);
      return false;
    }
    plainError(w, "no valid session", 401);
    return false;
  }
  const std::string d = distro();
  if (d == "qnap") {
    Result<bool> ok = authorizeQNAP(r);
    // A failed check counts as a refusal; its error text is dropped here and serve writes a plain
    // 401.
    return ok.ok() && *ok;
  }
  if (d == "synology") {
    Result<bool> ok = authorizeSynology(r);
    return ok.ok() && *ok;
  }
  // Without a NAS sign-in nothing proves who the viewer is.
  return false;
}

// The last gate before a handler, run after authorisation, so a refused request has changed
// nothing.
void Server::csrfProtect(httpapi::ResponseWriter& w, const httpapi::Request& r) {
  const std::string refusal = csrfRefusal(r, originOverride_);
  if (!refusal.empty()) return plainError(w, refusal, 403);
  if (mode_ == kManageServerMode) return serveAPI(w, r);
  serveLoginAPI(w, r);
}

void Server::serveAssets(httpapi::ResponseWriter& w, const httpapi::Request& r) {
  // Built on the first request and shared by all servers in the process.
  static const rofs::FSPtr fsys = vcstime::FS(BuildFS());
  std::string path = r.path;
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (path.empty()) path = "index.html";
  if (path.starts_with("assets/")) w.Header().Set("Cache-Control", "public, max-age=31535996");
  Error err = compserve::ServeFile(w, r, *fsys, path);
  // An unknown path is taken for one of the page's own routes and gets index.html with 200. The
  // cache header must go first, or browsers would keep the page under the missing asset's name.
  // This relies on ServeFile having sent nothing when it reports a missing file.
  if (err && Is(err, rofs::ErrNotExist())) {
    w.Header().Del("Cache-Control");
    err = compserve::ServeFile(w, r, *fsys, "index.html");
    if (err && Is(err, rofs::ErrNotExist())) return plainError(w, "404 page not found", 404);
  }
  if (err) {
    logf_("web client: serving %q: %v", path, err);
    plainError(w, "internal error", 500);
  }
}

// Takes the encoder's Result as it is, so a value that fails to encode becomes a 500 with the
// error as plain text rather than half an answer.
void writeJSONText(httpapi::ResponseWriter& w, Result<std::string> json) {
  if (!json.ok()) {
    w.Header().Set("Content-Type", "text/plain");
    w.WriteHeader(500);
    w.Write(json.error().Message());
    return;
  }
  w.Header().Set("Content-Type", "application/json");
  w.Write(*json + "\n");
}

}  // namespace halvern::web
