// File: halvern/bridge/mesh_fs_test_util.h
//
// Test helpers for remote files: a bridge serving them on a fake engine
// whose WhoIs knows loopback callers as one node, with HOME (and so the
// desk inbox) in a folder of the test's own.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "halvern/bridge/bridge_test_util.h"
#include "halvern/bridge/mesh_exec_test_util.h"
#include "halvern/bridge/mesh_fs.h"

namespace halvern::bridgetest {

// HOME points into a temporary folder while it lives.
class ScopedHome {
 public:
  ScopedHome() {
    if (const char* old = std::getenv("HOME")) old_ = old;
    ::setenv("HOME", dir_.c_str(), 1);
  }
  ~ScopedHome() {
    if (old_) {
      ::setenv("HOME", old_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  const std::string& dir() const { return dir_; }
  std::string Inbox() const { return dir_ + "/Downloads/Velmora"; }

 private:
  halvern::basetest::TempDir tmp_{"bridge_test"};
  std::string dir_ = tmp_.str();
  std::optional<std::string> old_;
};

// Whether anything (also a dangling link) is at path.
inline bool PathExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

struct MeshFSFixture {
  // Starts the engine and the server; "127.0.0.1" is `who` unless told otherwise.
  void Start(bool writable = false, const std::string& root = "",
             std::optional<apitype::WhoIsResponse> who = MeshExecPeer("nodeV")) {
    srv = f.UpAndRunning();
    ASSERT_TRUE(srv);
    if (who) srv->Api([&](FakeApi& a) { a.whois["127.0.0.1"] = wire::Clone(*who); });
    const std::string doc = f.b->EnableMeshFS(true, writable, root);
    ASSERT_EQ(doc.rfind(R"({"ok":true,"running":true,"port":41643)", 0), 0u) << doc;
  }
  // The loopback "ip:port" that stands in for the server's mesh port.
  std::string Host() { return srv->MeshListenAddr(bridge::kMeshFSPort); }
  Result<std::unique_ptr<bridge::MeshFSLink>> Dial() { return f.b->MeshFSDialForTest(Host(), 0); }

  ScopedHome home;
  BridgeFixture f;
  std::shared_ptr<FakeMeshServer> srv;
};

}  // namespace halvern::bridgetest
