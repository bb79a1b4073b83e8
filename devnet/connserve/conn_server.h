// File: devnet/connserve/conn_server.h
//
// `ConnServer`: the accept loops of a devnet server's TCP listeners. Each
// accepted connection within the limiter's caps is served on a task of its
// own until it ends; one over the caps, or one no task can start for, is
// closed at once and counted as a refusal, and the server goes on.
//
//   devnet::ConnServer conns(connlimit::Limiter("zuzu", connlimit::kRelay, logf), logf);
//   HV_RETURN_IF_ERROR(conns.Serve("zuzu-http", listener, [](std::shared_ptr<netio::Conn> c) { ServeHTTP(*c); }));
//   conns.Close();  // stops accepting, closes every connection, joins tasks
//
// Also the TLS handshake the servers start their TLS connections with.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "base/time.h"
#include "net/connlimit/conn_limiter.h"
#include "net/netio/conn.h"
#include "net/tlsconn/certificate.h"
#include "net/tlsconn/conn.h"
#include "runtime/task.h"
#include "types/logger/logger.h"

namespace halvern::devnet {

class ConnServer {
 public:
  using ServeFunc = std::function<void(std::shared_ptr<netio::Conn>)>;

  // Connections are counted per source address; logf takes the accept
  // loops' lines and, rate-limited, failed TLS handshakes.
  ConnServer(connlimit::Limiter limiter, logger::Logf logf);
  ~ConnServer() { Close(); }
  ConnServer(const ConnServer&) = delete;
  ConnServer& operator=(const ConnServer&) = delete;

  // Accepts on l, on a task named after `name`, until the server closes,
  // serving each connection with serve; a failed accept backs off and
  // retries. The server closes l, also when no task starts for the loop.
  Error Serve(std::string name, std::shared_ptr<netio::Listener> l, ServeFunc serve) HV_EXCLUDES(mu_);
  // Stops accepting, ends every connection and waits for every task.
  void Close() HV_EXCLUDES(mu_);

  const connlimit::Limiter& limiter() const { return limiter_; }

  // The server side of TLS on raw, its handshake done within `timeout`; raw
  // is closed when it fails. Failures are logged with the peer's address
  // after `prefix`, a few a minute at most, then with the count dropped.
  Result<std::shared_ptr<tlsconn::Conn>> HandshakeTLS(const std::shared_ptr<netio::Conn>& raw,
                                                      std::shared_ptr<const tlsconn::KeyPair> certificate,
                                                      Duration timeout, std::string_view prefix) const;

 private:
  void AcceptLoop(const std::string& name, netio::Listener& l, const std::shared_ptr<const ServeFunc>& serve);
  // Tracks a connection so Close can end it; false once closed.
  bool Track(const std::shared_ptr<netio::Conn>& c) HV_EXCLUDES(mu_);
  void Untrack(const std::shared_ptr<netio::Conn>& c) HV_EXCLUDES(mu_);

  const connlimit::Limiter limiter_;
  const logger::Logf logf_;
  const logger::Logf handshake_logf_;
  Mutex mu_;
  bool closed_ HV_GUARDED_BY(mu_) = false;
  std::vector<std::shared_ptr<netio::Listener>> listeners_ HV_GUARDED_BY(mu_);
  std::set<std::shared_ptr<netio::Conn>> conns_ HV_GUARDED_BY(mu_);
  // Only Serve and Close start and join the loops.
  std::vector<Task> loops_ HV_GUARDED_BY(mu_);
  // Joined, not only waited for: a connection task still ending when the
  // process exits would race the TLS library's exit-time cleanup.
  TaskGroup conn_tasks_;
};

}  // namespace halvern::devnet
