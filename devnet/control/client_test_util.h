// File: devnet/control/client_test_util.h
//
// For tests that drive the engine's coordination client against the server:
// the server in-process on a store of its own, serving plain HTTP on a
// loopback port, and an observer that records the client's statuses.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/sprintf.h"
#include "control/controlclient/client.h"
#include "devnet/control/server.h"
#include "devnet/control/service.h"
#include "devnet/control/sqlite_store.h"
#include "gtest/gtest.h"
#include "net/netio/socket.h"

namespace halvern::devcontrol {

// The server with its store in a directory, reached at `url`.
struct LoopbackServer {
  std::unique_ptr<SqliteStore> store;
  std::unique_ptr<Server> server;
  std::unique_ptr<Service> svc;
  std::string url;

  // `so.public_url` is set to the server's URL.
  static Result<LoopbackServer> Start(const std::string& dir, ServerOptions so) {
    LoopbackServer s;
    HV_ASSIGN_OR_RETURN(s.store, SqliteStore::Open(dir, logger::Discard));
    // The service takes a port number, not a listener: a free one is found first.
    HV_ASSIGN_OR_RETURN(std::shared_ptr<netio::Listener> probe,
                        netio::ListenTCP(netip::MustParseAddrPort("127.0.0.1:0")));
    const uint16_t port = probe->LocalAddr().ip.port();
    (void)probe->Close();
    s.url = Sprintf("http://127.0.0.1:%d", port);
    so.public_url = s.url;
    HV_ASSIGN_OR_RETURN(s.server, Server::New(*s.store, std::move(so)));
    const ServiceOptions plain{.addr = netip::MustParseAddr("127.0.0.1"), .http_port = port, .tls_port = -1};
    HV_ASSIGN_OR_RETURN(s.svc, Service::Start(*s.server, plain));
    return s;
  }

  // The service goes before the server it serves, the server before its store
  // (as the members' order has them go on destruction).
  void Stop() {
    svc.reset();
    server.reset();
    store.reset();
  }
};

// Every status the client reported, in order.
class StatusRecorder final : public controlclient::Observer {
 public:
  // `wait` bounds WaitFor; it guards against hangs only.
  explicit StatusRecorder(Duration wait) : wait_(wait) {}

  void SetControlClientStatus(controlclient::Client&, controlclient::Status status) override {
    MutexLock lk(mu_);
    statuses_.push_back(std::move(status));
    cv_.SignalAll();
  }
  std::vector<controlclient::Status> All() {
    MutexLock lk(mu_);
    return statuses_;
  }
  controlclient::Status At(int i) {
    MutexLock lk(mu_);
    return statuses_.at(i);
  }
  size_t Size() {
    MutexLock lk(mu_);
    return statuses_.size();
  }
  // The index of the first status from `from` on that `pred` accepts; -1 on timeout.
  int WaitFor(const std::function<bool(const controlclient::Status&)>& pred, size_t from = 0) {
    const auto deadline = std::chrono::steady_clock::now() + wait_;
    MutexLock lk(mu_);
    for (;;) {
      for (size_t i = from; i < statuses_.size(); i++) {
        if (pred(statuses_[i])) return static_cast<int>(i);
      }
      if (!cv_.WaitUntil(mu_, deadline)) return -1;
    }
  }

 private:
  const Duration wait_;
  Mutex mu_;
  CondVar cv_;
  std::vector<controlclient::Status> statuses_ HV_GUARDED_BY(mu_);
};

}  // namespace halvern::devcontrol
