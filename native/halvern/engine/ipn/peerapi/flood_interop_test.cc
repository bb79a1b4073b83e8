// A flood of connections from one peer against a peer API server whose
// process may start only a few more threads than it runs at rest: the
// process stays up, the excess is refused, and the next honest request is
// served. The server runs in a child process as a user of its own (so the
// thread cap counts its threads only), which needs root.
#include <grp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ipn/peerapi/peerapi_test_util.h"
#include "net/netio/server_test_util.h"
#include "runtime/task.h"

namespace halvern::peerapi {
namespace {

constexpr const char* kChildUIDEnv = "PEERAPI_FLOOD_CHILD_UID";
// Threads the server may start beyond those it runs at rest.
constexpr int kSpareThreads = 8;
constexpr int kFlood = 2000;

int ThreadsOfThisProcess() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("Threads:")) return std::atoi(line.c_str() + 8);
  }
  return -1;
}

// The server side, run by the test below in a child process (disabled, so
// that it is not a test of its own).
TEST(PeerAPIFloodChild, DISABLED_Serve) {
  const char* uid_text = std::getenv(kChildUIDEnv);
  if (uid_text == nullptr) GTEST_SKIP() << "the server of PeerAPIFloodInteropTest";
  const uid_t uid = static_cast<uid_t>(std::atol(uid_text));
  ASSERT_EQ(setgroups(0, nullptr), 0);
  ASSERT_EQ(setresgid(uid, uid, uid), 0);
  ASSERT_EQ(setresuid(uid, uid, uid), 0);
  auto b = std::make_shared<testing::FakeBackend>();
  auto [ps, ln] = testing::StartLoopbackServer(b);
  ASSERT_TRUE(ln);
  const int baseline = ThreadsOfThisProcess();
  const rlimit cap{rlim_t(baseline + kSpareThreads), rlim_t(baseline + kSpareThreads)};
  ASSERT_EQ(setrlimit(RLIMIT_NPROC, &cap), 0);
  std::printf("port %d baseline %d cap %d\n", ln->port, baseline, baseline + kSpareThreads);
  std::fflush(stdout);
  char c;
  while (read(0, &c, 1) > 0) {
  }
  std::printf("refused %llu\n", static_cast<unsigned long long>(ps->limiter().Refused()));
  std::fflush(stdout);
  ln->Close();
}

std::shared_ptr<netio::Conn> DialAsPeer(uint16_t port, int peer) {
  return netio::testing::DialTCPFrom("127.0.0." + std::to_string(peer),
                                     netip::AddrPort(netip::MustParseAddr("127.0.0.1"), port));
}

bool HelloAnswered(uint16_t port) {
  std::shared_ptr<netio::Conn> c = DialAsPeer(port, 2);
  return c && testing::Hello(*c).starts_with("HTTP/1.1 200 OK");
}

TEST(PeerAPIFloodInteropTest, AFloodFromOnePeerUnderAThreadCapIsRefusedAndTheProcessLives) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the server as a user of its own";
  // A user nobody else runs as, unique to this run.
  const uid_t uid = 200000 + static_cast<uid_t>(getpid());
  int to_child[2], from_child[2];
  ASSERT_EQ(pipe(to_child), 0);
  ASSERT_EQ(pipe(from_child), 0);
  // Made before the fork: the child only execs.
  std::string uid_var = std::string(kChildUIDEnv) + "=" + std::to_string(uid);
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; e++) env.push_back(*e);
  env.push_back(uid_var.data());
  env.push_back(nullptr);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(to_child[0], 0);
    dup2(from_child[1], 1);
    close(to_child[1]);
    close(from_child[0]);
    execle("/proc/self/exe", "peerapi-flood-child", "--gtest_filter=PeerAPIFloodChild.DISABLED_Serve",
           "--gtest_also_run_disabled_tests", nullptr, env.data());
    _exit(127);
  }
  close(to_child[0]);
  close(from_child[1]);
  FILE* out = fdopen(from_child[0], "r");
  auto readLine = [out](std::string_view prefix) {
    char line[512];
    while (std::fgets(line, sizeof(line), out) != nullptr) {
      if (std::string_view(line).starts_with(prefix)) return std::string(line);
    }
    return std::string();
  };
  const std::string ready = readLine("port ");
  ASSERT_FALSE(ready.empty()) << "the server did not start";
  std::printf("server: %s", ready.c_str());
  const uint16_t port = static_cast<uint16_t>(std::atoi(ready.c_str() + 5));

  // Peer 3 opens its connections from a few tasks and keeps them.
  std::vector<std::shared_ptr<netio::Conn>> flood(kFlood);
  std::atomic<int> next{0}, dialed{0};
  {
    TaskGroup dialers;
    for (int t = 0; t < 8; t++) {
      dialers.Go("flood-dial", [&] {
        for (int i; (i = next++) < kFlood;) {
          flood[i] = DialAsPeer(port, 3);
          if (flood[i]) dialed++;
        }
      });
    }
  }
  // Give the server time to take them all in.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0) << "the server ended during the flood, status " << status;
  for (auto& c : flood) {
    if (c) (void)c->Close();
  }
  int attempts = 1;
  bool served = HelloAnswered(port);
  // The server learns of the closed connections as it reads them.
  for (; !served && attempts < 50; attempts++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    served = HelloAnswered(port);
  }
  EXPECT_TRUE(served) << "no honest request served after the flood";
  close(to_child[1]);
  const std::string refused = readLine("refused ");
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  fclose(out);
  std::printf("flood: %d of %d connections made; %s; honest request served at attempt %d\n", dialed.load(), kFlood,
              refused.empty() ? "no refusal count\n" : refused.substr(0, refused.size() - 1).c_str(), attempts);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "server status " << status;
  ASSERT_FALSE(refused.empty());
  EXPECT_GE(std::atol(refused.c_str() + 8), dialed.load() - static_cast<long>(connlimit::kPeerAPI.max_per_source));
}

}  // namespace
}  // namespace halvern::peerapi
