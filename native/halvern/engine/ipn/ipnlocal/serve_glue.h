// File: ipn/ipnlocal/serve_glue.h
//
// The serve handlers taken with a backend, as the embeddable server's
// tests, benchmarks and tools reach them: each is a thin call into the
// backend's serve component (serve_manager.h).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "ipn/funnel_conn.h"
#include "ipn/ipnlocal/local_backend.h"
#include "ipn/ipnlocal/serve_manager.h"
#include "ipn/ipnlocal/serve_web.h"
#include "net/httpapi/httpapi.h"
#include "net/netio/conn.h"
#include "net/netip/netip.h"

namespace halvern::ipnlocal {

// Static forwarders that let a caller holding only a LocalBackend reach its serve component. The
// backend comes first in each argument list, and the remaining arguments go on in the order the
// target method declares. Five of the six go through b.Serve(), while the ingress call goes to the
// backend's own method. Nothing is stored, checked or locked here, so results, errors and locking
// are those of the method called.
struct serveGlue {
  static TCPHandler tcpHandlerForServe(LocalBackend& b, uint16_t dport, const netip::AddrPort& src,
                                       std::shared_ptr<const funnelFlow> f) {
    // The flow pointer is moved, so this call adds no reference of its own to the funnelFlow.
    return b.Serve().tcpHandlerForServe(dport, src, std::move(f));
  }
  static TCPHandler tcpHandlerForVIPService(LocalBackend& b, const netip::AddrPort& dst, const netip::AddrPort& src) {
    return b.Serve().tcpHandlerForVIPService(dst, src);
  }
  static Error forwardTCPWithProxyProtocol(LocalBackend& b, std::shared_ptr<netio::Conn> client,
                                           std::shared_ptr<netio::Conn> backend, int proxyProtocol, uint16_t dport,
                                           const std::string& target, const netip::AddrPort& src) {
    // Both connections are handed over by move; the caller's pointers are empty afterwards unless
    // it kept copies.
    return b.Serve().forwardTCPWithProxyProtocol(std::move(client), std::move(backend), proxyProtocol, dport, target,
                                                 src);
  }
  static void HandleIngressTCPConn(LocalBackend& b, const corvcfg::NodeView& ingressPeer, const std::string& target,
                                   const netip::AddrPort& src,
                                   const std::function<std::pair<std::shared_ptr<ipn::FunnelConn>, bool>()>& getConn,
                                   const std::function<void()>& sendRST) {
    // Calls the backend rather than b.Serve(), so whatever the backend's own method does for an
    // ingress connection is exercised too.
    b.HandleIngressTCPConn(ingressPeer, target, src, getConn, sendRST);
  }
  static void serveWebHandler(LocalBackend& b, httpapi::ResponseWriter& w, const httpapi::Request& r) {
    b.Serve().serveWebHandler(w, r);
  }
  static Result<std::shared_ptr<reverseProxy>> proxyHandlerForBackend(LocalBackend& b, const std::string& target) {
    return b.Serve().proxyHandlerForBackend(target);
  }
};

}  // namespace halvern::ipnlocal
