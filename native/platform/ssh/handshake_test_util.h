// File: platform/ssh/handshake_test_util.h
//
// Our client and our server over an in-memory pipe, for the package's tests.
#pragma once

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "net/netio/pipe.h"
#include "platform/ssh/handshake.h"
#include "platform/ssh/transport.h"
#include "runtime/task.h"

namespace halvern::ssh {

// Made once per test program: RSA key generation is slow.
inline std::shared_ptr<const HostKeys> TestHostKeys() {
  static const std::shared_ptr<const HostKeys> keys = *GenerateHostKeys();
  return keys;
}

inline ServerHandshakeConfig TestServerConfig() {
  ServerHandshakeConfig cfg;
  cfg.host_keys = TestHostKeys();
  cfg.authorize = [](const netio::Addr&, const std::string& user) { return user == "velmora"; };
  return cfg;
}

inline ClientHandshakeConfig TestClientConfig() {
  ClientHandshakeConfig cfg;
  cfg.user = "velmora";
  cfg.check_host_key = [](const netio::Addr&, ByteView) { return Error(); };
  return cfg;
}

struct ConnectedPair {
  Result<std::unique_ptr<PacketLayer>> client;
  Result<ServerSession> server;

  Transport& client_transport() { return dynamic_cast<Transport&>(**client); }
  Transport& server_transport() { return dynamic_cast<Transport&>(*server->packets); }
};

// Runs both handshakes over a pipe whose directions buffer 4 MiB each.
inline ConnectedPair ConnectPair(const ClientHandshakeConfig& client_cfg, const ServerHandshakeConfig& server_cfg) {
  auto [a, b] = netio::Pipe(4 << 20);
  ConnectedPair pair;
  Task server = Go("ssh-test-srv", [&, b = b] { pair.server = ServerHandshake(b, server_cfg); });
  pair.client = ClientHandshake(a, client_cfg);
  server.Join();
  return pair;
}

// Waits for `done` to hold, giving up after 30 s of real time (a guard
// against a hang: a quiet machine needs well under a second); prints how long
// it took.
template <typename Pred>
bool WaitUntil(const char* what, Pred done) {
  const auto start = std::chrono::steady_clock::now();
  const auto limit = start + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) {
      std::printf("%s: gave up after 30 s\n", what);
      return false;
    }
    std::this_thread::yield();
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  std::printf("%s: %lld ms\n", what, static_cast<long long>(ms.count()));
  return true;
}

}  // namespace halvern::ssh
