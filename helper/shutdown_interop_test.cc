// A termination signal while an operation is in its slow part: the daemon,
// in a child of its own network namespace, sends that operation's reply,
// then restores the DNS, then ends with status 0.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "helper/in_process_daemon_test_util.h"
#include "host/testing/temp_dir.h"

namespace velmora::helper::daemontest {
namespace {

namespace fs = std::filesystem;

// Records its calls in a file; an override waits until the test lets it go.
class SlowDns final : public net::DnsBackend {
 public:
  explicit SlowDns(fs::path dir) : dir_(std::move(dir)) {}
  std::string Target() const override { return "slow"; }
  void Override(const std::string&, int ifindex) override {
    Note("override");
    // Only a hang guard.
    for (int i = 0; i < 3000 && !fs::exists(dir_ / "go-on"); i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    link_ = ifindex;
  }
  void SetExitRoutes(bool) override {}
  void Restore() override {
    if (link_) Note("restore");
    link_.reset();
  }
  std::optional<int> OverridingLink() const override { return link_; }

 private:
  void Note(const std::string& what) { std::ofstream(dir_ / "dns", std::ios::app) << what << "\n"; }
  const fs::path dir_;
  std::optional<int> link_;
};

bool Eventually(const std::function<bool()>& pred) {
  for (int i = 0; i < 3000 && !pred(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return pred();
}

TEST(HelperShutdown, ASignalDuringASlowOperationStillSendsItsReplyThenRestores) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  hosttest::TempDir dir("helper-shutdown");
  chmod(dir.path().c_str(), 0755);
  const pid_t daemon = fork();
  if (daemon == 0) {
    const int log = open((dir / "stderr").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (log < 0 || dup2(log, STDERR_FILENO) < 0 || unshare(CLONE_NEWNET) != 0) _exit(100);
    const int signals = BlockTerminationSignals();
    ServeOptions opts;
    opts.dir = dir.path();
    opts.dns = [&](net::LogFn) { return std::make_unique<SlowDns>(dir.path()); };
    const halvern::Error err = ServeHere(
        opts, [&](Daemon& d, net::NetService& net) { ShutDownOnSignal(signals, d, [&net] { net.RestoreDns(); }); });
    _exit(err ? 101 : 102);
  }
  const std::string sock = (dir / "helper.sock").string();
  ASSERT_TRUE(Eventually([&] { return fs::exists(sock); })) << hosttest::ReadFile(dir / "stderr");
  const int c = ConnectAs(sock, 64003);
  ASSERT_GE(c, 0);
  int tun = -1;
  ASSERT_EQ(Call(c, Op::kOpenTun, {{"mtu", 1280}}, &tun), "");
  ASSERT_FALSE(SendMessage(c, EncodeRequest(Request{7, Op::kAssignAddress,
                                                    {{"interfaceName", TunName(tun)},
                                                     {"address", "100.64.0.5"},
                                                     {"prefixLen", 32}}})));
  ASSERT_TRUE(Eventually([&] { return hosttest::ReadFile(dir / "dns") == "override\n"; }));

  kill(daemon, SIGTERM);
  ASSERT_TRUE(Eventually([&] {
    return hosttest::ReadFile(dir / "stderr").find("received signal 15") != std::string::npos;
  }));
  std::ofstream(dir / "go-on") << "";
  int status = 0;
  ASSERT_EQ(waitpid(daemon, &status, 0), daemon);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << hosttest::ReadFile(dir / "stderr");

  // The reply was sent before the process ended: it waits in the socket.
  halvern::Result<Message> m = ReceiveMessage(c);
  ASSERT_TRUE(m.ok()) << m.error().Message();
  halvern::Result<Reply> r = DecodeReply(m->data);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->id, 7u);
  EXPECT_FALSE(r->error) << r->error->message;
  EXPECT_EQ(hosttest::ReadFile(dir / "dns"), "override\nrestore\n");
  close(tun);
  close(c);
}

}  // namespace
}  // namespace velmora::helper::daemontest
