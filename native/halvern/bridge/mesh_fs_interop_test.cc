// The remote files server against OpenSSH's sftp and ssh on the bridge's
// listener on a fake engine: browsing, the write switch per session, the
// refusal of shells and of strangers.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "halvern/bridge/mesh_fs_test_util.h"

namespace halvern::bridgetest {
namespace {

// The exit status and the joined output of a shell command; `timeout` only
// guards against a hang (a session takes well under a second).
struct Ran {
  int status = -1;
  std::string out;
};
Ran RunCommand(const std::string& cmd) {
  Ran r;
  FILE* p = ::popen(("timeout 30 " + cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
  const int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

constexpr const char* kOpts =
    " -F /dev/null -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes -o LogLevel=ERROR ";

class MeshFSOpenSSH : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveTool("sftp") || !HaveTool("ssh")) GTEST_SKIP() << "OpenSSH's client is not installed";
    WriteLocal("payload");
    m.Start(false, root);
    const std::string host = m.Host();
    ip = host.substr(0, host.rfind(':'));
    port = host.substr(host.rfind(':') + 1);
  }
  void WriteLocal(const std::string& data) { std::ofstream(Src()) << data; }
  std::string Src() { return m.home.dir() + "/upload-src"; }
  Ran Sftp(const std::string& batch) {
    const std::string file = m.home.dir() + "/batch";
    std::ofstream(file) << batch;
    return RunCommand("sftp -P " + port + kOpts + "-b " + file + " velmora@" + ip);
  }

  halvern::basetest::TempDir tmp{"bridge_test"};
  std::string root = tmp.str();
  MeshFSFixture m;
  std::string ip, port;
};

TEST_F(MeshFSOpenSSH, BrowsesReadOnlyUntilWritingIsOn) {
  std::ofstream(root + "/hello.txt") << "hi";
  Ran ls = Sftp("pwd\nls\nls /etc\n");
  EXPECT_EQ(ls.status, 0) << ls.out;
  EXPECT_NE(ls.out.find(root), std::string::npos) << ls.out;
  EXPECT_NE(ls.out.find("hello.txt"), std::string::npos) << ls.out;
  EXPECT_NE(ls.out.find("passwd"), std::string::npos) << ls.out;

  const std::string src = Src();
  Ran put = Sftp("put " + src + " up.txt\n");
  EXPECT_NE(put.status, 0) << put.out;
  EXPECT_NE(put.out.find("Permission denied"), std::string::npos) << put.out;
  EXPECT_FALSE(std::ifstream(root + "/up.txt").good());

  EXPECT_EQ(m.f.b->SetMeshFSWritable(true), R"({"ok":true,"running":true,"writable":true})");
  Ran put2 = Sftp("put " + src + " up.txt\n");
  EXPECT_EQ(put2.status, 0) << put2.out;
  EXPECT_EQ(ReadAll(root + "/up.txt"), "payload");
}

TEST_F(MeshFSOpenSSH, ShellsGetTheNoticeAndStrangersNoLogin) {
  Ran shell = RunCommand("ssh -T -p " + port + kOpts + "velmora@" + ip + " ls");
  EXPECT_EQ(shell.status, 1) << shell.out;
  EXPECT_EQ(shell.out,
            "velmora mesh-fs only speaks the sftp subsystem. Use an SFTP client, or velmora's own \"Browse files\" "
            "UI.\n");
  m.srv->Api([](FakeApi& a) { a.whois.clear(); });
  Ran stranger = Sftp("ls\n");
  EXPECT_NE(stranger.status, 0) << stranger.out;
  EXPECT_NE(stranger.out.find("Permission denied"), std::string::npos) << stranger.out;
}

}  // namespace
}  // namespace halvern::bridgetest
