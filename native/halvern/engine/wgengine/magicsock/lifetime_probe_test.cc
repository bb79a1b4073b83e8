// Lifetime probing on the fake clock: a socket with one disco peer whose
// best path is a loopback socket of the test; probe pings really leave, and
// the test answers them by transaction ID.
#include "wgengine/magicsock/lifetime_probe.h"

#include <gtest/gtest.h>

#include <array>

#include "qvtime/fake_clock.h"
#include "wgengine/magicsock/conn_test_util.h"
#include "wgengine/magicsock/disco_test_util.h"
#include "wgengine/magicsock/magicsock.h"

namespace halvern::magicsock {
namespace {

using testing::DiscoPeer;
using testing::PeerNode;

constexpr Duration kNs(1);

// The nine counters, in the order of UDPLifetimeCounters.
using Counts = std::array<int64_t, 9>;
enum : size_t { kScheduled, kRescheduled, kCliffsDone, kMissed, kCycles, kNoCliff, kAt10, kAt30, kAt60 };

Counts ReadCounts() {
  const UDPLifetimeCounters& m = UDPLifetimeMetrics();
  return {m.cliffs_scheduled->Value(), m.cliffs_rescheduled->Value(), m.cliffs_completed->Value(),
          m.cliffs_missed->Value(),    m.cycles_completed->Value(),   m.no_cliff_reached->Value(),
          m.at_cliff[0]->Value(),      m.at_cliff[1]->Value(),        m.at_cliff[2]->Value()};
}

class LifetimeProbeTest : public ::testing::Test {
 protected:
  // A socket probing its one peer, whose disco key sorts after ours when
  // `we_probe`, before it otherwise.
  void Start(bool we_probe = true) {
    Options o = testutil::LoopbackOptions(eventbus::Bus::New());
    o.Clock = clock_;
    conn_ = *Conn::New(o);
    conn_->SetDebugLoggingEnabled(true);
    conn_->SetPrivateKey(key::NewNode());
    while ((conn_->DiscoPublicKey() < peer_.disco.Public()) != we_probe) peer_.disco = key::NewDisco();
    conn_->SetProbeUDPLifetime(true);
    std::vector<corvcfg::NodeView> peers = {
        PeerNode(1, peer_.node.Public(), peer_.disco.Public(), {peer_.Addr(), other_.Addr()})};
    conn_->SetNetworkMap({}, peers);
    ep_ = conn_->EndpointForNodeKey(peer_.node.Public());
    conn_->SetBestAddrForTesting(peer_.node.Public(), Best());
    start_ = ReadCounts();
  }
  void TearDown() override {
    if (conn_) conn_->Close();
  }

  EpAddr Best() const { return EpAddr{peer_.Addr(), {}}; }
  // One tunnel packet sent; the heartbeat stays off so that the test alone
  // decides when it runs.
  void SendData() {
    conn_->SetSilentDisco(true);
    std::vector<uint8_t> b(8 + 32);
    std::span<const uint8_t> bufs[] = {b};
    (void)conn_->Send(bufs, *ep_, 8);
    conn_->SetSilentDisco(false);
  }
  // A WireGuard packet from the peer's best path.
  void ReceiveData() {
    std::vector<uint8_t> wg(32, 0x11);
    wg[0] = 4, wg[1] = wg[2] = wg[3] = 0;  // a data message's type word
    ASSERT_NE(conn_->ReceiveForTesting(wg, peer_.Addr()).size, 0u);
  }
  // The session goes idle with the path silent for `silence`, and the
  // heartbeat runs.
  void GoIdle(Duration silence) {
    conn_->SetBestAddrForTesting(peer_.node.Public(), Best());
    SendData();
    clock_->Advance(50 * kSecond - silence);
    ReceiveData();
    clock_->Advance(silence);
    ep_->HeartbeatForTesting();
  }
  std::vector<Endpoint::SentPingInfo> Probes() const {
    std::vector<Endpoint::SentPingInfo> out;
    for (const auto& s : ep_->SentPingsForTesting()) {
      if (s.purpose == DiscoPingPurpose::kHeartbeatForUDPLifetime) out.push_back(s);
    }
    return out;
  }
  // Advances to just before `d` from now and to it: the probe goes out at d.
  void ExpectProbeAfter(Duration d) {
    clock_->Advance(d - kNs);
    EXPECT_TRUE(Probes().empty()) << "probe before " << FormatDuration(d);
    clock_->Advance(kNs);
    auto p = Probes();
    ASSERT_EQ(p.size(), 1u) << "no probe at " << FormatDuration(d);
    EXPECT_EQ(p[0].to, Best());
    EXPECT_EQ(p[0].size, 0);
  }
  void AnswerProbe() {
    auto p = Probes();
    ASSERT_EQ(p.size(), 1u);
    disco::Pong pong{p[0].tx, netip::MustParseAddrPort("192.0.2.1:1")};
    conn_->HandleDiscoMessage(peer_.Seal(conn_->DiscoPublicKey(), pong), Best(), false, {}, kRxPathUDP);
  }
  // The counters' rise since Start.
  Counts Delta() const {
    Counts now = ReadCounts(), d{};
    for (size_t i = 0; i < d.size(); i++) d[i] = now[i] - start_[i];
    return d;
  }

