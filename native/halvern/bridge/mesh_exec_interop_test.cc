// The remote shell against real peers: OpenSSH's ssh and our own client
// reach the bridge's listener on a fake engine and run commands and shells
// of every family.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "halvern/bridge/mesh_exec_test_util.h"
#include "platform/pty/process.h"

namespace halvern::bridgetest {
namespace {

using namespace std::chrono_literals;

// Hang guards only: a quiet machine needs a few seconds for a session (the
// figures are printed), and 5 for a shell that ignores the hang-up.
constexpr auto kBound = 20s;
constexpr auto kVanishBound = 15s;

// A program on pipes whose output is gathered as it comes.
class Program {
 public:
  explicit Program(const std::vector<std::string>& argv) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    Result<pty::PipedProcess> p = pty::StartPiped({.path = argv[0], .args = argv, .env = env});
    EXPECT_TRUE(p.ok()) << p.error().Message();
    if (!p.ok()) return;
    p_ = std::move(*p);
    readers_.push_back(std::thread([this] { Gather(p_.out); }));
    readers_.push_back(std::thread([this] { Gather(p_.err); }));
  }
  ~Program() {
    if (!p_.process) return;
    if (!p_.process->Exited()) (void)p_.process->SignalGroup(SIGKILL);
    (void)Wait();
  }

