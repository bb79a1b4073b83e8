// File: ipn/ipnlocal/web_client_backend.cc
//
// The backend's side of the device web client: making the component with
// what it needs of the backend, and the process-wide slots through which
// the userspace stack and the intercepted-port computation reach it.
#include <mutex>

#include "ipn/ipnlocal/local_backend.h"
#include "ipn/ipnlocal/tcp_handler_hooks.h"
#include "ipn/ipnlocal/web_client.h"
#include "qvd/system.h"

namespace halvern::ipnlocal {

std::shared_ptr<webClient> LocalBackend::newWebClient() {
  const std::weak_ptr<LocalBackend> w = weak_from_this();
  webClient::Host host;
  host.logf = logf_;
  host.clock = clock_;
  host.netMon = [sys = sys_] { return sys->NetMon.GetOK().first; };
  host.netMap = [w]() -> std::shared_ptr<const netmap::NetworkMap> {
    auto b = w.lock();
    return b ? b->NetMapNoPeers() : nullptr;
  };
  host.doNoiseRequest = [w](httpclient::Request req) -> Result<httpclient::Response> {
    auto b = w.lock();
    if (!b) return Error::New("backend gone");
    return b->DoNoiseRequest(std::move(req));
  };
  return std::make_shared<webClient>(std::move(host));
}

void LocalBackend::ConfigureWebClient(std::shared_ptr<local::Client> lc) {
  webClient_->ConfigureLocalClient(std::move(lc));
}

std::shared_ptr<local::Client> LocalBackend::WebClientLocalClient() { return webClient_->LocalClient(); }

void LocalBackend::updateWebClientListenersLocked() {
  if (const auto nm = currentNode()->NetMap()) webClient_->UpdateListeners(nm->SelfNode);
}

void LocalBackend::RegisterWebClient() {
  static std::once_flag once;
  std::call_once(once, [] {
    hookHandleWebClientConn.Set(
        [](LocalBackend& b, std::shared_ptr<netio::Conn> c) { return b.webClient_->HandleConn(std::move(c)); });
    hookUpdateWebClientListenersLocked.Set([](LocalBackend& b) {
      b.mu_.AssertHeld();
      b.updateWebClientListenersLocked();
    });
    hookWebClientShutdown.Set([](LocalBackend& b) { b.webClient_->Shutdown(); });
  });
}

}  // namespace halvern::ipnlocal
