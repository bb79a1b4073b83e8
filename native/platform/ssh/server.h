// File: platform/ssh/server.h
//
// `Server`: accepts connections on a listener and serves each on a task of
// its own: the server handshake (version, key exchange and "none"
// authentication within the handshake time-out), then the connection
// protocol with `Session`s and the global-request handlers, with no idle
// time-out afterwards, but a connection that holds no channel for
// kIdleWithoutChannelSeconds is closed. It holds at most `max_connections`
// connections, at most `max_unauthenticated` still in their handshake, and
// of one source (the peer's address, or what `source_of` makes of it: the
// node behind it) at most `max_per_source` and `max_unauthenticated_per_source`;
// a connection beyond any cap is closed at once, with one log line a minute
// at most. What a connection makes the server hold is bounded by the
// budgets of budget.h, a source's by one budget for all its connections to
// the servers of the process.
// Host keys are made once per `Serve` unless the options bring them.
//
//   ssh::Server srv(std::move(options));
//   Error err = srv.Serve(*listener);  // returns once the listener is closed
//   srv.Close();                       // ends every connection, joins tasks
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/mutex.h"
#include "base/result.h"
#include "base/time.h"
#include "net/netio/conn.h"
#include "platform/ssh/connection.h"
#include "platform/ssh/handshake.h"
#include "platform/ssh/session.h"
#include "qvtime/clock.h"
#include "runtime/context.h"
#include "runtime/task.h"

namespace halvern::ssh {

struct ServerOptions {
  SessionHandler handler;  // empty: no session channel opens
  std::map<std::string, GlobalRequestHandler, std::less<>> global_requests;
  // Judges "none" logins; empty admits everyone.
  std::function<bool(const netio::Addr& remote, const std::string& user)> authorize;
  // Takes the place of `authorize` for servers that keep what the judge
  // learnt with the connection: it admits by returning the context that the
  // connection's channels (and so every Session::context()) derive from,
  // Background() with values added by WithValue, and refuses with an error.
  std::function<Result<Context>(const netio::Addr& remote, const std::string& user)> admit;
  std::shared_ptr<const HostKeys> host_keys;  // nullptr: made when serving starts
  Duration handshake_timeout = std::chrono::seconds(30);
  RekeyPolicy rekey;
  std::shared_ptr<qvtime::Clock> clock;  // nullptr: the system clock
  // Takes the server's log lines; empty drops them.
  std::function<void(std::string_view line)> log;
  size_t max_connections = 64;
  size_t max_per_source = 16;
  size_t max_unauthenticated = 32;
  size_t max_unauthenticated_per_source = 4;
  // The source a connection counts under, from its remote address (a node
  // has more than one); empty: the address itself. Runs on the accept loop.
  std::function<std::string(const netio::Addr& remote)> source_of;
  // Replaces the SSH handshake, for tests that run the connection protocol
  // over a plaintext packet layer.
  std::function<Result<ServerSession>(std::shared_ptr<netio::Conn>)> handshake;
};

class Server {
 public:
  explicit Server(ServerOptions options);
  ~Server() { Close(); }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Accepts until the listener is closed and returns ErrClosed(); a failed
  // accept backs off and retries. Connections go on after that until they
  // end or Close.
  Error Serve(netio::Listener& ln) HV_EXCLUDES(mu_);
  // Closes every connection and waits for their tasks.
  void Close() HV_EXCLUDES(mu_);

  // Connections held now, and of those still in their handshake.
  size_t Connections() HV_EXCLUDES(mu_);
  size_t Unauthenticated() HV_EXCLUDES(mu_);

 private:
  // Takes a slot for a new connection, or false when the caps are full.
  bool Admit(const std::shared_ptr<netio::Conn>& conn) HV_EXCLUDES(mu_);
  void ServeConn(std::shared_ptr<netio::Conn> conn, std::shared_ptr<const HostKeys> keys) HV_EXCLUDES(mu_);
  // On success *conn_ctx is what `admit` returned (Background() without it).
  Result<ServerSession> Handshake(std::shared_ptr<netio::Conn> conn, std::shared_ptr<const HostKeys> keys,
                                  std::shared_ptr<Budget> budget, Context* conn_ctx);
  // The connection's handshake ended, well or not.
  void Authenticated(const std::shared_ptr<netio::Conn>& conn) HV_EXCLUDES(mu_);
  // The source an admitted connection counts under.
  std::string SourceOf(const std::shared_ptr<netio::Conn>& conn) HV_EXCLUDES(mu_);
  void Release(const std::shared_ptr<netio::Conn>& conn) HV_EXCLUDES(mu_);
  void LogRefusal(const netio::Addr& from) HV_EXCLUDES(mu_);

  const ServerOptions options_;
  const std::shared_ptr<qvtime::Clock> clock_;

  Mutex mu_;
  bool closed_ HV_GUARDED_BY(mu_) = false;
  struct Source {
    size_t connections = 0;
    size_t unauthenticated = 0;
  };
  // Each connection with the source it counts under.
  std::map<std::shared_ptr<netio::Conn>, std::string> conns_ HV_GUARDED_BY(mu_);
  std::map<std::string, Source, std::less<>> per_source_ HV_GUARDED_BY(mu_);
  size_t unauthenticated_ HV_GUARDED_BY(mu_) = 0;
  Time last_refusal_log_ HV_GUARDED_BY(mu_);
  TaskGroup tasks_;
};

// Serves ln with a Server of its own until Accept fails, then closes the
// connections it holds.
Error Serve(netio::Listener& ln, ServerOptions options);

}  // namespace halvern::ssh
