// The production MeshServer over the embeddable server, against the
// coordination server and a relay in-process: start, Up, the watch, a
// preference edit, the packet listener on the mesh address and close; and
// Corvdrop between two bridges.
#include "halvern/bridge/mesh_server_factory.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "corvcfg/capability.h"
#include "devnet/control/client_test_util.h"
#include "devnet/control/policy.h"
#include "devnet/zuzu/zuzutest/zuzutest.h"
#include "halvern/bridge/bridge.h"
#include "halvern/bridge/bridge_test_util.h"
#include "halvern/bridge/tun.h"
#include "runtime/task.h"

namespace halvern::bridge {
namespace {

// The coordination server (every node may reach every other and share
// files) and a relay, in-process, with a preauthorized key for one user.
class BridgeQvnetServer : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir + "/control");
    Result<std::unique_ptr<devzuzu::TestRelay>> r = devzuzu::TestRelay::Start("127.0.0.1");
    ASSERT_TRUE(r.ok()) << r.error().Message();
    relay = std::move(*r);
    devcontrol::ServerOptions so;
    so.zuzu_map = *devzuzu::TestMap({devzuzu::TestRegion(*relay)});
    const std::string policy = Sprintf(
        R"({"acls": [{"action": "accept", "src": ["*"], "dst": ["*:*"]}],)"
        R"( "nodeAttrs": [{"target": ["*"], "attr": [%q]}]})",
        corvcfg::CapabilityName("file-sharing"));
    Result<std::shared_ptr<const devcontrol::Policy>> pol = devcontrol::Policy::Parse(policy);
    ASSERT_TRUE(pol.ok()) << pol.error().Message();
    so.policy = *pol;
    Result<devcontrol::LoopbackServer> c = devcontrol::LoopbackServer::Start(dir + "/control", std::move(so));
    ASSERT_TRUE(c.ok()) << c.error().Message();
    ctl.emplace(std::move(*c));
    Result<devcontrol::NewAuthKey> k =
        ctl->server->CreateAuthKey("alice@devnet", {.Reusable = true, .Preauthorized = true});
    ASSERT_TRUE(k.ok()) << k.error().Message();
    key = k->Key;
  }
  void TearDown() override {
    if (ctl) ctl->Stop();
    relay.reset();
  }

  halvern::basetest::TempDir tmp{"bridge_test"};
  std::string dir = tmp.str();
  std::unique_ptr<devzuzu::TestRelay> relay;
  std::optional<devcontrol::LoopbackServer> ctl;
  std::string key;
};

TEST_F(BridgeQvnetServer, StartsRunsWatchesListensAndCloses) {
  Mutex mu;
  std::vector<std::string> formats, user_lines;
  MeshServerConfig cfg;
  cfg.Hostname = "adapter";
  cfg.AuthKey = key;
  cfg.ControlURL = ctl->url;
  cfg.Dir = dir + "/node";
  cfg.ExtraRootCAs = relay->tls.ca_pem;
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

  Result<std::shared_ptr<netio::PacketConn>> pc = ListenCorvnetPacket(s, 5000);
  ASSERT_TRUE(pc.ok()) << pc.error().Message();
  EXPECT_EQ((*pc)->LocalAddr().String(), v4.String() + ":5000");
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
    for (const std::string& line : user_lines) EXPECT_EQ(line.find(key), std::string::npos) << line;
  }
}

// Two bridges over the production server: a file sent from one is listed at
// the other with its sender, accepted into place and gone from the store.
TEST_F(BridgeQvnetServer, CorvdropBetweenTwoNodes) {
  auto make_bridge = [&](const std::string& name) {
    std::filesystem::create_directories(dir + "/" + name);
    BridgeOptions o;
    o.new_server = DefaultMeshServerFactory();
    o.heartbeat = Duration::zero();
    o.arm_crash_capture = false;
    o.set_env = false;
    auto b = std::make_shared<Bridge>(dir + "/" + name, std::move(o));
    b->SetExtraRootCAs(relay->tls.ca_pem);
    return b;
  };
  std::shared_ptr<Bridge> a = make_bridge("node-a");
  std::shared_ptr<Bridge> b = make_bridge("node-b");
  ASSERT_FALSE(a->Up(ctl->url, key, "node-a"));
  ASSERT_FALSE(b->Up(ctl->url, key, "node-b"));
  struct Downer {
    std::shared_ptr<Bridge> a, b;
    ~Downer() {
      (void)a->Down();
      (void)b->Down();
    }
  } downer{a, b};

  // Each node's stable ID as the other's peer document shows it.
  auto peer_id = [](Bridge& viewer, const std::string& host) {
    std::string id;
    bridgetest::WaitUntil([&] {
      for (const nlohmann::json& p : nlohmann::json::parse(viewer.Peers())) {
        if (p.value("hostname", "") == host) id = p.value("id", "");
      }
      return !id.empty();
    });
    return id;
  };
  const std::string a_id = peer_id(*b, "node-a"), b_id = peer_id(*a, "node-b");
  ASSERT_FALSE(a_id.empty());
  ASSERT_FALSE(b_id.empty());
  // A target only once the peer's peer API address is known.
  nlohmann::json targets;
  ASSERT_TRUE(bridgetest::WaitUntil([&] {
    targets = nlohmann::json::parse(a->CorvdropTargets());
    return targets.size() == 1 && targets[0]["id"] == b_id && !targets[0]["peerAPIURL"].get<std::string>().empty();
  })) << targets.dump();
  const std::string b_name = targets[0]["hostname"].get<std::string>();

  const std::string src = dir + "/report.txt";
  const std::string data(300 * 1024 + 7, 'r');
  std::ofstream(src, std::ios::binary) << data;
  ASSERT_EQ(a->CorvdropSend(b_id, src, "renamed.txt"), R"({"ok":true})");

  nlohmann::json incoming;
  ASSERT_TRUE(bridgetest::WaitUntil([&] {
    incoming = nlohmann::json::parse(b->CorvdropIncoming());
    return incoming.size() == 1;
  })) << incoming.dump();
  EXPECT_EQ(incoming[0]["name"], "renamed.txt");
  EXPECT_EQ(incoming[0]["size"], data.size());
  const std::string sender = incoming[0].value("senderId", "");
  EXPECT_TRUE(sender == a_id || "n" + sender == a_id) << sender << " vs " << a_id;
  EXPECT_EQ(incoming[0].value("senderHost", ""), "node-a");

  const std::string dst = dir + "/saved.txt";
  EXPECT_EQ(b->CorvdropAccept("renamed.txt", dst), Sprintf(R"({"bytes":%d,"ok":true})", data.size()));
  EXPECT_EQ(bridgetest::ReadAll(dst), data);
  EXPECT_FALSE(std::filesystem::exists(dst + ".part"));
  struct stat st {};
  ASSERT_EQ(::stat(dst.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(b->CorvdropIncoming(), "[]");

  struct Case {
    std::string peer, path, want_prefix;
  } cases[] = {
      {"nNOSUCH", src,
       Sprintf(R"({"error":"peer \"nNOSUCH\" is not a Corvdrop target on this corvnet; known targets: [%s(%s)]")",
               b_name, b_id)},
      {b_id, dir + "/missing.txt", R"({"error":"open: )"},
  };
  for (const Case& c : cases) {
    const std::string got = a->CorvdropSend(c.peer, c.path, "");
    EXPECT_EQ(got.rfind(c.want_prefix, 0), 0u) << got;
  }
  EXPECT_EQ(b->CorvdropIncoming(), "[]");
}

}  // namespace
}  // namespace halvern::bridge
