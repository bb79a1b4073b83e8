// The remote files server in a process of its own under the common desktop
// limits (what `prlimit --as=3G --nofile=1024` sets): one node's floods of
// environment requests and of open files leave the process alive, within
// its budgets, and another node's get succeeds meanwhile. The server is this
// program again, in the disabled test below.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/basetest/sanitizers.h"
#include "base/basetest/temp_dir.h"
#include "base/sprintf.h"
#include "halvern/bridge/mesh_fs_test_util.h"
#include "platform/ssh/wire.h"
#include "runtime/task.h"

namespace halvern::bridgetest {
namespace {

constexpr const char* kChildRootEnv = "VELMORA_MESHFS_LIMITS_ROOT";
constexpr rlim_t kAddressSpace = rlim_t{3} << 30;
constexpr rlim_t kDescriptors = 1024;

// The server side (disabled, so that it is no test of its own): serves the
// folder it is given until its standard input ends.
TEST(MeshFSLimitsChild, DISABLED_Serve) {
  const char* root = std::getenv(kChildRootEnv);
  if (root == nullptr) GTEST_SKIP() << "the server of MeshFSLimits";
  MeshFSFixture m;
  m.Start(false, root);
  m.srv->Api([](FakeApi& a) { a.whois["127.0.0.2"] = MeshExecPeer("nodeHonest"); });
  std::printf("host %s\n", m.Host().c_str());
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
}

struct Usage {
  size_t resident = 0;     // bytes
  size_t descriptors = 0;
};

Usage UsageOf(pid_t pid) {
  Usage u;
  long pages = 0, resident = 0;
  std::ifstream(Sprintf("/proc/%d/statm", pid)) >> pages >> resident;
  u.resident = static_cast<size_t>(resident) * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(Sprintf("/proc/%d/fd", pid), ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++u.descriptors;
  }
  return u;
}

// This program again as the server, under the limits, until it goes: its
// standard input ends then, and a server that does not end is killed.
class LimitedServer {
 public:
  // Serves `root`, its TMPDIR at `tmp`; host() is empty when it did not start.
  LimitedServer(const std::string& root, const std::string& tmp) {
    int to_child[2], from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) return;
    // Made before the fork: the child only sets its limits and execs.
    std::vector<std::string> vars = {std::string(kChildRootEnv) + "=" + root, "TMPDIR=" + tmp};
    std::vector<char*> env;
    for (char** e = environ; *e != nullptr; e++) {
      if (!std::string_view(*e).starts_with("TMPDIR=")) env.push_back(*e);
    }
    for (std::string& v : vars) env.push_back(v.data());
    env.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      const rlimit as{kAddressSpace, kAddressSpace}, nofile{kDescriptors, kDescriptors};
      if (::setrlimit(RLIMIT_AS, &as) != 0 || ::setrlimit(RLIMIT_NOFILE, &nofile) != 0) _exit(126);
      ::dup2(to_child[0], 0);
      ::dup2(from_child[1], 1);
      ::execle("/proc/self/exe", "meshfs-limits-child", "--gtest_filter=MeshFSLimitsChild.DISABLED_Serve",
               "--gtest_also_run_disabled_tests", nullptr, env.data());
      _exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    in_ = to_child[1];
    out_ = ::fdopen(from_child[0], "r");
    if (pid_ < 0 || out_ == nullptr) return;
    for (char line[512]; host_.empty() && std::fgets(line, sizeof line, out_) != nullptr;) {
      if (std::string_view(line).starts_with("host ")) host_ = std::string(line + 5, std::strlen(line) - 6);
    }
  }
  ~LimitedServer() { (void)Stop(); }

  const std::string& host() const { return host_; }
  pid_t pid() const { return pid_; }
  bool Running() { return pid_ > 0 && !Reaped(WNOHANG); }
  // Ends its input and waits for it (30 s at most, then it is killed); its
  // wait status.
  int Stop() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
    for (int i = 0; pid_ > 0 && i < 3000 && !Reaped(WNOHANG); ++i) ::usleep(10000);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      Reaped(0);
    }
    if (out_ != nullptr) std::fclose(out_);
    out_ = nullptr;
    return status_;
  }

 private:
  bool Reaped(int options) {
    if (::waitpid(pid_, &status_, options) != pid_) return false;
    pid_ = -1;
    return true;
  }

  pid_t pid_ = -1;
  int in_ = -1;
  FILE* out_ = nullptr;
  std::string host_;
  int status_ = -1;
};

