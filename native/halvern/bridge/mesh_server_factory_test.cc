// The production MeshServer over the embeddable server, against the
// coordination server and a relay in-process: start, Up, the watch, a
// preference edit, the packet listener on the mesh address and close.
#include "halvern/bridge/mesh_server_factory.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "devnet/control/client_test_util.h"
#include "devnet/zuzu/zuzutest/zuzutest.h"
#include "halvern/bridge/bridge_test_util.h"
#include "halvern/bridge/tun.h"
#include "runtime/task.h"

namespace halvern::bridge {
namespace {

TEST(BridgeQvnetServer, StartsRunsWatchesListensAndCloses) {
  const std::string dir = bridgetest::MakeTempDir();
  std::filesystem::create_directories(dir + "/control");
  Result<std::unique_ptr<devzuzu::TestRelay>> relay = devzuzu::TestRelay::Start("127.0.0.1");
  ASSERT_TRUE(relay.ok()) << relay.error().Message();
  devcontrol::ServerOptions so;
  so.zuzu_map = *devzuzu::TestMap({devzuzu::TestRegion(**relay)});
  Result<devcontrol::LoopbackServer> ctl = devcontrol::LoopbackServer::Start(dir + "/control", std::move(so));
  ASSERT_TRUE(ctl.ok()) << ctl.error().Message();
  Result<devcontrol::NewAuthKey> key = ctl->server->CreateAuthKey("alice@devnet", {.Preauthorized = true});
  ASSERT_TRUE(key.ok());

  Mutex mu;
  std::vector<std::string> formats, user_lines;
  MeshServerConfig cfg;
  cfg.Hostname = "adapter";
  cfg.AuthKey = key->Key;
  cfg.ControlURL = ctl->url;
  cfg.Dir = dir + "/node";
  cfg.ExtraRootCAs = (*relay)->tls.ca_pem;
  cfg.Logf = [&](std::string_view format, const std::string&) {
    MutexLock l(mu);
    formats.emplace_back(format);
  };
  cfg.UserLogf = [&](const std::string& line) {
    MutexLock l(mu);
    user_lines.push_back(line);
  };
  Result<std::shared_ptr<MeshServer>> srv = DefaultMeshServerFactory()(std::move(cfg));
  ASSERT_TRUE(srv.ok());
  MeshServer& s = **srv;
  EXPECT_EQ(s.TunName(), "");
  EXPECT_EQ(ListenCorvnetPacket(s, 5000).error().Message(), "no corvnet IP yet \u2014 retry once connected");
  ASSERT_FALSE(s.Start());

  Result<std::unique_ptr<NotifyWatcher>> w = s.WatchIPNBus(Background(), kWatchOptions);
  ASSERT_TRUE(w.ok()) << w.error().Message();
  Result<ipn::Notify> first = (*w)->Next();
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_TRUE(first->State.has_value());

  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(60));
  Result<std::vector<netip::Addr>> ips = s.Up(ctx);
  cancel();
  ASSERT_TRUE(ips.ok()) << ips.error().Message();
  ASSERT_FALSE(ips->empty());
  auto [v4, v6] = s.CorvaneIPs();
  EXPECT_EQ((*ips)[0], v4);

  ipn::MaskedPrefs mp;
  mp.Prefs.Hostname = "renamed";
  mp.HostnameSet = true;
  Result<ipn::Prefs> p = s.EditPrefs(Background(), mp);
  ASSERT_TRUE(p.ok()) << p.error().Message();
  EXPECT_EQ(p->Hostname, "renamed");

  Result<std::unique_ptr<PacketConn>> pc = ListenCorvnetPacket(s, 5000);
  ASSERT_TRUE(pc.ok()) << pc.error().Message();
  EXPECT_EQ((*pc)->LocalAddr(), v4.String() + ":5000");
  EXPECT_FALSE((*pc)->Close());

  // Closing the watcher ends a Next in progress.
  Task reader = Go("adapter-watch", [&] {
    for (;;) {
      if (!(*w)->Next().ok()) return;
    }
  });
  (*w)->Close();
  reader.Join();
  EXPECT_FALSE(s.Close());
  {
    MutexLock l(mu);
    EXPECT_FALSE(formats.empty());
    EXPECT_FALSE(user_lines.empty());
    for (const std::string& line : user_lines) EXPECT_EQ(line.find(key->Key), std::string::npos) << line;
  }
  ctl->Stop();
  relay->reset();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace halvern::bridge
