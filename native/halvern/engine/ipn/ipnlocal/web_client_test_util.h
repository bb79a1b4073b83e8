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
  static Result<std::shared_ptr<web::Server>> getOrInit(LocalBackend& b) { return b.webClientGetOrInit(); }
  static Error handleConn(LocalBackend& b, std::shared_ptr<netio::Conn> c) { return b.handleWebClientConn(c); }
  static std::shared_ptr<web::Server> server(LocalBackend& b) HV_NO_THREAD_SAFETY_ANALYSIS {
    MutexLock l(b.webClient_.mu);
    return b.webClient_.server;
  }
  static std::vector<netip::AddrPort> listeners(LocalBackend& b) HV_NO_THREAD_SAFETY_ANALYSIS {
    MutexLock l(b.mu_);
    std::vector<netip::AddrPort> out;
    for (const auto& [ap, ln] : b.webClientListeners_) out.push_back(ap);
    return out;
  }
  static Result<corvcfg::WebClientAuthResponse> noise(LocalBackend& b, const Context& ctx, const std::string& id,
                                                      corvcfg::NodeID src) {
    return b.doWebClientNoiseRequest(ctx, id, src);
  }
  // The listener and shutdown slots, as the process fills them.
  static void installSlots() {
    static std::once_flag once;
    std::call_once(once, [] {
      hookUpdateWebClientListenersLocked.Set([](LocalBackend& b) HV_NO_THREAD_SAFETY_ANALYSIS {
        b.updateWebClientListenersLocked();
      });
      hookWebClientShutdown.Set([](LocalBackend& b) { b.webClientShutdown(); });
    });
  }
};

}  // namespace testing

}  // namespace halvern::ipnlocal
