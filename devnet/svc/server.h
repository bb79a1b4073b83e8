// File: devnet/svc/server.h
//
// `Server`: the service's listeners on one address: plain HTTP, TLS and
// the loopback admin API. The origin is also the coordination server's:
// a connection whose first request is outside /api/, /oauth/ and
// /releases/ is passed to devnet-control's plain listener, the bytes
// already read first, and both connections are spliced until either ends
// (an upgraded Noise channel included). A task serves each connection (at most 64 at once).
#pragma once

#include <memory>
#include <string>

#include "devnet/connserve/conn_server.h"
#include "devnet/svc/api.h"
#include "devnet/svc/control_link.h"
#include "net/netip/netip.h"
#include "net/tlsconn/certificate.h"
#include "types/logger/logger.h"

namespace halvern::svc {

struct ServerOptions {
  netip::Addr addr;
  // 0: a free port; negative: that listener is off.
  int http_port = 0;
  int tls_port = 0;
  int admin_port = 0;
  std::shared_ptr<const tlsconn::KeyPair> certificate;
  std::string admin_token;
  Duration tls_handshake_timeout = 10 * kSecond;
  // How long a request head or body may take to arrive.
  Duration read_timeout = 30 * kSecond;
  logger::Logf logf;
};

class Server {
 public:
  // api must outlive the server.
  static Result<std::unique_ptr<Server>> Start(Api& api, ControlLink control, ServerOptions opts);
  ~Server() { Close(); }

  netip::AddrPort HTTPAddr() const;
  netip::AddrPort TLSAddr() const;
  netip::AddrPort AdminAddr() const;
  void Close() { conns_.Close(); }

 private:
  enum class Kind { kHTTP, kTLS, kAdmin };
  Server(Api& api, ControlLink control, ServerOptions opts);
  void ServeConn(std::shared_ptr<netio::Conn> raw, Kind kind);
  void Serve(const std::shared_ptr<netio::Conn>& conn, bool admin, bool tls);
  void Splice(const std::shared_ptr<netio::Conn>& conn, const std::string& buffered);

  Api& api_;
  const ControlLink control_;
  const ServerOptions opts_;
  std::shared_ptr<netio::Listener> http_, tls_, admin_;
  devnet::ConnServer conns_;
};

}  // namespace halvern::svc
