// File: ipn/ipnlocal/serve_web.h
//
// The serve handlers' parts: the facts each served connection carries into
// its requests, one reverse proxy per configured backend target, the
// service byte counters' label, and the pure helpers (target forms,
// redirects, header encoding, Unix socket and ingress checks) that tests
// and fuzzers call directly.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "corvcfg/node.h"
#include "net/httpapi/httpapi.h"
#include "net/httpclient/transport.h"
#include "net/httpclient/url.h"
#include "net/netio/conn.h"
#include "net/netip/netip.h"
#include "net/reverseproxy/reverseproxy.h"
#include "runtime/context.h"
#include "types/logger/logger.h"
#include "util/ctxkey/ctxkey.h"

namespace halvern::metrics {
template <typename T>
class MultiLabelMap;
}

namespace halvern::ipnlocal {

class serveManager;

// A public connection relayed by an ingress peer.
struct funnelFlow {
  std::string Host;  // the host the public client asked for
  corvcfg::NodeView IngressPeer;
};

// What every request of one served connection knows about it.
struct serveHTTPContext {
  netip::AddrPort SrcAddr;
  std::string ForVIPService;  // "svc:..." for a service address
  uint16_t DestPort = 0;
  std::shared_ptr<const funnelFlow> Revira;  // public ingress only
  // The connection's TLS server name; empty for plain HTTP.
  bool TLS = false;
  std::string ServerName;
};

inline const auto serveHTTPContextKey =
    ctxkey::New<std::shared_ptr<const serveHTTPContext>>("serveHTTPContext", nullptr);
// The handler's accepted capability names, for the capability header.
inline const auto serveAcceptAppCapsKey =
    ctxkey::New<std::shared_ptr<const std::vector<std::string>>>("serveAcceptAppCaps", nullptr);

// Answers one served connection.
using TCPHandler = std::function<Error(std::shared_ptr<netio::Conn> c)>;

// The label of the serve byte counters.
struct serveServiceLabel {
  std::string service_name;
  static constexpr auto LabelFields();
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

// "cannot proxy to corvaned socket"
const Error& ErrProxyToCorvanedSocket();

// (target URL text, insecure) for a configured Proxy text.
std::pair<std::string, bool> expandProxyArg(std::string_view s);
// (status, target) of a Redirect text.
std::pair<int, std::string> parseRedirectWithCode(std::string_view redirect);
// The text as a header value: invalid UTF-8 empty, printable ASCII as is,
// anything else RFC 2047 "utf-8" Q words of at most 75 characters.
std::string encCorvaneHeaderValue(std::string_view s);
// "X-Forwarded-Host", "X-Forwarded-Proto", "X-Forwarded-For".
void addProxyForwardedHeaders(reverseproxy::ProxyRequest& pr);

// One proxy per configured target text.
class reverseProxy : public std::enable_shared_from_this<reverseProxy> {
 public:
  reverseProxy(logger::Logf logf, httpclient::URL url, bool insecure, std::string backend, std::string socketPath,
               std::weak_ptr<serveManager> lb);
  void ServeHTTP(httpapi::ResponseWriter& w, const httpapi::Request& r);
  // Retires the proxy: later requests get 503; idle connections close.
  void close();
  bool shouldProxyViaH2C(const httpapi::Request& r) const;
  const std::string& backend() const { return backend_; }

 private:
  std::shared_ptr<httpclient::Transport> getTransport();
  std::shared_ptr<httpclient::Transport> getH2CTransport();
  std::shared_ptr<httpclient::Transport> makeTransport(bool h2c);
  Error rewrite(reverseproxy::ProxyRequest& pr, bool unixTarget);

  const logger::Logf logf_;
  const httpclient::URL url_;
  const bool insecure_;
  const std::string backend_;
  const std::string socketPath_;
  const std::weak_ptr<serveManager> lb_;
  std::atomic<bool> closed_{false};
  std::once_flag httpOnce_, h2cOnce_;
  std::shared_ptr<httpclient::Transport> httpTransport_, h2cTransport_;
  std::atomic<bool> httpMade_{false}, h2cMade_{false};
};

using serveProxyMap = std::map<std::string, std::shared_ptr<reverseProxy>>;

}  // namespace halvern::ipnlocal
