#include "platform/pty/pty.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "net/netio/conn.h"
#include "platform/pty/process.h"

namespace halvern::pty {
namespace {

std::vector<std::string> BaseEnv() { return {"PATH=/usr/bin:/bin", "LC_ALL=C"}; }

Command Sh(const std::string& script, std::vector<std::string> env = BaseEnv(), std::string dir = "") {
  return Command{.path = "sh", .args = {"sh", "-c", script}, .dir = std::move(dir), .env = std::move(env)};
}

// Everything until the end; the terminal turns "\n" into "\r\n".
std::string ReadAll(const std::function<Result<size_t>(std::span<uint8_t>)>& read) {
  std::string out;
  uint8_t buf[4096];
  for (;;) {
    Result<size_t> n = read(buf);
    if (!n.ok()) break;
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
  return out;
}

std::string Unterminal(std::string s) {
  std::string out;
  for (char c : s) {
    if (c != '\r') out.push_back(c);
  }
  return out;
}

TEST(PtyTest, ShellGetsTerminalSizeDirectoryEnvironmentAndNoStrayDescriptors) {
  // A descriptor this process leaves open across exec; the child must not see it.
  const int stray = ::dup(2);
  ASSERT_GE(stray, 3);
  Result<std::shared_ptr<Pty>> t = Pty::Open();
  ASSERT_TRUE(t.ok()) << t.error().Message();
  ASSERT_FALSE((*t)->Resize(100, 30));
  std::vector<std::string> env = BaseEnv();
  env.push_back("FOO=first");
  env.push_back("FOO=bar");
  Result<std::shared_ptr<Process>> p =
      Start(**t, Sh("tty; stty size; pwd; echo $FOO; ls -1 /proc/self/fd; grep SigIgn /proc/self/status; "
                    "[ \"$(ps -o sid= -p $$)\" -eq $$ ] && echo leader",
                    env, "/tmp"));
  ASSERT_TRUE(p.ok()) << p.error().Message();
  const std::string out = Unterminal(ReadAll([&](std::span<uint8_t> b) { return (*t)->Read(b); }));
  ::close(stray);
  Result<ExitStatus> st = (*p)->Wait();
  ASSERT_TRUE(st.ok()) << st.error().Message();
  EXPECT_EQ(st->ExitCode(), 0) << out;
  EXPECT_NE(out.find((*t)->slave_path() + "\n30 100\n/tmp\nbar\n0\n1\n2\n3\n"), std::string::npos) << out;
  EXPECT_NE(out.find("SigIgn:\t0000000000000000\n"), std::string::npos) << out;
  EXPECT_NE(out.find("leader\n"), std::string::npos) << out;
  EXPECT_TRUE((*p)->Exited());
  EXPECT_TRUE((*p)->Signal(SIGTERM));  // no stray signal once reaped
}

TEST(PtyTest, InputReachesTheProgramAndExitCodesAndSignalsComeBack) {
  Result<std::shared_ptr<Pty>> t = Pty::Open();
  ASSERT_TRUE(t.ok());
  Result<std::shared_ptr<Process>> p = Start(**t, Sh("read x; echo got-$x; exit 7"));
  ASSERT_TRUE(p.ok()) << p.error().Message();
  const std::string line = "hello\n";
  ASSERT_FALSE((*t)->Write({reinterpret_cast<const uint8_t*>(line.data()), line.size()}));
  const std::string out = ReadAll([&](std::span<uint8_t> b) { return (*t)->Read(b); });
  EXPECT_NE(out.find("got-hello"), std::string::npos) << out;
  EXPECT_EQ((*p)->Wait()->ExitCode(), 7);

  for (bool group : {false, true}) {
    Result<std::shared_ptr<Pty>> t2 = Pty::Open();
    ASSERT_TRUE(t2.ok());
    Result<std::shared_ptr<Process>> sleeper = Start(**t2, Sh("sleep 60"));
    ASSERT_TRUE(sleeper.ok());
    ASSERT_FALSE(group ? (*sleeper)->SignalGroup(SIGKILL) : (*sleeper)->Signal(SIGKILL));
    Result<ExitStatus> st = (*sleeper)->Wait();
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(st->signal, SIGKILL);
    EXPECT_EQ(st->ExitCode(), -1);
  }
}

TEST(PtyTest, StartFailuresAreErrors) {
  Result<std::shared_ptr<Pty>> t = Pty::Open();
  ASSERT_TRUE(t.ok());
  Result<std::shared_ptr<Process>> missing = Start(**t, Command{.path = "/nonexistent/sh", .env = BaseEnv()});
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().Message().find("No such file"), std::string::npos) << missing.error().Message();
  Result<std::shared_ptr<Process>> unknown = Start(**t, Command{.path = "no-such-program-here", .env = BaseEnv()});
  ASSERT_FALSE(unknown.ok());
  EXPECT_NE(unknown.error().Message().find("not found"), std::string::npos);
  Result<std::shared_ptr<Process>> bad_dir = Start(**t, Sh("true", BaseEnv(), "/nonexistent-dir"));
  ASSERT_FALSE(bad_dir.ok());
  // The terminal is still free after failures, and taken after a start.
  ASSERT_TRUE(Start(**t, Sh("exit 0")).ok());
  EXPECT_FALSE(Start(**t, Sh("exit 0")).ok());
}

TEST(PtyTest, CloseEndsABlockedRead) {
  Result<std::shared_ptr<Pty>> t = Pty::Open();
  ASSERT_TRUE(t.ok());
  Result<std::shared_ptr<Process>> p = Start(**t, Sh("sleep 60"));
  ASSERT_TRUE(p.ok());
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    (void)(*t)->Close();
  });
  uint8_t b[16];
  Result<size_t> n = (*t)->Read(b);
  closer.join();
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error(), netio::ErrClosed());
  EXPECT_FALSE((*t)->Close());
  ASSERT_FALSE((*p)->Signal(SIGKILL));
  (void)(*p)->Wait();
}

