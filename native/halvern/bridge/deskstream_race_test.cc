// Races on the desk host: concurrent writers of one control connection,
// the switch, the arming and Down against each other, and sessions opening,
// closing and being kicked, and the lease, at once. Meant for
// ThreadSanitizer as much as for the checks they make.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "halvern/bridge/bridge_test_util.h"
#include "halvern/bridge/deskstream_ctl.h"
#include "halvern/bridge/deskstream_ctl_test_util.h"
#include "halvern/bridge/deskstream_host.h"
#include "halvern/bridge/desktest/two_bridges.h"
#include "halvern/bridge/idle_capturer_test_util.h"
#include "net/netio/socket.h"
#include "runtime/task.h"

namespace halvern::bridge {
namespace {

TEST(DeskCtlWriterRaceTest, TimedWritersNeverInterleave) {
  constexpr int kWriters = 8, kLines = 60;
  constexpr size_t kLineSize = 20000;  // several segments each, so writes are split
  std::shared_ptr<netio::Listener> ln = *netio::ListenTCP(netip::MustParseAddrPort("127.0.0.1:0"));
  std::shared_ptr<netio::Conn> out = *netio::DialTCP(Background(), ln->LocalAddr().ip);
  std::shared_ptr<netio::Conn> in = *ln->Accept();
  (void)in->SetReadDeadline(Time::Now().Add(std::chrono::seconds(60)));

  DeskCtlWriter w(out);
  {
    TaskGroup writers;
    for (int i = 0; i < kWriters; ++i) {
      writers.Go("desk-writer", [&w, i] {
        const std::string line(kLineSize, static_cast<char>('a' + i));
        for (int n = 0; n < kLines; ++n) {
          // Half the lines carry a deadline of their own, half none.
          Error err = n % 2 == 0 ? w.WriteTimed("\"" + line + "\"", std::chrono::seconds(20)) : w.Write("\"" + line + "\"");
          ASSERT_FALSE(err) << err.Message();
        }
      });
    }
    DeskLineReader r(in);
    std::vector<int> per_writer(kWriters);
    for (int got = 0; got < kWriters * kLines; ++got) {
      Result<std::string> line = r.ReadLine();
      ASSERT_TRUE(line.ok()) << line.error().Message();
      ASSERT_EQ(line->size(), kLineSize + 2);
      const char c = (*line)[1];
      ASSERT_EQ(line->find_first_not_of(c, 1), kLineSize + 1) << "interleaved line";
      ++per_writer[c - 'a'];
    }
    EXPECT_EQ(per_writer, std::vector<int>(kWriters, kLines));
  }
  // No deadline is left behind: a write long after them all still goes through.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(w.Write("{}"));
}

TEST(DeskHostRaceTest, EnableArmAndDown) {
  bridgetest::BridgeFixture f;
  f.b->SetListener(f.listener);
  for (int round = 0; round < 8; ++round) {
    ASSERT_FALSE(f.b->Up("https://control.test", "", "node1"));
    {
      TaskGroup g;
      g.Go("race-enable", [&] {
        for (int i = 0; i < 4; ++i) (void)f.b->EnableDeskStream(true);
      });
      g.Go("race-arm", [&] {
        for (int i = 0; i < 4; ++i) f.b->SetDeskCapturer(std::make_shared<IdleCapturer>());
      });
      g.Go("race-status", [&] {
        for (int i = 0; i < 8; ++i) (void)f.b->DeskStreamStatus();
      });
      g.Go("race-down", [&] { (void)f.b->Down(); });
    }
    (void)f.b->Down();
    // Whatever won, nothing listens once the engine is down.
    EXPECT_EQ(f.b->DeskStreamStatus(), R"({"ok":true,"running":false,"supported":true})");
    // (An arm that lost the race may still be closing the listener it opened.)
    for (const auto& s : f.Servers()) {
      EXPECT_TRUE(bridgetest::WaitUntil([&] { return s->MeshListenAddr(kDeskCtlPort).empty(); })) << round;
    }
  }
  // Still wanted: the next start brings the host back.
  ASSERT_FALSE(f.b->Up("https://control.test", "", "node1"));
  EXPECT_TRUE(bridgetest::WaitUntil([&] { return f.b->DeskStreamStatus().find("\"running\":true") != std::string::npos; }));
  EXPECT_EQ(f.b->EnableDeskStream(false), R"({"ok":true,"running":false,"supported":true})");
  EXPECT_EQ(f.Last()->MeshListenAddr(kDeskCtlPort), "");
}

// A running desk host on B whose sessions the tests open through its hooks.
struct RacingDeskHost {
  RacingDeskHost() { EXPECT_EQ(t.b.b->EnableDeskStream(true).find(R"("running":true)") != std::string::npos, true); }
  std::shared_ptr<deskStreamHost> h() { return t.b.b->DeskHostForTest(); }
  Result<DeskOpened> Open(const std::string& name) {
    auto [near, far] = bridgetest::LoopbackConnPair();
    MutexLock l(mu);
    fars.push_back(far);
    return h()->hooks->Open(DeskPeer{.name = name, .stable_id = "id-" + name},
                            netip::MustParseAddrPort("127.0.0.1:5000"), deskCtlHello{.videoPort = 5000},
                            std::make_shared<DeskCtlWriter>(near));
  }
  size_t Sessions() {
    MutexLock l(h()->mu);
    return h()->sessions.size();
  }
  size_t Calls(const std::string& op) {
    size_t n = 0;
    for (const std::string& c : t.capturer->calls.Calls()) n += c.starts_with(op) ? 1 : 0;
    return n;
  }

