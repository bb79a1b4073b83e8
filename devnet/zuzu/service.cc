/*
 * Binds the relay's sockets and hands what arrives to the HTTP code or the STUN responder. Start
 * opens every wanted socket before it starts serving, so a port that cannot be bound fails the
 * call while no task is running yet. The tasks hold a plain pointer to the Service, which is why
 * Close, also run by the destructor, must stop them before the members go away.
 */
#include "devnet/zuzu/service.h"

#include "devnet/zuzu/stun_server.h"
#include "net/netio/socket.h"

namespace halvern::devzuzu {
namespace {

constexpr Duration kTLSHandshakeTimeout = 10 * kSecond;

Result<std::shared_ptr<netio::Listener>> MaybeListen(const netip::Addr& a, int port, bool wanted) {
  // A null listener with no error means switched off; Start tests for it before serving.
  if (!wanted || port < 0) return std::shared_ptr<netio::Listener>();
  return netio::ListenTCP(netip::AddrPort(a, static_cast<uint16_t>(port)));
}

}  // namespace

Result<std::unique_ptr<Service>> Service::Start(Server& server, ServiceOptions opts) {
  // Must be filled in before construction, because the constructor dereferences the limiter.
  if (!opts.limiter) opts.limiter.emplace("zuzu", connlimit::kRelay, opts.logf);
  std::unique_ptr<Service> s(new Service(server, std::move(opts)));
  const ServiceOptions& o = s->opts_;
  HV_ASSIGN_OR_RETURN(s->tls_listener_, MaybeListen(o.addr, o.tls_port, o.certificate != nullptr));
  HV_ASSIGN_OR_RETURN(s->http_listener_, MaybeListen(o.addr, o.http_port, true));
  if (o.stun_port >= 0) {
    HV_ASSIGN_OR_RETURN(s->stun_, netio::ListenUDP(netip::AddrPort(o.addr, static_cast<uint16_t>(o.stun_port))));
  }
  Service* self = s.get();
  if (s->tls_listener_) {
    HV_RETURN_IF_ERROR(s->conns_.Serve("zuzu-tls", s->tls_listener_, [self](auto c) { self->ServeConn(c, true); }));
  }
  if (s->http_listener_) {
    HV_RETURN_IF_ERROR(
        s->conns_.Serve("zuzu-http", s->http_listener_, [self](auto c) { self->ServeConn(c, false); }));
  }
  if (s->stun_) {
    HV_ASSIGN_OR_RETURN(Task t, TryGo("zuzu-stun", [self] { self->STUNLoop(); }));
    s->stun_loop_ = std::move(t);
  }
  return s;
}

// Reports the bound address, so a requested port of 0 shows up as the port actually picked.
netip::AddrPort Service::TLSAddr() const { return tls_listener_ ? tls_listener_->LocalAddr().ip : netip::AddrPort(); }
netip::AddrPort Service::HTTPAddr() const {
  return http_listener_ ? http_listener_->LocalAddr().ip : netip::AddrPort();
}
netip::AddrPort Service::STUNAddr() const { return stun_ ? stun_->LocalAddr().ip : netip::AddrPort(); }

void Service::Close() {
  conns_.Close();
  // Closing comes before joining: it makes the pending ReadFrom fail with ErrClosed, which is the
  // loop's only way out. The reset lets Close run again from the destructor.
  if (stun_) stun_->Close();
  if (stun_loop_) {
    stun_loop_->Join();
    stun_loop_.reset();
  }
}

void Service::ServeConn(std::shared_ptr<netio::Conn> raw, bool tls) {
  if (!tls) {
    opts_.logf("zuzu: plain-HTTP connection from %v", raw->RemoteAddr().String());
    ServeHTTP(server_, opts_.hosts, raw);
    return;
  }
  Result<std::shared_ptr<tlsconn::Conn>> conn =
      conns_.HandshakeTLS(raw, opts_.certificate, kTLSHandshakeTimeout, "zuzu");
  if (conn.ok()) ServeHTTP(server_, opts_.hosts, *conn);
}

void Service::STUNLoop() {
  std::vector<uint8_t> buf(2048);
  for (;;) {
    netip::AddrPort from;
    Result<size_t> n = stun_->ReadFrom(buf, &from);
    if (!n.ok()) {
      // Other receive errors end nothing; the loop goes on to the next datagram.
      if (Is(n.error(), netio::ErrClosed())) return;
      continue;
    }
    if (auto resp = STUNBindingResponse(std::span(buf).first(*n), from)) (void)stun_->WriteTo(*resp, from);
  }
}

}  // namespace halvern::devzuzu