TEST(PtyTest, PipedProgramHasThreeStreams) {
  Result<PipedProcess> p = StartPiped(Sh("read x; echo out-$x; echo err-$x >&2; [ -t 0 ] || echo notty; exit 3"));
  ASSERT_TRUE(p.ok()) << p.error().Message();
  const std::string in = "1\n";
  ASSERT_TRUE(p->in->Do(netio::Fd::Dir::kWrite, [&](int fd) { return ::write(fd, in.data(), in.size()); }).ok());
  (void)p->in->Close();
  auto reader = [](const std::shared_ptr<netio::Fd>& fd) {
    return [fd](std::span<uint8_t> b) -> Result<size_t> {
      HV_ASSIGN_OR_RETURN(ssize_t n,
                          fd->Do(netio::Fd::Dir::kRead, [b](int f) { return ::read(f, b.data(), b.size()); }));
      if (n == 0) return netio::ErrEOF();
      return static_cast<size_t>(n);
    };
  };
  EXPECT_EQ(ReadAll(reader(p->out)), "out-1\nnotty\n");
  EXPECT_EQ(ReadAll(reader(p->err)), "err-1\n");
  EXPECT_EQ(p->process->Wait()->ExitCode(), 3);
}

TEST(PtyTest, LookPath) {
  EXPECT_EQ(LookPath("/bin/sh", ""), "/bin/sh");
  EXPECT_EQ(LookPath("sh", "/nonexistent:/bin"), "/bin/sh");
  EXPECT_EQ(LookPath("sh", ""), "");
  EXPECT_EQ(LookPath("", "/bin"), "");
  EXPECT_EQ(LookPath("no-such-program-here", "/usr/bin:/bin"), "");
}

}  // namespace
}  // namespace halvern::pty
