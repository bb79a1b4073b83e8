// File: ipn/ipnlocal/web_client_test_util.h
//
// Test access to the backend's device web client.
#pragma once

#include <mutex>
#include <vector>

#include "client/web/web.h"
#include "ipn/ipnlocal/local_backend.h"
#include "ipn/ipnlocal/tcp_handler_hooks.h"

namespace halvern::ipnlocal {

namespace testing {

struct WebClientAccess {
  static Result<std::shared_ptr<web::Server>> getOrInit(LocalBackend& b) { return b.webClient_->GetOrInit(); }
  static Error handleConn(LocalBackend& b, std::shared_ptr<netio::Conn> c) { return b.webClient_->HandleConn(c); }
  static std::shared_ptr<web::Server> server(LocalBackend& b) { return b.webClient_->Server(); }
  static std::vector<netip::AddrPort> listeners(LocalBackend& b) { return b.webClient_->Listeners(); }
  static Result<corvcfg::WebClientAuthResponse> noise(LocalBackend& b, const Context& ctx, const std::string& id,
                                                      corvcfg::NodeID src) {
    return b.webClient_->NoiseRequest(ctx, id, src);
  }
  // The listener and shutdown slots, as the process fills them.
  static void installSlots() {
    static std::once_flag once;
    std::call_once(once, [] {
      hookUpdateWebClientListenersLocked.Set([](LocalBackend& b) HV_NO_THREAD_SAFETY_ANALYSIS {
        b.updateWebClientListenersLocked();
      });
      hookWebClientShutdown.Set([](LocalBackend& b) { b.webClient_->Shutdown(); });
    });
  }
};

}  // namespace testing

}  // namespace halvern::ipnlocal
