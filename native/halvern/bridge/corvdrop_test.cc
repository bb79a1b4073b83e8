#include <gtest/gtest.h>
#include <sys/stat.h>

#include "halvern/bridge/bridge.h"
#include "halvern/bridge/bridge_test_util.h"

namespace halvern::bridge {
namespace {

using bridgetest::BridgeFixture;
using bridgetest::FakeApi;
using bridgetest::FakeMeshServer;

std::shared_ptr<FakeMeshServer> DropBridge(BridgeFixture& f) {
  auto srv = f.UpAndRunning();
  srv->Api([](FakeApi& a) {
    corvcfg::Node n;
    n.StableID = corvcfg::StableNodeID("nPEER1");
    n.ComputedName = "peer1";
    apitype::FileTarget t;
    t.Node = n;
    t.PeerAPIURL = "http://100.64.0.2:12345";
    a.targets = {t, apitype::FileTarget{}};  // a target without a record is skipped
    ipnstate::PeerStatus p;
    p.ID = corvcfg::StableNodeID("nPEER1");
    p.HostName = "peer1-host";
    a.status.Peer.emplace();
    (*a.status.Peer)[key::NodePublic()] = p;
  });
  return srv;
}

TEST(BridgeCorvdrop, TargetsAndSend) {
  BridgeFixture f;
  EXPECT_EQ(f.b->CorvdropTargets(), "[]");
  EXPECT_EQ(f.b->CorvdropSend("nPEER1", "/x", ""), R"({"error":"tunnel not running","ok":false})");
  auto srv = DropBridge(f);
  EXPECT_EQ(f.b->CorvdropTargets(), R"([{"id":"nPEER1","hostname":"peer1","peerAPIURL":"http://100.64.0.2:12345"}])");

  const std::string path = f.dir + "/report.txt";
  std::ofstream(path) << "hello corvdrop";
  EXPECT_EQ(f.b->CorvdropSend("nPEER1", path, ""), R"({"ok":true})");
  EXPECT_EQ(f.b->CorvdropSend("nPEER1", path, "renamed.txt"), R"({"ok":true})");
  auto pushes = srv->Api([](FakeApi& a) { return a.pushes; });
  ASSERT_EQ(pushes.size(), 2u);
  EXPECT_EQ(pushes[0].name, "report.txt");
  EXPECT_EQ(pushes[0].data, "hello corvdrop");
  EXPECT_EQ(pushes[0].size, 14);
  EXPECT_EQ(pushes[1].name, "renamed.txt");

  struct Case {
    std::string peer, path, want_prefix;
  } cases[] = {
      {"", path, R"({"error":"peerID and filePath are required")"},
      {"nPEER1", f.dir + "/missing", R"({"error":"open: )"},
      {"nOTHER", path,
       R"({"error":"peer \"nOTHER\" is not a Corvdrop target on this corvnet; known targets: [peer1(nPEER1)]")"},
  };
  for (const Case& c : cases) {
    std::string got = f.b->CorvdropSend(c.peer, c.path, "");
    EXPECT_EQ(got.rfind(c.want_prefix, 0), 0u) << got;
  }
  srv->Api([](FakeApi& a) { a.push_err = Error::New("404 Not Found: unsupported peerapi path"); });
  std::string got = f.b->CorvdropSend("nPEER1", path, "");
  EXPECT_NE(got.find("PushFile: receiver has no Corvdrop handler (peerapi 404). Rebuild halvern on the receiving node "
                     "with halvern/engine/feature/corvdrop imported and reinstall the app there."),
            std::string::npos)
      << got;
  EXPECT_EQ(srv->Api([](FakeApi& a) { return a.pushes.size(); }), 2u);
}

TEST(BridgeCorvdrop, IncomingAcceptAndDelete) {
  BridgeFixture f;
  EXPECT_EQ(f.b->CorvdropIncoming(), "[]");
  auto srv = DropBridge(f);
  srv->Api([](FakeApi& a) {
    a.files["a.txt"] = {"alpha bytes", "PEER1"};  // stored without the "n"
    a.files["b.bin"] = {"b", "UNKNOWN"};
    a.files["c.dat"] = {"", ""};
  });
  EXPECT_EQ(f.b->CorvdropIncoming(),
            R"([{"name":"a.txt","size":11,"senderId":"PEER1","senderHost":"peer1-host"},)"
            R"({"name":"b.bin","size":1,"senderId":"UNKNOWN"},{"name":"c.dat","size":0}])");

  // A leftover part file and an existing destination are replaced.
  const std::string dest = f.dir + "/saved.txt";
  std::ofstream(dest) << "old";
  std::ofstream(dest + ".part") << "stale partial data that is longer";
  EXPECT_EQ(f.b->CorvdropAccept("a.txt", dest), R"({"bytes":11,"ok":true})");
  EXPECT_EQ(bridgetest::ReadAll(dest), "alpha bytes");
  EXPECT_NE(::access((dest + ".part").c_str(), F_OK), 0);
  struct stat sb {};
  ASSERT_EQ(::stat(dest.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  EXPECT_EQ(srv->Api([](FakeApi& a) { return a.files.count("a.txt"); }), 0u);

  EXPECT_EQ(f.b->CorvdropAccept("b.bin", ""), R"({"error":"name and savePath are required","ok":false})");
  std::string missing = f.b->CorvdropAccept("gone", dest);
  EXPECT_EQ(missing.rfind(R"({"error":"fetch: )", 0), 0u) << missing;
  // A destination whose directory is missing: nothing written, the file
  // stays waiting.
  std::string create = f.b->CorvdropAccept("b.bin", f.dir + "/no/such/dir/x");
  EXPECT_EQ(create.rfind(R"({"error":"create: )", 0), 0u) << create;
  EXPECT_EQ(srv->Api([](FakeApi& a) { return a.files.count("b.bin"); }), 1u);

  // A failed store deletion still saves.
  srv->Api([](FakeApi& a) { a.delete_err = Error::New("busy"); });
  EXPECT_EQ(f.b->CorvdropAccept("b.bin", f.dir + "/b.bin"), R"({"bytes":1,"ok":true})");
  EXPECT_EQ(f.b->CorvdropDelete("c.dat"), R"({"error":"delete: busy","ok":false})");
  srv->Api([](FakeApi& a) { a.delete_err = {}; });
  EXPECT_EQ(f.b->CorvdropDelete(""), R"({"error":"name is required","ok":false})");
  EXPECT_EQ(f.b->CorvdropDelete("c.dat"), R"({"ok":true})");
  EXPECT_EQ(f.b->CorvdropIncoming(), R"([{"name":"b.bin","size":1,"senderId":"UNKNOWN"}])");
}

}  // namespace
}  // namespace halvern::bridge
