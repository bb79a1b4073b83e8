// Request checks, security headers, dispatch, the hello page and the access
// predicates.
#include <algorithm>

#include "base/ascii.h"
#include "base/check.h"
#include "base/html.h"
#include "base/sprintf.h"
#include "envknob/envknob.h"
#include "ipn/peerapi/server.h"
#include "qvweb/debug.h"
#include "util/clientmetric/clientmetric.h"

namespace halvern::peerapi {

namespace {

// The backend may have published these at start-up already.
clientmetric::Metric* counter(std::string_view name) {
  auto m = clientmetric::Default().GetOrCreate(name, clientmetric::Type::kCounter);
  if (!m.ok()) Fatal(m.error().Message());
  return *m;
}

clientmetric::Metric* metricInvalidRequests() {
  // The function-local static makes the lookup run once, on the first rejected request; later
  // calls reuse the pointer without going back to the registry.
  static clientmetric::Metric* m = counter("peerapi_invalid_requests");
  return m;
}

clientmetric::Metric* metricDNSCalls() {
  static clientmetric::Metric* m = counter("peerapi_dns");
  return m;
}

bool allowSelfIngress() {
  // The environment is read on the first call only, so a change made while the process runs has no
  // effect.
  static const bool v = envknob::LookupBool("QV_ALLOW_SELF_INGRESS").first;
  return v;
}

// Whether the comma-separated token list holds tok (letter case ignored).
bool hasToken(std::string_view list, std::string_view tok) {
  // For "gzip, Deflate" the first pass compares "gzip", the second trims " Deflate" and matches
  // "deflate". An empty list never enters the loop and gives false.
  while (!list.empty()) {
    const size_t comma = list.find(',');
    std::string_view t = list.substr(0, comma);
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
    if (ascii::EqualFold(t, tok)) return true;
    // This was the last token. Without the break, npos + 1 would wrap to 0, nothing would be
    // removed and the loop would never end.
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

// Guesses whether a browser is asking; any one sign is enough. A wrong yes only adds headers to
// the response, so the test can afford to be broad.
bool peerAPIRequestShouldGetSecurityHeaders(const httpapi::Request& r) {
  for (const std::string& v : r.header.Values("Accept-Encoding")) {
    if (hasToken(v, "deflate")) return true;
  }
  const std::string ua = r.header.Get("User-Agent");
  if (ua.starts_with("Mozilla/")) return true;
  // Long product lists are typical of browsers: "App/1.0 (Linux; x86) Lib/2" has three spaces and
  // counts, while "App/1.0 Lib/2" has one and does not.
  if (std::count(ua.begin(), ua.end(), ' ') > 2) return true;
  return !r.header.Get("Accept-Language").empty();
}

Handler::Handler(std::shared_ptr<Server> ps, std::shared_ptr<const connInfo> c, std::shared_ptr<peerapi::Backend> b)
    : ps_(std::move(ps)), c_(std::move(c)), b_(std::move(b)) {}

// An invalid peer node counts as untagged here, so the view is checked before its tags are read.
bool Handler::IsSelfUntagged() const {
  return c_->isSelf && !c_->selfNode.IsTagged() && !(c_->peerNode.Valid() && c_->peerNode.IsTagged());
}

logger::Logf Handler::Logf() const { return logger::WithPrefix(ps_->logf(), "peerapi: "); }

logger::Logf Handler::Logfv1() const { return logger::WithPrefix(ps_->logf(), "[v1] peerapi: "); }

// Asks the backend on each call and keeps nothing, so a changed grant applies to the next check
// even on an open connection. No answer becomes an empty map, which callers can search without a
// test.
corvcfg::PeerCapMap Handler::PeerCaps() const {
  auto caps = b_->PeerCaps(c_->remoteAddr.addr());
  return caps ? std::move(*caps) : corvcfg::PeerCapMap{};
}

bool Handler::peerHasCap(const corvcfg::peercap::Cap& cap) const { return PeerCaps().count(cap) != 0; }

bool Handler::canDebug() const {
  if (!c_->selfNode.Valid() || !c_->selfNode.HasCap(CapDebug())) return false;
  // This must stay ahead of the isSelf shortcut: a node of the same owner that carries this mark
  // is refused too.
  if (c_->peerNode.Valid() && c_->peerNode->UnsignedPeerAPIOnly) return false;
  if (c_->isSelf) return true;
  return peerHasCap(CapDebugPeer());
}

// The environment switch widens access only for nodes of the same owner; any other peer needs the
// capability.
bool Handler::canIngress() const {
  if (peerHasCap(CapIngress())) return true;
  return allowSelfIngress() && c_->isSelf;
}

bool Handler::isAddressValid(const netip::Addr& a) const {
  if (!a.IsValid()) return false;
  const corvcfg::NodeView& peer = c_->peerNode;
  if (peer.Valid()) {
    if (a.Is4() && peer->SelfNodeV4MasqAddrForThisPeer) return a == *peer->SelfNodeV4MasqAddrForThisPeer;
    if (a.Is6() && peer->SelfNodeV6MasqAddrForThisPeer) return a == *peer->SelfNodeV6MasqAddrForThisPeer;
  }
  if (!c_->selfNode.Valid() || !c_->selfNode->Addresses) return false;
  for (const netip::Prefix& p : *c_->selfNode->Addresses) {
    if (p.IsSingleIP() && p.addr() == a) return true;
  }
  return false;
}

// Returns the reason for refusal, or an empty string when the host is accepted. Apart from the
// literal "peer", only an IP address with a port passes, so a web page cannot reach the node
// through a DNS name that points at it.
std::string Handler::validateHost(const std::string& host) const {
  if (host == "peer") return "";
  auto ap = netip::ParseAddrPort(host);
  if (!ap.ok()) return ap.error().Message();
  if (!isAddressValid(ap->addr())) return Sprintf("%v not found in self addresses", ap->addr());
  return "";
}

void Handler::ServeHTTP(httpapi::ResponseWriter& w, const httpapi::Request& r) {
  std::string reason;
  if (!r.header.Get("Referer").empty()) {
    reason = "unexpected Referer";
  } else if (!r.header.Get("Origin").empty()) {
    reason = "unexpected Origin";
  } else {
    reason = validateHost(r.host);
  }
  // The reason goes to the log only; the client sees the same text for each kind of refusal.
  if (!reason.empty()) {
    metricInvalidRequests()->Add(1);
    Logf()("invalid request from %v: %v", c_->remoteAddr, reason);
    httpapi::Error(w, "invalid peerapi request", 403);
    return;
  }
  // Headers must be set before dispatch, since a handler may start the body and they could no
  // longer be added.
  if (peerAPIRequestShouldGetSecurityHeaders(r)) {
    w.Header().Set("Content-Security-Policy",
                   "default-src 'none'; frame-ancestors 'none'; script-src 'none'; script-src-elem 'none'; "
                   "script-src-attr 'none'; style-src 'unsafe-inline'");
    w.Header().Set("X-Frame-Options", "DENY");
    w.Header().Set("X-Content-Type-Options", "nosniff");
  }
  // Prefixes come before the built-in routes and the exact paths, so a registered prefix that
  // covers one of those takes its requests.
  if (const RouteHandler* h = LookupPeerAPIPrefixHandler(r.path)) {
    (*h)(*this, w, r);
    return;
  }
  if (r.path.starts_with("/dns-query")) {
    metricDNSCalls()->Add(1);
    handleDNSQuery(w, r);
    return;
  }
  // True means the request has been answered; on false the exact routes still get their turn.
  if (serveDebug(w, r)) return;
  if (const RouteHandler* h = LookupPeerAPIHandler(r.path)) {
    (*h)(*this, w, r);
    return;
  }
  if (r.path == "/") {
    handleHello(w);
    return;
  }
  httpapi::Error(w, "unsupported peerapi path", 404);
}

void Handler::handleHello(httpapi::ResponseWriter& w) const {
  // What the server's content sniffing would give an HTML body.
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  // Either view may be invalid, and the page then shows an empty name.
  const std::string who = c_->peerUser.Valid() ? c_->peerUser->DisplayName : std::string();
  const std::string device = c_->peerNode.Valid() ? c_->peerNode->ComputedName : std::string();
  std::string body = "<html>\n<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<body>\n";
  // Names are chosen by users, so they are escaped before entering the page: "Ann <Owner>" must
  // not become a tag.
  body += Sprintf("<h1>Hello, %s (%v)</h1>\n", HTMLEscape(who), c_->remoteAddr.addr());
  body += Sprintf("This is my Corvane device. Your device is %v.\n", HTMLEscape(device));
  if (c_->isSelf) body += "<p>You are the owner of this node.\n";
  w.Write(body);
}

}  // namespace halvern::peerapi
