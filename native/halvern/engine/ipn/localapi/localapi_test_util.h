// File: ipn/localapi/localapi_test_util.h
//
// Shared by the local API's tests: one-time route registration, a request
// from the local API client, a Handler over a FakeBackend with captured logs,
// a recorder that can flush, and waiting on a condition.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "ipn/ipnauth/actor.h"
#include "ipn/localapi/localapi.h"
#include "ipn/localapi/localapitest/fake_backend.h"
#include "net/httpapi/httpapi.h"

namespace halvern::localapi {

// Polls cond until it holds; false after the hang guard.
template <typename F>
bool Eventually(F cond) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Whether the shell command check succeeds, its output discarded.
inline bool HaveProgram(const std::string& check) {
  return std::system((check + " >/dev/null 2>&1").c_str()) == 0;
}

// The standard output of the shell command cmd.
inline std::string CommandOutput(const std::string& cmd) {
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  for (size_t n; p != nullptr && (n = std::fread(buf, 1, sizeof(buf), p)) > 0;) out.append(buf, n);
  if (p != nullptr) pclose(p);
  return out;
}

// Whether the fake backend's call log holds op.
inline bool Called(const std::vector<std::string>& calls, std::string_view op) {
  return std::find(calls.begin(), calls.end(), op) != calls.end();
}

// Whether the core routes alone held any file-sharing route.
inline bool& CoreHadFileRoutes() {
  static bool had = false;
  return had;
}

// Registers the core routes, then stand-ins for the file-sharing routes
// that their package registers when that feature is on.
inline void EnsureRoutes() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterCoreRoutes();
    RegisterNetworkLockRoutes();
    RegisterNetworkRoutes();
    RegisterDebugRoutes();
    RegisterDriveRoutes();
    RegisterPolicyRoute();
    for (std::string_view p : {"/localapi/v0/files/x", "/localapi/v0/file-put/n/x", "/localapi/v0/file-targets"}) {
      if (std::get<2>(handlerForPath(p))) CoreHadFileRoutes() = true;
    }
    const auto echo_route = [](Handler&, httpapi::ResponseWriter& w, const httpapi::Request& r) {
      w.Write(r.method + " " + r.path);
    };
    Register("files/", echo_route);
    Register("file-put/", echo_route);
  });
}

// A request to target ("/path?query") from the local API client.
inline httpapi::Request LocalRequest(std::string method, std::string_view target, std::string body = "") {
  httpapi::Request r;
  r.method = std::move(method);
  const size_t q = target.find('?');
  r.path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) r.raw_query = std::string(target.substr(q + 1));
  r.host = "local-corvaned.sock";
  r.content_length = static_cast<int64_t>(body.size());
  r.body = httpapi::StringBody(std::move(body));
  return r;
}

// A recorder whose flushes are counted.
class FlushingRecorder final : public httpapi::ResponseWriter, public httpapi::Flusher {
 public:
  httpapi::Header& Header() override { return rec.Header(); }
  void WriteHeader(int code) override { rec.WriteHeader(code); }
  void Write(std::string_view data) override { rec.Write(data); }
  httpapi::Flusher* flusher() override { return this; }
  Error Flush() override {
    ++flushes;
    if (!rec.wrote_header()) rec.WriteHeader(200);
    return Error();
  }
  httpapi::ResponseRecorder rec;
  int flushes = 0;
};

struct TestHandler {
  TestHandler() {
    h.PermitRead = true;
    h.PermitWrite = true;
    h.Actor = std::shared_ptr<const ipnauth::Actor>(&ipnauth::Self(), [](const ipnauth::Actor*) {});
    h.set_backend(b).set_logf(logger::FromLines([this](std::string_view l) {
      std::lock_guard lk(mu);
      logs.emplace_back(l);
    }));
  }

  static httpapi::Request Req(std::string method, std::string_view target, std::string body = "") {
    return LocalRequest(std::move(method), target, std::move(body));
  }

  FlushingRecorder Do(const httpapi::Request& r) {
    FlushingRecorder w;
    h.ServeHTTP(w, r);
    return w;
  }
  FlushingRecorder Do(std::string method, std::string_view target, std::string body = "") {
    return Do(Req(std::move(method), target, std::move(body)));
  }

  std::vector<std::string> Logs() {
    std::lock_guard lk(mu);
    return logs;
  }

  // Before h: the table is complete before the first Handler exists.
  bool routes_ready = (EnsureRoutes(), true);
  std::shared_ptr<localapitest::FakeBackend> b = std::make_shared<localapitest::FakeBackend>();
  Handler h;
  std::mutex mu;
  std::vector<std::string> logs;
};

}  // namespace halvern::localapi
