// File: devnet/zuzu/zuzutest/zuzutest.h
//
// Test support (tests and benchmarks only): a relay server with TLS
// material in a temporary directory, listening on one address, and frame
// clients connected to it over TLS the way a relay client does (101 upgrade
// or fast start).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/basetest/temp_dir.h"
#include "corvcfg/zuzu.h"
#include "devnet/zuzu/server.h"
#include "devnet/zuzu/service.h"
#include "devnet/zuzu/tls_material.h"
#include "net/tlsconn/conn.h"
#include "zuzu/client.h"

namespace halvern::devzuzu {

inline constexpr std::string_view kTestHostName = "relay.test";

enum class Upgrade { k101, kFastStart };

struct TestRelay {
  basetest::TempDir state{"zuzutest"};
  std::string dir = state.str();
  key::NodePrivate key;
  TLSMaterial tls;
  std::unique_ptr<Server> server;
  std::unique_ptr<Service> service;

  // Everything on addr ("127.0.0.1", "::1"); connection caps from limiter,
  // or the defaults.
  static Result<std::unique_ptr<TestRelay>> Start(const std::string& addr, ServerOptions opts = {},
                                                  std::optional<connlimit::Limiter> limiter = std::nullopt);
  ~TestRelay();
};

struct TestClient {
  std::shared_ptr<tlsconn::Conn> conn;
  std::unique_ptr<zuzu::Client> client;
  key::NodePrivate key;
};

// Dials the relay's TLS port (trusting its CA), upgrades and runs the
// frame handshake with a fresh key unless one is given.
Result<TestClient> ConnectClient(const TestRelay& relay, Upgrade mode, zuzu::ClientOptions opts = {},
                                 key::NodePrivate priv = key::NewNode());

// A region of one node, "n<id>", served by the relay's TLS port (no STUN
// port set), as a client's relay map names it.
corvcfg::ZUZURegion TestRegion(const TestRelay& relay, int id = 1, std::string code = "test");

// A relay map of these regions.
std::shared_ptr<const corvcfg::ZUZUMap> TestMap(std::vector<corvcfg::ZUZURegion> regions);

// The next message that is not a keep-alive.
Result<zuzu::ReceivedMessage> RecvSkippingKeepAlives(zuzu::Client& c);

}  // namespace halvern::devzuzu
