// Races of the remote shell: switching the server while peers connect,
// shells saving their directories at the same moment, and resumable
// terminals attached, superseded and ended while their output flows.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "halvern/bridge/mesh_exec_client_test_util.h"
#include "halvern/bridge/mesh_exec_cwd.h"
#include "halvern/bridge/mesh_exec_test_util.h"

namespace halvern::bridgetest {
namespace {

// Types a line into the terminal of token, attached as id, until the
// shell's answer shows. A pipeline filling the terminal is interrupted
// first; the interrupt flushes what was typed ahead of it, so the line is
// typed again until it lands. An attachment that overflowed reopens where
// it stopped and interrupts at once, before it overflows again. A shell
// that may still be starting is never interrupted: it would die of it, as
// at any terminal. Only the pipeline's own lines show that the shell is
// up, since the terminal echoes the command line before the shell reads it.
testing::AssertionResult AnswersTypedLine(ClientFixture& f, const std::string& token, int64_t id) {
  std::string tail;  // the markers are short, the pipeline's output is large
  bool pipeline = false, interrupted = false, ended = false;
  int polls = 0, reopens = 0;
  const auto start = std::chrono::steady_clock::now();
  (void)WaitUntil([&] {
    const MeshExecReadDoc r = f.Read(id);
    f.seen.erase(id);
    tail.append(r.data.begin(), r.data.end());
    ended = r.eof;
    if (tail.find("END2") != std::string::npos) return true;
    pipeline = pipeline || tail.find("tick\r\ntick") != std::string::npos;
    if (tail.size() > 64) tail.erase(0, tail.size() - 64);
    if (r.status == "disconnected") {
      MeshExecOpenDoc o = f.Open(token, r.cursor);
      if (!o.ok) return false;
      (void)f.b().MeshExecClose(static_cast<int32_t>(id));
      id = o.sessionID;
      ++reopens;
    }
    if (pipeline && !interrupted) interrupted = f.Write(id, "\x03") == R"({"ok":true})";
    if (polls++ % 40 == 0) (void)f.Write(id, "echo END$((1+1))\n");
    return ended;
  });
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  std::printf("the terminal answered or gave up after %lld ms (interrupted: %d, reopened: %d)\n",
              static_cast<long long>(ms.count()), interrupted, reopens);
  if (tail.find("END2") != std::string::npos) return testing::AssertionSuccess();
  return testing::AssertionFailure() << (ended ? "the terminal ended" : "no answer") << "; its last output: " << tail;
}

TEST(MeshExecRace, EnableAndStopWhilePeersConnect) {
  MeshExecFixture m;
  m.Start();
  std::atomic<bool> done{false};
  std::atomic<int> ran{0};
  std::vector<std::thread> peers;
  for (int i = 0; i < 3; ++i) {
    peers.emplace_back([&] {
      for (int n = 0; n < 500 && !done; ++n) {
        const std::string addr = m.srv->MeshListenAddr(bridge::kMeshExecPort);
        if (addr.empty()) {
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
          continue;
        }
        ssh::ClientHandshakeConfig cfg;
        cfg.user = "velmora";
        cfg.check_host_key = [](const netio::Addr&, ssh::ByteView) { return Error(); };
        Result<std::unique_ptr<ssh::Client>> c = ssh::Dial(Background(), netip::MustParseAddrPort(addr), cfg);
        if (!c.ok()) continue;
        MeshExecRun run = RunMeshExec(**c, "exit 0");
        if (run.status.ok()) ++ran;
      }
    });
  }
  std::thread switcher([&] {
    // Long enough up for the new host key and a few logins, briefly down.
    for (int n = 0; n < 12; ++n) {
      const bool on = n % 2 == 1;
      (void)m.f.b->EnableMeshExec(on);
      (void)m.f.b->MeshExecStatus();
      std::this_thread::sleep_for(std::chrono::milliseconds(on ? 300 : 5));
    }
  });
  switcher.join();
  done = true;
  for (std::thread& t : peers) t.join();
  std::printf("%d commands ran while the server was switched\n", ran.load());
  EXPECT_FALSE(m.f.b->Down());
  EXPECT_EQ(m.f.b->MeshExecStatus(), R"({"ok":true,"running":false})");
}

TEST(MeshExecRace, TwoShellsSaveTheirDirectoriesAtOnce) {
  const halvern::basetest::TempDir tmp("bridge_test");
  const std::string root = tmp.str(), state = root + "/state";
  std::vector<std::string> dirs;
  for (int i = 0; i < 4; ++i) {
    dirs.push_back(root + "/d" + std::to_string(i));
    ASSERT_EQ(::mkdir(dirs.back().c_str(), 0700), 0);
  }
  const std::string key_a = *bridge::MeshExecCWDKey("nodeA", "/home/u");
  const std::string key_b = *bridge::MeshExecCWDKey("nodeB", "/home/u");
  auto shell = [&](const std::string& key, int first) {
    bridge::MeshExecCWDObserver obs(state, key, "/home/u", [](const Error& e) { ADD_FAILURE() << e.Message(); });
    for (int n = 0; n < 50; ++n) {
      const std::string report = "\x1b]7;file://" + dirs[(first + n) % 2 + first] + "\a";
      obs.Write({reinterpret_cast<const uint8_t*>(report.data()), report.size()});
    }
  };
  std::thread a(shell, key_a, 0), b(shell, key_b, 2);
  a.join();
  b.join();
  const std::map<std::string, std::string> entries = bridge::ReadMeshExecCWDDoc(state);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries.at(key_a), dirs[1]);
  EXPECT_EQ(entries.at(key_b), dirs[3]);
}

TEST(MeshExecRace, AttachDetachAndTerminateWhileOutputFlows) {
  ClientFixture f;
  const std::string token = MeshExecToken('z');
  MeshExecOpenDoc d = f.Open(token);
  ASSERT_TRUE(d.ok) << d.error;
  EXPECT_EQ(f.Write(d.sessionID, "yes tick | head -c 50000000\n"), R"({"ok":true})");
  const std::string opts = Sprintf(R"({"host":%q,"resumeToken":%q})", f.hostname, token);
  std::atomic<bool> stop{false};
  std::atomic<int> opened{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&] {
      for (int n = 0; n < 10; ++n) {
        MeshExecOpenDoc o = f.Open(token, 0, n % 2 == 1);
        if (!o.ok) continue;
        ++opened;
        for (int r = 0; r < 5; ++r) (void)f.b().MeshExecRead(static_cast<int32_t>(o.sessionID));
        (void)f.b().MeshExecClose(static_cast<int32_t>(o.sessionID));
      }
    });
  }
  threads.emplace_back([&] {
    for (int n = 0; n < 3 && !stop; ++n) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      (void)f.b().MeshExecTerminate(opts);
    }
  });
  threads.emplace_back([&] {
    while (!stop) (void)f.b().MeshExecRead(static_cast<int32_t>(d.sessionID));
  });
  for (size_t i = 0; i + 1 < threads.size(); ++i) threads[i].join();
  stop = true;
  threads.back().join();
  std::printf("%d attachments opened while terminals were ended\n", opened.load());
  // The token still names a working terminal: the pipeline's, or a new
  // shell when a termination came after the last open.
  MeshExecOpenDoc last = f.Open(token);
  ASSERT_TRUE(last.ok) << last.error;
  EXPECT_TRUE(AnswersTypedLine(f, token, last.sessionID));
}

