// File: ipn/ipnlocal/web_client.cc
//
// The backend's device web client: made on first use in "manage" mode,
// handed connections one at a time, offered on port 5252 of the node's
// addresses, and given the coordination server's identity check over the
// node's Noise channel.
#include <mutex>

#include "base/sprintf.h"
#include "client/web/web.h"
#include "ipn/ipnlocal/local_backend.h"
#include "ipn/ipnlocal/tcp_handler_hooks.h"
#include "ipn/peerapi/server.h"
#include "net/httpclient/message.h"
#include "qvd/system.h"

namespace halvern::ipnlocal {

namespace {

constexpr uint16_t kWebClientListenPort = 5252;
constexpr size_t kMaxWebClientNoiseAnswer = 1 << 20;

}  // namespace

void LocalBackend::ConfigureWebClient(std::shared_ptr<local::Client> lc) {
  MutexLock l(webClient_.mu);
  webClient_.lc = std::move(lc);
}

std::shared_ptr<local::Client> LocalBackend::WebClientLocalClient() {
  MutexLock l(webClient_.mu);
  return webClient_.lc;
}

void LocalBackend::RegisterWebClient() {
  static std::once_flag once;
  std::call_once(once, [] {
    hookHandleWebClientConn.Set(
        [](LocalBackend& b, std::shared_ptr<netio::Conn> c) { return b.handleWebClientConn(std::move(c)); });
    hookUpdateWebClientListenersLocked.Set([](LocalBackend& b) {
      b.mu_.AssertHeld();
      b.updateWebClientListenersLocked();
    });
    hookWebClientShutdown.Set([](LocalBackend& b) { b.webClientShutdown(); });
  });
}

Result<std::shared_ptr<web::Server>> LocalBackend::webClientGetOrInit() {
  if (!webClientAtomicBool_.load()) return Error::New("web client not enabled for this device");
  MutexLock l(webClient_.mu);
  if (webClient_.server) return webClient_.server;
  logf_("webClientGetOrInit: initializing web ui");
  web::ServerSettings s;
  s.mode = std::string(web::kManageServerMode);
  if (webClient_.lc) s.lc = web::NewLocalClient(webClient_.lc);
  s.logf = logf_;
  const std::weak_ptr<LocalBackend> w = weak_from_this();
  s.newAuthURL = [w](const Context& ctx, corvcfg::NodeID src) -> Result<corvcfg::WebClientAuthResponse> {
    auto b = w.lock();
    if (!b) return Error::New("backend gone");
    return b->doWebClientNoiseRequest(ctx, "", src);
  };
  s.waitAuthURL = [w](const Context& ctx, const std::string& id,
                      corvcfg::NodeID src) -> Result<corvcfg::WebClientAuthResponse> {
    auto b = w.lock();
    if (!b) return Error::New("backend gone");
    return b->doWebClientNoiseRequest(ctx, id, src);
  };
  Result<std::shared_ptr<web::Server>> srv = web::NewServer(std::move(s));
  if (!srv.ok()) return Errorf("web.NewServer: %w", srv.error());
  webClient_.server = *srv;
  logf_("webClientGetOrInit: started web ui");
  return webClient_.server;
}

Error LocalBackend::handleWebClientConn(std::shared_ptr<netio::Conn> c) {
  const connlimit::Permit permit = webClientLimiter_.Acquire(c->RemoteAddr().ip.addr());
  if (!permit) return c->Close();
  Result<std::shared_ptr<web::Server>> srv = webClientGetOrInit();
  if (!srv.ok()) {
    (void)c->Close();
    return srv.error();
  }
  peerapi::serveHTTP1Conn(
      std::move(c), [s = *srv](httpapi::ResponseWriter& w, const httpapi::Request& r) { s->ServeHTTP(w, r); },
      listenerSettings_.http);
  return Error();
}

std::unique_ptr<localListener> LocalBackend::newWebClientListener(const Context& ctx, const netip::Addr& addr,
                                                                  uint16_t port, logger::Logf logf) {
  auto handler = [w = weak_from_this()](std::shared_ptr<netio::Conn> c) -> Error {
    auto b = w.lock();
    if (!b) return c->Close();
    return b->handleWebClientConn(std::move(c));
  };
  return std::make_unique<localListener>(ctx, netip::AddrPort(addr, port), std::move(logf), "webclient-listener",
                                         clock_, sys_->NetMon.GetOK().first, std::move(handler));
}

void LocalBackend::updateWebClientListenersLocked() {
  const auto nm = currentNode()->NetMap();
  if (!nm || !nm->SelfNode.Valid() || !nm->SelfNode->Addresses) return;
  for (const netip::Prefix& a : *nm->SelfNode->Addresses) {
    const netip::AddrPort ap(a.addr(), kWebClientListenPort);
    if (webClientListeners_.contains(ap)) continue;
    auto ln = newWebClientListener(Background(), a.addr(), kWebClientListenPort, logf_);
    ln->Start();
    webClientListeners_.emplace(ap, std::move(ln));
  }
}

void LocalBackend::webClientShutdown() {
  std::map<netip::AddrPort, std::unique_ptr<localListener>> closing;
  {
    MutexLock l(mu_);
    for (auto& [ap, ln] : webClientListeners_) (void)ln->Close();
    closing.swap(webClientListeners_);
  }
  std::shared_ptr<web::Server> srv;
  {
    MutexLock l(webClient_.mu);
    srv = std::move(webClient_.server);
    webClient_.server.reset();
  }
  // Joined outside both locks.
  closing.clear();
  if (srv) {
    srv->Shutdown();
    logf_("WebClientShutdown: shut down web ui");
  }
}

Result<corvcfg::WebClientAuthResponse> LocalBackend::doWebClientNoiseRequest(const Context& ctx,
                                                                           const std::string& id,
                                                                           corvcfg::NodeID src) {
  const auto nm = NetMapNoPeers();
  if (!nm || !nm->SelfNode.Valid()) return Error::New("[unexpected] no self node");
  const corvcfg::NodeID dst = nm->SelfNode->ID;
  const std::string path = id.empty()
                               ? Sprintf("/machine/webclient/init/%d/to/%d", src.value(), dst.value())
                               : Sprintf("/machine/webclient/wait/%d/to/%d/%s", src.value(), dst.value(), id);
  Result<httpclient::Request> req = httpclient::NewRequest(ctx, "POST", "https://unused" + path);
  if (!req.ok()) return req.error();
  Result<httpclient::Response> res = DoNoiseRequest(std::move(*req));
  if (!res.ok()) return res.error();
  Result<std::string> body = httpclient::ReadAll(*res->body, kMaxWebClientNoiseAnswer);
  std::string text = body.ok() ? *body : std::string();
  (void)res->body->Close();
  // A server without the check: the web client never authenticates.
  if (res->status_code == 404) return MakeError<web::CheckNotSupportedError>(text);
  if (res->status_code != 200) return Errorf("failed request: %s", text);
  corvcfg::WebClientAuthResponse out;
  if (Error err = wire::Unmarshal(text, &out)) return err;
  return out;
}

}  // namespace halvern::ipnlocal