  std::shared_ptr<qvtime::FakeClock> clock_ = qvtime::FakeClock::New();
  DiscoPeer peer_, other_;
  std::shared_ptr<Conn> conn_;
  std::shared_ptr<Endpoint> ep_;
  Counts start_{};
};

TEST(ProbeUDPLifetimeConfigTest, ValidAndNames) {
  struct Case {
    std::vector<Duration> cliffs;
    Duration every;
    bool valid;
  } cases[] = {
      {{10 * kSecond, 30 * kSecond, 60 * kSecond}, 24 * kHour, true},
      {{4 * kSecond, 10 * kSecond}, kHour, false},   // a cliff must exceed 4 s
      {{30 * kSecond, 10 * kSecond}, kHour, false},  // not increasing
      {{10 * kSecond, 10 * kSecond}, kHour, false},
      {{}, kHour, false},
      {{10 * kSecond}, Duration(0), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ((ProbeUDPLifetimeConfig{c.cliffs, c.every}.Valid()), c.valid) << c.cliffs.size();
  }
  EXPECT_EQ(UDPLifetimeCounterSuffix(DefaultProbeUDPLifetimeConfig()), "10s30s60s_86400s");
  UDPLifetimeMetrics();
  EXPECT_TRUE(clientmetric::HasPublished("magicsock_udp_lifetime_cycle_complete_at_60s_cliff_10s30s60s_86400s"));
  EXPECT_TRUE(clientmetric::HasPublished("magicsock_udp_lifetime_cliffs_scheduled_10s30s60s_86400s"));
}

// 5 s of silence at the idle heartbeat: the first probe 3 s later; its pong
// schedules the 30 s cliff 28 s after it.
TEST_F(LifetimeProbeTest, ProbesFollowTheSilenceCliffByCliff) {
  Start();
  GoIdle(5 * kSecond);
  EXPECT_EQ(Delta()[kScheduled], 1);
  ExpectProbeAfter(3 * kSecond);
  AnswerProbe();
  EXPECT_EQ(Delta()[kCliffsDone], 1);
  EXPECT_EQ(Delta()[kScheduled], 2) << "pong-rx";
  ExpectProbeAfter(28 * kSecond);
}

// Traffic from the peer 10 s into the 28 s wait: the timer finds 10 s of
// silence still wanted and reschedules itself.
TEST_F(LifetimeProbeTest, TrafficDuringTheWaitReschedules) {
  Start();
  GoIdle(5 * kSecond);
  ExpectProbeAfter(3 * kSecond);
  AnswerProbe();
  clock_->Advance(10 * kSecond);
  ReceiveData();
  clock_->Advance(18 * kSecond);
  EXPECT_TRUE(Probes().empty());
  EXPECT_EQ(Delta()[kRescheduled], 1);
  ExpectProbeAfter(10 * kSecond);
}

// A cycle ends at the first unanswered probe, or after the last cliff's
// pong, and counts the highest cliff answered.
TEST_F(LifetimeProbeTest, CycleCountsTheHighestCliffAnswered) {
  const struct {
    int pongs;
    size_t counter;
  } cases[] = {{0, kNoCliff}, {1, kAt10}, {2, kAt30}, {3, kAt60}};
  const Duration waits[] = {3 * kSecond, 28 * kSecond, 58 * kSecond};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pongs);
    clock_ = qvtime::FakeClock::New();
    Start();
    GoIdle(5 * kSecond);
    for (int i = 0; i < c.pongs; i++) {
      ExpectProbeAfter(waits[i]);
      AnswerProbe();
    }
    if (c.pongs < 3) {
      ExpectProbeAfter(waits[c.pongs]);
      clock_->Advance(5 * kSecond);  // the probe times out
      EXPECT_TRUE(Probes().empty());
    }
    Counts d = Delta();
    EXPECT_EQ(d[kCycles], 1);
    EXPECT_EQ(d[kCliffsDone], c.pongs < 3 ? c.pongs + 1 : 3);
    for (size_t k : {kNoCliff, kAt10, kAt30, kAt60}) EXPECT_EQ(d[k], k == c.counter ? 1 : 0) << k;
    conn_->Close();
  }
}

// A pong that comes late from an address the socket does not know leaves
// the path silent longer than the next cliff wants: that probe is missed,
// and the next idle session resumes the cycle at the same cliff.
TEST_F(LifetimeProbeTest, MissedCliffResumesAtTheNextIdleSession) {
  Start();
  GoIdle(5 * kSecond);
  ExpectProbeAfter(3 * kSecond);
  clock_->Advance(kSecond);
  auto p = Probes();
  ASSERT_EQ(p.size(), 1u);
  disco::Pong pong{p[0].tx, netip::MustParseAddrPort("192.0.2.1:1")};
  conn_->HandleDiscoMessage(peer_.Seal(conn_->DiscoPublicKey(), pong),
                            EpAddr{netip::MustParseAddrPort("127.0.0.1:1"), {}}, false, {}, kRxPathUDP);
  clock_->Advance(28 * kSecond);
  EXPECT_TRUE(Probes().empty());
  EXPECT_EQ(Delta()[kMissed], 1);
  EXPECT_EQ(Delta()[kCycles], 0);
  GoIdle(5 * kSecond);
  ExpectProbeAfter(23 * kSecond);  // the 30 s cliff
}

// Stopping the endpoint ends a cycle whose probe is out like a failed probe.
TEST_F(LifetimeProbeTest, ResetCountsAnOutstandingProbeAsFailed) {
  Start();
  GoIdle(5 * kSecond);
  ExpectProbeAfter(3 * kSecond);
  AnswerProbe();
  ExpectProbeAfter(28 * kSecond);
  ep_->StopAndReset();
  Counts d = Delta();
  EXPECT_EQ(d[kCycles], 1);
  EXPECT_EQ(d[kAt10], 1);
  clock_->Advance(kMinute);
  EXPECT_TRUE(Probes().empty());
}

// After a cycle, idle heartbeats start none until 24 h after its first
// probe.
TEST_F(LifetimeProbeTest, NextCycleWaitsADay) {
  Start();
  GoIdle(5 * kSecond);
  ExpectProbeAfter(3 * kSecond);
  const Time first_probe = clock_->Now();
  for (Duration wait : {28 * kSecond, 58 * kSecond}) {
    AnswerProbe();
    ExpectProbeAfter(wait);
  }
  AnswerProbe();
  ASSERT_EQ(Delta()[kAt60], 1);

  const int64_t scheduled = Delta()[kScheduled];
  clock_->Advance(first_probe.Add(24 * kHour).Sub(clock_->Now()) - 51 * kSecond);
  GoIdle(5 * kSecond);  // 1 s short of a day since the first probe
  EXPECT_EQ(Delta()[kScheduled], scheduled);
  GoIdle(5 * kSecond);
  EXPECT_EQ(Delta()[kScheduled], scheduled + 1);
  ExpectProbeAfter(3 * kSecond);
}

// A new best path, while the next probe waits or while a probe is out,
// resets the cycle without counting it.
TEST_F(LifetimeProbeTest, BestPathChangeResetsWithoutCounting) {
  for (bool probe_out : {false, true}) {
    SCOPED_TRACE(probe_out);
    clock_ = qvtime::FakeClock::New();
    Start();
    GoIdle(5 * kSecond);
    ExpectProbeAfter(3 * kSecond);
    if (!probe_out) AnswerProbe();
    conn_->SetBestAddrForTesting(peer_.node.Public(), EpAddr{other_.Addr(), {}});
    if (probe_out) AnswerProbe();
    clock_->Advance(kMinute);
    EXPECT_TRUE(Probes().empty());
    Counts d = Delta();
    EXPECT_EQ(d[kCliffsDone], probe_out ? 0 : 1);
    for (size_t k : {kCycles, kMissed, kNoCliff, kAt10, kAt30, kAt60}) EXPECT_EQ(d[k], 0) << k;
    conn_->Close();
  }
}

// No cycle starts on the side whose key sorts last, with silent disco on,
// or with probing off (an invalid configuration does not turn it on).
TEST_F(LifetimeProbeTest, NoCycleStarts) {
  const ProbeUDPLifetimeConfig invalid{{4 * kSecond, 10 * kSecond}, kHour};
  enum What { kPeerSortsFirst, kSilentDisco, kInvalidConfig };
  for (What w : {kPeerSortsFirst, kSilentDisco, kInvalidConfig}) {
    SCOPED_TRACE(w);
    clock_ = qvtime::FakeClock::New();
    Start(w != kPeerSortsFirst);
    if (w == kInvalidConfig) {
      conn_->SetProbeUDPLifetime(false);
      ep_->SetProbeUDPLifetimeConfigForTesting(invalid);
    }
    if (w == kSilentDisco) {
      SendData();
      conn_->SetSilentDisco(true);
      clock_->Advance(45 * kSecond);
      ReceiveData();
      clock_->Advance(5 * kSecond);
      ep_->HeartbeatForTesting();
    } else {
      GoIdle(5 * kSecond);
    }
    clock_->Advance(kMinute);
    EXPECT_TRUE(Probes().empty());
    EXPECT_EQ(Delta()[kScheduled], 0);
    conn_->Close();
  }
}

// An invalid configuration leaves a running cycle as it is.
TEST_F(LifetimeProbeTest, InvalidConfigIsIgnored) {
  Start();
  GoIdle(5 * kSecond);
  ep_->SetProbeUDPLifetimeConfigForTesting({{30 * kSecond, 10 * kSecond}, kHour});
  ExpectProbeAfter(3 * kSecond);
}

}  // namespace
}  // namespace halvern::magicsock
