#include "devnet/control/service.h"

#include "devnet/control/admin.h"
#include "devnet/control/http.h"
#include "net/netio/socket.h"
#include "net/tlsconn/conn.h"

namespace halvern::devcontrol {
namespace {

constexpr Duration kTLSHandshakeTimeout = 10 * kSecond;

}  // namespace

Result<std::unique_ptr<Service>> Service::Start(Server& server, ServiceOptions opts) {
  if (!opts.logf) opts.logf = logger::Discard;
  std::unique_ptr<Service> s(new Service(server, std::move(opts)));
  const ServiceOptions& o = s->opts_;
  if (o.http_port >= 0) {
    HV_ASSIGN_OR_RETURN(s->http_listener_,
                        netio::ListenTCP(netip::AddrPort(o.addr, static_cast<uint16_t>(o.http_port))));
  }
  if (o.tls_port >= 0 && o.certificate) {
    HV_ASSIGN_OR_RETURN(s->tls_listener_, netio::ListenTCP(netip::AddrPort(o.addr, static_cast<uint16_t>(o.tls_port))));
  }
  if (o.admin_port >= 0 && !o.admin_token.empty()) {
    HV_ASSIGN_OR_RETURN(s->admin_listener_, netio::ListenTCP(netip::AddrPort(netip::MustParseAddr("127.0.0.1"),
                                                                             static_cast<uint16_t>(o.admin_port))));
  }
  Service* self = s.get();
  if (s->http_listener_) {
    s->loops_.push_back(Go("control-http-accept", [self] { self->AcceptLoop(*self->http_listener_, Kind::kHTTP); }));
  }
  if (s->tls_listener_) {
    s->loops_.push_back(Go("control-tls-accept", [self] { self->AcceptLoop(*self->tls_listener_, Kind::kTLS); }));
  }
  if (s->admin_listener_) {
    s->loops_.push_back(
        Go("control-admin-accept", [self] { self->AcceptLoop(*self->admin_listener_, Kind::kAdmin); }));
  }
  return s;
}

netip::AddrPort Service::HTTPAddr() const {
  return http_listener_ ? http_listener_->LocalAddr().ip : netip::AddrPort();
}
netip::AddrPort Service::TLSAddr() const { return tls_listener_ ? tls_listener_->LocalAddr().ip : netip::AddrPort(); }
netip::AddrPort Service::AdminAddr() const {
  return admin_listener_ ? admin_listener_->LocalAddr().ip : netip::AddrPort();
}

void Service::Close() {
  std::set<std::shared_ptr<netio::Conn>> conns;
  {
    MutexLock lock(mu_);
    if (closed_) return;
    closed_ = true;
    conns.swap(conns_);
  }
  if (http_listener_) (void)http_listener_->Close();
  if (tls_listener_) (void)tls_listener_->Close();
  if (admin_listener_) (void)admin_listener_->Close();
  for (const auto& c : conns) (void)c->Close();
  for (Task& t : loops_) t.Join();
  conn_tasks_.Wait();
}

void Service::AcceptLoop(netio::Listener& l, Kind kind) {
  for (;;) {
    Result<std::shared_ptr<netio::Conn>> c = l.Accept();
    if (!c.ok()) return;
    if (!Track(*c)) {
      (void)(*c)->Close();
      return;
    }
    conn_tasks_.Add(1);
    GoDetached("control-conn", [this, conn = *c, kind] {
      ServeConn(conn, kind);
      Untrack(conn);
      conn_tasks_.Done();
    });
  }
}

void Service::ServeConn(std::shared_ptr<netio::Conn> raw, Kind kind) {
  if (kind == Kind::kAdmin) return ServeAdmin(server_, opts_.admin_token, raw);
  if (kind == Kind::kHTTP) return ServeHTTP(server_, raw);
  Result<std::shared_ptr<tlsconn::Conn>> conn =
      tlsconn::Server(raw, {.min_version = tlsconn::kVersionTLS12, .certificate = opts_.certificate});
  if (!conn.ok()) {
    (void)raw->Close();
    return;
  }
  auto [ctx, cancel] = WithTimeout(Background(), kTLSHandshakeTimeout);
  Error err = (*conn)->Handshake(ctx);
  cancel();
  if (err) {
    opts_.logf("devnet-control: TLS handshake from %v: %v", raw->RemoteAddr().String(), err);
    (void)raw->Close();
    return;
  }
  ServeHTTP(server_, *conn);
}

bool Service::Track(const std::shared_ptr<netio::Conn>& c) {
  MutexLock lock(mu_);
  if (closed_) return false;
  conns_.insert(c);
  return true;
}

void Service::Untrack(const std::shared_ptr<netio::Conn>& c) {
  MutexLock lock(mu_);
  conns_.erase(c);
}

}  // namespace halvern::devcontrol
