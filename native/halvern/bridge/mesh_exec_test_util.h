// File: halvern/bridge/mesh_exec_test_util.h
//
// Test helpers for the remote shell: a bridge running on a fake mesh server
// whose WhoIs knows loopback callers as one node, and our SSH client's
// sessions to its listener.
#pragma once

#include <stdlib.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "halvern/bridge/bridge_test_util.h"
#include "halvern/bridge/mesh_exec.h"
#include "platform/ssh/client.h"
#include "platform/ssh/client_session.h"

namespace halvern::bridgetest {

// A valid resume token: 42 fill characters and "A".
inline std::string MeshExecToken(char fill) { return std::string(42, fill) + "A"; }

// SHELL for the life of a test.
class ScopedShell {
 public:
  explicit ScopedShell(const char* shell) {
    if (const char* v = std::getenv("SHELL")) old_ = v;
    ::setenv("SHELL", shell, 1);
  }
  ~ScopedShell() {
    if (old_) {
      ::setenv("SHELL", old_->c_str(), 1);
    } else {
      ::unsetenv("SHELL");
    }
  }

 private:
  std::optional<std::string> old_;
};

inline apitype::WhoIsResponse MeshExecPeer(const std::string& stable_id = "nodeA", int64_t user = 1) {
  apitype::WhoIsResponse who;
  corvcfg::Node node;
  node.Name = "laptop.example.corv.net.";
  node.StableID = corvcfg::StableNodeID(stable_id);
  node.User = corvcfg::UserID(user);
  who.Node = std::move(node);
  corvcfg::UserProfile profile;
  profile.ID = corvcfg::UserID(user);
  who.UserProfile = std::move(profile);
  return who;
}

// The bridge's remote shell on a running fake engine. `real_clock` for
// tests whose shells run out their waits.
struct MeshExecFixture {
  explicit MeshExecFixture(bool real_clock = false)
      : f([real_clock](bridge::BridgeOptions& o) {
          if (real_clock) o.clock = nullptr;
        }) {}

  // Starts the engine and the server; "127.0.0.1" is `who` unless told otherwise.
  void Start(std::optional<apitype::WhoIsResponse> who = MeshExecPeer()) {
    srv = f.UpAndRunning();
    ASSERT_TRUE(srv);
    if (who) srv->Api([&](FakeApi& a) { a.whois["127.0.0.1"] = wire::Clone(*who); });
    ASSERT_EQ(f.b->EnableMeshExec(true), R"({"ok":true,"running":true,"port":41641})");
  }
  netip::AddrPort Addr() { return netip::MustParseAddrPort(srv->MeshListenAddr(bridge::kMeshExecPort)); }
  Result<std::unique_ptr<ssh::Client>> Dial(const std::string& user = "velmora") {
    ssh::ClientHandshakeConfig cfg;
    cfg.user = user;
    cfg.check_host_key = [](const netio::Addr&, ssh::ByteView) { return Error(); };
    return ssh::Dial(Background(), Addr(), cfg);
  }

  BridgeFixture f;
  std::shared_ptr<FakeMeshServer> srv;
};

// Everything one stream of a session carries until its end.
inline std::string ReadStream(ssh::ClientSession& s, bool err_stream) {
  std::string out;
  uint8_t buf[4096];
  for (;;) {
    Result<size_t> n = err_stream ? s.ReadStderr(buf) : s.Read(buf);
    if (!n.ok()) return out;
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
}

struct MeshExecRun {
  std::string out, err;
  Result<uint32_t> status = Error::New("not run");
};

// Runs command (env pairs first) and collects both streams and the status.
inline MeshExecRun RunMeshExec(ssh::Client& c, const std::string& command,
                               const std::vector<std::pair<std::string, std::string>>& env = {}) {
  MeshExecRun run;
  Result<std::unique_ptr<ssh::ClientSession>> s = c.NewSession();
  if (!s.ok()) return run.status = s.error(), run;
  for (const auto& [k, v] : env) (void)(*s)->Setenv(k, v);
  if (Error err = command.empty() ? (*s)->Shell() : (*s)->Start(command)) return run.status = err, run;
  std::string err_text;
  Result<Task> err_reader = TryGo("test-stderr", [&] { err_text = ReadStream(**s, true); });
  run.out = ReadStream(**s, false);
  if (err_reader.ok()) err_reader->Join();
  run.err = err_text;
  run.status = (*s)->Wait();
  return run;
}

// What a stopped mesh server's switch and status answer.
inline constexpr const char* kMeshServerStopped = R"({"ok":true,"running":false})";

// A listener whose accepts fail as a broken stack's would, until it is closed.
class BrokenListenServer : public FakeMeshServer {
 public:
  Result<std::shared_ptr<netio::Listener>> Listen(std::string_view, std::string_view) override {
    // Fails until closed, then reports closed as every listener does.
    struct Broken : netio::Listener {
      Result<std::shared_ptr<netio::Conn>> Accept() override {
        if (closed_.load()) return netio::ErrClosed();
        return Error::New("stack gone");
      }
      Error Close() override {
        closed_ = true;
        return {};
      }
      netio::Addr LocalAddr() const override { return {}; }
      std::atomic<bool> closed_{false};
    };
    return std::shared_ptr<netio::Listener>(std::make_shared<Broken>());
  }
};

// A Running bridge whose every mesh listener fails its accepts.
struct BrokenStackFixture {
  BrokenStackFixture() {
    f.b->SetListener(f.listener);
    EXPECT_FALSE(f.b->Up("https://control.test", "", "node1"));
    EXPECT_FALSE(f.listener->WaitState("Running").is_null());
  }
  BridgeFixture f{[](bridge::BridgeOptions& o) {
    o.new_server = [](bridge::MeshServerConfig) -> Result<std::shared_ptr<bridge::MeshServer>> {
      return std::shared_ptr<bridge::MeshServer>(std::make_shared<BrokenListenServer>());
    };
  }};
};

}  // namespace halvern::bridgetest
