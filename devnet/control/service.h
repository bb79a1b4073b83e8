// File: devnet/control/service.h
//
// The server's network side on one address: a plain-HTTP listener, a TLS
// listener (or none) and the loopback admin listener (or none), all feeding
// one Server. Each accepted connection
// is served on a task of its own until it ends.
//
//   auto svc = Service::Start(server, {.addr = MustParseAddr("127.0.0.1"),
//                                      .certificate = pair});
//   svc->HTTPAddr() ...
//   svc->Close();  // stops accepting, closes every connection, joins tasks
#pragma once

#include <memory>
#include <set>
#include <vector>

#include "base/mutex.h"
#include "devnet/control/server.h"
#include "net/netio/conn.h"
#include "net/tlsconn/certificate.h"
#include "runtime/task.h"
#include "runtime/waitgroup.h"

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

  void Close() HV_EXCLUDES(mu_);

 private:
  Service(Server& server, ServiceOptions opts) : server_(server), opts_(std::move(opts)) {}

  enum class Kind { kHTTP, kTLS, kAdmin };
  void AcceptLoop(netio::Listener& l, Kind kind);
  void ServeConn(std::shared_ptr<netio::Conn> raw, Kind kind);
  bool Track(const std::shared_ptr<netio::Conn>& c) HV_EXCLUDES(mu_);
  void Untrack(const std::shared_ptr<netio::Conn>& c) HV_EXCLUDES(mu_);

  Server& server_;
  const ServiceOptions opts_;
  std::shared_ptr<netio::Listener> http_listener_;
  std::shared_ptr<netio::Listener> tls_listener_;
  std::shared_ptr<netio::Listener> admin_listener_;
  std::vector<Task> loops_;
  WaitGroup conn_tasks_;

  Mutex mu_;
  bool closed_ HV_GUARDED_BY(mu_) = false;
  std::set<std::shared_ptr<netio::Conn>> conns_ HV_GUARDED_BY(mu_);
};

}  // namespace halvern::devcontrol
