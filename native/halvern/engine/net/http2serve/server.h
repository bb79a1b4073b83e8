// File: net/http2serve/server.h
//
// Serves HTTP/2 with prior knowledge over any `netio::Conn`: accepted TCP
// connections, a Noise channel, an in-memory pipe. Each connection has one
// reader task that feeds its `Session`; whichever task produced output sends
// it (netio::Flusher). Handlers run on a bounded pool shared by all
// connections, never on the reader, so a slow handler stalls neither its
// connection nor the others.
//
//   http2serve::Server srv([](http2serve::Request r, std::shared_ptr<ResponseWriter> w) {
//     w->WriteHeader(200);
//     w->Write("hello\n");
//     w->End();
//   });
//   Task t = Go("h2-serve", [&] { srv.Serve(listener); });
//   ...
//   srv.Shutdown(ctx);
#pragma once

#include <memory>
#include <set>
#include <string>

#include "base/mutex.h"
#include "net/http2serve/session.h"
#include "net/netio/accept_loop.h"
#include "net/netio/conn.h"
#include "runtime/callback_pool.h"
#include "runtime/context.h"
#include "runtime/task.h"

namespace halvern::http2serve {

// "http2: Server closed"
const Error& ErrServerClosed();

using Handler = std::function<void(Request req, std::shared_ptr<ResponseWriter> w)>;

class Server {
 public:
  explicit Server(Handler handler, Options opts = {});
  // Close, then waits for the pool's handlers.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Accepts connections on `ln` and serves each on a task of its own until
  // the listener is closed (a failed accept backs off and retries, its lines
  // going to log); returns ErrServerClosed() once the server shut down, else
  // ErrClosed().
  Error Serve(std::shared_ptr<netio::Listener> ln, netio::LogLine log = {}) HV_EXCLUDES(mu_);
  // Serves one connection on the calling task until it ends, then closes
  // it.
  void ServeConn(std::shared_ptr<netio::Conn> conn) HV_EXCLUDES(mu_);
  // ServeConn of a connection whose first bytes the caller already read
  // (the client preface, say): the session gets already_read first.
  void ServeConnFrom(std::shared_ptr<netio::Conn> conn, std::string already_read) HV_EXCLUDES(mu_);
  // Stops accepting, sends GOAWAY on every connection and waits until their
  // streams are done and they have closed, or until ctx ends (its error is
  // returned once the remaining connections are closed).
  Error Shutdown(const Context& ctx) HV_EXCLUDES(mu_);
  // Closes listeners and connections at once.
  void Close() HV_EXCLUDES(mu_);

 private:
  struct Live {
    std::shared_ptr<netio::Conn> conn;
    std::shared_ptr<Session> session;
  };

  const Handler handler_;
  const Options opts_;
  CallbackPool pool_;
  Mutex mu_;
  CondVar gone_cv_;  // a connection ended
  bool shutting_down_ HV_GUARDED_BY(mu_) = false;
  std::set<std::shared_ptr<netio::Listener>> listeners_ HV_GUARDED_BY(mu_);
  std::set<std::shared_ptr<Live>> live_ HV_GUARDED_BY(mu_);
  TaskGroup conn_tasks_;
};

}  // namespace halvern::http2serve
