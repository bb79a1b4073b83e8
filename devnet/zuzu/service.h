// File: devnet/zuzu/service.h
//
// A relay server's network side on one address: the HTTPS listener (or
// none), a plain-HTTP listener and the STUN port, all feeding one Server.
// Each accepted connection within the limiter's caps is served on a task of
// its own until it ends.
//
//   auto svc = Service::Start(server, {.addr = MustParseAddr("127.0.0.1"),
//                                      .certificate = pair});
//   svc->TLSAddr() ...
//   svc->Close();  // stops accepting, closes every connection, joins tasks
#pragma once

#include <memory>
#include <optional>

#include "devnet/connserve/conn_server.h"
#include "devnet/zuzu/http.h"
#include "devnet/zuzu/server.h"
#include "net/connlimit/conn_limiter.h"
#include "net/netio/conn.h"
#include "net/tlsconn/certificate.h"
#include "runtime/task.h"

namespace halvern::devzuzu {

struct ServiceOptions {
  netip::Addr addr;
  // Ports; 0 picks a free one. A negative port turns that listener off.
  int tls_port = 0;
  int http_port = 0;
  int stun_port = 0;
  // The chain (leaf, meta) and key the TLS listener presents; none: no TLS
  // listener.
  std::shared_ptr<const tlsconn::KeyPair> certificate;
  HostTable hosts;
  // Connections over its caps are closed as soon as they are accepted.
  // None: the service's own, with the relay's default caps.
  std::optional<connlimit::Limiter> limiter;
  logger::Logf logf;
};

class Service {
 public:
  // Server must outlive the service.
  static Result<std::unique_ptr<Service>> Start(Server& server, ServiceOptions opts);
  ~Service() { Close(); }

  // Invalid when that listener is off.
  netip::AddrPort TLSAddr() const;
  netip::AddrPort HTTPAddr() const;
  netip::AddrPort STUNAddr() const;

  void Close();

 private:
  Service(Server& server, ServiceOptions opts) : server_(server), opts_(std::move(opts)), conns_(*opts_.limiter, opts_.logf) {}

  void ServeConn(std::shared_ptr<netio::Conn> raw, bool tls);
  void STUNLoop();

  Server& server_;
  const ServiceOptions opts_;
  std::shared_ptr<netio::Listener> tls_listener_;
  std::shared_ptr<netio::Listener> http_listener_;
  std::shared_ptr<netio::PacketConn> stun_;
  devnet::ConnServer conns_;
  std::optional<Task> stun_loop_;
};

}  // namespace halvern::devzuzu
