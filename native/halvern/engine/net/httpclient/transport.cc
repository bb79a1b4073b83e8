/*
 * Carries one request over one connection. The URL and the proxy choice give a route, whose key
 * finds an idle connection in the pool; failing that, a new one is dialled, with CONNECT and TLS
 * where the route needs them. The exchange then runs as HTTP/2 or HTTP/1.1, and a release callback
 * tied to the response decides whether the connection is pooled again. These callbacks hold the
 * pool weakly, so a response body may outlive the Transport.
 */
#include "net/httpclient/transport.h"

#include <openssl/evp.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "base/sprintf.h"
#include "net/httpclient/http1.h"
#include "net/httpclient/http2.h"
#include "net/netio/dialer.h"
#include "net/tlsconn/conn.h"

namespace halvern::httpclient {
namespace {

// Only a fresh TLS connection whose handshake chose "h2" speaks HTTP/2;
// such connections are never pooled.
bool negotiatedH2(netio::Conn& c) {
  auto* tls = dynamic_cast<tlsconn::Conn*>(&c);
  return tls && tls->State().negotiated_protocol == "h2";
}

// "h2" first, and "http/1.1" so that a server without HTTP/2 still answers.
void OfferHTTP2(std::vector<std::string>& protos) {
  // Entries already present keep their place: {"x"} becomes {"h2", "x", "http/1.1"}, and a list
  // that has both is left unchanged.
  if (std::find(protos.begin(), protos.end(), "h2") == protos.end()) protos.insert(protos.begin(), "h2");
  if (std::find(protos.begin(), protos.end(), "http/1.1") == protos.end()) protos.push_back("http/1.1");
}

// Reports the request context's error in place of the closed connection it
// caused.
class ContextBody final : public Body {
 public:
  ContextBody(std::unique_ptr<Body> inner, Context ctx) : inner_(std::move(inner)), ctx_(std::move(ctx)) {}
  Result<size_t> Read(std::span<uint8_t> buf) override {
    Result<size_t> n = inner_->Read(buf);
    // EOF passes through even when the context has ended, because the body was complete by then.
    if (!n.ok() && !Is(n.error(), netio::ErrEOF()) && ctx_.IsDone()) return ctx_.Err();
    return n;
  }
  Error Close() override { return inner_->Close(); }

 private:
  std::unique_ptr<Body> inner_;
  Context ctx_;
};

// Runs `release` once, when the body was read to its end or closed.
class ReleasingBody final : public Body {
 public:
  ReleasingBody(std::unique_ptr<Body> inner, std::function<void()> release)
      : inner_(std::move(inner)), release_(std::move(release)) {}
  // Covers a body dropped before its end; after an earlier release, Release finds nothing left to
  // run.
  ~ReleasingBody() override { (void)Close(); }
  Result<size_t> Read(std::span<uint8_t> buf) override {
    Result<size_t> n = inner_->Read(buf);
    if (!n.ok() && Is(n.error(), netio::ErrEOF())) Release();
    return n;
  }
  Error Close() override {
    // The inner body is closed before the release, so the callback judges the connection as it
    // stands after this exchange.
    Error err = inner_->Close();
    Release();
    return err;
  }

 private:
  void Release() {
    // The member is emptied before the call, so reading to EOF, closing and destroying still add
    // up to one run.
    if (release_) std::exchange(release_, nullptr)();
  }

