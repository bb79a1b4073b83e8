// The remote shell server's switch, status and admission, on a fake engine,
// with our SSH client as the peer.
#include <gtest/gtest.h>

#include "halvern/bridge/mesh_exec_test_util.h"
#include "halvern/bridge/mesh_fs_test_util.h"
#include "net/connlimit/limits.h"
#include "net/netio/server_test_util.h"

namespace halvern::bridgetest {
namespace {

constexpr const char* kRunning = R"({"ok":true,"running":true,"port":41641})";

TEST(MeshExecServer, EnableTwiceDisableAndStatus) {
  MeshExecFixture m;
  EXPECT_EQ(m.f.b->EnableMeshExec(false), kMeshServerStopped);
  EXPECT_EQ(m.f.b->MeshExecStatus(), kMeshServerStopped);
  m.Start();
  const std::string addr = m.srv->MeshListenAddr(41641);
  EXPECT_EQ(m.f.b->EnableMeshExec(true), kRunning);
  EXPECT_EQ(m.srv->MeshListenAddr(41641), addr);
  EXPECT_EQ(m.f.b->MeshExecStatus(), kRunning);
  EXPECT_EQ(m.f.b->EnableMeshExec(false), kMeshServerStopped);
  EXPECT_EQ(m.f.b->MeshExecStatus(), kMeshServerStopped);
  EXPECT_EQ(m.srv->MeshListenAddr(41641), "");
  EXPECT_EQ(m.f.b->EnableMeshExec(true), kRunning);
  EXPECT_FALSE(m.f.b->Down());
  EXPECT_EQ(m.f.b->MeshExecStatus(), kMeshServerStopped);
  EXPECT_EQ(m.f.b->EnableMeshExec(true),
            R"({"ok":false,"running":false,"error":"tunnel not running — connect first"})");
}

TEST(MeshExecServer, ListenFailureLeavesItStopped) {
  MeshExecFixture m;
  std::shared_ptr<FakeMeshServer> srv = m.f.UpAndRunning();
  Result<std::shared_ptr<netio::Listener>> taken = srv->Listen("tcp", ":41641");
  ASSERT_TRUE(taken.ok());
  const std::string doc = m.f.b->EnableMeshExec(true);
  EXPECT_EQ(doc.rfind(R"({"ok":false,"running":false,"error":"listen: )", 0), 0u) << doc;
  EXPECT_EQ(m.f.b->MeshExecStatus(), kMeshServerStopped);
}

TEST(MeshExecServer, FailingAcceptsAreRetriedAndTheServerRunsOn) {
  BrokenStackFixture broken;
  BridgeFixture& f = broken.f;
  EXPECT_EQ(f.b->EnableMeshExec(true), kRunning);
  EXPECT_TRUE(WaitUntil([&] {
    return f.BackendLog().find("mesh-exec: ssh: accept failed: stack gone; retrying") != std::string::npos;
  }));
  EXPECT_EQ(f.b->MeshExecStatus(), kRunning);
  EXPECT_EQ(f.b->EnableMeshExec(false), kMeshServerStopped);
}

TEST(MeshExecServer, AdmitsCorvnetNodesOnly) {
  struct Case {
    const char* name;
    std::function<void(FakeApi&)> script;
    bool admitted;
  } cases[] = {
      {"own node", [](FakeApi&) {}, true},
      {"node of another user, shared in", [](FakeApi& a) { a.whois["127.0.0.1"] = MeshExecPeer("nodeS", 77); }, true},
      {"unknown address", [](FakeApi& a) { a.whois.clear(); }, false},
      {"WhoIs fails", [](FakeApi& a) { a.whois_err = Error::New("local API down"); }, false},
      {"answer without node", [](FakeApi& a) { a.whois["127.0.0.1"].Node.reset(); }, false},
  };
  for (const Case& c : cases) {
    MeshExecFixture m;
    m.Start();
    m.srv->Api([&](FakeApi& a) { c.script(a); });
    Result<std::unique_ptr<ssh::Client>> client = m.Dial();
    EXPECT_EQ(client.ok(), c.admitted) << c.name;
    const std::vector<std::string> asked = m.srv->Api([](FakeApi& a) { return a.whois_asked; });
    ASSERT_FALSE(asked.empty()) << c.name;
    EXPECT_EQ(asked.back().rfind("127.0.0.1:", 0), 0u) << asked.back();
    if (!client.ok()) continue;
    MeshExecRun run = RunMeshExec(**client, "exit 3");
    ASSERT_TRUE(run.status.ok()) << c.name << ": " << run.status.error().Message();
    EXPECT_EQ(*run.status, 3u) << c.name;
  }
}

TEST(MeshExecServer, TerminationAndResumeRequests) {
  MeshExecFixture m;
  m.Start();
  Result<std::unique_ptr<ssh::Client>> c = m.Dial();
  ASSERT_TRUE(c.ok()) << c.error().Message();
  const std::string token(43, 'A');
  const std::string valid = bridge::EncodeMeshExecTerminateRequest({.v = 1, .token = token});
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> env;
    std::string record;
    uint32_t status;
  } cases[] = {
      {"last of two wins", {{"VELMORA_TERMINATE", "{"}, {"VELMORA_TERMINATE", valid}}, R"({"ok":true})", 0},
      {"missing", {}, R"({"ok":false,"error":"missing terminal termination request"})", 1},
      {"bad version",
       {{"VELMORA_TERMINATE", valid}, {"VELMORA_TERMINATE", R"({"v":2,"token":")" + token + "\"}"}},
       R"({"ok":false,"error":"invalid terminal termination request"})",
       1},
  };
  for (const Case& tc : cases) {
    MeshExecRun run = RunMeshExec(**c, std::string(bridge::kMeshExecTerminateMarker), tc.env);
    ASSERT_TRUE(run.status.ok()) << tc.name;
    EXPECT_EQ(*run.status, tc.status) << tc.name;
    EXPECT_EQ(run.err, tc.record + "\n") << tc.name;
  }
  // Not JSON: the parser's own text.
  MeshExecRun bad = RunMeshExec(**c, std::string(bridge::kMeshExecTerminateMarker), {{"VELMORA_TERMINATE", "{"}});
  EXPECT_EQ(bad.err.rfind(R"({"ok":false,"error":")", 0), 0u) << bad.err;

  // A resume request without a terminal is refused with an error hello.
  MeshExecRun resume = RunMeshExec(**c, "", {{"VELMORA_SESSION", R"({"v":1,"token":"short"})"}});
  ASSERT_TRUE(resume.status.ok());
  EXPECT_EQ(*resume.status, 1u);
  EXPECT_EQ(resume.err,
            R"({"v":1,"type":"error","resumed":false,"reset":false,"truncated":false,"from":0,"to":0,)"
            R"("error":"invalid terminal resume request"})"
            "\n");
  // The capability answer is the bare JSON record.
  Result<ssh::GlobalReply> cap = (*c)->SendRequest(bridge::kMeshExecCapabilityRequest, true);
  ASSERT_TRUE(cap.ok()) << cap.error().Message();
  EXPECT_TRUE(cap->ok);
  EXPECT_EQ(std::string(cap->payload.begin(), cap->payload.end()), R"({"v":1,"persistent":true})");
}

TEST(MeshExecServer, ShellWithoutTerminalIsRefused) {
  MeshExecFixture m;
  m.Start();
  Result<std::unique_ptr<ssh::Client>> c = m.Dial();
  ASSERT_TRUE(c.ok());
  MeshExecRun run = RunMeshExec(**c, "");
  ASSERT_TRUE(run.status.ok());
  EXPECT_EQ(*run.status, 1u);
  EXPECT_EQ(run.err, "velmora mesh-exec: interactive shell requires a PTY.\n");
}

// One node holds at most a few handshake slots, whichever of its
// addresses it dials from: 32 connections of a node that never finish
// their handshake leave another node its shell and its files at once.
TEST(MeshExecServer, IdleHandshakesOfOneNodeLeaveTheOthersServed) {
  MeshExecFixture m;
  m.Start();
  m.srv->Api([](FakeApi& a) {
    // Two mesh addresses of one node.
    a.whois["127.0.0.2"] = MeshExecPeer("nodeH");
    a.whois["127.0.0.3"] = MeshExecPeer("nodeH");
  });
  ASSERT_EQ(m.f.b->EnableMeshFS(true, false, "").rfind(R"({"ok":true,"running":true)", 0), 0u);
  const std::string files = m.srv->MeshListenAddr(bridge::kMeshFSPort);
  for (const netip::AddrPort& to : {m.Addr(), netip::MustParseAddrPort(files)}) {
    std::vector<std::shared_ptr<netio::Conn>> idle;
    size_t admitted = 0;
    for (int i = 0; i < 32; ++i) {
      idle.push_back(netio::testing::DialTCPFrom(i % 2 ? "127.0.0.2" : "127.0.0.3", to));
      ASSERT_NE(idle.back(), nullptr);
      uint8_t b[8];
      (void)idle.back()->SetReadDeadline(Time::Now().Add(10 * kSecond));
      if (idle.back()->Read(b).ok()) ++admitted;  // the server's version line, or the end
    }
    EXPECT_EQ(admitted, connlimit::kMeshExecNode.handshakes.max_per_source) << to.String();
  }
  Result<std::unique_ptr<ssh::Client>> c = m.Dial();
  ASSERT_TRUE(c.ok()) << c.error().Message();
  MeshExecRun run = RunMeshExec(**c, "echo served");
  EXPECT_EQ(run.out, "served\n");
  Result<std::unique_ptr<bridge::MeshFSLink>> l = m.f.b->MeshFSDialForTest(files, 0);
  ASSERT_TRUE(l.ok()) << l.error().Message();
  EXPECT_TRUE((*l)->sftp->ReadDir("/").ok());
}

}  // namespace
}  // namespace halvern::bridgetest
