#include "devnet/zuzu/service.h"

#include "devnet/zuzu/stun_server.h"
#include "net/netio/socket.h"
#include "net/tlsconn/conn.h"

namespace halvern::devzuzu {
namespace {

constexpr Duration kTLSHandshakeTimeout = 10 * kSecond;

Result<std::shared_ptr<netio::Listener>> MaybeListen(const netip::Addr& a, int port, bool wanted) {
  if (!wanted || port < 0) return std::shared_ptr<netio::Listener>();
  return netio::ListenTCP(netip::AddrPort(a, static_cast<uint16_t>(port)));
}

}  // namespace

Result<std::unique_ptr<Service>> Service::Start(Server& server, ServiceOptions opts) {
  if (!opts.limiter) opts.limiter.emplace("zuzu", connlimit::kRelay, opts.logf);
  std::unique_ptr<Service> s(new Service(server, std::move(opts)));
  const ServiceOptions& o = s->opts_;
  HV_ASSIGN_OR_RETURN(s->tls_listener_, MaybeListen(o.addr, o.tls_port, o.certificate != nullptr));
  HV_ASSIGN_OR_RETURN(s->http_listener_, MaybeListen(o.addr, o.http_port, true));
  if (o.stun_port >= 0) {
    HV_ASSIGN_OR_RETURN(s->stun_, netio::ListenUDP(netip::AddrPort(o.addr, static_cast<uint16_t>(o.stun_port))));
  }
  Service* self = s.get();
  if (s->tls_listener_) s->loops_.push_back(Go("zuzu-tls-accept", [self] { self->AcceptLoop(*self->tls_listener_, true); }));
  if (s->http_listener_) {
    s->loops_.push_back(Go("zuzu-http-accept", [self] { self->AcceptLoop(*self->http_listener_, false); }));
  }
  if (s->stun_) s->loops_.push_back(Go("zuzu-stun", [self] { self->STUNLoop(); }));
  return s;
}

netip::AddrPort Service::TLSAddr() const { return tls_listener_ ? tls_listener_->LocalAddr().ip : netip::AddrPort(); }
netip::AddrPort Service::HTTPAddr() const {
  return http_listener_ ? http_listener_->LocalAddr().ip : netip::AddrPort();
}
netip::AddrPort Service::STUNAddr() const { return stun_ ? stun_->LocalAddr().ip : netip::AddrPort(); }

void Service::Close() {
  std::set<std::shared_ptr<netio::Conn>> conns;
  {
    MutexLock lock(mu_);
    if (closed_) return;
    closed_ = true;
    conns.swap(conns_);
  }
  // 1. Stop accepting: the loops' blocked Accept and ReadFrom fail.
  if (tls_listener_) tls_listener_->Close();
  if (http_listener_) http_listener_->Close();
  if (stun_) stun_->Close();
  // 2. End every connection; their tasks return from Read with an error.
  for (const auto& c : conns) c->Close();
  // 3. Join the loops, then the connection tasks (which only touch this
  // service and the server through Untrack and ServeHTTP).
  for (Task& t : loops_) t.Join();
  conn_tasks_.Wait();
}

void Service::AcceptLoop(netio::Listener& l, bool tls) {
  for (;;) {
    Result<std::shared_ptr<netio::Conn>> c = l.Accept();
    if (!c.ok()) return;
    const netip::Addr source = (*c)->RemoteAddr().ip.addr();
    connlimit::Permit permit = opts_.limiter->Acquire(source);
    if (!permit) {
      (*c)->Close();
      continue;
    }
    if (!Track(*c)) {
      (*c)->Close();
      return;
    }
    // The task's function must be copyable; the permit ends with the task.
    auto held = std::make_shared<connlimit::Permit>(std::move(permit));
    conn_tasks_.Go("zuzu-conn", [this, conn = *c, tls, held] {
      ServeConn(conn, tls);
      Untrack(conn);
    });
  }
}

void Service::ServeConn(std::shared_ptr<netio::Conn> raw, bool tls) {
  if (!tls) {
    opts_.logf("zuzu: plain-HTTP connection from %v", raw->RemoteAddr().String());
    ServeHTTP(server_, opts_.hosts, raw);
    return;
  }
  Result<std::shared_ptr<tlsconn::Conn>> conn =
      tlsconn::Server(raw, {.min_version = tlsconn::kVersionTLS12, .certificate = opts_.certificate});
  if (!conn.ok()) {
    raw->Close();
    return;
  }
  auto [ctx, cancel] = WithTimeout(Background(), kTLSHandshakeTimeout);
  Error err = (*conn)->Handshake(ctx);
  cancel();
  if (err) {
    opts_.logf("zuzu: TLS handshake from %v: %v", raw->RemoteAddr().String(), err);
    raw->Close();
    return;
  }
  ServeHTTP(server_, opts_.hosts, *conn);
}

void Service::STUNLoop() {
  std::vector<uint8_t> buf(2048);
  for (;;) {
    netip::AddrPort from;
    Result<size_t> n = stun_->ReadFrom(buf, &from);
    if (!n.ok()) {
      if (Is(n.error(), netio::ErrClosed())) return;
      continue;
    }
    if (auto resp = STUNBindingResponse(std::span(buf).first(*n), from)) (void)stun_->WriteTo(*resp, from);
  }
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

}  // namespace halvern::devzuzu
