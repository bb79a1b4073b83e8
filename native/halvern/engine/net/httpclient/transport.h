// File: net/httpclient/transport.h
//
// `Transport` sends HTTP/1.1 requests and keeps connections alive for reuse.
//
//   httpclient::Transport t;
//   HV_ASSIGN_OR_RETURN(auto req, httpclient::NewRequest(ctx, "GET", "http://host/x"));
//   HV_ASSIGN_OR_RETURN(auto res, t.RoundTrip(std::move(req)));
//   HV_ASSIGN_OR_RETURN(std::string body, httpclient::ReadAll(*res.body, httpbody::kDefaultMaxSize));
//
// Settings are public fields, set before the first request and not changed
// afterwards; RoundTrip and CloseIdleConnections may then be called from any
// task. A response body must be read to its end or closed; a connection goes
// back to the idle pool only after its body was read to the end.
//
// Proxies: an "http" target goes to an HTTP proxy as an absolute-form
// request; an "https" target is tunnelled with CONNECT. Credentials in the
// proxy URL are sent as Basic "Proxy-Authorization"; the CONNECT header
// source may add headers, and the response observer sees the proxy's answer
// (an error from it fails the request).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/time.h"
#include "net/httpclient/idle_pool.h"
#include "net/httpclient/message.h"
#include "net/httpclient/url.h"
#include "net/netio/conn.h"
#include "net/tlsconn/config.h"
#include "runtime/context.h"
#include "runtime/timer_source.h"

namespace halvern::httpclient {

// Dials `address` ("host:port") on `network` ("tcp").
using DialContextFunc = std::function<Result<std::shared_ptr<netio::Conn>>(const Context& ctx, std::string_view network,
                                                                           std::string_view address)>;
// The proxy for a request; none for a direct connection.
using ProxyFunc = std::function<Result<std::optional<URL>>(const Request& req)>;
// Extra headers for a CONNECT to `target` ("host:port") through `proxy`.
using ProxyConnectHeaderFunc =
    std::function<Result<httpapi::Header>(const Context& ctx, const URL& proxy, std::string_view target)>;
// Sees the CONNECT request as sent and the proxy's answer.
using ProxyConnectResponseFunc =
    std::function<Error(const Context& ctx, const URL& proxy, const Request& connect, const Response& res)>;

class Transport {
 public:
  // Idle connections time out on `clock`.
  explicit Transport(std::shared_ptr<TimerSource> clock = SystemTimerSource());
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;
  // Closes the idle connections; bodies still open close theirs when done.
  ~Transport();

  DialContextFunc dial_context;  // none: a Dialer with no limits
  // For "https": none means the system roots; an empty server name means
  // the target's host.
  std::shared_ptr<const tlsconn::Config> tls_client_config;
  ProxyFunc proxy;  // none: always direct
  ProxyConnectHeaderFunc get_proxy_connect_header;
  ProxyConnectResponseFunc on_proxy_connect_response;
  bool disable_keep_alives = false;
  size_t max_idle_conns = 0;           // 0: no limit
  size_t max_idle_conns_per_host = 2;  // 0: no limit
  Duration idle_conn_timeout{};        // 0: none
  Duration tls_handshake_timeout{};    // 0: none beyond the request's context
  // How long a request with a body and "Expect: 100-continue" waits for the
  // server's go-ahead before sending the body anyway; 0: no wait.
  Duration expect_continue_timeout{};
  size_t max_response_header_bytes = 1 << 20;
  // Speaks HTTP/2 with prior knowledge over plain TCP ("h2c") and nothing
  // else: "http" targets only, never HTTP/1.1 or TLS.
  bool h2c_prior_knowledge = false;
  // Offers "h2" before "http/1.1" in every TLS handshake, added to the
  // configured protocols, and speaks HTTP/2 where the server picks it.
  bool force_attempt_http2 = false;

  // Sends req and reads the response head. Fails with the request context's
  // error when it ends first; a connection reused from the pool that turns
  // out closed, or whose server refused the request unprocessed (HTTP/2), is
  // replaced once for a request without a body. HTTP/2 connections go back
  // to the pool when their response body is read or closed.
  Result<Response> RoundTrip(Request req);
  // Closes every idle connection.
  void CloseIdleConnections();
  size_t IdleConnCount() const { return pool_->Size(); }

 private:
  struct Route {
    std::optional<URL> proxy;
    std::string scheme;
    std::string addr;  // "host:port" of the target
    std::string Key() const;
  };
  Result<std::shared_ptr<netio::Conn>> Dial(const Context& ctx, const Route& route);
  Result<std::shared_ptr<netio::Conn>> Tunnel(const Context& ctx, std::shared_ptr<netio::Conn> c, const Route& route);
  Result<std::shared_ptr<netio::Conn>> StartTLS(const Context& ctx, std::shared_ptr<netio::Conn> c,
                                                const std::string& server_name);
  IdleLimits Limits() const;

  std::shared_ptr<IdlePool> pool_;
};

// The "Basic" credentials of RFC 7617 for a user name and password.
std::string BasicAuth(std::string_view user, std::string_view password);

}  // namespace halvern::httpclient