// Floods from node V (127.0.0.1): connections whose nine
// sessions each ask for 128 environment pairs of 250 KiB and never start,
// and connections whose ten SFTP sessions open one file until refused.
TEST(MeshFSLimits, OneNodesFloodsLeaveTheProcessAliveAndAnotherNodesGetSucceeds) {
#if HALVERN_SANITIZED
  GTEST_SKIP() << "sanitizers reserve more address space than the limit leaves";
#endif
  basetest::TempDir dir("meshfs_limits");
  const std::string root = (dir / "root").string(), tmp = (dir / "tmp").string();
  std::filesystem::create_directories(root);
  std::filesystem::create_directories(tmp);
  std::ofstream(root + "/f") << "data\n";

  LimitedServer server(root, tmp);
  ASSERT_FALSE(server.host().empty()) << "the server did not start, status " << server.Stop();
  const std::string& host = server.host();
  const Usage before = UsageOf(server.pid());

  std::vector<std::unique_ptr<ssh::Client>> hostile;
  std::vector<std::unique_ptr<ssh::ClientSession>> waiting;
  std::vector<SftpSession> sessions;
  std::vector<std::unique_ptr<sftp::File>> open;
  {
    constexpr int kEnvConnections = 6;
    // Dialled one by one: a node has only a few handshakes at a time.
    for (int i = 0; i < kEnvConnections; ++i) {
      Result<std::unique_ptr<ssh::Client>> c = DialMeshFSFrom("127.0.0.1", host);
      ASSERT_TRUE(c.ok()) << c.error().Message();
      hostile.push_back(std::move(*c));
    }
    std::vector<std::vector<std::unique_ptr<ssh::ClientSession>>> env_sessions(kEnvConnections);
    std::atomic<size_t> accepted{0}, refused{0};
    TaskGroup g;
    for (int i = 0; i < kEnvConnections; ++i) {
      g.Go("env-flooder", [&, i] {
        const std::string value(250 * 1024, 'e');
        for (int k = 0; k < 9; ++k) {
          Result<std::unique_ptr<ssh::ClientSession>> s = hostile[i]->NewSession();
          if (!s.ok()) break;
          for (int e = 0; e < 128; ++e) ((*s)->Setenv("E" + std::to_string(e), value) ? refused : accepted)++;
          env_sessions[i].push_back(std::move(*s));
        }
      });
    }
    g.Wait();
    std::printf("environment pairs: %zu taken, %zu refused\n", accepted.load(), refused.load());
    EXPECT_EQ(accepted.load(), 0u) << "a pair of 250 KiB is past a channel's budget";
    EXPECT_EQ(refused.load(), size_t{kEnvConnections} * 9 * 128) << "every session opened and was answered";
    for (auto& mine : env_sessions) {
      for (auto& s : mine) waiting.push_back(std::move(s));
    }
  }
  // Each connection opens until it is refused; the node's share ends it.
  Error refused_open;
  for (int conn = 0; conn < 3; ++conn) {
    Result<std::unique_ptr<ssh::Client>> c = DialMeshFSFrom("127.0.0.1", host);
    ASSERT_TRUE(c.ok()) << c.error().Message();
    refused_open = Error();
    for (int k = 0; k < 10 && !refused_open; ++k) {
      Result<SftpSession> s = OpenSftp(**c);
      ASSERT_TRUE(s.ok()) << s.error().Message();
      for (int i = 0; i < 101 && !refused_open; ++i) {
        Result<std::unique_ptr<sftp::File>> f = s->sftp->Open(root + "/f");
        if (f.ok()) {
          open.push_back(std::move(*f));
        } else {
          refused_open = f.error();
        }
      }
      sessions.push_back(std::move(*s));
    }
    hostile.push_back(std::move(*c));
    ASSERT_TRUE(refused_open) << "connection " << conn << " took every open";
  }
  EXPECT_NE(refused_open.Message().find("too many files open for this caller"), std::string::npos)
      << refused_open.Message() << " after " << open.size() << " opens";
  // The process's handles are half its descriptors; a node gets a quarter.
  EXPECT_LE(open.size(), size_t{kDescriptors} / 2 / 4);

  EXPECT_TRUE(server.Running()) << "the server ended during the floods";
  Result<std::string> got = SftpGetFrom("127.0.0.2", host, root + "/f");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, "data\n");

  const Usage during = UsageOf(server.pid());
  const size_t grown = during.resident > before.resident ? during.resident - before.resident : 0;
  std::printf("server: %zu MiB resident above its baseline (bound %zu MiB), %zu descriptors of %zu, "
              "%zu files open for the flooding node over %zu connections\n",
              grown >> 20, (ssh::kMaxProcessHeld >> 20) + 64, during.descriptors, size_t{kDescriptors}, open.size(),
              hostile.size());
  EXPECT_LT(grown, ssh::kMaxProcessHeld + (64u << 20));
  EXPECT_LT(during.descriptors, size_t{kDescriptors} / 2 + 128);

  open.clear();
  sessions.clear();
  waiting.clear();
  hostile.clear();
  const int status = server.Stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "server status " << status;
}

}  // namespace
}  // namespace halvern::bridgetest
