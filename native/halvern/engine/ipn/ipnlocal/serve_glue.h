// File: ipn/ipnlocal/serve_glue.h
//
// The backend's serve handlers (serve_http.cc, serve_proxy.cc,
// serve_tcp.cc): what answers connections and requests on served ports.
// A friend of LocalBackend; every function takes the backend mutex only to
// read the configuration and never holds it while it serves.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <utility>

#include "base/mutex.h"
#include "base/result.h"
#include "ipn/ipnlocal/serve_web.h"
#include "ipn/funnel_conn.h"
#include "ipn/ipnlocal/local_backend.h"
#include "ipn/peerapi/backend.h"
#include "ipn/serve.h"
#include "net/httpapi/httpapi.h"
#include "net/netio/conn.h"
#include "net/netip/netip.h"
#include "runtime/context.h"
#include "wgengine/netstack/netstack.h"

namespace halvern::ipnlocal {

class LocalBackend;

using TCPHandler = std::function<Error(std::shared_ptr<netio::Conn> c)>;

struct serveGlue {
  // HTTP
  static void serveWebHandler(LocalBackend& b, httpapi::ResponseWriter& w, const httpapi::Request& r);
  // With `proxies`, also the proxy table that goes with the configuration
  // read (both change under the backend's lock).
  static std::tuple<ipn::HTTPHandlerView, std::string, bool> getServeHandler(
      LocalBackend& b, const httpapi::Request& r, std::shared_ptr<const serveProxyMap>* proxies = nullptr);
  static std::pair<ipn::WebServerConfigView, bool> webServerConfig(
      LocalBackend& b, const std::string& hostname, const std::string& svc, uint16_t port,
      std::shared_ptr<const serveProxyMap>* proxies = nullptr);
  static bool HasFunnelForHostPort(LocalBackend& b, const std::string& host, uint16_t port);
  static void serveFileOrDirectory(LocalBackend& b, httpapi::ResponseWriter& w, const httpapi::Request& r,
                                   const std::string& fsPath, const std::string& mountPoint);
  static void serveDirectory(LocalBackend& b, httpapi::ResponseWriter& w, const httpapi::Request& r,
                             const std::string& root, const std::string& upath);
  // Proxies
  static void setServeProxyHandlersLocked(LocalBackend& b) HV_NO_THREAD_SAFETY_ANALYSIS;
  static Result<std::shared_ptr<reverseProxy>> proxyHandlerForBackend(LocalBackend& b, const std::string& target);
  static void addCorvaneIdentityHeaders(LocalBackend& b, reverseproxy::ProxyRequest& pr);
  static Error addAppCapabilitiesHeader(LocalBackend& b, reverseproxy::ProxyRequest& pr);
  static std::string socketPath(LocalBackend& b);
  static Result<std::shared_ptr<netio::Conn>> dialUnix(LocalBackend& b, const Context& ctx, const std::string& path);
  static Result<std::shared_ptr<netio::Conn>> systemDial(LocalBackend& b, const Context& ctx,
                                                         const std::string& network, const std::string& addr);
  // TCP
  static TCPHandler tcpHandlerForServe(LocalBackend& b, uint16_t dport, const netip::AddrPort& src,
                                       std::shared_ptr<const funnelFlow> f);
  static TCPHandler tcpHandlerForVIPService(LocalBackend& b, const netip::AddrPort& dst, const netip::AddrPort& src);
  static TCPHandler tcpHandlerForServeTCP(LocalBackend& b, const ipn::TCPPortHandlerView& tcph, uint16_t dport,
                                          const netip::AddrPort& src, std::shared_ptr<serveHTTPContext> sctx,
                                          const std::string& svc);
  static Error forwardTCPWithProxyProtocol(LocalBackend& b, std::shared_ptr<netio::Conn> client,
                                           std::shared_ptr<netio::Conn> backend, int proxyProtocol, uint16_t dport,
                                           const std::string& target, const netip::AddrPort& src);
  static void HandleIngressTCPConn(LocalBackend& b, const corvcfg::NodeView& ingressPeer, const std::string& target,
                                   const netip::AddrPort& src,
                                   const std::function<std::pair<std::shared_ptr<ipn::FunnelConn>, bool>()>& getConn,
                                   const std::function<void()>& sendRST);
  static std::shared_ptr<netio::Conn> meter(LocalBackend& b, std::shared_ptr<netio::Conn> c, const std::string& svc);
  static netip::Addr nodeIPOfFamily(LocalBackend& b, bool v4);
};

// Adds to a serve byte counter (where the label record is complete).
void addServeServiceBytes(metrics::MultiLabelMap<serveServiceLabel>& m, const serveServiceLabel& key, int64_t n);

// Connects to a Unix socket backend, refusing the local API socket.
Result<std::shared_ptr<netio::Conn>> dialServeUnixSocket(const logger::Logf& logf, const std::string& apiSocket,
                                                         const Context& ctx, const std::string& path);

// The checks of an ingress request after the capability: (0, "") with the
// source filled in, else the status and text to answer.
std::pair<int, std::string> validateIngressRequest(const std::string& method, const std::string& srcText,
                                                   const std::string& target, netip::AddrPort* src);

// Installs the serve hooks (TCP handlers, the "/v0/ingress" peer API
// route); once per process.
void registerServeHandlers();

}  // namespace halvern::ipnlocal