  void Send(const std::string& text) {
    (void)p_.in->Do(netio::Fd::Dir::kWrite, [&](int fd) { return ::write(fd, text.data(), text.size()); });
  }
  void CloseInput() { (void)p_.in->Close(); }
  // Waits until the output holds `what` (after `from`); false at the bound.
  bool Expect(const std::string& what, size_t from = 0) {
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < kBound) {
      const std::string out = Output();
      if (out.size() > from && out.find(what, from) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  // Waits until nothing came for a moment, so that a shell sits at its prompt.
  void Settle() {
    size_t seen = Output().size();
    for (int i = 0; i < int(kBound / 300ms); ++i) {
      std::this_thread::sleep_for(300ms);
      const size_t now = Output().size();
      if (now == seen && now > 0) return;
      seen = now;
    }
  }
  // The exit code (-1 for a signal); a killed program after the bound.
  int Wait() {
    if (!p_.process) return -2;
    if (!waited_) {
      std::thread guard([p = p_.process, done = done_] {
        if (!WaitUntilDone(done, kBound)) (void)p->SignalGroup(SIGKILL);
      });
      Result<pty::ExitStatus> st = p_.process->Wait();
      done_.Close();
      guard.join();
      code_ = st.ok() ? st->ExitCode() : -2;
      waited_ = true;
      for (std::thread& t : readers_) t.join();
    }
    return code_;
  }
  std::string Output() {
    MutexLock l(mu_);
    return out_;
  }

 private:
  static bool WaitUntilDone(const DoneChan& done, Duration bound) {
    const auto start = std::chrono::steady_clock::now();
    while (!done.TryRecv(nullptr)) {
      if (std::chrono::steady_clock::now() - start > bound) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  void Gather(const std::shared_ptr<netio::Fd>& fd) {
    char buf[4096];
    for (;;) {
      Result<ssize_t> n = fd->Do(netio::Fd::Dir::kRead, [&](int f) { return ::read(f, buf, sizeof(buf)); });
      if (!n.ok() || *n == 0) return;
      MutexLock l(mu_);
      out_.append(buf, static_cast<size_t>(*n));
    }
  }

  pty::PipedProcess p_;
  std::vector<std::thread> readers_;
  DoneChan done_{0};
  bool waited_ = false;
  int code_ = -2;
  Mutex mu_;
  std::string out_ HV_GUARDED_BY(mu_);
};

class MeshExecInterop : public testing::Test {
 protected:
  void SetUp() override {
    if (access("/usr/bin/ssh", X_OK) != 0) GTEST_SKIP() << "OpenSSH's ssh is not installed";
    SaveEnv("HOME", home_);
    SaveEnv("SHELL", "/bin/bash");
    // Without one, fish makes its runtime folder in $TMPDIR and leaves it there.
    const std::string run = home_ + "/run";
    ASSERT_EQ(::mkdir(run.c_str(), 0700), 0);
    SaveEnv("XDG_RUNTIME_DIR", run);
    m_.Start();
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  void SaveEnv(const std::string& name, const std::string& value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  // What bash's "\$" shows for us.
  static std::string PromptChar() { return ::geteuid() == 0 ? "#" : "$"; }
  bool Have(const std::string& path) {
    if (access(path.c_str(), X_OK) == 0) return true;
    std::printf("%s is not installed (scripts/setup installs it)\n", path.c_str());
    return false;
  }

  std::vector<std::string> Ssh(const std::vector<std::string>& options, const std::string& command = "") {
    std::vector<std::string> argv = {"/usr/bin/ssh", "-F", "none", "-p", std::to_string(m_.Addr().port()),
                                     "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                                     "-o", "BatchMode=yes", "-o", "LogLevel=ERROR"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back("velmora@127.0.0.1");
    if (!command.empty()) argv.push_back(command);
    return argv;
  }
  // An interactive shell over ssh -tt: each line is typed once the shell has
  // settled at its prompt; the exit code.
  int Interact(Program& ssh, const std::vector<std::string>& lines) {
    for (const std::string& line : lines) {
      ssh.Settle();
      ssh.Send(line + "\n");
    }
    return ssh.Wait();
  }

  MeshExecFixture m_{true};
  halvern::basetest::TempDir tmp_{"bridge_test"};
  std::string home_ = tmp_.str();
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(MeshExecInterop, CommandsRunUnderTheHostShellWithoutATerminal) {
  if (!Have("/bin/zsh")) GTEST_SKIP();
  // A recording zsh: its name makes it count as zsh.
  const std::string wrapper = home_ + "/zsh", record = home_ + "/args";
  {
    std::ofstream f(wrapper);
    f << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << record << "'\nexec /bin/zsh \"$@\"\n";
  }
  ASSERT_EQ(::chmod(wrapper.c_str(), 0755), 0);
  ::setenv("SHELL", wrapper.c_str(), 1);

  Program uname(Ssh({}, "uname -a; [ -t 0 ] || echo no-terminal"));
  EXPECT_EQ(uname.Wait(), 0);
  EXPECT_EQ(uname.Output(), RunTool("uname -a") + "no-terminal\n");
  EXPECT_EQ(ReadAll(record), "-lic\nuname -a; [ -t 0 ] || echo no-terminal\n");
  Program seven(Ssh({}, "exit 7"));
  EXPECT_EQ(seven.Wait(), 7);

  Program no_pty(Ssh({"-T"}));
  EXPECT_EQ(no_pty.Wait(), 1);
  EXPECT_EQ(no_pty.Output(), "velmora mesh-exec: interactive shell requires a PTY.\n");

  m_.srv->Api([](FakeApi& a) { a.whois.clear(); });
  Program stranger(Ssh({}, "true"));
  EXPECT_EQ(stranger.Wait(), 255);
}

TEST_F(MeshExecInterop, TerminalShellStartsWhereTheLastLeftOff) {
  Program first(Ssh({"-tt"}));
  EXPECT_EQ(Interact(first, {"cd /tmp", "ls -1 /proc/self/fd | tr '\\n' ' '; echo", "exit 3"}), 3);
  const std::string out = first.Output();
  EXPECT_NE(out.find("tmp " + PromptChar() + " "), std::string::npos) << out;
  EXPECT_NE(out.find("0 1 2 3 \r\n"), std::string::npos) << out;
  const std::string doc = ReadAll(m_.f.EngineDir() + "/mesh_exec_cwd.json");
  EXPECT_EQ(doc, R"({"entries":{"nodeA\u0000)" + home_ + R"(":"/tmp"}})");

  Program second(Ssh({"-tt"}));
  EXPECT_EQ(Interact(second, {"pwd", "exit"}), 0);
  EXPECT_NE(second.Output().find("pwd\r\n"), std::string::npos) << second.Output();
  EXPECT_NE(second.Output().find("/tmp\r\n"), std::string::npos) << second.Output();
}

TEST_F(MeshExecInterop, OpenSSHAttachesToAResumableTerminal) {
  const std::string request = R"(SetEnv=VELMORA_SESSION='{"v":1,"token":")" + MeshExecToken('o') +
                              R"(","after":0,"restore":false}')";
  Program first(Ssh({"-tt", "-o", request}));
  first.Settle();
  first.Send("echo ready-$((40+2))\n");
  ASSERT_TRUE(first.Expect("ready-42")) << first.Output();
  const std::string out = first.Output();
  const std::string hello = R"({"v":1,"type":"attached","resumed":false,"reset":false,"truncated":false,"from":0,)";
  // The hello comes before any output.
  EXPECT_EQ(out.rfind(hello, 0), 0u) << out;

  Program second(Ssh({"-tt", "-o", request}));
  EXPECT_TRUE(first.Expect(R"({"v":1,"type":"superseded","exitCode":0})")) << first.Output();
  first.Wait();
  EXPECT_TRUE(second.Expect(R"("type":"attached","resumed":true)")) << second.Output();
  second.Send("exit 4\n");
  EXPECT_EQ(second.Wait(), 4);
  EXPECT_NE(second.Output().find(R"({"v":1,"type":"exit","exitCode":4})"), std::string::npos) << second.Output();
}

TEST_F(MeshExecInterop, EveryFamilyPromptsAndReports) {
  // zsh and bash show "#" for a privileged user; the POSIX prompt ends in
  // "$" wherever the shell does not expand "\$".
  const std::string priv = PromptChar();
  struct Case {
    std::string shell;
    std::vector<std::string> prompts;
  } cases[] = {
      {"/bin/zsh", {"var # ", "var % "}}, {"/bin/bash", {"var " + priv + " "}}, {"/bin/dash", {"var$ ", "var# "}},
      {"/usr/bin/fish", {"var> "}},       {"/bin/mksh", {"var$ ", "var# "}},
  };
  for (const Case& c : cases) {
    if (!Have(c.shell)) continue;
    ::setenv("SHELL", c.shell.c_str(), 1);
    const auto start = std::chrono::steady_clock::now();
    Program ssh(Ssh({"-tt"}));
    EXPECT_EQ(Interact(ssh, {"cd /var", "exit"}), 0) << c.shell;
    std::printf("%s: session of %.1f s\n", c.shell.c_str(),
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    const std::string out = ssh.Output();
    const size_t report = out.find("\x1b]7;file:///var\a");
    EXPECT_NE(report, std::string::npos) << c.shell << ": " << out;
    const size_t from = report == std::string::npos ? 0 : report;
    EXPECT_TRUE(std::any_of(c.prompts.begin(), c.prompts.end(),
                            [&](const std::string& p) { return out.find(p, from) != std::string::npos; }))
        << c.shell << " printed " << out;
  }
  if (Have("/usr/bin/tcsh")) {
    ::setenv("SHELL", "/usr/bin/tcsh", 1);
    Program ssh(Ssh({"-tt"}));
    EXPECT_EQ(Interact(ssh, {"printenv PS1", "cd /var", "exit"}), 0);
    EXPECT_NE(ssh.Output().find("\\u\\$ \r\n"), std::string::npos) << ssh.Output();
    EXPECT_EQ(ssh.Output().find("]7;"), std::string::npos) << ssh.Output();
  }
}

// Our own client: signals, a vanished client and a killed command.
class MeshExecClientInterop : public MeshExecInterop {
 protected:
  std::unique_ptr<ssh::ClientSession> OpenShell(ssh::Client& c) {
    Result<std::unique_ptr<ssh::ClientSession>> s = c.NewSession();
    EXPECT_TRUE(s.ok());
    if (!s.ok()) return nullptr;
    EXPECT_FALSE((*s)->RequestPty({.term = "xterm-256color", .size = {.cols = 80, .rows = 24}}));
    EXPECT_FALSE((*s)->Shell());
    return std::move(*s);
  }
  // Reads the terminal until it shows a match of `what`; everything read.
  std::string ReadUntil(ssh::ClientSession& s, const std::string& what) {
    const std::regex re(what);
    std::string out;
    uint8_t buf[4096];
    while (!std::regex_search(out, re)) {
      Result<size_t> n = s.Read(buf);
      if (!n.ok()) break;
      out.append(reinterpret_cast<const char*>(buf), *n);
    }
    return out;
  }
};

TEST_F(MeshExecClientInterop, TermKillsTheShellQuitDoesNothing) {
  Result<std::unique_ptr<ssh::Client>> c = m_.Dial();
  ASSERT_TRUE(c.ok()) << c.error().Message();
  std::unique_ptr<ssh::ClientSession> quit = OpenShell(**c);
  ASSERT_TRUE(quit);
  ASSERT_FALSE(quit->Write("echo ready-$((40+2))\n"));
  ReadUntil(*quit, "ready-42");
  ASSERT_FALSE(quit->Signal("QUIT"));
  ASSERT_FALSE(quit->Write("exit 5\n"));
  Result<uint32_t> st = quit->Wait();
  ASSERT_TRUE(st.ok()) << st.error().Message();
  EXPECT_EQ(*st, 5u);

  std::unique_ptr<ssh::ClientSession> term = OpenShell(**c);
  ASSERT_TRUE(term);
  ASSERT_FALSE(term->Write("trap '' TERM HUP; echo ready-$((40+2))\n"));
  ReadUntil(*term, "ready-42");
  ASSERT_FALSE(term->Signal("TERM"));
  st = term->Wait();
  ASSERT_TRUE(st.ok()) << st.error().Message();
  EXPECT_EQ(*st, 4294967295u);
  const std::string log = ReadAll(m_.f.EngineDir() + "/backend.log");
  EXPECT_NE(log.find("mesh-exec: signal TERM from laptop.example.corv.net"), std::string::npos) << log;
}

TEST_F(MeshExecClientInterop, ShellOfAVanishedClientIsGone) {
  // An idle shell ends at the hang-up; a busy one that ignores it is killed
  // 5 seconds later.
  struct Case {
    std::string setup, then;
  } cases[] = {{"true", ""}, {"trap '' HUP", "; sleep 60"}};
  for (const auto& [setup, then] : cases) {
    Result<std::unique_ptr<ssh::Client>> c = m_.Dial();
    ASSERT_TRUE(c.ok()) << c.error().Message();
    std::unique_ptr<ssh::ClientSession> s = OpenShell(**c);
    ASSERT_TRUE(s);
    // The echoed line shows the quotes; only the output shows the number.
    ASSERT_FALSE(s->Write(setup + "; echo pid\"\"-$$-end" + then + "\n"));
    std::smatch match;
    const std::string out = ReadUntil(*s, "pid-[0-9]+-end");
    ASSERT_TRUE(std::regex_search(out, match, std::regex("pid-([0-9]+)-end"))) << out;
    const pid_t pid = std::stoi(match[1].str());
    ASSERT_EQ(::kill(pid, 0), 0);
    (*c)->Close();
    const auto start = std::chrono::steady_clock::now();
    while (::kill(pid, 0) == 0 && std::chrono::steady_clock::now() - start < kVanishBound) {
      std::this_thread::sleep_for(20ms);
    }
    std::printf("shell (%s) gone after %.1f s\n", setup.c_str(),
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    EXPECT_NE(::kill(pid, 0), 0) << setup;
  }
}

TEST_F(MeshExecClientInterop, CommandKilledBySignal) {
  Result<std::unique_ptr<ssh::Client>> c = m_.Dial();
  ASSERT_TRUE(c.ok()) << c.error().Message();
  MeshExecRun run = RunMeshExec(**c, "echo before; kill -9 $$");
  ASSERT_TRUE(run.status.ok()) << run.status.error().Message();
  EXPECT_EQ(*run.status, 4294967295u);
  EXPECT_EQ(run.out, "before\n");
}

}  // namespace
}  // namespace halvern::bridgetest
