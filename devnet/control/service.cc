/*
 * Opens up to three TCP listeners, hands each open one to a shared connection server and routes
 * accepted connections by kind. Admin connections go to ServeAdmin with the token, plain ones
 * straight to ServeHTTP, and TLS ones to the same ServeHTTP once their handshake is done. Start
 * must fill in the options before it builds the service, because the constructor dereferences the
 * limiter.
 */
#include "devnet/control/service.h"

#include "devnet/control/admin.h"
#include "devnet/control/http.h"
#include "net/netio/socket.h"

namespace halvern::devcontrol {

Result<std::unique_ptr<Service>> Service::Start(Server& server, ServiceOptions opts) {
  if (!opts.logf) opts.logf = logger::Discard;
  if (!opts.limiter) opts.limiter.emplace("devnet-control", connlimit::kControl, opts.logf);
  // opts is moved from here, so the rest reads the service's copy through o. Returning early on an
  // error destroys s, whose destructor closes conns_.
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
  for (auto [l, kind, name] : {std::tuple(s->http_listener_, Kind::kHTTP, "control-http"),
                               std::tuple(s->tls_listener_, Kind::kTLS, "control-tls"),
                               std::tuple(s->admin_listener_, Kind::kAdmin, "control-admin")}) {
    if (!l) continue;
    // The tasks hold a plain pointer to the service, which stays valid because the destructor runs
    // Close before the members go.
    HV_RETURN_IF_ERROR(s->conns_.Serve(name, l, [self, k = kind](auto c) { self->ServeConn(c, k); }));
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

void Service::ServeConn(std::shared_ptr<netio::Conn> raw, Kind kind) {
  if (kind == Kind::kAdmin) return ServeAdmin(server_, opts_.admin_token, raw);
  if (kind == Kind::kHTTP) return ServeHTTP(server_, raw);
  Result<std::shared_ptr<tlsconn::Conn>> conn =
      conns_.HandshakeTLS(raw, opts_.certificate, opts_.tls_handshake_timeout, "devnet-control");
  if (conn.ok()) ServeHTTP(server_, *conn);
}

}  // namespace halvern::devcontrol
