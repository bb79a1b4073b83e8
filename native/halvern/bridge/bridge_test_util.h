// File: halvern/bridge/bridge_test_util.h
//
// Test helpers: a listener that records documents, a bridge over fake
// servers with a fake clock, and a bounded wait.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/basetest/temp_dir.h"
#include "base/mutex.h"
#include "halvern/bridge/bridge.h"
#include "halvern/bridge/fake_mesh_server_test_util.h"
#include "halvern/bridge/forward.h"
#include "qvtime/fake_clock.h"

namespace halvern::bridgetest {

// Polls cond until it holds; false after 10 s (a guard against hangs only).
inline bool WaitUntil(const std::function<bool()>& cond) {
  for (int i = 0; i < 2000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

class RecordingListener : public bridge::StatusListener {
 public:
  void OnStatus(const std::string& doc) override {
    MutexLock l(mu_);
    docs_.push_back(doc);
  }
  std::vector<std::string> Docs() {
    MutexLock l(mu_);
    return docs_;
  }
  std::vector<nlohmann::json> Parsed() {
    std::vector<nlohmann::json> out;
    for (const std::string& d : Docs()) out.push_back(nlohmann::json::parse(d));
    return out;
  }
  // Waits for a document whose state is `state`; returns it (null when none came).
  nlohmann::json WaitState(const std::string& state) {
    nlohmann::json found;
    WaitUntil([&] {
      for (const nlohmann::json& j : Parsed()) {
        if (j["state"] == state) found = j;
      }
      return !found.is_null();
    });
    return found;
  }

 private:
  Mutex mu_;
  std::vector<std::string> docs_ HV_GUARDED_BY(mu_);
};

// Runs a shell command; its standard output (and standard error with `with_stderr`).
inline std::string RunTool(const std::string& cmd, bool with_stderr = false) {
  std::string out;
  FILE* p = ::popen((cmd + (with_stderr ? " 2>&1" : " 2>/dev/null")).c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

inline bool HaveTool(const std::string& name) { return !RunTool("command -v " + name).empty(); }

inline std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A bridge whose starts make FakeMeshServers (the latest in `servers`).
struct BridgeFixture {
  basetest::TempDir tmp{"bridge_test"};
  std::string dir = tmp.str();
  std::shared_ptr<qvtime::FakeClock> clock = qvtime::FakeClock::New();
  std::shared_ptr<Mutex> mu = std::make_shared<Mutex>();
  std::vector<std::shared_ptr<FakeMeshServer>> servers;
  std::function<void(FakeMeshServer&)> script;  // applied to each new server
  std::string os_hostname = "os-host";
  std::shared_ptr<bridge::Bridge> b;
  std::shared_ptr<RecordingListener> listener = std::make_shared<RecordingListener>();

  explicit BridgeFixture(const std::function<void(bridge::BridgeOptions&)>& tweak = {}) {
    bridge::BridgeOptions o;
    o.clock = clock;
    o.heartbeat = Duration::zero();
    o.arm_crash_capture = false;
    o.set_env = false;
    o.os_hostname = [this] { return os_hostname; };
    o.new_server = [this](bridge::MeshServerConfig cfg) -> Result<std::shared_ptr<bridge::MeshServer>> {
      auto s = std::make_shared<FakeMeshServer>();
      s->config = std::move(cfg);
      if (script) script(*s);
      MutexLock l(*mu);
      servers.push_back(s);
      return std::shared_ptr<bridge::MeshServer>(s);
    };
    if (tweak) tweak(o);
    auto destroyed = std::make_shared<std::promise<void>>();
    destroyed_ = destroyed->get_future().share();
    b = std::shared_ptr<bridge::Bridge>(new bridge::Bridge(dir, std::move(o)), [destroyed](bridge::Bridge* p) {
      delete p;
      destroyed->set_value();
    });
  }
  ~BridgeFixture() {
    // The bridge goes first so that nothing writes into the directory after it is removed.
    Stop();
  }
  // Destroys the bridge, waiting for its tasks (for a test bed that must
  // still move the clock they wait on); the destructor does it otherwise.
  void Stop() {
    for (auto& s : Servers()) s->ReleaseClose();
    b.reset();
    // The bridge goes with its last holder, which may be one of its own
    // threads still finishing a start (and writing into the directory).
    if (destroyed_.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "the bridge outlived its fixture: something still holds it";
    }
    // Its forward ports are saved on a writer of the process's own: what it
    // still holds for this directory lands before the directory goes.
    bridge::FlushForwardPortsWrites();
  }
  std::vector<std::shared_ptr<FakeMeshServer>> Servers() {
    MutexLock l(*mu);
    return servers;
  }
  std::shared_ptr<FakeMeshServer> Last() {
    auto s = Servers();
    return s.empty() ? nullptr : s.back();
  }
  // Starts the bridge with the listener set and waits until it runs; the
  // run's mesh server.
  std::shared_ptr<FakeMeshServer> UpAndRunning() {
    b->SetListener(listener);
    EXPECT_FALSE(b->Up("https://control.test", "", "node1"));
    EXPECT_FALSE(listener->WaitState("Running").is_null());
    return Last();
  }
  std::string EngineDir() { return dir + "/state"; }
  std::string BackendLog() { return ReadAll(EngineDir() + "/backend.log"); }

 private:
  std::shared_future<void> destroyed_;
};

}  // namespace halvern::bridgetest
