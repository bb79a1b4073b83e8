// File: client/local/local_test_util.h
//
// The local API client against the real local API handler: a memnet
// listener at "local-corvaned.sock:80", an HTTP server over it, and a
// FakeBackend that also answers, through `route`, the routes whose own
// handlers this build lacks. Every request is recorded as it arrives.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "client/local/local.h"
#include "ipn/ipnauth/actor.h"
#include "ipn/localapi/localapi.h"
#include "ipn/localapi/localapitest/fake_backend.h"
#include "net/httpapi/httpapi.h"
#include "net/httpserve/httpserve.h"
#include "net/memnet/listener.h"
#include "types/logger/logger.h"

namespace halvern::local {

class StubBackend : public localapitest::FakeBackend {
 public:
  // Answers the stand-in routes; set before the first request.
  std::function<void(httpapi::ResponseWriter&, const httpapi::Request&)> route;
};

// Registers the core routes, then a stand-in for each route the client
// uses that nothing registered.
inline void EnsureClientRoutes() {
  static std::once_flag once;
  std::call_once(once, [] {
    localapi::RegisterCoreRoutes();
    const auto stub = [](localapi::Handler& h, httpapi::ResponseWriter& w, const httpapi::Request& r) {
      auto* b = dynamic_cast<StubBackend*>(h.LocalBackend());
      if (b == nullptr || !b->route) return httpapi::Error(w, "no stand-in", 500);
      b->route(w, r);
    };
    for (std::string_view name : {"ping", "peer-by-id", "zuzumap", "dns-config", "file-targets", "files/",
                                  "file-put/", "debug", "debug-packet-filter-rules", "upload-client-metrics",
                                  "profiles/", "update/check"}) {
      const std::string probe = "/localapi/v0/" + std::string(name) + (name.ends_with("/") ? "x" : "");
      if (!std::get<2>(localapi::handlerForPath(probe))) localapi::Register(name, stub);
    }
  });
}

// What the server saw of one request.
struct SeenRequest {
  std::string method;
  std::string path;
  std::string query;
  httpapi::Header header;
  int64_t content_length = 0;
};

// Serves the handler on any listener and records each request.
class RecordingServer {
 public:
  RecordingServer(std::shared_ptr<netio::Listener> ln, localapi::Handler& h)
      : srv_(std::move(ln), [this, &h](httpapi::ResponseWriter& w, const httpapi::Request& r) {
          {
            std::lock_guard lk(mu_);
            seen_.push_back({r.method, r.path, r.raw_query, r.header, r.content_length});
          }
          h.ServeHTTP(w, r);
        }) {}

  std::vector<SeenRequest> Seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }
  SeenRequest Last() {
    std::lock_guard lk(mu_);
    return seen_.empty() ? SeenRequest{} : seen_.back();
  }
  size_t Count() {
    std::lock_guard lk(mu_);
    return seen_.size();
  }

 private:
  std::mutex mu_;
  std::vector<SeenRequest> seen_;
  httpserve::Server srv_;  // last: stopped before what its handler uses
};

struct ClientHarness {
  ClientHarness() {
    h.PermitRead = true;
    h.PermitWrite = true;
    h.Actor = std::shared_ptr<const ipnauth::Actor>(&ipnauth::Self(), [](const ipnauth::Actor*) {});
    h.set_backend(b).set_logf(logger::Discard);
    lc.dial = [ln = ln](const Context& ctx, std::string_view network, std::string_view address) {
      return ln->Dial(ctx, network, address);
    };
  }

  // Before h: the route table is complete before the first Handler exists.
  bool routes_ready = (EnsureClientRoutes(), true);
  std::shared_ptr<StubBackend> b = std::make_shared<StubBackend>();
  localapi::Handler h;
  std::shared_ptr<memnet::Listener> ln = memnet::Listen("local-corvaned.sock:80");
  RecordingServer srv{ln, h};
  Client lc;
};

// Polls cond until it holds; false after the hang guard.
template <typename F>
bool LocalEventually(F cond) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace halvern::local
