// The remote files server on a fake engine, with our SFTP client as the
// peer: the switches, read-only sessions, and desk grants that write only
// beneath the inbox.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <vector>

#include "halvern/bridge/mesh_fs_test_util.h"
#include "net/netio/server_test_util.h"
#include "platform/sftp/errors.h"

namespace halvern::bridgetest {
namespace {


// Creates path on the link's server and writes one byte.
Error Put(bridge::MeshFSLink& l, const std::string& path) {
  HV_ASSIGN_OR_RETURN(std::unique_ptr<sftp::File> f, l.sftp->Create(path));
  const uint8_t b = 'x';
  HV_RETURN_IF_ERROR(f->WriteAt(sftp::ByteView(&b, 1), 0));
  return f->Close();
}

TEST(MeshFS, SwitchesAndStatus) {
  MeshFSFixture m;
  EXPECT_EQ(m.f.b->EnableMeshFS(true, false, ""),
            R"({"ok":false,"running":false,"error":"tunnel not running — connect first"})");
  EXPECT_EQ(m.f.b->SetMeshFSWritable(true), R"({"ok":true,"running":false,"writable":true})");
  EXPECT_EQ(m.f.b->MeshFSStatus(), kMeshServerStopped);
  m.Start(false, "/srv/first");
  EXPECT_EQ(m.f.b->MeshFSStatus(), R"({"ok":true,"running":true,"port":41643,"writable":false,"rootDir":"/srv/first"})");
  // A second enable changes only the write switch.
  EXPECT_EQ(m.f.b->EnableMeshFS(true, true, "/srv/second"), R"({"ok":true,"running":true,"port":41643,"writable":true})");
  EXPECT_EQ(m.f.b->MeshFSStatus(), R"({"ok":true,"running":true,"port":41643,"writable":true,"rootDir":"/srv/first"})");
  EXPECT_EQ(m.f.b->SetMeshFSWritable(false), R"({"ok":true,"running":true,"writable":false})");
  EXPECT_EQ(m.f.b->EnableMeshFS(false, false, ""), kMeshServerStopped);
  EXPECT_EQ(m.f.b->MeshFSStatus(), kMeshServerStopped);
  EXPECT_EQ(m.Host(), "");
  EXPECT_EQ(m.f.b->EnableMeshFS(true, false, ""), R"({"ok":true,"running":true,"port":41643})");
  EXPECT_EQ(m.f.b->MeshFSStatus(), R"({"ok":true,"running":true,"port":41643,"writable":false,"rootDir":""})");
  EXPECT_FALSE(m.f.b->Down());
  EXPECT_EQ(m.f.b->MeshFSStatus(), kMeshServerStopped);
}

TEST(MeshFS, ReadOnlySessionReadsEverywhereAndChangesNothing) {
  MeshFSFixture m;
  const halvern::basetest::TempDir tmp("bridge_test");
  const std::string root = tmp.str();
  ASSERT_EQ(::mkdir((root + "/keep").c_str(), 0755), 0);
  m.Start(false, root);
  Result<std::unique_ptr<bridge::MeshFSLink>> l = m.Dial();
  ASSERT_TRUE(l.ok()) << l.error().Message();
  sftp::Client& c = *(*l)->sftp;
  Result<std::string> wd = c.RealPath(".");
  ASSERT_TRUE(wd.ok());
  EXPECT_EQ(*wd, root);
  EXPECT_TRUE(c.ReadDir("/etc").ok());
  const Error refusals[] = {Put(**l, "new"), c.Mkdir("dir"), c.RemoveDirectory("keep"), c.Rename("keep", "moved"),
                            c.Symlink("/etc", "ln")};
  for (const Error& err : refusals) EXPECT_TRUE(sftp::IsPermission(err)) << err.Message();
  EXPECT_TRUE(PathExists(root + "/keep"));
  EXPECT_FALSE(PathExists(root + "/new"));
}

TEST(MeshFS, StrangersAndShellsAreRefused) {
  MeshFSFixture m;
  m.Start();
  Result<std::unique_ptr<ssh::Client>> ssh = [&] {
    ssh::ClientHandshakeConfig cfg;
    cfg.user = "velmora";
    cfg.check_host_key = [](const netio::Addr&, ssh::ByteView) { return Error(); };
    return ssh::Dial(Background(), netip::MustParseAddrPort(m.Host()), cfg);
  }();
  ASSERT_TRUE(ssh.ok()) << ssh.error().Message();
  for (const std::string command : {"", "ls /"}) {
    MeshExecRun run = RunMeshExec(**ssh, command);
    ASSERT_TRUE(run.status.ok()) << run.status.error().Message();
    EXPECT_EQ(*run.status, 1u);
    EXPECT_EQ(run.err.size(), 104u);
    EXPECT_EQ(run.err,
              "velmora mesh-fs only speaks the sftp subsystem. Use an SFTP client, or velmora's own \"Browse files\" "
              "UI.\n");
    EXPECT_EQ(run.out, "");
  }
  m.srv->Api([](FakeApi& a) { a.whois.clear(); });
  Result<std::unique_ptr<bridge::MeshFSLink>> stranger = m.Dial();
  ASSERT_FALSE(stranger.ok());
  EXPECT_EQ(stranger.error().Message().rfind("mesh-fs handshake: ", 0), 0u) << stranger.error().Message();
}

TEST(MeshFS, GrantWhileStoppedOrWithoutPeerGivesNothing) {
  MeshFSFixture m;
  EXPECT_EQ(m.f.b->GrantDeskFileRecvForTest("nodeV", 1), std::make_pair(std::string(), false));
  m.Start();
  EXPECT_EQ(m.f.b->GrantDeskFileRecvForTest("", 1), std::make_pair(std::string(), false));
  EXPECT_FALSE(PathExists(m.home.Inbox()));
  EXPECT_EQ(m.f.b->GrantDeskFileRecvForTest("nodeV", 1), std::make_pair(m.home.Inbox(), true));
  struct stat st;
  ASSERT_EQ(::stat(m.home.Inbox().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

// Writing is off; the viewer's device holds a desk grant.
TEST(MeshFS, DeskGrantWritesOnlyBeneathTheInbox) {
  MeshFSFixture m;
  m.Start();
  ASSERT_TRUE(m.f.b->GrantDeskFileRecvForTest("nodeV", 7).second);
  const std::string inbox = m.home.Inbox();
  const std::string outside = m.home.dir() + "/elsewhere";
  ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
  ASSERT_EQ(::symlink(outside.c_str(), (inbox + "/out").c_str()), 0);

  Result<std::unique_ptr<bridge::MeshFSLink>> l = m.Dial();
  ASSERT_TRUE(l.ok()) << l.error().Message();
  sftp::Client& c = *(*l)->sftp;
  Result<std::string> wd = c.RealPath(".");
  ASSERT_TRUE(wd.ok());
  EXPECT_EQ(*wd, inbox);
  ASSERT_FALSE(c.MkdirAll(".clipboard"));
  ASSERT_FALSE(Put(**l, ".clipboard/x.png"));
  EXPECT_TRUE(PathExists(inbox + "/.clipboard/x.png"));

  const std::string abs_outside = outside + "/abs";
  struct Case {
    const char* name;
    Error err;
  } cases[] = {
      {"climbs out", Put(**l, "../x")},
      {"absolute outside", Put(**l, abs_outside)},
      {"rename out", c.Rename(".clipboard/x.png", "../moved.png")},
      {"through a planted link", Put(**l, "out/x")},
      {"the inbox itself", c.RemoveDirectory(inbox)},
  };
  for (const Case& tc : cases) EXPECT_TRUE(sftp::IsPermission(tc.err)) << tc.name << ": " << tc.err.Message();
  for (const std::string& p : {m.home.dir() + "/Downloads/x", abs_outside, m.home.dir() + "/Downloads/moved.png",
                              outside + "/x"}) {
    EXPECT_FALSE(PathExists(p)) << p;
  }
  EXPECT_TRUE(PathExists(inbox + "/.clipboard/x.png"));
  EXPECT_TRUE(c.ReadDir("/etc").ok());
}

TEST(MeshFS, RevokingTheLastSessionDropsTheGrant) {
  MeshFSFixture m;
  m.Start();
  ASSERT_TRUE(m.f.b->GrantDeskFileRecvForTest("nodeV", 1).second);
  ASSERT_TRUE(m.f.b->GrantDeskFileRecvForTest("nodeV", 2).second);
  m.f.b->RevokeDeskFileRecvForTest("nodeV", 1);
  m.f.b->RevokeDeskFileRecvForTest("nodeV", 99);
  m.f.b->RevokeDeskFileRecvForTest("nodeX", 2);
  {
    Result<std::unique_ptr<bridge::MeshFSLink>> l = m.Dial();
    ASSERT_TRUE(l.ok()) << l.error().Message();
    EXPECT_FALSE(Put(**l, "one"));
  }
  m.f.b->RevokeDeskFileRecvForTest("nodeV", 2);
  Result<std::unique_ptr<bridge::MeshFSLink>> l = m.Dial();
  ASSERT_TRUE(l.ok()) << l.error().Message();
  EXPECT_TRUE(sftp::IsPermission(Put(**l, m.home.Inbox() + "/two")));
  EXPECT_FALSE(PathExists(m.home.Inbox() + "/two"));
}

TEST(MeshFS, FailingAcceptsAreRetriedAndTheServerRunsOn) {
  BrokenStackFixture broken;
  BridgeFixture& f = broken.f;
  EXPECT_EQ(f.b->EnableMeshFS(true, false, ""), R"({"ok":true,"running":true,"port":41643})");
  EXPECT_TRUE(WaitUntil([&] {
    return f.BackendLog().find("mesh-fs: ssh: accept failed: stack gone; retrying") != std::string::npos;
  }));
  EXPECT_EQ(f.b->MeshFSStatus().rfind(R"({"ok":true,"running":true,)", 0), 0u) << f.b->MeshFSStatus();
  EXPECT_EQ(f.b->EnableMeshFS(false, false, ""), kMeshServerStopped);
}

// The switch and the grants are asked on every change: a session opened
// under either stops writing when it goes, at its next write, and is closed.
TEST(MeshFS, OpenSessionsStopWritingWhenTheirRightGoes) {
  const halvern::basetest::TempDir tmp("bridge_test");
  const std::string root = tmp.str();
  struct Case {
    const char* name;
    bool writable;
    std::function<void(MeshFSFixture&)> withdraw;
  } cases[] = {
      {"switch off", true, [](MeshFSFixture& m) { EXPECT_NE(m.f.b->SetMeshFSWritable(false).find(R"("writable":false)"), std::string::npos); }},
      {"grant revoked", false, [](MeshFSFixture& m) { m.f.b->RevokeDeskFileRecvForTest("nodeV", 3); }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    MeshFSFixture m;
    m.Start(tc.writable, root);
    ASSERT_TRUE(m.f.b->GrantDeskFileRecvForTest("nodeV", 3).second);
    const std::string dir = tc.writable ? root : m.home.Inbox();
    Result<std::unique_ptr<bridge::MeshFSLink>> l = m.Dial();
    ASSERT_TRUE(l.ok()) << l.error().Message();
    Result<std::unique_ptr<sftp::File>> f = (*l)->sftp->Create(dir + "/kept");
    ASSERT_TRUE(f.ok()) << f.error().Message();
    const uint8_t b = 'x';
    ASSERT_FALSE((*f)->WriteAt(sftp::ByteView(&b, 1), 0));
    tc.withdraw(m);
    const Error late = (*f)->WriteAt(sftp::ByteView(&b, 1), 1);
    EXPECT_TRUE(late) << "the next write fails";
    EXPECT_TRUE(Put(**l, dir + "/after")) << "the session is closed";
    EXPECT_FALSE(PathExists(dir + "/after"));
    struct stat st {};
    ASSERT_EQ(::stat((dir + "/kept").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 1);
    ::unlink((dir + "/kept").c_str());
  }
}

// One connection holds at most its handle budget open; the handles it
// holds keep working past it.
TEST(MeshFS, HandlesPastTheConnectionsBudgetAreRefused) {
  MeshFSFixture m;
  const halvern::basetest::TempDir tmp("bridge_test");
  const std::string root = tmp.str();
  ASSERT_EQ(std::system(("echo data > '" + root + "/f'").c_str()), 0);
  m.Start(false, root);
  Result<std::unique_ptr<bridge::MeshFSLink>> l = m.Dial();
  ASSERT_TRUE(l.ok()) << l.error().Message();
  std::vector<std::unique_ptr<sftp::File>> open;
  Result<std::unique_ptr<sftp::File>> f = (*l)->sftp->Open("f");
  while (f.ok() && open.size() < 1000) {
    open.push_back(std::move(*f));
    f = (*l)->sftp->Open("f");
  }
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(open.size(), 64u);
  EXPECT_NE(f.error().Message().find("too many open handles on this connection"), std::string::npos)
      << f.error().Message();
  uint8_t buf[5];
  Result<size_t> n = open.front()->ReadAt(buf, 0);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 5u);
}

// One node holds at most its share of the process's handles, however many
// connections it opens: another node's get still succeeds.
TEST(MeshFS, ANodesHandleFloodLeavesAnotherNodeItsGet) {
  MeshFSFixture m;
  const halvern::basetest::TempDir tmp("bridge_test");
  const std::string root = tmp.str();
  ASSERT_EQ(std::system(("echo data > '" + root + "/f'").c_str()), 0);
  m.Start(false, root);
  m.srv->Api([](FakeApi& a) { a.whois["127.0.0.2"] = MeshExecPeer("nodeHonest"); });
  std::vector<std::unique_ptr<bridge::MeshFSLink>> links;
  std::vector<std::unique_ptr<sftp::File>> open;
  Error refused;
  while (!refused && links.size() < 16) {
    Result<std::unique_ptr<bridge::MeshFSLink>> l = m.Dial();
    ASSERT_TRUE(l.ok()) << l.error().Message();
    for (int i = 0; i < 64 && !refused; ++i) {
      Result<std::unique_ptr<sftp::File>> f = (*l)->sftp->Open("f");
      if (f.ok()) {
        open.push_back(std::move(*f));
      } else {
        refused = f.error();
      }
    }
    links.push_back(std::move(*l));
  }
  ASSERT_TRUE(refused);
  EXPECT_NE(refused.Message().find("too many files open for this caller"), std::string::npos) << refused.Message();
  EXPECT_LE(open.size(), 128u);
  std::printf("one node held %zu handles over %zu connections\n", open.size(), links.size());

  Result<std::string> got = SftpGetFrom("127.0.0.2", m.Host(), root + "/f");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, "data\n");
}

}  // namespace
}  // namespace halvern::bridgetest