// The two terminals the token can name once the race above is over, each
// made certain: a new shell still starting when the line is typed, and the
// first one resumed while its pipeline fills it.
TEST(MeshExecRace, LineTypedWhileANewShellStarts) {
  const halvern::basetest::TempDir tmp("bridge_test");
  const std::string dir = tmp.str(), slow_shell = dir + "/sh";
  std::ofstream(slow_shell) << "#!/bin/sh\nsleep 0.5\nexec /bin/sh \"$@\"\n";
  ASSERT_EQ(::chmod(slow_shell.c_str(), 0755), 0);
  ClientFixture f;
  ScopedShell slow(slow_shell.c_str());
  const std::string token = MeshExecToken('s');
  MeshExecOpenDoc d = f.Open(token);
  ASSERT_TRUE(d.ok) << d.error;
  EXPECT_TRUE(AnswersTypedLine(f, token, d.sessionID));
}

TEST(MeshExecRace, LineTypedIntoAResumedPipeline) {
  ClientFixture f;
  const std::string token = MeshExecToken('p');
  MeshExecOpenDoc first = f.Open(token);
  ASSERT_TRUE(first.ok) << first.error;
  EXPECT_EQ(f.Write(first.sessionID, "yes tick | head -c 50000000\n"), R"({"ok":true})");
  (void)f.ReadUntil(first.sessionID, "tick\r\ntick");
  MeshExecOpenDoc again = f.Open(token);
  ASSERT_TRUE(again.ok) << again.error;
  EXPECT_TRUE(again.resumed);
  EXPECT_TRUE(AnswersTypedLine(f, token, again.sessionID));
}

