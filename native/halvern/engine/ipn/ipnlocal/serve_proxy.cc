// The serve reverse proxies: one per configured backend target, kept in
// line with the configuration, each with its HTTP and plaintext HTTP/2
// transports and the identity and capability headers it adds.
#include <sys/stat.h>

#include <set>

#include "base/sprintf.h"
#include "envknob/envknob.h"
#include "ipn/ipnlocal/serve_manager.h"
#include "net/netio/socket.h"
#include "types/wire/codec.h"

namespace halvern::ipnlocal {

namespace {

// Whether path names the same file as the local API socket (none here: the
// local API is served in memory).
bool isCorvanedSocket(const std::string& socketPath, const std::string& path) {
  if (socketPath.empty()) return false;
  struct stat a {}, b {};
  if (::stat(socketPath.c_str(), &a) != 0 || ::stat(path.c_str(), &b) != 0) return false;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool isGRPCContentType(std::string_view ct) {
  constexpr std::string_view kGRPC = "application/grpc";
  if (!ct.starts_with(kGRPC)) return false;
  return ct.size() == kGRPC.size() || ct[kGRPC.size()] == '+' || ct[kGRPC.size()] == ';';
}

}  // namespace

Result<std::shared_ptr<netio::Conn>> dialServeUnixSocket(const logger::Logf& logf, const std::string& socketPath,
                                                         const Context& ctx, const std::string& path) {
  if (isCorvanedSocket(socketPath, path)) {
    logf("serve: refusing to proxy to the corvaned socket %q", path);
    return ErrProxyToCorvanedSocket();
  }
  HV_ASSIGN_OR_RETURN(auto c, netio::DialUnix(ctx, path));
  const std::string peer = c->RemoteAddr().name;
  if (!peer.empty() && (peer == socketPath || isCorvanedSocket(socketPath, peer))) {
    logf("serve: refusing connected unix backend peer %q: it is the corvaned socket", peer);
    c->Close();
    return ErrProxyToCorvanedSocket();
  }
  return c;
}

reverseProxy::reverseProxy(logger::Logf logf, httpclient::URL url, bool insecure, std::string backend,
                           std::string socketPath, std::weak_ptr<serveManager> lb)
    : logf_(std::move(logf)),
      url_(std::move(url)),
      insecure_(insecure),
      backend_(std::move(backend)),
      socketPath_(std::move(socketPath)),
      lb_(std::move(lb)) {}

bool reverseProxy::shouldProxyViaH2C(const httpapi::Request& r) const {
  if (r.proto_major != 2 || !isGRPCContentType(r.header.Get("Content-Type"))) return false;
  return !socketPath_.empty() || backend_.starts_with("http://");
}

std::shared_ptr<httpclient::Transport> reverseProxy::makeTransport(bool h2c) {
  auto t = std::make_shared<httpclient::Transport>();
  const std::weak_ptr<serveManager> lb = lb_;
  const std::string socketPath = socketPath_;
  std::string sockGuard;
  logger::Logf logf = logf_;
  std::string h2cAddr = url_.host;
  if (!socketPath.empty()) {
    if (auto s = lb.lock()) sockGuard = s->socketPath();
    t->dial_context = [logf, sockGuard, socketPath](const Context& ctx, std::string_view, std::string_view) {
      return dialServeUnixSocket(logf, sockGuard, ctx, socketPath);
    };
  } else {
    t->dial_context = [lb, h2c, h2cAddr](const Context& ctx, std::string_view network,
                                         std::string_view addr) -> Result<std::shared_ptr<netio::Conn>> {
      auto s = lb.lock();
      if (!s) return Error::New("serve: backend is gone");
      return s->systemDial(ctx, std::string(network), h2c ? h2cAddr : std::string(addr));
    };
  }
  if (h2c) {
    t->h2c_prior_knowledge = true;
    return t;
  }
  auto tls = std::make_shared<tlsconn::Config>();
  tls->insecure_skip_verify = insecure_;
  tls->next_protos = {"h2", "http/1.1"};
  t->tls_client_config = tls;
  if (insecure_) logf_("serve: TLS verification off for %s", backend_);
  t->max_idle_conns = 100;
  const auto [perHost, set] = envknob::LookupInt("QV_DEBUG_SERVE_MAX_IDLE_CONNS_PER_HOST");
  t->max_idle_conns_per_host = set ? static_cast<size_t>(perHost) : 2;
  t->idle_conn_timeout = 90 * kSecond;
  t->tls_handshake_timeout = 10 * kSecond;
  t->expect_continue_timeout = 1 * kSecond;
  return t;
}

std::shared_ptr<httpclient::Transport> reverseProxy::getTransport() {
  std::call_once(httpOnce_, [this] {
    if (!closed_.load()) httpTransport_ = makeTransport(false);
    httpMade_.store(true);
  });
  return httpTransport_;
}

std::shared_ptr<httpclient::Transport> reverseProxy::getH2CTransport() {
  std::call_once(h2cOnce_, [this] {
    if (!closed_.load()) h2cTransport_ = makeTransport(true);
    h2cMade_.store(true);
  });
  return h2cTransport_;
}

void reverseProxy::close() {
  closed_.store(true);
  // A transport not made yet never will be.
  if (auto t = getTransport()) t->CloseIdleConnections();
  if (auto t = getH2CTransport()) t->CloseIdleConnections();
}

Error reverseProxy::rewrite(reverseproxy::ProxyRequest& pr, bool unixTarget) {
  pr.SetURL(url_);
  pr.out.header.Set("Host", unixTarget ? url_.host : pr.in.host);
  addProxyForwardedHeaders(pr);
  auto s = lb_.lock();
  if (!s) return Error();
  s->addCorvaneIdentityHeaders(pr);
  return s->addAppCapabilitiesHeader(pr);
}

void reverseProxy::ServeHTTP(httpapi::ResponseWriter& w, const httpapi::Request& r) {
  if (closed_.load()) {
    logf_("received a request for a proxy that's being closed or has been closed");
    return httpapi::Error(w, "proxy is closed", 503);
  }
  std::shared_ptr<httpclient::Transport> t;
  if (shouldProxyViaH2C(r)) {
    logf_("received a proxy request for plaintext gRPC");
    t = getH2CTransport();
  } else {
    t = getTransport();
  }
  if (!t) return httpapi::Error(w, "proxy is closed", 503);
  const bool unixTarget = !socketPath_.empty();
  auto self = shared_from_this();
  const reverseproxy::ReverseProxy rp({
      .transport = [t](httpclient::Request req) { return t->RoundTrip(std::move(req)); },
      .rewrite = [self, unixTarget](reverseproxy::ProxyRequest& pr) { return self->rewrite(pr, unixTarget); },
      .logf = logf_,
  });
  rp.ServeHTTP(w, r);
}

std::string serveManager::socketPath() { return host_.socketPath(); }

Result<std::shared_ptr<netio::Conn>> serveManager::systemDial(const Context& ctx, const std::string& network,
                                                              const std::string& addr) {
  return host_.systemDial(ctx, network, addr);
}

Result<std::shared_ptr<reverseProxy>> serveManager::proxyHandlerForBackend(const std::string& target) {
  return newProxy(target, socketPath());
}

Result<std::shared_ptr<reverseProxy>> serveManager::newProxy(const std::string& target, const std::string& sockPath) {
  auto [expanded, insecure] = expandProxyArg(target);
  const std::weak_ptr<serveManager> self = weak_from_this();
  if (expanded.starts_with("unix:")) {
    const std::string path = expanded.substr(5);
    if (path.empty()) return Error::New("empty unix socket path");
    if (isCorvanedSocket(sockPath, path)) return ErrProxyToCorvanedSocket();
    return std::make_shared<reverseProxy>(host_.logf, *httpclient::ParseURL("http://localhost"), false, target, path,
                                          self);
  }
  auto u = httpclient::ParseURL(expanded);
  if (!u.ok()) return Errorf("invalid url %s: %w", expanded, u.error());
  return std::make_shared<reverseProxy>(host_.logf, *u, insecure, target, "", self);
}

void serveManager::setProxyHandlersLocked(const std::string& sockPath) {
  if (!config_.Valid()) return;
  std::set<std::string> backends;
  config_.Webs([&](const ipn::HostPort&, const ipn::WebServerConfigView& w) {
    if (!w.Valid()) return true;
    w.Handlers().All([&](const std::string&, const ipn::HTTPHandlerView& h) {
      if (h.Valid() && !h.Proxy().empty()) backends.insert(h.Proxy());
      return true;
    });
    return true;
  });
  const std::shared_ptr<const serveProxyMap> old = proxies_;
  auto next = std::make_shared<serveProxyMap>(old ? *old : serveProxyMap());
  bool changed = false;
  for (const std::string& target : backends) {
    if (next->contains(target)) continue;
    host_.logf("serve: creating a new proxy handler for %s", target);
    auto p = newProxy(target, sockPath);
    if (!p.ok()) {
      host_.logf("[unexpected] could not create proxy for %v: %s", target, p.error());
      continue;
    }
    (*next)[target] = *p;
    changed = true;
  }
  std::vector<std::shared_ptr<reverseProxy>> retired;
  for (auto it = next->begin(); it != next->end();) {
    if (backends.contains(it->first)) {
      ++it;
      continue;
    }
    host_.logf("serve: closing idle connections to %s", it->first);
    retired.push_back(it->second);
    it = next->erase(it);
    changed = true;
  }
  if (changed) proxies_ = std::move(next);
  for (auto& p : retired) p->close();
}

void serveManager::addCorvaneIdentityHeaders(reverseproxy::ProxyRequest& pr) {
  for (const char* h : {"Corvane-User-Login", "Corvane-User-Name", "Corvane-User-Profile-Pic",
                        "Corvane-Revira-Request", "Corvane-Headers-Info"}) {
    pr.out.header.Del(h);
  }
  const auto c = serveHTTPContextKey.Value(pr.in.ctx);
  if (!c) return;
  if (c->Revira) {
    pr.out.header.Set("Corvane-Revira-Request", "?1");
    return;
  }
  const auto who = host_.whoIs("tcp", c->SrcAddr);
  if (!who || !who->node.Valid() || who->node->IsTagged() || !who->profile.Valid()) return;
  pr.out.header.Set("Corvane-User-Login", encCorvaneHeaderValue(who->profile->LoginName));
  pr.out.header.Set("Corvane-User-Name", encCorvaneHeaderValue(who->profile->DisplayName));
  pr.out.header.Set("Corvane-User-Profile-Pic", who->profile->ProfilePicURL);
  pr.out.header.Set("Corvane-Headers-Info", "https://velmora.invalid/kb/serve-identity-headers");
}

Error serveManager::addAppCapabilitiesHeader(reverseproxy::ProxyRequest& pr) {
  pr.out.header.Del("Corvane-App-Capabilities");
  const auto c = serveHTTPContextKey.Value(pr.in.ctx);
  if (!c || c->Revira) return Error();
  const auto accepted = serveAcceptAppCapsKey.Value(pr.in.ctx);
  if (!accepted || accepted->empty()) return Error();
  const auto caps = host_.peerCaps(c->SrcAddr.addr());
  if (!caps) return Error();
  corvcfg::PeerCapMap filtered;
  for (const std::string& name : *accepted) {
    auto it = caps->find(corvcfg::peercap::Cap(name));
    if (it == caps->end()) continue;
    filtered[it->first] = it->second ? it->second : wire::List<corvcfg::RawMessage>(std::vector<corvcfg::RawMessage>{});
  }
  auto js = wire::Marshal(filtered);
  if (!js.ok()) {
    host_.logf("serve: failed to serialize filtered PeerCapMap: %v", js.error());
    return Error::New("unable to process app capabilities");
  }
  pr.out.header.Set("Corvane-App-Capabilities", encCorvaneHeaderValue(*js));
  return Error();
}

}  // namespace halvern::ipnlocal
