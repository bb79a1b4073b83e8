/*
 * Accepts plain, TLS and admin connections and runs a request loop on each. ServeConn does the TLS
 * handshake where needed, then Serve reads a head, decides by path who owns the request, reads the
 * body and writes the reply from the Api or the admin handler. Requests for the coordination
 * server go to Splice, which replays the buffered bytes and then copies in both directions. One
 * buffer per connection carries bytes read too far over to the next request.
 */
#include "devnet/svc/server.h"

#include <span>

#include "devnet/svc/admin.h"
#include "devnet/svc/replies.h"
#include "net/netio/socket.h"
#include "runtime/task.h"

namespace halvern::svc {
namespace {

// One source can hold at most half of the places.
constexpr connlimit::Limits kLimits{.max_total = 64, .max_per_source = 32};

Error WriteAll(netio::Conn& c, std::string_view s) {
  return c.Write(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size())).error();
}

// Reads into buf until it holds `want` bytes; false on a failure or EOF.
bool ReadUntil(netio::Conn& c, std::string& buf, size_t want) {
  uint8_t chunk[16 << 10];
  // buf may already hold enough from an earlier read, and then nothing is read. A read may also
  // overshoot; the surplus belongs to the next request.
  while (buf.size() < want) {
    Result<size_t> n = c.Read(chunk);
    if (!n.ok() || *n == 0) return false;
    buf.append(reinterpret_cast<const char*>(chunk), *n);
  }
  return true;
}

// Reads until buf holds a whole request head; its length, or 0 when the
// connection ended or the head grew past the limit.
size_t ReadHead(netio::Conn& c, std::string& buf) {
  uint8_t chunk[4096];
  for (;;) {
    // Searching before reading finds a pipelined head that is already buffered. In "GET /
    // HTTP/1.1\r\n\r\n" the match is at 14, so the head is 18 bytes long.
    if (size_t end = buf.find("\r\n\r\n"); end != std::string::npos) return end + 4;
    // Checked before each read, so this loop adds at most one 4096-byte chunk beyond the limit.
    if (buf.size() > kMaxHeadBytes) return 0;
    Result<size_t> n = c.Read(chunk);
    if (!n.ok() || *n == 0) return 0;
    buf.append(reinterpret_cast<const char*>(chunk), *n);
  }
}

// Carries one direction until EOF or an error on either side. It closes nothing; that is left to
// Splice.
void Copy(netio::Conn& from, netio::Conn& to) {
  uint8_t buf[32 << 10];
  for (;;) {
    Result<size_t> n = from.Read(buf);
    if (!n.ok() || *n == 0) return;
    if (to.Write(std::span<const uint8_t>(buf, *n)).error()) return;
  }
}

}  // namespace

Server::Server(Api& api, ControlLink control, ServerOptions opts)
    : api_(api), control_(std::move(control)), opts_(std::move(opts)),
      conns_(connlimit::Limiter("devnet-svc", kLimits, opts_.logf), opts_.logf) {}

Result<std::unique_ptr<Server>> Server::Start(Api& api, ControlLink control, ServerOptions opts) {
  // logf is called without a check later on, so it must not stay empty.
  if (!opts.logf) opts.logf = logger::Discard;
  std::unique_ptr<Server> s(new Server(api, std::move(control), std::move(opts)));
  const ServerOptions& o = s->opts_;
  auto listen = [](const netip::Addr& a, int port) {
    return netio::ListenTCP(netip::AddrPort(a, static_cast<uint16_t>(port)));
  };
  if (o.http_port >= 0) {
    HV_ASSIGN_OR_RETURN(s->http_, listen(o.addr, o.http_port));
  }
  // Without a certificate the TLS listener stays off and no error is reported; the admin listener
  // below does the same without a token.
  if (o.tls_port >= 0 && o.certificate) {
    HV_ASSIGN_OR_RETURN(s->tls_, listen(o.addr, o.tls_port));
  }
  if (o.admin_port >= 0 && !o.admin_token.empty()) {
    HV_ASSIGN_OR_RETURN(s->admin_, listen(netip::MustParseAddr("127.0.0.1"), o.admin_port));
  }
  Server* self = s.get();
  // All ports are bound before any is served, so a failed bind returns before a connection is
  // handled. The handlers keep a bare pointer to the server and are valid only while it lives.
  for (auto [l, kind, name] : {std::tuple(s->http_, Kind::kHTTP, "svc-http"), std::tuple(s->tls_, Kind::kTLS, "svc-tls"),
                               std::tuple(s->admin_, Kind::kAdmin, "svc-admin")}) {
    if (!l) continue;
    HV_RETURN_IF_ERROR(s->conns_.Serve(name, l, [self, k = kind](auto c) { self->ServeConn(c, k); }));
  }
  return s;
}

