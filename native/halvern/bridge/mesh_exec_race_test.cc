// Races of the remote shell: switching the server while peers connect,
// shells saving their directories at the same moment, and resumable
// terminals attached, superseded and ended while their output flows.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "halvern/bridge/mesh_exec_client_test_util.h"
#include "halvern/bridge/mesh_exec_cwd.h"
#include "halvern/bridge/mesh_exec_test_util.h"

namespace halvern::bridgetest {
namespace {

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
  const std::string root = MakeTempDir(), state = root + "/state";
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
  (void)!std::system(("rm -rf '" + root + "'").c_str());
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
  // The token still names a working terminal.
  MeshExecOpenDoc last = f.Open(token);
  ASSERT_TRUE(last.ok) << last.error;
  // An interrupt flushes what was typed ahead of it, so the line follows
  // once the interrupt has landed.
  EXPECT_EQ(f.Write(last.sessionID, "\x03"), R"({"ok":true})");
  EXPECT_TRUE(WaitUntil([&] {
    (void)f.Write(last.sessionID, "echo END$((1+1))\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    (void)f.Read(last.sessionID);
    return f.seen[last.sessionID].find("END2") != std::string::npos;
  }));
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