  std::unique_ptr<Body> inner_;
  std::function<void()> release_;
};

void AddProxyAuth(const URL& proxy, httpapi::Header& h) {
  if (proxy.has_user) h.Set("Proxy-Authorization", BasicAuth(proxy.username, proxy.password));
}

bool AsksToContinue(const httpapi::Header& h) {
  // The whole value must match, in any letter case.
  return ascii::EqualFold(h.Get("Expect"), "100-continue");
}

// Waits up to `wait` for the server's first byte of an answer: empty when
// none came in time.
Result<std::string> AwaitAnswer(netio::Conn& c, Duration wait) {
  HV_RETURN_IF_ERROR(c.SetReadDeadline(Time::Now().Add(wait)));
  // One byte is enough to show that an answer has begun. It is consumed here, so the caller must
  // pass it on to the response reader.
  uint8_t b = 0;
  Result<size_t> n = c.Read(std::span<uint8_t>(&b, 1));
  // Clears the deadline before the result is looked at; otherwise it would also cut off later
  // reads of the response.
  HV_RETURN_IF_ERROR(c.SetReadDeadline(Time()));
  if (n.ok()) return std::string(1, static_cast<char>(b));
  if (Is(n.error(), netio::ErrTimeout())) return std::string();
  return n.error();
}

// Sends req. With "Expect: 100-continue" (and a wait) the body follows the
// head once the server says go on, through opts.on_continue while the answer
// is read, or once it has said nothing for `wait`; *body_sent stays false
// while the body has not gone out.
Error Send(netio::Conn& c, Request& req, const std::string& target, const httpapi::Header& extra, bool keep_alive,
           Duration wait, http1::ReadOptions& opts, const std::shared_ptr<bool>& body_sent) {
  // Here head and body go out together, and *body_sent keeps the true that RoundTrip gave it.
  if (!req.body || wait <= Duration{} || !AsksToContinue(req.header)) {
    return http1::WriteRequest(c, req, target, extra, keep_alive);
  }
  *body_sent = false;
  HV_RETURN_IF_ERROR(http1::WriteRequestHead(c, req, target, extra, keep_alive));
  HV_ASSIGN_OR_RETURN(opts.prefix, AwaitAnswer(c, wait));
  // The connection and request are captured by reference, so this may be called only while
  // RoundTrip still holds both.
  opts.on_continue = [&c, &req, body_sent]() -> Error {
    // A "100 Continue" can arrive after the wait ran out and the body went out; it must not send
    // the body again.
    if (*body_sent) return Error();
    *body_sent = true;
    return http1::WriteRequestBody(c, req);
  };
  // A byte in the prefix may begin "100 Continue" or a final answer, so the body is held back
  // until ReadResponse has told them apart.
  return opts.prefix.empty() ? opts.on_continue() : Error();
}

}  // namespace

// Base64 turns every started group of 3 bytes into 4 characters: "user:pass" has 9 bytes, so 4 *
// ((9 + 2) / 3) = 12. EVP_EncodeBlock also writes a NUL after them, which falls on the string's
// own terminator.
std::string BasicAuth(std::string_view user, std::string_view password) {
  std::string plain = std::string(user) + ":" + std::string(password);
  std::string out(4 * ((plain.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  out.resize(static_cast<size_t>(n));
  return "Basic " + out;
}

// A direct route gives "|https|example.com:443". The proxy part uses String, so proxies that
// differ only in credentials do not share connections; the key therefore contains the password and
// must stay out of logs.
std::string Transport::Route::Key() const {
  return (proxy ? proxy->String() : std::string()) + "|" + scheme + "|" + addr;
}

// Shared ownership exists for the release callbacks: their weak pointers stop locking once the
// pool is gone, and they then let go of the connection instead of pooling it.
Transport::Transport(std::shared_ptr<TimerSource> clock) : pool_(std::make_shared<IdlePool>(std::move(clock))) {}

Transport::~Transport() { pool_->CloseAll(); }

void Transport::CloseIdleConnections() { pool_->CloseAll(); }

IdleLimits Transport::Limits() const { return IdleLimits{max_idle_conns, max_idle_conns_per_host, idle_conn_timeout}; }

// Takes over the plain connection and closes it on failure. The configuration is copied first,
// because the name and protocols filled in here belong to this connection only.
Result<std::shared_ptr<netio::Conn>> Transport::StartTLS(const Context& ctx, std::shared_ptr<netio::Conn> c,
                                                         const std::string& server_name) {
  tlsconn::Config config = tls_client_config ? *tls_client_config : tlsconn::Config{};
  if (config.server_name.empty()) config.server_name = server_name;
  if (force_attempt_http2) OfferHTTP2(config.next_protos);
  Result<std::shared_ptr<tlsconn::Conn>> tls = tlsconn::Client(c, config);
  if (!tls.ok()) {
    c->Close();
    return tls.error();
  }
  Context hs_ctx = ctx;
  CancelFunc cancel = [] {};
  // Derived from the request's context, so the handshake ends at whichever limit comes first.
  if (tls_handshake_timeout > Duration{}) std::tie(hs_ctx, cancel) = WithTimeout(ctx, tls_handshake_timeout);
  Error err = (*tls)->Handshake(hs_ctx);
  cancel();
  if (err) {
    c->Close();
    if (hs_ctx.IsDone() && !ctx.IsDone()) return Errorf("TLS handshake timeout: %w", err);
    return err;
  }
  return std::shared_ptr<netio::Conn>(std::move(*tls));
}

// Asks the proxy for a tunnel on the plain connection and returns that same connection, ready for
// TLS, after a 200. Failures close it.
Result<std::shared_ptr<netio::Conn>> Transport::Tunnel(const Context& ctx, std::shared_ptr<netio::Conn> c,
                                                       const Route& route) {
  const URL& proxy = *route.proxy;
  Request connect;
  connect.method = "CONNECT";
  connect.url.scheme = route.scheme;
  connect.url.host = route.addr;
  connect.ctx = ctx;
  AddProxyAuth(proxy, connect.header);
  if (get_proxy_connect_header) {
    Result<httpapi::Header> extra = get_proxy_connect_header(ctx, proxy, route.addr);
    if (!extra.ok()) {
      c->Close();
      return extra.error();
    }
    // Applied after AddProxyAuth, so a "Proxy-Authorization" from the callback is the one set
    // last.
    for (const auto& [name, values] : extra->Fields()) connect.header.SetValues(name, values);
  }
  Error err = http1::WriteRequest(*c, connect, route.addr, {}, true);
  // The release callback does nothing because the connection stays with this method, which closes
  // it or hands it on.
  Result<Response> res =
      err ? Result<Response>(err) : http1::ReadResponse(c, {max_response_header_bytes, false, true}, [](bool) {});
  if (!res.ok()) {
    c->Close();
    return Errorf("proxy CONNECT to %s: %w", route.addr, res.error());
  }
  // The observer runs before the status check, so it also sees refusals, and its error is reported
  // ahead of the status.
  if (on_proxy_connect_response) err = on_proxy_connect_response(ctx, proxy, connect, *res);
  if (!err && res->status_code != 200) err = Errorf("proxy CONNECT to %s: %s", route.addr, res->status);
  // In TLS the client speaks first, so bytes already here cannot belong to the handshake, and the
  // TLS layer, reading from the connection, would not see them.
  if (!err && !res->upgraded_buffered.empty()) err = Errorf("proxy CONNECT to %s: data before the tunnel", route.addr);
  if (err) {
    c->Close();
    return err;
  }
  return c;
}

Result<std::shared_ptr<netio::Conn>> Transport::Dial(const Context& ctx, const Route& route) {
  std::string addr = route.addr;
  if (route.proxy) {
    if (route.proxy->scheme != "http") return Errorf("unsupported proxy scheme %q", route.proxy->scheme);
    // Only the TCP connection goes to the proxy; route.addr still names the target for CONNECT and
    // for the certificate check.
    addr = route.proxy->CanonicalAddr();
  }
  Result<std::shared_ptr<netio::Conn>> c =
      dial_context ? dial_context(ctx, "tcp", addr) : netio::Dialer{}.DialContext(ctx, "tcp", addr);
  if (!c.ok()) return c;
  if (route.scheme != "https") return c;
  if (route.proxy) {
    // The CONNECT exchange runs on the plain connection: closing it is how
    // the context ends it.
    std::shared_ptr<netio::Conn> raw = *c;
    std::function<bool()> stop_watch = AfterFunc(ctx, [raw] { raw->Close(); });
    c = Tunnel(ctx, raw, route);
    stop_watch();
    // Checked whatever Tunnel returned: the watch may have closed the connection just after a
    // success, and a failure may only be the effect of that close.
    if (ctx.IsDone()) {
      raw->Close();
      return ctx.Err();
    }
    if (!c.ok()) return c;
  }
  // Cuts the port and then the brackets: "[::1]:8443" becomes "[::1]" and then "::1".
  std::string server_name = route.addr.substr(0, route.addr.rfind(':'));
  if (!server_name.empty() && server_name.front() == '[') server_name = server_name.substr(1, server_name.size() - 2);
  return StartTLS(ctx, std::move(*c), server_name);
}

Result<Response> Transport::RoundTrip(Request req) {
  if (req.url.host.empty()) return Error::New("http: no Host in request URL");
  if (req.url.scheme != "http" && req.url.scheme != "https") {
    return Errorf("unsupported protocol scheme %q", req.url.scheme);
  }
  if (h2c_prior_knowledge && req.url.scheme != "http") {
    return Errorf("http2: unsupported scheme %q for prior knowledge", req.url.scheme);
  }
  Route route{std::nullopt, req.url.scheme, req.url.CanonicalAddr()};
  if (proxy) {
    HV_ASSIGN_OR_RETURN(route.proxy, proxy(req));
  }
  const bool keep_alive = !disable_keep_alives && !req.close;
  const bool absolute_form = route.proxy && route.scheme == "http";
  httpapi::Header extra;
  // For an "https" target the proxy credentials go only into the CONNECT request, so the target
  // server does not receive them.
  if (absolute_form) AddProxyAuth(*route.proxy, extra);
  URL target_url = req.url;
  target_url.has_user = target_url.has_password = false;
  const std::string target = absolute_form ? target_url.String() : req.url.RequestURI();
  const std::string key = route.Key();
  // A body is a stream that a failed attempt may have partly consumed, so such a request is not
  // sent again.
  const bool replayable = !req.body;

  // Only attempt 0 looks in the pool, and only a failure on a pooled connection continues the
  // loop, so there are at most two attempts.
  for (int attempt = 0;; ++attempt) {
    if (req.ctx.IsDone()) return req.ctx.Err();
    std::shared_ptr<netio::Conn> conn = attempt == 0 && keep_alive ? pool_->Take(key) : nullptr;
    const bool reused = conn != nullptr;
    if (!conn) {
      HV_ASSIGN_OR_RETURN(conn, Dial(req.ctx, route));
    }
    // A pooled HTTP/2 connection is stored already wrapped and is recognised by its type; a fresh
    // one is wrapped below.
    std::shared_ptr<http2::ClientConn> h2 = std::dynamic_pointer_cast<http2::ClientConn>(conn);
    if (!h2 && (h2c_prior_knowledge || negotiatedH2(*conn))) {
      HV_ASSIGN_OR_RETURN(h2, http2::ClientConn::New(std::move(conn)));
    }
    if (h2) {
      Result<Response> res = h2->RoundTrip(req);
      if (res.ok()) {
        // Back to the pool once the body is done, so that the idle timer
        // and CloseIdleConnections never cut a body short.
        std::weak_ptr<IdlePool> pool = pool_;
        // The callback's reference keeps the connection alive while the body is read. If it is not
        // pooled again, that reference is simply dropped.
        res->body = std::make_unique<ReleasingBody>(
            std::move(res->body), [pool, key, h2, keep_alive, limits = Limits()] {
              std::shared_ptr<IdlePool> p = pool.lock();
              if (p && keep_alive && h2->CanTakeRequest()) p->Put(key, h2, limits);
            });
        return res;
      }
      // The server did not process the request, so sending it again cannot make it take effect
      // twice.
      if (reused && replayable && Is(res.error(), http2::ErrNotProcessed()) && !req.ctx.IsDone()) continue;
      if (req.ctx.IsDone()) return req.ctx.Err();
      return res;
    }
    // Closing the connection is what wakes a blocked read or write when the context ends.
    std::function<bool()> stop_watch = AfterFunc(req.ctx, [conn] { conn->Close(); });
    auto fail = [&](const Error& err) -> Error {
      stop_watch();
      conn->Close();
      return req.ctx.IsDone() ? req.ctx.Err() : err;
    };

    http1::ReadOptions opts{max_response_header_bytes, req.method == "HEAD", false};
    // Whether the server got the whole request, so the connection can carry
    // another one.
    auto body_sent = std::make_shared<bool>(true);
    Error err = Send(*conn, req, target, extra, keep_alive, expect_continue_timeout, opts, body_sent);
    if (err) {
      err = fail(err);
      // The server may have closed a pooled connection while it sat idle; a failure on a freshly
      // dialled one is reported at once.
      if (reused && replayable && !req.ctx.IsDone()) continue;
      return err;
    }
    std::weak_ptr<IdlePool> pool = pool_;
    IdleLimits limits = Limits();
    // The watch is stopped first, or a context ending later would close a connection that already
    // serves another request. An unsent body rules out reuse: after an announced length of 5, the
    // server would take the next request's first 5 bytes for it.
    http1::ReleaseFunc release = [pool, key, conn, stop_watch, keep_alive, limits, body_sent](bool reusable) {
      stop_watch();
      std::shared_ptr<IdlePool> p = pool.lock();
      if (reusable && keep_alive && *body_sent && p) {
        p->Put(key, conn, limits);
      } else {
        conn->Close();
      }
    };
    Result<Response> res = http1::ReadResponse(conn, opts, release);
    // A final answer before "100 Continue": the body is not sent.
    if (req.body) req.body->Close();
    if (!res.ok()) {
      err = fail(res.error());
      if (reused && replayable && !req.ctx.IsDone()) continue;
      return err;
    }
    // The connection now lives on beyond the exchange, so the end of the context no longer closes
    // it. Otherwise the watch stays on until the body releases the connection.
    if (res->upgraded) {
      stop_watch();
    } else {
      res->body = std::make_unique<ContextBody>(std::move(res->body), req.ctx);
    }
    return res;
  }
}

}  // namespace halvern::httpclient
