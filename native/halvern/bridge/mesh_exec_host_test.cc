// Resumable host terminals seen from the wire: replay by offset, supersede,
// termination, limits and the lives of exited and failed shells. Our SSH
// client plays the peer; the bridge runs on a fake clock.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "halvern/bridge/mesh_exec_control.h"
#include "halvern/bridge/mesh_exec_cwd.h"
#include "halvern/bridge/mesh_exec_test_util.h"

namespace halvern::bridgetest {
namespace {

// One attach request over a connection of its own.
struct Attachment {
  std::unique_ptr<ssh::Client> client;
  std::unique_ptr<ssh::ClientSession> session;
  std::unique_ptr<bridge::MeshExecLineReader> control;
  Result<bridge::MeshExecAttachedHello> hello = Error::New("not attached");
  std::string out;

  // Output until it holds marker (true) or the stream ends (false).
  bool ReadUntil(const std::string& marker) {
    uint8_t buf[4096];
    while (out.find(marker) == std::string::npos) {
      Result<size_t> n = session->Read(buf);
      if (!n.ok()) return false;
      out.append(reinterpret_cast<const char*>(buf), *n);
    }
    return true;
  }
  // Output until it holds at least n bytes (true) or the stream ends.
  bool ReadAtLeast(size_t n) {
    uint8_t buf[4096];
    while (out.size() < n) {
      Result<size_t> got = session->Read(buf);
      if (!got.ok()) return false;
      out.append(reinterpret_cast<const char*>(buf), *got);
    }
    return true;
  }
  void Type(const std::string& line) { ASSERT_FALSE(session->Write(line + "\n")); }
  std::string NextControl() {
    Result<std::string> line = control->ReadLine();
    return line.ok() ? *line : "<" + line.error().Message() + ">";
  }
};

Attachment Attach(MeshExecFixture& m, const std::string& token, int64_t after = 0, bool restore = false) {
  Attachment a;
  Result<std::unique_ptr<ssh::Client>> c = m.Dial();
  if (!c.ok()) return a.hello = c.error(), std::move(a);
  a.client = std::move(*c);
  Result<std::unique_ptr<ssh::ClientSession>> s = a.client->NewSession();
  if (!s.ok()) return a.hello = s.error(), std::move(a);
  a.session = std::move(*s);
  (void)a.session->Setenv(
      bridge::kMeshExecSessionEnv,
      bridge::EncodeMeshExecAttachRequest({.v = 1, .token = token, .after = after, .restore = restore}));
  ssh::PtyRequest pty{.term = "xterm-256color", .size = {.cols = 80, .rows = 24}};
  (void)a.session->RequestPty(pty);
  if (Error err = a.session->Shell()) return a.hello = err, std::move(a);
  ssh::ClientSession* raw = a.session.get();
  a.control = std::make_unique<bridge::MeshExecLineReader>([raw](std::span<uint8_t> b) { return raw->ReadStderr(b); });
  Result<std::string> line = a.control->ReadLine();
  if (!line.ok()) return a.hello = line.error(), std::move(a);
  a.hello = bridge::ParseMeshExecHello(*line);
  return a;
}

// A host whose resumable shells are POSIX sh.
struct HostFixture {
  HostFixture() { m.Start(); }
  ScopedShell shell{"/bin/sh"};
  MeshExecFixture m;
};

TEST(MeshExecHost, ReplayJoinsTheGapExactly) {
  HostFixture h;
  const std::string token = MeshExecToken('r');
  Attachment first = Attach(h.m, token);
  ASSERT_TRUE(first.hello.ok()) << first.hello.error().Message();
  EXPECT_FALSE(first.hello->resumed);
  first.Type("echo ONE$((1+1))");
  ASSERT_TRUE(first.ReadUntil("ONE2"));
  const int64_t cursor = first.hello->from + static_cast<int64_t>(first.out.size());
  first.client->Close();

  // While nobody is attached the shell goes on writing.
  Attachment probe = Attach(h.m, token, cursor);
  ASSERT_TRUE(probe.hello.ok());
  probe.Type("echo TWO$((1+1))");
  ASSERT_TRUE(probe.ReadUntil("TWO2"));
  probe.client->Close();

  Attachment back = Attach(h.m, token, cursor);
  ASSERT_TRUE(back.hello.ok());
  EXPECT_TRUE(back.hello->resumed);
  EXPECT_FALSE(back.hello->reset);
  EXPECT_FALSE(back.hello->truncated);
  EXPECT_EQ(back.hello->from, cursor);
  ASSERT_TRUE(back.ReadUntil("TWO2"));
  ASSERT_TRUE(back.ReadAtLeast(probe.out.size()));
  // Exactly the gap: what the probe saw, nothing before it.
  EXPECT_EQ(back.out.substr(0, probe.out.size()), probe.out);
  EXPECT_EQ(back.out.find("ONE2"), std::string::npos);
  back.client->Close();

  // Once the shell sits at its prompt, the present offset replays nothing.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Attachment learn = Attach(h.m, token, 0, true);
  ASSERT_TRUE(learn.hello.ok());
  const int64_t next = learn.hello->to;
  learn.client->Close();
  Attachment present = Attach(h.m, token, next);
  ASSERT_TRUE(present.hello.ok());
  EXPECT_EQ(present.hello->from, next);
  EXPECT_EQ(present.hello->to, next);
  EXPECT_FALSE(present.hello->reset);
}

TEST(MeshExecHost, ReplayOutsideTheRing) {
  HostFixture h;
  const std::string token = MeshExecToken('b');
  Attachment a = Attach(h.m, token);
  ASSERT_TRUE(a.hello.ok());
  a.Type("head -c 3145728 /dev/zero | tr '\\0' x; echo BIG$((1+1))");
  ASSERT_TRUE(a.ReadUntil("BIG2"));
  a.client->Close();

  struct Case {
    const char* name;
    int64_t after;
    bool restore, truncated;
  } cases[] = {
      {"from the start", 0, false, false},
      {"dropped long ago", 1000, false, true},
      {"past the present", int64_t{1} << 40, false, true},
      {"restore", 0, true, false},
  };
  for (const Case& c : cases) {
    Attachment r = Attach(h.m, token, c.after, c.restore);
    ASSERT_TRUE(r.hello.ok()) << c.name;
    EXPECT_TRUE(r.hello->reset) << c.name;
    EXPECT_EQ(r.hello->truncated, c.truncated) << c.name;
    EXPECT_GE(r.hello->from, int64_t{2} << 20) << c.name;
    EXPECT_EQ(r.hello->to - r.hello->from, int64_t{1} << 20) << c.name;
    // Everything held comes, ending with the marker.
    ASSERT_TRUE(r.ReadUntil("BIG2")) << c.name;
    EXPECT_GE(r.out.size(), size_t{1} << 20) << c.name;
    r.client->Close();
  }
}

TEST(MeshExecHost, SecondAttachSupersedesTheFirst) {
  HostFixture h;
  const std::string token = MeshExecToken('s');
  Attachment first = Attach(h.m, token);
  ASSERT_TRUE(first.hello.ok());
  Attachment second = Attach(h.m, token);
  ASSERT_TRUE(second.hello.ok());
  EXPECT_TRUE(second.hello->resumed);
  EXPECT_EQ(first.NextControl(), R"({"v":1,"type":"superseded","exitCode":0})");
  // Keystrokes of the superseded connection never reach the shell.
  (void)first.session->Write("echo STALE$((1+1))\n");
  second.Type("echo FRESH$((1+1))");
  ASSERT_TRUE(second.ReadUntil("FRESH2"));
  EXPECT_EQ(second.out.find("STALE2"), std::string::npos);
  EXPECT_FALSE(first.session->Wait().ok()) << "a superseded session ends without an exit status";

  // The same token from another node is another terminal.
  h.m.srv->Api([](FakeApi& a) { a.whois["127.0.0.1"] = MeshExecPeer("nodeB"); });
  Attachment other = Attach(h.m, token);
  ASSERT_TRUE(other.hello.ok());
  EXPECT_FALSE(other.hello->resumed);
}

TEST(MeshExecHost, TerminationEndsTheAttachedTerminal) {
  HostFixture h;
  const std::string token = MeshExecToken('t');
  Attachment a = Attach(h.m, token);
  ASSERT_TRUE(a.hello.ok());
  Result<std::unique_ptr<ssh::Client>> c = h.m.Dial();
  ASSERT_TRUE(c.ok());
  const auto terminate = [&](const std::string& t) {
    return RunMeshExec(**c, std::string(bridge::kMeshExecTerminateMarker),
                       {{"VELMORA_TERMINATE", bridge::EncodeMeshExecTerminateRequest({.v = 1, .token = t})}});
  };
  MeshExecRun run = terminate(token);
  EXPECT_EQ(run.err, "{\"ok\":true}\n");
  EXPECT_EQ(a.NextControl(), R"({"v":1,"type":"terminated","exitCode":0})");
  EXPECT_FALSE(a.session->Wait().ok()) << "a terminated session ends without an exit status";
  Attachment again = Attach(h.m, token);
  ASSERT_TRUE(again.hello.ok());
  EXPECT_FALSE(again.hello->resumed);
  // One the host never knew ends at once.
  EXPECT_EQ(terminate(MeshExecToken('u')).err, "{\"ok\":true}\n");
}

TEST(MeshExecHost, LimitsPerNodeAndInAll) {
  HostFixture h;
  // Each terminal outlives its connection, so the server's cap on
  // connections from one address does not come into it.
  const auto open = [&](const std::string& node, int i) {
    h.m.srv->Api([&node](FakeApi& a) { a.whois["127.0.0.1"] = MeshExecPeer(node); });
    std::string token = MeshExecToken('A');
    token[0] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"[i];
    Attachment a = Attach(h.m, token);
    if (a.client) a.client->Close();
    return a.hello;
  };
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(open("nodeA", i).ok()) << i;
  Result<bridge::MeshExecAttachedHello> refused = open("nodeA", 16);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(),
            "resume request rejected: too many terminal sessions; end an unused session first");
  for (int n = 0; n < 3; ++n) {
    for (int i = 0; i < 16; ++i) ASSERT_TRUE(open("node" + std::to_string(n), i).ok()) << n << " " << i;
  }
  EXPECT_FALSE(open("node9", 0).ok());  // 64 in all
}

// With all 16 terminals of a node attached, each holding its connection,
// the node still reaches the server: a 17th attach hears the limit's own
// text and a termination gets through.
TEST(MeshExecHost, SeventeenthAttachOfAttachedTerminalsHearsTheLimit) {
  HostFixture h;
  std::vector<Attachment> attached;
  std::vector<std::string> tokens;
  for (int i = 0; i < 16; ++i) {
    std::string token = MeshExecToken('A');
    token[0] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ"[i];
    tokens.push_back(token);
    attached.push_back(Attach(h.m, token));
    ASSERT_TRUE(attached.back().hello.ok()) << i << ": " << attached.back().hello.error().Message();
  }
  std::string extra = MeshExecToken('A');
  extra[0] = 'z';
  Attachment refused = Attach(h.m, extra);
  ASSERT_FALSE(refused.hello.ok());
  EXPECT_EQ(refused.hello.error().Message(),
            "resume request rejected: too many terminal sessions; end an unused session first");
  Result<std::unique_ptr<ssh::Client>> c = h.m.Dial();
  ASSERT_TRUE(c.ok()) << c.error().Message();
  MeshExecRun run = RunMeshExec(**c, std::string(bridge::kMeshExecTerminateMarker),
                                {{"VELMORA_TERMINATE", bridge::EncodeMeshExecTerminateRequest({.v = 1, .token = tokens[0]})}});
  EXPECT_EQ(run.err, "{\"ok\":true}\n");
  EXPECT_EQ(attached[0].NextControl(), R"({"v":1,"type":"terminated","exitCode":0})");
}

TEST(MeshExecHost, ExitedTerminalWaitsFifteenMinutes) {
  HostFixture h;
  const std::string token = MeshExecToken('e');
  Attachment a = Attach(h.m, token);
  ASSERT_TRUE(a.hello.ok());
  a.Type("sleep 1; echo LAST$((1+1)); exit 7");
  a.client->Close();
  // Long enough for the shell to end unseen.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  Attachment back = Attach(h.m, token, 0, true);
  ASSERT_TRUE(back.hello.ok());
  EXPECT_TRUE(back.hello->resumed);
  ASSERT_TRUE(back.ReadUntil("LAST2"));
  EXPECT_EQ(back.NextControl(), R"({"v":1,"type":"exit","exitCode":7})");
  Result<uint32_t> st = back.session->Wait();
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(*st, 7u);

  h.m.f.clock->Advance(std::chrono::seconds(900));
  Attachment fresh = Attach(h.m, token);
  ASSERT_TRUE(fresh.hello.ok());
  EXPECT_FALSE(fresh.hello->resumed);
}

TEST(MeshExecHost, FailedStartFreesTheToken) {
  HostFixture h;
  const std::string token = MeshExecToken('f');
  {
    ScopedShell missing("/nonexistent/shell");
    Attachment a = Attach(h.m, token);
    ASSERT_FALSE(a.hello.ok());
    EXPECT_NE(a.hello.error().Message().find("resume request rejected: "), std::string::npos);
    EXPECT_NE(a.hello.error().Message().find("/nonexistent/shell"), std::string::npos) << a.hello.error().Message();
    Result<uint32_t> st = a.session->Wait();
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(*st, 1u);
  }
  Attachment again = Attach(h.m, token);
  ASSERT_TRUE(again.hello.ok()) << again.hello.error().Message();
  EXPECT_FALSE(again.hello->resumed);
}

// A start that hangs: the saved working directories are a FIFO nobody
// writes, so the shell's preparation blocks opening it. Both waits on the
// start give up after 15 s of the bridge's clock; the shell that finally
// starts after its termination gave up is killed, and the token starts
// afresh.
TEST(MeshExecHost, HeldStartTimesOut) {
  // Working directories are kept only for a valid home.
  if (bridge::MeshExecHomeDir().empty()) GTEST_SKIP() << "HOME is not a directory";
  HostFixture h;
  const std::string fifo = h.m.f.EngineDir() + "/" + std::string(bridge::kMeshExecCWDFile);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  const std::string token = MeshExecToken('h');
  const auto after_start_wait = [&] {
    const Time due = h.m.f.clock->Now().Add(std::chrono::seconds(15));
    return WaitUntil([&] { return h.m.f.clock->ArmedAt(due) > 0; });
  };

  Result<bridge::MeshExecAttachedHello> held = Error::New("not attached");
  std::thread attach([&] { held = Attach(h.m, token).hello; });
  ASSERT_TRUE(after_start_wait());
  h.m.f.clock->Advance(std::chrono::seconds(15));
  attach.join();
  ASSERT_FALSE(held.ok());
  EXPECT_EQ(held.error().Message(), "resume request rejected: shell start timed out");

  Result<std::unique_ptr<ssh::Client>> c = h.m.Dial();
  ASSERT_TRUE(c.ok());
  MeshExecRun ended;
  std::thread terminate([&] {
    ended = RunMeshExec(**c, std::string(bridge::kMeshExecTerminateMarker),
                        {{"VELMORA_TERMINATE", bridge::EncodeMeshExecTerminateRequest({.v = 1, .token = token})}});
  });
  ASSERT_TRUE(after_start_wait());
  h.m.f.clock->Advance(std::chrono::seconds(15));
  terminate.join();
  EXPECT_EQ(ended.err, R"({"ok":false,"error":"terminal shell start did not finish"})"
                       "\n");

  // The reader is still blocked in its open, so a writer gets in at once.
  int w = -1;
  ASSERT_TRUE(WaitUntil([&] { return (w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; }));
  ::close(w);
  ASSERT_EQ(::unlink(fifo.c_str()), 0);
  Attachment fresh = Attach(h.m, token);
  ASSERT_TRUE(fresh.hello.ok()) << fresh.hello.error().Message();
  EXPECT_FALSE(fresh.hello->resumed);
  fresh.Type("echo BACK$((1+1))");
  EXPECT_TRUE(fresh.ReadUntil("BACK2"));
}

}  // namespace
}  // namespace halvern::bridgetest