  desktest::TwoBridges t;
  Mutex mu;
  std::vector<std::shared_ptr<netio::Conn>> fars HV_GUARDED_BY(mu);
};

TEST(DeskSessionRaceTest, EightOpenAtOnceThenCloseFromThreeTasksEach) {
  RacingDeskHost r;
  std::vector<Result<DeskOpened>> opened(8, Error::New("not run"));
  {
    TaskGroup g;
    for (int i = 0; i < 8; ++i) g.Go("race-open", [&r, &opened, i] { opened[i] = r.Open(Sprintf("p%d", i)); });
  }
  std::vector<std::shared_ptr<deskSession>> sessions;
  for (const Result<DeskOpened>& o : opened) {
    if (o.ok()) {
      sessions.push_back(o->session);
    } else {
      EXPECT_EQ(o.error().Message(), "host at capacity (4 sessions)");
    }
  }
  EXPECT_EQ(sessions.size(), 4u);
  EXPECT_EQ(r.Sessions(), 4u);
  EXPECT_EQ(r.Calls("Start"), 1u);  // concurrent opens start capture once

  {
    TaskGroup g;
    for (const std::shared_ptr<deskSession>& s : sessions) {
      for (int k = 0; k < 3; ++k) g.Go("race-close", [&r, s] { r.h()->hooks->Close(s); });
    }
  }
  EXPECT_EQ(r.Sessions(), 0u);
  EXPECT_EQ(r.Calls("Stop"), 1u);
  // Pushes of different tasks may arrive in any order; one carried the empty list.
  EXPECT_EQ(r.t.b.b->DeskStreamViewers(), R"({"ok":true,"running":true,"viewers":[]})");
  const std::vector<std::string> docs = r.t.viewers->Docs();
  EXPECT_NE(std::find(docs.begin(), docs.end(), R"({"type":"deskViewers","viewers":[]})"), docs.end());
  const std::string log = r.t.b.BackendLog();
  for (const std::shared_ptr<deskSession>& s : sessions) {
    const std::string closed = Sprintf("deskstream: session %d closed (%s)", s->id, s->peer.name);
    EXPECT_EQ(log.find(closed), log.rfind(closed)) << closed;
  }
}

TEST(DeskSessionRaceTest, KickAgainstClose) {
  RacingDeskHost r;
  for (int round = 0; round < 8; ++round) {
    Result<DeskOpened> o = r.Open("p");
    ASSERT_TRUE(o.ok()) << o.error().Message();
    std::string kicked;
    {
      TaskGroup g;
      g.Go("race-kick", [&] { kicked = r.t.b.b->DeskStreamKick(static_cast<int32_t>(o->session->id)); });
      g.Go("race-close", [&] { r.h()->hooks->Close(o->session); });
    }
    EXPECT_TRUE(kicked.starts_with(R"({"ok":true,"blockedUntil":)") ||
                kicked == R"({"ok":false,"error":"session not found"})")
        << kicked;
    EXPECT_EQ(r.Sessions(), 0u);
  }
}

TEST(DeskSessionRaceTest, LeaseExpiryAgainstEnable) {
  RacingDeskHost r;
  for (int round = 0; round < 8; ++round) {
    ASSERT_TRUE(r.t.b.b->DeskHostLease(true, 1).ok());
    {
      TaskGroup g;
      g.Go("race-expire", [&] { r.t.b.clock->Advance(std::chrono::seconds(1)); });
      g.Go("race-enable", [&] {
        for (int i = 0; i < 4; ++i) (void)r.t.b.b->EnableDeskStream(true);
      });
    }
    // Once the lease is over the host is wanted and comes back, whoever won.
    EXPECT_TRUE(bridgetest::WaitUntil([&] {
      (void)r.t.b.b->EnableDeskStream(true);
      return r.t.b.b->DeskStreamStatus().find(R"("running":true)") != std::string::npos;
    })) << round;
  }
}

}  // namespace
}  // namespace halvern::bridge
