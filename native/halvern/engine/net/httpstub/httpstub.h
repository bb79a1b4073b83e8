// File: net/httpstub/httpstub.h
//
// Test support (tests only): a tiny HTTP/1.1 server, plain or TLS, that
// answers every request from a handler and closes the connection. It serves
// one connection at a time on its own task.
//
//   auto s = *httpstub::Server::Start(MustParseAddrPort("127.0.0.1:0"),
//       [](const httpstub::Request& r) { return httpstub::Reply{.body = "hi"}; });
//   ... "http://" + s->Addr().String() + "/x" ...
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "base/result.h"
#include "net/httpapi/httpapi.h"
#include "net/netio/conn.h"
#include "net/netip/netip.h"
#include "net/tlsconn/config.h"
#include "runtime/task.h"

namespace halvern::httpstub {

struct Request {
  std::string method;
  std::string target;  // path and query, as sent
  httpapi::Header header;
  std::string body;
};

struct Reply {
  int status = 200;
  std::string reason = "OK";
  std::string content_type;  // empty: no Content-Type field
  httpapi::Header header;    // further fields
  std::string body;
};

// Called on the server's task, one request at a time.
using Handler = std::function<Reply(const Request&)>;

class Server {
 public:
  // Listens at `at` (port 0 picks a free one); with `tls`, speaks TLS with
  // its certificate.
  static Result<std::unique_ptr<Server>> Start(const netip::AddrPort& at, Handler handler,
                                               std::shared_ptr<const tlsconn::Config> tls = nullptr);
  // Stops listening and waits for the task.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  netip::AddrPort Addr() const { return addr_; }
  // Requests answered so far.
  int Requests() const { return requests_.load(); }

 private:
  Server() = default;
  void Serve();
  void ServeConn(std::shared_ptr<netio::Conn> c);

  Handler handler_;
  std::shared_ptr<const tlsconn::Config> tls_;
  std::shared_ptr<netio::Listener> ln_;
  netip::AddrPort addr_;
  std::atomic<int> requests_{0};
  Task task_;
};

}  // namespace halvern::httpstub
