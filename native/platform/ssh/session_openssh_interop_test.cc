// OpenSSH's ssh against the test server's sessions, through the transport,
// over loopback TCP: exit statuses, env pairs, pty-req, keep-alives and the
// refusal of port forwarding.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "net/netio/socket.h"
#include "platform/nstest/nstest.h"
#include "platform/ssh/handshake_test_util.h"
#include "platform/ssh/sshtest/test_server.h"

namespace halvern::ssh {
namespace {

struct SshRun {
  int status = -1;
  std::string output;
};

class OpensshSessionTest : public testing::Test {
 protected:
  void SetUp() override {
    if (access("/usr/bin/ssh", X_OK) != 0) GTEST_SKIP() << "OpenSSH's ssh is not installed";
    ServerOptions opts;
    opts.host_keys = TestHostKeys();
    Result<std::unique_ptr<sshtest::TestServer>> srv = sshtest::TestServer::Start(std::move(opts), false);
    ASSERT_TRUE(srv.ok()) << srv.error().Message();
    server_ = std::move(*srv);
  }

  std::vector<std::string> Argv(const std::vector<std::string>& options, const std::string& command) const {
    std::vector<std::string> argv = {"ssh",  "-F", "none", "-p", std::to_string(server_->addr().port()),
                                     "-o",   "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                                     "-o",   "BatchMode=yes", "-o", "LogLevel=ERROR"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back("velmora@127.0.0.1");
    if (!command.empty()) argv.push_back(command);
    return argv;
  }

  // Runs ssh to its end (the bound only guards against a hang).
  SshRun Ssh(const std::vector<std::string>& options, const std::string& command, const std::string& term = "") const {
    const std::string out = testing::TempDir() + "/ssh-session-out-" + std::to_string(getpid());
    nstest::RunOptions opts;
    opts.stdout_path = out;
    std::vector<std::string> argv = Argv(options, command);
    // Through env(1): it replaces TERM where an added entry would stand behind the inherited one.
    if (!term.empty()) argv.insert(argv.begin(), {"env", "TERM=" + term});
    SshRun run;
    Result<nstest::Process> ssh = nstest::Process::Start(argv, opts);
    EXPECT_TRUE(ssh.ok()) << ssh.error().Message();
    if (!ssh.ok()) return run;
    run.status = ssh->Wait(60);
    std::ifstream in(out, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    run.output = ss.str();
    std::remove(out.c_str());
    return run;
  }

  std::unique_ptr<sshtest::TestServer> server_;
};

TEST_F(OpensshSessionTest, ExitStatusEnvAndPty) {
  EXPECT_EQ(Ssh({}, "exit 7").status, 7);

  // ssh keeps the first SetEnv option it is given, so both pairs go in one.
  SshRun env = Ssh({"-o", "SetEnv=A=1 B=2"}, "env");
  EXPECT_EQ(env.status, 0);
  EXPECT_EQ(env.output, "A=1\nB=2\n");

  SshRun pty = Ssh({"-tt"}, "pty", "xterm-velmora-test");
  EXPECT_EQ(pty.status, 0);
  EXPECT_EQ(pty.output.rfind("xterm-velmora-test ", 0), 0u) << pty.output;
}

// ssh gives up after one unanswered keep-alive; our failure answers count.
TEST_F(OpensshSessionTest, KeepAlivesAreAnswered) {
  SshRun run = Ssh({"-o", "ServerAliveInterval=1", "-o", "ServerAliveCountMax=1"}, "sleep 3");
  EXPECT_EQ(run.status, 0);
}

TEST_F(OpensshSessionTest, ForwardingIsRefused) {
  // -R asks with a global request, which fails.
  EXPECT_EQ(Ssh({"-o", "ExitOnForwardFailure=yes", "-R", "0:127.0.0.1:9"}, "sleep 30").status, 255);

  // -L opens a channel for each connection to its port, which is refused, so
  // ssh drops that connection.
  auto probe = *netio::ListenTCP(netip::MustParseAddrPort("127.0.0.1:0"));
  const uint16_t port = probe->LocalAddr().ip.port();
  (void)probe->Close();
  nstest::RunOptions opts;
  Result<nstest::Process> ssh =
      nstest::Process::Start(Argv({"-N", "-L", std::to_string(port) + ":127.0.0.1:9"}, ""), opts);
  ASSERT_TRUE(ssh.ok()) << ssh.error().Message();
  std::shared_ptr<netio::Conn> conn;
  for (int i = 0; i < 600 && !conn; ++i) {
    Result<std::shared_ptr<netio::Conn>> c =
        netio::DialTCP(Background(), netip::MustParseAddrPort("127.0.0.1:" + std::to_string(port)));
    if (c.ok()) {
      conn = *c;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ASSERT_TRUE(conn) << "ssh never listened on " << port;
  ASSERT_FALSE(conn->SetReadDeadline(Time::Now().Add(std::chrono::seconds(30))));
  uint8_t b;
  Result<size_t> n = conn->Read(std::span<uint8_t>(&b, 1));
  ASSERT_FALSE(n.ok());
  EXPECT_FALSE(Is(n.error(), netio::ErrTimeout())) << "the forwarded connection stayed open";
}

}  // namespace
}  // namespace halvern::ssh
