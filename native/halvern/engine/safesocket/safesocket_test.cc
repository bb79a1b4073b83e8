#include "safesocket/safesocket.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/basetest/temp_dir.h"
#include "net/netio/socket.h"
#include "qvtime/fake_clock.h"
#include "safesocket/safesocket_internal.h"

extern char** environ;

namespace halvern::safesocket {
namespace {

// A fresh directory, removed at the end.
class SafesocketTempDir {
 public:
  const std::string& path() const { return path_; }
  void Write(const std::string& name, const std::string& data) const { std::ofstream(path_ + "/" + name) << data; }

 private:
  basetest::TempDir tmp_{"safesocket"};
  std::string path_ = tmp_.str();
};

// Polls cond until it holds; false after the hang guard.
template <typename F>
bool SafesocketEventually(F cond) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Runs the connect loop on a fake clock whose process started 1 s ago.
struct ConnectHarness {
  explicit ConnectHarness(std::string p) : path(std::move(p)) {
    env.clock = clock.get();
    env.process_start = clock->Now().Add(-kSecond);
    env.proc_exists = [this] {
      ++proc_checks;
      return false;
    };
    env.dial = [this](const Context& ctx, const std::string& at) {
      ++dials;
      return netio::DialUnix(ctx, at);
    };
  }
  void Start(Context ctx = Background()) {
    task = std::thread([this, ctx] {
      result = internal::connectContext(ctx, path, env);
      done = true;
    });
  }
  // Waits for the loop to sleep, then moves the clock on by one retry.
  bool Retry() {
    if (!SafesocketEventually([&] { return clock->PendingTimers() == 1 || done.load(); })) return false;
    if (done) return false;
    clock->Advance(250 * kMillisecond);
    return true;
  }
  ~ConnectHarness() {
    if (task.joinable()) task.join();
  }

