#include "halvern/bridge/deskstream_relay_watch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "halvern/bridge/bridge_test_util.h"
#include "halvern/bridge/deskstream_host.h"
#include "types/key/node.h"

namespace halvern::bridge {
namespace {
namespace relay_watch_test {

TEST(DeskRelayWatch, SeverityFromPongAge) {
  EXPECT_EQ(deskRelaySeverityOf(7 * kSecond), deskRelaySeverity::healthy);
  EXPECT_EQ(deskRelaySeverityOf(7 * kSecond + kNanosecond), deskRelaySeverity::suspect);
  EXPECT_EQ(deskRelaySeverityOf(15 * kSecond), deskRelaySeverity::suspect);
  EXPECT_EQ(deskRelaySeverityOf(15 * kSecond + kNanosecond), deskRelaySeverity::dead);
  EXPECT_EQ(deskRelaySeverityOf(Duration(int64_t(1) << 62)), deskRelaySeverity::dead);
}

using S = deskRelaySeverity;
using A = deskRelayAction;

// Observations once a second from t0 + at (seconds); the actions that are
// not "none", with the second they came at.
std::vector<std::pair<int, A>> Observe(deskRelayWatchState& w, int from, int to, S sev) {
  const Time t0 = Time::Unix(1700000000, 0);
  std::vector<std::pair<int, A>> out;
  for (int at = from; at <= to; at++) {
    const A a = w.step(t0.Add(at * kSecond), sev);
    if (a != A::none) out.emplace_back(at, a);
  }
  return out;
}

using Acts = std::vector<std::pair<int, A>>;

TEST(DeskRelayWatch, SuspectForAMinuteReregistersOnce) {
  deskRelayWatchState w;
  EXPECT_EQ(Observe(w, 0, 60, S::suspect), (Acts{{0, A::reregister}}));
}

TEST(DeskRelayWatch, DeadRedialsThenTCPAt45s) {
  deskRelayWatchState w;
  EXPECT_EQ(Observe(w, 0, 0, S::suspect), (Acts{{0, A::reregister}}));
  EXPECT_EQ(Observe(w, 1, 100, S::dead), (Acts{{1, A::redial}, {45, A::tcp}}));
}

TEST(DeskRelayWatch, ASecondSpellSoonAfterSkipsTheReregister) {
  deskRelayWatchState w;
  EXPECT_EQ(Observe(w, 0, 0, S::dead), (Acts{{0, A::reregister}}));
  EXPECT_EQ(Observe(w, 1, 1, S::healthy), Acts{});
  // 5 s after the re-register: no second one; dead, and no redial yet, so redial.
  EXPECT_EQ(Observe(w, 5, 5, S::dead), (Acts{{5, A::redial}}));
  EXPECT_EQ(Observe(w, 6, 6, S::healthy), Acts{});
  // Another spell at 20 s: re-registered again (10 s since), but the redial of
  // 5 s waits until 35 s.
  EXPECT_EQ(Observe(w, 20, 40, S::dead), (Acts{{20, A::reregister}, {35, A::redial}}));
  EXPECT_EQ(w.since, Time::Unix(1700000000, 0).Add(20 * kSecond));
  EXPECT_EQ(Observe(w, 41, 70, S::dead), (Acts{{65, A::tcp}})) << "45 s after the spell began";
  EXPECT_EQ(Observe(w, 71, 200, S::dead), Acts{}) << "stage 3 stays";
}

// One letter per second: H healthy, S suspect, D dead.
char Letter(S s) { return s == S::healthy ? 'H' : s == S::suspect ? 'S' : 'D'; }

TEST(DeskRelayWatch, HostSendStallOf3sIsDead) {
  struct Case {
    const char* name;
    std::vector<std::pair<bool, uint64_t>> looks;  // (frames queued, bytesSent) each second
    std::string want;
  };
  const std::vector<Case> cases = {
      {"queued, nothing leaves", {{true, 0}, {true, 0}, {true, 0}, {true, 0}, {true, 0}}, "HHHDD"},
      {"queued, bytes leave", {{true, 0}, {true, 9}, {true, 18}, {true, 27}, {true, 36}}, "HHHHH"},
      {"nothing queued, nothing leaves", {{false, 0}, {false, 0}, {false, 0}, {false, 0}, {false, 0}}, "HHHHH"},
      {"a byte in the middle restarts the count",
       {{true, 0}, {true, 0}, {true, 0}, {true, 5}, {true, 5}, {true, 5}, {true, 5}, {true, 5}},
       "HHHHHHHD"},
      {"an empty queue in the middle restarts the count",
       {{true, 0}, {true, 0}, {true, 0}, {false, 0}, {true, 0}, {true, 0}, {true, 0}, {true, 0}},
       "HHHHHHHD"},
  };
  const Time t0 = Time::Unix(1700000000, 0);
  for (const Case& c : cases) {
    deskRelaySendStall stall;
    std::string got;
    for (size_t i = 0; i < c.looks.size(); i++) {
      got += Letter(stall.observe(t0.Add(int64_t(i) * kSecond), c.looks[i].first, c.looks[i].second, S::healthy));
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
  deskRelaySendStall stall;
  EXPECT_EQ(stall.observe(t0, false, 0, S::suspect), S::suspect) << "the pong age's word stands";
}

TEST(DeskRelayWatch, ViewerDataGapOf2sIsSuspectOnlyRightAfterFlowing) {
  struct Case {
    const char* name;
    std::vector<uint64_t> recv;  // bytesRecv each second
    S pong;                      // what the pong age says throughout
    std::string want;
  };
  const std::vector<Case> cases = {
      {"flowing, then stopped", {10, 20, 20, 20, 20, 20, 20, 20}, S::healthy, "HHHHSHHH"},
      {"silent from the start", {0, 0, 0, 0, 0, 0}, S::healthy, "HHHHHH"},
      {"a short gap", {10, 10, 20, 20, 30, 30}, S::healthy, "HHHHHH"},
      {"flowing again after the gap", {10, 10, 10, 10, 20, 20, 20, 20}, S::healthy, "HHHSHHHS"},
      {"a stale pong is not made worse", {10, 10, 10, 10, 10}, S::suspect, "SSSSS"},
      {"nor a dead one better", {10, 10, 10, 10, 10}, S::dead, "DDDDD"},
  };
  const Time t0 = Time::Unix(1700000000, 0);
  for (const Case& c : cases) {
    deskRelayDataGap gap;
    std::string got;
    for (size_t i = 0; i < c.recv.size(); i++) {
      got += Letter(gap.observe(t0.Add(int64_t(i) * kSecond), c.recv[i], c.pong));
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(DeskZuzuFailover, BreaksAt20sSwitchesHomeAt60sAndSpacesBreaks) {
  bridgetest::BridgeFixture fix;
  std::shared_ptr<bridgetest::FakeMeshServer> srv = fix.UpAndRunning();
  const netip::Addr viewer = netip::MustParseAddr("100.64.0.7");
  ipnstate::PeerStatus p;
  p.ID = corvcfg::StableNodeID("nV");
  p.HostName = "viewer";
  p.CorvaneIPs = std::vector<netip::Addr>{viewer};
  p.Relay = "fra";
  auto set_peer = [&] {
    srv->Api([&](bridgetest::FakeApi& api) {
      api.status.Peer.emplace();
      (*api.status.Peer)[key::NodePublicFromRaw32(std::array<uint8_t, 32>{1})] = p;
    });
  };
  set_peer();
  deskStreamHost h(connlimit::Limiter("desk-test"));
  deskSession s;
  s.id = 3;
  s.videoAddr = netip::AddrPort(viewer, 5000);
  const Time t0 = fix.clock->Now();
  auto fail_at = [&](int sec) {
    fix.clock->Advance(t0.Add(sec * kSecond).Sub(fix.clock->Now()));
    deskRelayProbeFailed(*fix.b, h, s);
  };
  auto actions = [&] { return srv->Api([](bridgetest::FakeApi& api) { return api.debug_actions; }); };
  using L = std::vector<std::string>;
  for (int sec : {0, 10, 19}) fail_at(sec);
  EXPECT_EQ(actions(), L{});
  fail_at(20);
  EXPECT_EQ(actions(), L{"break-zuzu-conns"});
  fail_at(59);
  fail_at(60);
  EXPECT_EQ(actions(), (L{"break-zuzu-conns", "failover-zuzu"}));
  fail_at(61);
  EXPECT_EQ(actions().size(), 2u) << "stage 2 stays until a probe is answered";
  deskRelayProbeAnswered(h);
  for (int sec : {62, 82, 109}) fail_at(sec);
  EXPECT_EQ(actions().size(), 2u) << "a second break waits 90 s after the first";
  fail_at(110);
  EXPECT_EQ(actions(), (L{"break-zuzu-conns", "failover-zuzu", "break-zuzu-conns"}));

  // A path that is not relayed runs nothing, but the stages advance.
  deskRelayProbeAnswered(h);
  p.Relay.clear();
  p.CurAddr = "203.0.113.4:41641";
  set_peer();
  for (int sec : {300, 320, 380}) fail_at(sec);
  EXPECT_EQ(actions().size(), 3u);
  srv->Api([](bridgetest::FakeApi& api) { api.debug_err = Error::New("engine says no"); });
  p = {};
  p.CorvaneIPs = std::vector<netip::Addr>{viewer};
  p.Relay = "fra";
  set_peer();
  deskRelayProbeAnswered(h);
  for (int sec : {500, 520}) fail_at(sec);
  for (int i = 0; i < 500 && fix.BackendLog().find("relay failover break-zuzu-conns failed") == std::string::npos; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_NE(fix.BackendLog().find("deskstream: session 3: relay failover break-zuzu-conns failed: engine says no"),
            std::string::npos);
  EXPECT_NE(fix.BackendLog().find("deskstream: session 3: relay probes failing for 20s+ despite a live connection — "
                                  "forced a ZUZU reconnect (break conns) to escape the wedged relay path"),
            std::string::npos);
}

}  // namespace relay_watch_test
}  // namespace
}  // namespace halvern::bridge
