// File: net/httpserve/httpserve.h
//
// Serves `httpapi` handlers over HTTP/1.1 on a `netio` listener: one task
// per connection, requests read and answered in turn (keep-alive and
// pipelining honoured). Request bodies reach the handler as a stream, and
// responses leave as they are written (see response_writer.h), so a handler
// can stream without bound in either direction, flush line by line, or take
// the connection over.
//
// While a handler runs after reading its whole body, the server keeps one
// read pending on the connection: the request's context ends when the client
// goes away.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "base/mutex.h"
#include "base/time.h"
#include "net/httpapi/httpapi.h"
#include "net/netio/accept_loop.h"
#include "net/netio/conn.h"
#include "runtime/chan.h"
#include "runtime/context.h"
#include "runtime/task.h"

namespace halvern::httpserve {

// "http: Server closed"
const Error& ErrServerClosed();

// A connection that sends nothing is closed within a timeout: a client may
// not hold a task and its buffers by keeping the connection open. A zero
// timeout sets no limit.
struct Options {
  // A request head above this gets 431.
  uint32_t max_header_bytes = 1 << 20;
  // The whole head of a request must arrive within this, counted from its
  // first byte (from the accept for the first request).
  Duration header_timeout = 10 * kSecond;
  // How long a kept-alive connection may wait for its next request.
  Duration idle_timeout = 60 * kSecond;
  // How long the request body may pause between pieces while the handler
  // reads it; a long body that keeps arriving is never cut.
  Duration body_read_timeout = 60 * kSecond;
  // Takes the accept loop's lines (failed accepts, refusals); empty drops them.
  netio::LogLine log;
};

// How accepting ended: ErrServerClosed() once the server shuts down or is
// destroyed, else ErrClosed() (the listener was closed). Runs on the accepting task.
using ServeEndFunc = std::function<void(const Error& err)>;

class Server {
 public:
  // Starts accepting at once.
  Server(std::shared_ptr<netio::Listener> ln, httpapi::Handler handler, Options opts = {},
         ServeEndFunc on_serve_end = nullptr);
  // A server without a listener, whose connections come through ServeHere.
  explicit Server(httpapi::Handler handler, Options opts = {});
  // Closes the listener and every connection, ends every request's context,
  // and waits for their tasks.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  netio::Addr Addr() const { return ln_->LocalAddr(); }

  // Serves c on the calling task, starting none for it, until it ends; then
  // closes it unless a handler took it over.
  void ServeHere(const std::shared_ptr<netio::Conn>& c) HV_EXCLUDES(mu_);

  // Stops accepting and closes idle connections, then waits for the active
  // requests until they end or ctx does; then closes their connections and
  // ends their contexts, and returns ctx's error. A second call returns
  // ErrServerClosed(). Hijacked connections are the handlers' own.
  Error Shutdown(const Context& ctx);

 private:
  void AcceptLoop();
  void ServeConn(const std::shared_ptr<netio::Conn>& c);
  // Connection bookkeeping. MarkIdle is false when the server is shutting
  // down: the connection ends instead of reading another request.
  bool MarkIdle(const std::shared_ptr<netio::Conn>& c) HV_EXCLUDES(mu_);
  void MarkActive(const std::shared_ptr<netio::Conn>& c) HV_EXCLUDES(mu_);
  void Forget(const std::shared_ptr<netio::Conn>& c) HV_EXCLUDES(mu_);
  bool ShuttingDown() HV_EXCLUDES(mu_);
  void SignalDrainedLocked() HV_REQUIRES(mu_);

  const std::shared_ptr<netio::Listener> ln_;
  const httpapi::Handler handler_;
  const Options opts_;
  const ServeEndFunc on_serve_end_;
  Context base_ctx_;
  CancelFunc cancel_base_;
  Mutex mu_;
  bool shutting_down_ HV_GUARDED_BY(mu_) = false;
  // Served connections and whether a request is active on each.
  std::map<std::shared_ptr<netio::Conn>, bool> conns_ HV_GUARDED_BY(mu_);
  // Closed once shutting down and no connection is left.
  const DoneChan drained_{0};
  bool drained_signalled_ HV_GUARDED_BY(mu_) = false;
  TaskGroup conn_tasks_;
  Task accept_task_;
};

}  // namespace halvern::httpserve