  std::string path;
  std::shared_ptr<qvtime::FakeClock> clock = qvtime::FakeClock::New();
  internal::ConnectEnv env;
  std::atomic<int> dials{0};
  std::atomic<int> proc_checks{0};
  std::atomic<bool> done{false};
  Result<std::shared_ptr<netio::Conn>> result;
  std::thread task;
};

TEST(SafesocketTest, ConnectRetriesWhileStartingThenFailsWithTheDialError) {
  SafesocketTempDir dir;
  ConnectHarness h(dir.path() + "/missing.sock");
  h.Start();
  int retries = 0;
  while (h.Retry()) ++retries;
  ASSERT_TRUE(SafesocketEventually([&] { return h.done.load(); }));
  h.task.join();
  // Dials at 1, 1.25, 1.5, 1.75 and 2 s; at 2 s the process check says no.
  EXPECT_EQ(retries, 4);
  EXPECT_EQ(h.dials.load(), 5);
  EXPECT_EQ(h.proc_checks.load(), 1);
  ASSERT_FALSE(h.result.ok());
  Result<std::shared_ptr<netio::Conn>> direct = netio::DialUnix(Background(), h.path);
  ASSERT_FALSE(direct.ok());
  EXPECT_EQ(h.result.error().Message(), direct.error().Message());
}

TEST(SafesocketTest, ConnectFindsASocketThatAppearsAfterTheFirstTry) {
  SafesocketTempDir dir;
  ConnectHarness h(dir.path() + "/late.sock");
  h.Start();
  ASSERT_TRUE(SafesocketEventually([&] { return h.clock->PendingTimers() == 1; }));
  Result<std::shared_ptr<netio::Listener>> ln = netio::ListenUnix(h.path);
  ASSERT_TRUE(ln.ok()) << ln.error().Message();
  ASSERT_TRUE(h.Retry());
  ASSERT_TRUE(SafesocketEventually([&] { return h.done.load(); }));
  h.task.join();
  ASSERT_TRUE(h.result.ok()) << h.result.error().Message();
  EXPECT_EQ(h.dials.load(), 2);
  (void)(*h.result)->Close();
  (void)(*ln)->Close();
}

TEST(SafesocketTest, ConnectGivesUpWithTheContextError) {
  SafesocketTempDir dir;
  ConnectHarness h(dir.path() + "/missing.sock");
  auto [ctx, cancel] = WithCancel(Background());
  h.Start(ctx);
  ASSERT_TRUE(SafesocketEventually([&] { return h.clock->PendingTimers() == 1; }));
  cancel();
  ASSERT_TRUE(SafesocketEventually([&] { return h.done.load(); }));
  h.task.join();
  ASSERT_FALSE(h.result.ok());
  EXPECT_TRUE(Is(h.result.error(), ErrContextCanceled()));
}

TEST(SafesocketTest, StillStarting) {
  const Time start = Time::Unix(1700000000, 0);
  const std::function<bool()> yes = [] { return true; };
  const std::function<bool()> no = [] { return false; };
  struct Case {
    Duration since;
    std::function<bool()> hook;
    bool want;
  } cases[] = {
      {1999 * kMillisecond, nullptr, true},  {2 * kSecond, yes, true},   {2 * kSecond, no, false},
      {3 * kSecond, nullptr, false},         {5 * kSecond, yes, true},   {5001 * kMillisecond, yes, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(internal::corvanedStillStarting(start.Add(c.since), start, c.hook), c.want)
        << c.since.count() << " " << static_cast<bool>(c.hook);
  }
}

TEST(SafesocketTest, LsofProof) {
  const std::string m = "grp.example/sameuserproof-";
  struct Case {
    std::string out;
    int port;
    std::string token;
    std::string err;
  } cases[] = {
      {"p123\nf5\nn/Users/x/" + m + "4141-secret\n", 4141, "secret", ""},
      {"n/x/" + m + "4a1-secret\n", 0, "", "invalid port \"4a1\" found in lsof"},
      {"n/x/" + m + "5000-ab-cd-ef\n", 5000, "ab-cd-ef", ""},
      // A line with nothing to split is skipped.
      {"n/x/" + m + "77\nn/y/" + m + "78-t\n", 78, "t", ""},
      {"p1\nn/unrelated\n", 0, "", "no token found"},
      {"", 0, "", "no token found"},
      // A line past the scanner's limit ends the scan.
      {std::string(70000, 'x') + "\nn/" + m + "1-t\n", 0, "", "no token found"},
  };
  for (const Case& c : cases) {
    Result<PortToken> pt = ParseLsofProof(c.out, m);
    if (!c.err.empty()) {
      ASSERT_FALSE(pt.ok()) << c.out.substr(0, 60);
      EXPECT_EQ(pt.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(pt.ok()) << pt.error().Message();
    EXPECT_EQ(pt->port, c.port);
    EXPECT_EQ(pt->token, c.token);
  }
  EXPECT_TRUE(Is(ParseLsofProof("", m).error(), ErrTokenNotFound()));
}

TEST(SafesocketTest, SharedDirProof) {
  Result<std::shared_ptr<netio::Listener>> ln = netio::ListenTCP(netip::MustParseAddrPort("127.0.0.1:0"));
  ASSERT_TRUE(ln.ok());
  const std::string port = std::to_string((*ln)->LocalAddr().ip.port());
  SafesocketTempDir dir;
  ASSERT_EQ(::symlink(port.c_str(), (dir.path() + "/ipnport").c_str()), 0);
  dir.Write("sameuserproof-" + port, "  tok-123\n");
  Result<PortToken> pt = ReadSharedDirProof(dir.path(), /*check_conn=*/true);
  ASSERT_TRUE(pt.ok()) << pt.error().Message();
  EXPECT_EQ(std::to_string(pt->port), port);
  EXPECT_EQ(pt->token, "tok-123");

  // Nobody listens any more: the connection check fails the proof.
  (void)(*ln)->Close();
  EXPECT_FALSE(ReadSharedDirProof(dir.path(), true).ok());

  SafesocketTempDir bad;
  ASSERT_EQ(::symlink("12x", (bad.path() + "/ipnport").c_str()), 0);
  EXPECT_FALSE(ReadSharedDirProof(bad.path(), false).ok());
  SafesocketTempDir none;
  Result<PortToken> missing = ReadSharedDirProof(none.path(), false);
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().Message().find("readlink"), std::string::npos);
}

TEST(SafesocketTest, BlankProofFileFailsThatProofAndTheLookup) {
  SafesocketTempDir dir;
  ASSERT_EQ(::symlink("4242", (dir.path() + "/ipnport").c_str()), 0);
  dir.Write("sameuserproof-4242", " \t\n");
  Result<PortToken> pt = ReadSharedDirProof(dir.path(), false);
  ASSERT_FALSE(pt.ok());
  EXPECT_EQ(pt.error().Message(), "empty auth token in sameuserproof file");

  Discovery d;
  d.shared_dir = dir.path();
  d.check_conn = false;
  d.run = [](const std::string&, const std::vector<std::string>&) -> Result<std::string> {
    return Error::New("exit status 1");
  };
  Result<PortToken> all = d.Lookup();
  ASSERT_FALSE(all.ok());
  EXPECT_TRUE(Is(all.error(), ErrTokenNotFound()));
}

TEST(SafesocketTest, DiscoveryRunsLsofForTheUserAndTakesItsProof) {
  SafesocketTempDir empty;
  Discovery d;
  d.shared_dir = empty.path();
  d.uid = 501;
  std::vector<std::vector<std::string>> runs;
  d.run = [&](const std::string& program, const std::vector<std::string>& args) -> Result<std::string> {
    std::vector<std::string> call{program};
    call.insert(call.end(), args.begin(), args.end());
    runs.push_back(call);
    return "p9\nn/private/" + std::string(ProofFileMarker()) + "6060-t0k\n";
  };
  Result<PortToken> pt = d.Lookup();
  ASSERT_TRUE(pt.ok()) << pt.error().Message();
  EXPECT_EQ(pt->port, 6060);
  EXPECT_EQ(pt->token, "t0k");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0], (std::vector<std::string>{"lsof", "-n", "-a", "-u501", "-c",
                                                 std::string(NetworkExtensionCommand()), "-F"}));
  // Nothing is cached: every lookup runs the command again.
  ASSERT_TRUE(d.Lookup().ok());
  EXPECT_EQ(runs.size(), 2u);

  d.is_gui_app = [] { return true; };
  EXPECT_TRUE(Is(d.Lookup().error(), ErrTokenNotFound()));
  EXPECT_EQ(runs.size(), 2u);
}

TEST(SafesocketTest, NoPlatformLookupOnLinux) {
  Result<PortToken> pt = LocalTCPPortAndToken();
  ASSERT_FALSE(pt.ok());
  EXPECT_TRUE(Is(pt.error(), ErrNoTokenOnOS()));
  EXPECT_EQ(pt.error().Message(), "no token on linux");
  EXPECT_EQ(ErrTokenNotFound().Message(), "no token found");

  LookupFunc prev = SetLocalTCPPortAndTokenForTest([] { return Result<PortToken>(PortToken{7, "x"}); });
  EXPECT_FALSE(prev);
  EXPECT_EQ(LocalTCPPortAndToken()->port, 7);
  SetLocalTCPPortAndTokenForTest(nullptr);
  EXPECT_FALSE(LocalTCPPortAndToken().ok());
}

TEST(SafesocketTest, RunCommand) {
  Result<std::string> out = RunCommand("echo", {"a b", "c"});
  ASSERT_TRUE(out.ok()) << out.error().Message();
  EXPECT_EQ(*out, "a b c\n");
  Result<std::string> failed = RunCommand("false", {});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(), "exit status 1");
  EXPECT_FALSE(RunCommand("/nonexistent/lsof", {}).ok());
}

TEST(SafesocketTest, ProcessHookSeesADaemonByItsNameInAnyCase) {
  ASSERT_TRUE(corvanedProcExists.IsSet());
  SafesocketTempDir dir;
  const std::string exe = dir.path() + "/CorVaneD-fake";
  std::filesystem::copy_file("/bin/sleep", exe);
  std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
  char arg0[] = "CorVaneD-fake";
  char arg1[] = "30";
  char* argv[] = {arg0, arg1, nullptr};
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, environ), 0);
  EXPECT_TRUE(SafesocketEventually([] { return corvanedProcExists.GetOrNil()(); }));
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

}  // namespace
}  // namespace halvern::safesocket
