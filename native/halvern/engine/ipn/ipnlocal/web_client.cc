// File: ipn/ipnlocal/web_client.cc
#include "ipn/ipnlocal/web_client.h"

#include "base/sprintf.h"
#include "client/web/web.h"
#include "ipn/peerapi/server.h"
#include "types/wire/codec.h"

namespace halvern::ipnlocal {

namespace {

constexpr size_t kMaxWebClientNoiseAnswer = 1 << 20;

}  // namespace

webClient::webClient(Host host) : host_(std::move(host)) {}

void webClient::SetListenerSettings(const connlimit::Limits& limits, const httpserve::Options& http) {
  limiter_ = connlimit::Limiter("webclient", limits, host_.logf);
  http_ = http;
}

void webClient::ConfigureLocalClient(std::shared_ptr<local::Client> lc) {
  MutexLock l(mu_);
  lc_ = std::move(lc);
}

std::shared_ptr<local::Client> webClient::LocalClient() {
  MutexLock l(mu_);
  return lc_;
}

Result<std::shared_ptr<web::Server>> webClient::GetOrInit() {
  if (!Allowed()) return Error::New("web client not enabled for this device");
  MutexLock l(mu_);
  if (server_) return server_;
  host_.logf("webClientGetOrInit: initializing web ui");
  web::ServerSettings s;
  s.mode = std::string(web::kManageServerMode);
  if (lc_) s.lc = web::NewLocalClient(lc_);
  s.logf = host_.logf;
  const std::weak_ptr<webClient> w = weak_from_this();
  s.newAuthURL = [w](const Context& ctx, corvcfg::NodeID src) -> Result<corvcfg::WebClientAuthResponse> {
    auto wc = w.lock();
    if (!wc) return Error::New("backend gone");
    return wc->NoiseRequest(ctx, "", src);
  };
  s.waitAuthURL = [w](const Context& ctx, const std::string& id,
                      corvcfg::NodeID src) -> Result<corvcfg::WebClientAuthResponse> {
    auto wc = w.lock();
    if (!wc) return Error::New("backend gone");
    return wc->NoiseRequest(ctx, id, src);
  };
  Result<std::shared_ptr<web::Server>> srv = web::NewServer(std::move(s));
  if (!srv.ok()) return Errorf("web.NewServer: %w", srv.error());
  server_ = *srv;
  host_.logf("webClientGetOrInit: started web ui");
  return server_;
}

std::shared_ptr<web::Server> webClient::Server() {
  MutexLock l(mu_);
  return server_;
}

Error webClient::HandleConn(std::shared_ptr<netio::Conn> c) {
  const connlimit::Permit permit = limiter_.Acquire(c->RemoteAddr().ip.addr());
  if (!permit) return c->Close();
  Result<std::shared_ptr<web::Server>> srv = GetOrInit();
  if (!srv.ok()) {
    (void)c->Close();
    return srv.error();
  }
  peerapi::serveHTTP1Conn(
      std::move(c), [s = *srv](httpapi::ResponseWriter& w, const httpapi::Request& r) { s->ServeHTTP(w, r); }, http_);
  return Error();
}

void webClient::UpdateListeners(const corvcfg::NodeView& self) {
  if (!self.Valid() || !self->Addresses) return;
  const auto netMon = host_.netMon ? host_.netMon() : nullptr;
  MutexLock l(mu_);
  for (const netip::Prefix& a : *self->Addresses) {
    const netip::AddrPort ap(a.addr(), kListenPort);
    if (listeners_.contains(ap)) continue;
    auto handler = [w = weak_from_this()](std::shared_ptr<netio::Conn> c) -> Error {
      auto wc = w.lock();
      if (!wc) return c->Close();
      return wc->HandleConn(std::move(c));
    };
    auto ln = std::make_unique<localListener>(Background(), ap, host_.logf, "webclient-listener", host_.clock,
                                              netMon, std::move(handler));
    ln->Start();
    listeners_.emplace(ap, std::move(ln));
  }
}

std::vector<netip::AddrPort> webClient::Listeners() {
  MutexLock l(mu_);
  std::vector<netip::AddrPort> out;
  for (const auto& [ap, ln] : listeners_) out.push_back(ap);
  return out;
}

void webClient::Shutdown() {
  std::map<netip::AddrPort, std::unique_ptr<localListener>> closing;
  std::shared_ptr<web::Server> srv;
  {
    MutexLock l(mu_);
    for (auto& [ap, ln] : listeners_) (void)ln->Close();
    closing.swap(listeners_);
    srv = std::move(server_);
    server_.reset();
  }
  // Joined outside the lock: a closing listener's handler may be waiting
  // for it.
  closing.clear();
  if (srv) {
    srv->Shutdown();
    host_.logf("WebClientShutdown: shut down web ui");
  }
}

Result<corvcfg::WebClientAuthResponse> webClient::NoiseRequest(const Context& ctx, const std::string& id,
                                                               corvcfg::NodeID src) {
  const auto nm = host_.netMap();
  if (!nm || !nm->SelfNode.Valid()) return Error::New("[unexpected] no self node");
  const corvcfg::NodeID dst = nm->SelfNode->ID;
  const std::string path = id.empty()
                               ? Sprintf("/machine/webclient/init/%d/to/%d", src.value(), dst.value())
                               : Sprintf("/machine/webclient/wait/%d/to/%d/%s", src.value(), dst.value(), id);
  Result<httpclient::Request> req = httpclient::NewRequest(ctx, "POST", "https://unused" + path);
  if (!req.ok()) return req.error();
  Result<httpclient::Response> res = host_.doNoiseRequest(std::move(*req));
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
