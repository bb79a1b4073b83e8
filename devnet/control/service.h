// File: devnet/control/service.h
//
// The server's network side on one address: a plain-HTTP listener, a TLS
// listener (or none) and the loopback admin listener (or none), all feeding
// one Server. Each accepted connection within the limiter's caps is served
// on a task of its own until it ends.
//
//   auto svc = Service::Start(server, {.addr = MustParseAddr("127.0.0.1"),
//                                      .certificate = pair});
//   svc->HTTPAddr() ...
//   svc->Close();  // stops accepting, closes every connection, joins tasks
#pragma once

#include <memory>
#include <optional>

#include "devnet/connserve/conn_server.h"
#include "devnet/control/server.h"
#include "net/connlimit/conn_limiter.h"
#include "net/netio/conn.h"
#include "net/tlsconn/certificate.h"

namespace halvern::devcontrol {

struct ServiceOptions {
  netip::Addr addr;
  // Ports; 0 picks a free one, a negative port turns that listener off.
  int http_port = 0;
  int tls_port = 0;
  // The chain and key the TLS listener presents; none: no TLS listener.
  std::shared_ptr<const tlsconn::KeyPair> certificate;
  // The admin API on 127.0.0.1 at this port (0: a free one); negative or no
  // token: none.
  int admin_port = -1;
  std::string admin_token;
  // A TLS connection whose handshake takes longer is closed.
  Duration tls_handshake_timeout = 10 * kSecond;
  // Connections over its caps (by source address, over every listener) are
  // closed as soon as they are accepted. None: the service's own, with the
  // coordination server's default caps.
  std::optional<connlimit::Limiter> limiter;
  logger::Logf logf;
};

class Service {
 public:
  // Server must outlive the service.
  static Result<std::unique_ptr<Service>> Start(Server& server, ServiceOptions opts);
  ~Service() { Close(); }

  // Invalid when that listener is off.
  netip::AddrPort HTTPAddr() const;
  netip::AddrPort TLSAddr() const;
  netip::AddrPort AdminAddr() const;

  void Close() { conns_.Close(); }

 private:
  Service(Server& server, ServiceOptions opts) : server_(server), opts_(std::move(opts)), conns_(*opts_.limiter, opts_.logf) {}

  enum class Kind { kHTTP, kTLS, kAdmin };
  void ServeConn(std::shared_ptr<netio::Conn> raw, Kind kind);

  Server& server_;
  const ServiceOptions opts_;
  std::shared_ptr<netio::Listener> http_listener_;
  std::shared_ptr<netio::Listener> tls_listener_;
  std::shared_ptr<netio::Listener> admin_listener_;
  devnet::ConnServer conns_;
};

}  // namespace halvern::devcontrol
