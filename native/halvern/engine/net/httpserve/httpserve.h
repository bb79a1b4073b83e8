// File: net/httpserve/httpserve.h
//
// Serves `httpapi` handlers over HTTP/1.1 on a `netio` listener: one task
// per connection, requests read and answered in turn (keep-alive honoured),
// each response sent once the handler returns. Request bodies are read and
// dropped. Meant for the engine's small local endpoints and for tests that
// drive handlers with real HTTP clients.
#pragma once

#include <memory>
#include <set>

#include "base/mutex.h"
#include "net/httpapi/httpapi.h"
#include "net/netio/conn.h"
#include "runtime/task.h"

namespace halvern::httpserve {

class Server {
 public:
  // Starts accepting at once.
  Server(std::shared_ptr<netio::Listener> ln, httpapi::Handler handler);
  // Closes the listener and every connection, and waits for their tasks.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  netio::Addr Addr() const { return ln_->LocalAddr(); }

 private:
  void AcceptLoop();
  void ServeConn(const std::shared_ptr<netio::Conn>& c);

  const std::shared_ptr<netio::Listener> ln_;
  const httpapi::Handler handler_;
  Mutex mu_;
  bool closed_ HV_GUARDED_BY(mu_) = false;
  std::set<std::shared_ptr<netio::Conn>> conns_ HV_GUARDED_BY(mu_);
  TaskGroup conn_tasks_;
  Task accept_task_;
};

}  // namespace halvern::httpserve
