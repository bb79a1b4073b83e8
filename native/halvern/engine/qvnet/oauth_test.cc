// The embeddable server started with an OAuth client secret and a tag
// registers with the key the coordination server's public API created.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "devnet/control/client_test_util.h"
#include "devnet/zuzu/zuzutest/zuzutest.h"
#include "feature/oauthkey/oauthkey.h"
#include "qvnet/qvnet.h"

namespace halvern::qvnet {
namespace {

namespace fs = std::filesystem;

// Runs a relay and a control server on loopback, then starts a node that holds an OAuth client
// secret and a tag but no ready auth key. The control server knows the same secret, and the test
// polls its node list until a tagged, ephemeral node appears. Log lines are collected throughout
// and searched for the secret after the node has closed.
TEST(QvnetOAuthTest, ClientSecretAndTagRegisterWithTheCreatedKey) {
  // mkdtemp replaces the X characters in place, so it needs a writable string.
  std::string tmpl = ::testing::TempDir() + "/qvnet-oauth-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  const std::string dir = tmpl;
  fs::create_directories(dir + "/control");
  Result<std::unique_ptr<devzuzu::TestRelay>> relay = devzuzu::TestRelay::Start("127.0.0.1");
  ASSERT_TRUE(relay.ok()) << relay.error().Message();
  devcontrol::ServerOptions so;
  so.zuzu_map = *devzuzu::TestMap({devzuzu::TestRegion(**relay)});
  Result<devcontrol::LoopbackServer> ctl = devcontrol::LoopbackServer::Start(dir + "/control", std::move(so));
  ASSERT_TRUE(ctl.ok()) << ctl.error().Message();
  const std::string secret = std::string(oauthkey::ClientSecretPrefix()) + "devnet-client-1";
  ctl->server->public_api().AddClient(secret, "alice@devnet");

  // Guards lines, since the node may log from its own threads.
  std::mutex mu;
  std::vector<std::string> lines;
  auto logf = logger::FromLines([&](std::string_view l) {
    std::lock_guard g(mu);
    lines.emplace_back(l);
  });
  {
    // The inner scope destroys the node before its log is read and the servers go away.
    Server s;
    s.Dir = dir + "/node";
    s.ControlURL = ctl->url;
    s.DisableLogtail = true;
    s.Hostname = "oauth-node";
    // Lets the node accept the test relay's certificate.
    s.extra_root_cas = (*relay)->tls.ca_pem;
    s.UserLogf = logf;
    s.Logf = logf;
    // The options ride on the secret as a query string; baseURL points the key request at the
    // local control server.
    s.ClientSecret = secret + "?preauthorized=true&baseURL=" + ctl->url;
    s.AdvertiseTags = {"tag:ci"};
    ASSERT_FALSE(s.Start());
    // Registered: the server knows a node carrying the tag of the key.
    bool registered = false;
    // Registration goes on after Start returns, so it is polled for up to 60 seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!registered && std::chrono::steady_clock::now() < deadline) {
      Result<std::vector<devcontrol::NodeSummary>> nodes = ctl->server->Nodes();
      ASSERT_TRUE(nodes.ok());
      for (const auto& n : *nodes) {
        const auto& tags = n.record.Tags;
        if (std::find(tags.begin(), tags.end(), "tag:ci") != tags.end()) {
          // The tag alone is not enough: the node must also be ephemeral.
          registered = n.record.Ephemeral;
        }
      }
      if (!registered) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(registered);
    EXPECT_FALSE(s.Close());
  }
  std::lock_guard g(mu);
  // Matching only the distinctive tail also catches a secret logged without its prefix.
  for (const auto& l : lines) EXPECT_EQ(l.find("devnet-client-1"), std::string::npos) << l;
  ctl->Stop();
  relay->reset();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace halvern::qvnet
