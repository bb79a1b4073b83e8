// The daemon as root runs it: the built program on a socket in a temporary
// directory, reached by child processes that drop to another user.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "host/shared/helper_protocol.h"
#include "host/testing/temp_dir.h"
#include "build_paths.h"

extern char** environ;

namespace velmora::helper {
namespace {

namespace fs = std::filesystem;

constexpr gid_t kClientGroup = 64999;
constexpr uid_t kNobody = 65534;

std::string Slurp(const fs::path& p) { return hosttest::ReadFile(p); }

int Connect(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// One call; the reply's text, "<closed>" when the daemon hung up instead.
std::string Call(int fd, Op op, nlohmann::json args = nlohmann::json::object()) {
  // A peer refused at accept may find the socket closed before it sends.
  if (SendMessage(fd, EncodeRequest(Request{1, op, std::move(args)}))) return "<closed>";
  halvern::Result<Message> m = ReceiveMessage(fd);
  if (!m.ok()) return "<closed>";
  halvern::Result<Reply> r = DecodeReply(m->data);
  if (!r.ok()) return "<malformed>";
  if (r->error) return "error: " + r->error->message;
  return r->text.value_or("<none>");
}

// Runs fn in a child as `uid` with only `groups`; its exit code (0: as
// expected).
int AsUser(uid_t uid, std::vector<gid_t> groups, const std::function<int()>& fn) {
  const pid_t pid = fork();
  if (pid == 0) {
    const gid_t gid = groups.empty() ? kNobody : groups[0];
    if (setgroups(groups.size(), groups.data()) != 0 || setresgid(gid, gid, gid) != 0 ||
        setresuid(uid, uid, uid) != 0) {
      _exit(100);
    }
    _exit(fn());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

class HelperDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    char tmpl[] = "/tmp/velmora-helper-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Others must reach the socket: the peer check is what refuses them.
    chmod(dir_.c_str(), 0755);
    socket_ = (dir_ / "helper.sock").string();
  }
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // Starts the program with args; its standard error goes to log().
  pid_t Spawn(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    const std::string log = (dir_ / "stderr").string();
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    return pid;
  }
  std::vector<std::string> DaemonArgs() {
    return {VELMORA_HELPER_BINARY, "--listen",    socket_, "--socket-mode", "0666", "--group",
            std::to_string(kClientGroup), "--state-dir", (dir_ / "state").string()};
  }
  void StartDaemon() {
    pid_ = Spawn(DaemonArgs());
    WaitForSocket(socket_);
  }
  void WaitForSocket(const std::string& path) {
    // Far beyond what a start needs; only guards against a hang.
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(30)) {
      const int fd = Connect(path);
      if (fd >= 0) {
        close(fd);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FAIL() << "no socket at " << path << "; stderr: " << Slurp(dir_ / "stderr");
  }
  int Exit(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    if (pid == pid_) pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  fs::path Status() { return dir_ / "state" / "velmora-status.json"; }

  fs::path dir_;
  std::string socket_;
  pid_t pid_ = -1;
};

TEST_F(HelperDaemon, ServesOnlyNonRootMembersOfItsGroup) {
  StartDaemon();
  const std::string sock = socket_;
  auto stop_is_refused = [sock] {
    const int fd = Connect(sock);
    return fd >= 0 && Call(fd, Op::kStopBridge) == "<closed>" ? 0 : 1;
  };
  EXPECT_EQ(AsUser(kNobody, {}, stop_is_refused), 0) << "a user outside the group";
  EXPECT_EQ(stop_is_refused(), 0) << "root";
  EXPECT_FALSE(fs::exists(Status())) << "a refused peer changed something";

  EXPECT_EQ(AsUser(kNobody, {kClientGroup}, [sock] {
              const int fd = Connect(sock);
              const std::string pong = Call(fd, Op::kPing);
              if (pong.rfind("pong pid=", 0) != 0 || pong.substr(pong.size() - 6) != " uid=0") return 1;
              if (Call(fd, Op::kVersion) != "2") return 2;
              return Call(fd, Op::kStopBridge) == "<none>" ? 0 : 3;
            }),
            0);
  EXPECT_EQ(Slurp(Status()), R"({"state":"Stopped"})");
  const std::string log = Slurp(dir_ / "stderr");
  EXPECT_NE(log.find("refused uid=65534"), std::string::npos) << log;
  EXPECT_NE(log.find("refused uid=0"), std::string::npos) << log;
}

// One member of the group holding its cap of idle connections keeps no one
// else out; its own extra connections are refused, and logged once.
TEST_F(HelperDaemon, AUserAtItsCapLeavesAnotherServed) {
  StartDaemon();
  const std::string sock = socket_;
  int report[2], go_on[2];
  ASSERT_EQ(pipe(report), 0);
  ASSERT_EQ(pipe(go_on), 0);
  const pid_t holder = fork();
  if (holder == 0) {
    _exit(AsUser(kNobody, {kClientGroup}, [sock, report, go_on] {
      std::vector<int> held;
      for (int i = 0; i < 4; i++) {
        held.push_back(Connect(sock));
        if (Call(held.back(), Op::kVersion) != "2") return 1;
      }
      for (int i = 0; i < 3; i++) {
        const int extra = Connect(sock);
        if (Call(extra, Op::kVersion) != "<closed>") return 2;
        close(extra);
      }
      (void)!write(report[1], "x", 1);
      char b;
      (void)!read(go_on[0], &b, 1);  // holds them until the other user was served
      close(held[0]);
      // A freed place is taken again once the daemon sees the close.
      for (int i = 0; i < 300; i++) {
        const int again = Connect(sock);
        if (Call(again, Op::kVersion) == "2") return 0;
        close(again);
        usleep(10 * 1000);
      }
      return 3;
    }));
  }
  char b;
  ASSERT_EQ(read(report[0], &b, 1), 1);
  EXPECT_EQ(AsUser(kNobody - 1, {kClientGroup}, [sock] { return Call(Connect(sock), Op::kVersion) == "2" ? 0 : 1; }),
            0);
  ASSERT_EQ(write(go_on[1], "x", 1), 1);
  EXPECT_EQ(Exit(holder), 0);
  for (int fd : {report[0], report[1], go_on[0], go_on[1]}) close(fd);
  const std::string log = Slurp(dir_ / "stderr");
  const std::string refused = "refused uid=" + std::to_string(kNobody) + ": too many connections (1 refusal";
  EXPECT_NE(log.find(refused), std::string::npos) << log;
  EXPECT_EQ(log.find("refused uid=" + std::to_string(kNobody), log.find(refused) + 1), std::string::npos)
      << "once a minute at most: " << log;
}

TEST_F(HelperDaemon, AConnectionWithNoRequestWithinTheIdleLimitIsClosed) {
  std::vector<std::string> args = DaemonArgs();
  args.insert(args.end(), {"--idle-limit", "1"});
  pid_ = Spawn(args);
  WaitForSocket(socket_);
  const std::string sock = socket_;
  EXPECT_EQ(AsUser(kNobody, {kClientGroup}, [sock] {
              const int busy = Connect(sock), idle = Connect(sock);
              // Requests more often than the limit keep a connection.
              for (int i = 0; i < 8; i++) {
                if (Call(busy, Op::kVersion) != "2") return 1;
                usleep(300 * 1000);
              }
              pollfd p{idle, POLLIN, 0};
              if (poll(&p, 1, 0) != 1) return 2;  // the idle one was closed by now
              return ReceiveMessage(idle).ok() ? 3 : 0;
            }),
            0);
  EXPECT_NE(Slurp(dir_ / "stderr").find("no request within the idle limit"), std::string::npos);
}

TEST_F(HelperDaemon, BadMessagesCloseOrAreRefused) {
  StartDaemon();
  const std::string sock = socket_;
  EXPECT_EQ(AsUser(kNobody, {kClientGroup}, [sock] {
              int fd = Connect(sock);
              if (SendMessage(fd, R"({"id":5,"op":"openTun","args":{"mtu":"1280"}})")) return 1;
              halvern::Result<Message> m = ReceiveMessage(fd);
              if (!m.ok()) return 2;
              halvern::Result<Reply> r = DecodeReply(m->data);
              if (!r.ok() || !r->error || r->error->domain != "HelperProtocol" || r->id != 5) return 3;
              if (SendMessage(fd, "not json") || ReceiveMessage(fd).ok()) return 4;
              fd = Connect(sock);
              const std::string big(kMaxMessageBytes + 1, ' ');
              if (send(fd, big.data(), big.size(), 0) != static_cast<ssize_t>(big.size())) return 5;
              return ReceiveMessage(fd).ok() ? 6 : 0;
            }),
            0);
}

TEST_F(HelperDaemon, ATerminationSignalEndsItWithStatusZero) {
  for (int sig : {SIGHUP, SIGTERM}) {
    StartDaemon();
    kill(pid_, sig);
    EXPECT_EQ(Exit(pid_), 0) << "signal " << sig;
    EXPECT_NE(Slurp(dir_ / "stderr").find("received signal " + std::to_string(sig) + " — shutting down cleanly"),
              std::string::npos);
  }
}

TEST_F(HelperDaemon, TheUpdaterFlagAnywhereStartsNoDaemon) {
  std::vector<std::string> args = DaemonArgs();
  args.insert(args.begin() + 3, "--velmora-update");
  const pid_t pid = Spawn(args);
  EXPECT_EQ(Exit(pid), 2);
  EXPECT_FALSE(fs::exists(socket_));
  EXPECT_NE(Slurp(dir_ / "stderr").find("standalone updater: missing arguments"), std::string::npos);

  // A flag that only begins with it is the daemon's own command line, which
  // names it as unknown.
  args = DaemonArgs();
  args.push_back("--velmora-update=x");
  EXPECT_EQ(Exit(Spawn(args)), 2);
  const std::string log = Slurp(dir_ / "stderr");
  EXPECT_NE(log.find("--velmora-update=x"), std::string::npos) << log;
  EXPECT_EQ(log.find("standalone updater", log.find("missing arguments") + 1), std::string::npos) << log;
}

TEST_F(HelperDaemon, RunsOnTheSocketSystemdPasses) {
  const std::string path = (dir_ / "activated.sock").string();
  std::vector<std::string> args = {"/usr/bin/systemd-socket-activate", "--seqpacket", "-l", path};
  for (const std::string& a : DaemonArgs()) {
    if (a == "--listen" || a == socket_ || a == "--socket-mode" || a == "0666") continue;
    args.push_back(a);
  }
  pid_ = Spawn(args);
  WaitForSocket(path);
  chmod(path.c_str(), 0666);
  EXPECT_EQ(AsUser(kNobody, {kClientGroup}, [path] {
              const int fd = Connect(path);
              return Call(fd, Op::kPing).rfind("pong pid=", 0) == 0 ? 0 : 1;
            }),
            0)
      << Slurp(dir_ / "stderr");
}

}  // namespace
}  // namespace velmora::helper