netip::AddrPort Server::HTTPAddr() const { return http_ ? http_->LocalAddr().ip : netip::AddrPort(); }
netip::AddrPort Server::TLSAddr() const { return tls_ ? tls_->LocalAddr().ip : netip::AddrPort(); }
netip::AddrPort Server::AdminAddr() const { return admin_ ? admin_->LocalAddr().ip : netip::AddrPort(); }

void Server::ServeConn(std::shared_ptr<netio::Conn> raw, Kind kind) {
  if (kind != Kind::kTLS) return Serve(raw, kind == Kind::kAdmin, false);
  Result<std::shared_ptr<tlsconn::Conn>> conn =
      conns_.HandshakeTLS(raw, opts_.certificate, opts_.tls_handshake_timeout, "devnet-svc");
  if (conn.ok()) Serve(*conn, false, true);
}

void Server::Serve(const std::shared_ptr<netio::Conn>& conn, bool admin, bool tls) {
  std::string buf;
  for (;;) {
    (void)conn->SetReadDeadline(Time::Now().Add(opts_.read_timeout));
    // The deadline set above is renewed once per request: it covers the wait for the request, its
    // head and its body together.
    const size_t head_len = ReadHead(*conn, buf);
    if (head_len == 0) break;
    Result<Request> req = ParseRequestHead(std::string_view(buf).substr(0, head_len));
    if (!req.ok()) {
      (void)WriteAll(*conn, Response::Text(400, req.error().Message()).Serialize(false));
      break;
    }
    req->tls = tls;
    // The trailing slash counts: "/api" alone belongs to the coordination server.
    const bool ours =
        req->path.starts_with("/api/") || req->path.starts_with("/oauth/") || req->path.starts_with("/releases/");
    // Tested for each request, so a kept-alive connection can still be handed over after some
    // replies. Admin requests are never passed on.
    if (!admin && !ours) {
      (void)conn->SetReadDeadline(Time());
      // The read deadline is cleared first because a spliced connection may be idle for long.
      // Splice closes conn itself, hence the return rather than a break.
      return Splice(conn, buf);
    }
    if (!ReadUntil(*conn, buf, head_len + req->content_length)) break;
    req->body = buf.substr(head_len, req->content_length);
    // Drops just this request; pipelined bytes stay for the next pass.
    buf.erase(0, head_len + req->content_length);
    (void)conn->SetReadDeadline(Time());
    const Response res = admin ? HandleAdmin(api_, opts_.admin_token, *req) : api_.Handle(*req);
    const bool framed = !res.no_length && !res.announced_length;
    // The write comes first in the condition, so the reply is sent whatever the other tests say.
    if (WriteAll(*conn, res.Serialize(req->keep_alive)) || !req->keep_alive || !framed) break;
  }
  (void)conn->Close();
}

void Server::Splice(const std::shared_ptr<netio::Conn>& conn, const std::string& buffered) {
  Result<std::shared_ptr<netio::Conn>> up = control_.DialHTTP();
  if (!up.ok()) {
    opts_.logf("devnet-svc: coordination server: %v", up.error());
    (void)WriteAll(*conn, Response::Text(502, "coordination server unreachable").Serialize(false));
    (void)conn->Close();
    return;
  }
  std::shared_ptr<netio::Conn> upstream = *up;
  // The upstream has seen nothing yet, so it gets the head and whatever was read after it,
  // unchanged.
  if (WriteAll(*upstream, buffered)) {
    (void)upstream->Close();
    (void)conn->Close();
    return;
  }
  // Either direction ending ends both.
  Result<Task> back = TryGo("svc-splice", [conn, upstream] {
    // Runs beside the Copy in the calling task. Closing both connections makes the other
    // direction's pending read or write end.
    Copy(*upstream, *conn);
    (void)conn->Close();
    (void)upstream->Close();
  });
  if (!back.ok()) {
    (void)upstream->Close();
    (void)conn->Close();
    return;
  }
  Copy(*conn, *upstream);
  (void)upstream->Close();
  (void)conn->Close();
  // Waits for the other direction, so the connection counts as served until both have finished.
  back->Join();
}

}  // namespace halvern::svc