// A client whose path died without a reset leaves its attachment stuck in
// a write on the host. Reopening or ending the terminal from elsewhere does
// not wait on that path.
TEST(MeshExecRace, ReopenAndTerminateWhileTheAttachedPathStalls) {
  for (const bool terminate : {false, true}) {
    SCOPED_TRACE(terminate ? "terminate" : "reopen");
    ClientFixture f;
    const std::string token = MeshExecToken('t');
    MeshExecOpenDoc stuck = f.Open(token);
    ASSERT_TRUE(stuck.ok) << stuck.error;
    EXPECT_EQ(f.Write(stuck.sessionID, "yes tick | head -c 500000000\n"), R"({"ok":true})");
    (void)f.ReadUntil(stuck.sessionID, "tick\r\ntick");
    f.relay->Stall(true);
    // Long enough for the output to fill the path and its window.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    StallingRelay other(f.host.srv->MeshListenAddr(bridge::kMeshExecPort));
    f.hostname = "hostbox:" + std::to_string(other.Port());
    if (terminate) {
      EXPECT_EQ(f.b().MeshExecTerminate(Sprintf(R"({"host":%q,"resumeToken":%q})", f.hostname, token)),
                R"({"ok":true})");
      MeshExecOpenDoc fresh = f.Open(token);
      ASSERT_TRUE(fresh.ok) << fresh.error;
      EXPECT_FALSE(fresh.resumed);
    } else {
      MeshExecOpenDoc again = f.Open(token);
      ASSERT_TRUE(again.ok) << again.error;
      EXPECT_TRUE(again.resumed);
      EXPECT_TRUE(AnswersTypedLine(f, token, again.sessionID));
    }
    f.relay->Stall(false);
  }
}

TEST(MeshExecRace, ReadsAgainstWritesAndATransportFailure) {
  ClientFixture f;
  MeshExecOpenDoc d = f.Open(MeshExecToken('w'));
  ASSERT_TRUE(d.ok) << d.error;
  const auto id = static_cast<int32_t>(d.sessionID);
  std::thread reader([&] {
    for (int i = 0; i < 50; ++i) {
      (void)f.b().MeshExecRead(id);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::thread writer([&] {
    for (int i = 0; i < 50; ++i) {
      (void)f.b().MeshExecWrite(id, B64("echo w" + std::to_string(i) + "\n"));
      (void)f.b().MeshExecResize(id, 100 + i, 30);
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  f.relay->Drop();
  reader.join();
  writer.join();
  EXPECT_EQ(f.WaitStatus(d.sessionID, "disconnected").status, "disconnected");
  EXPECT_EQ(f.Write(d.sessionID, "x"), R"({"ok":false,"error":"terminal is reconnecting"})");
}

}  // namespace
}  // namespace halvern::bridgetest
