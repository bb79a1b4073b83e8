// The host's estimator on a fake clock: its start values and caps, the
// push rule, the application-limited hold, per-stream rates, outside
// signals and the probe floor.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include "halvern/bridge/deskstream_gcc.h"
#include "platform/rtp/wire.h"
#include "qvtime/fake_clock.h"

namespace halvern::bridge {
namespace {

using std::chrono::milliseconds;

struct Estimator {
  std::shared_ptr<qvtime::FakeClock> clock = qvtime::FakeClock::New();
  std::shared_ptr<std::atomic<int64_t>> cap = std::make_shared<std::atomic<int64_t>>(0);
  std::shared_ptr<deskBandwidthEstimator> e;

  explicit Estimator(int64_t start = 0, int64_t relay_cap = 0) {
    *cap = relay_cap;
    auto c = cap;
    e = deskBandwidthEstimator::Create(start, [c] { return c->load(); }, clock);
  }
  // Packets of 12 header bytes and `payload` bytes on one stream.
  void Send(uint32_t ssrc, int packets, size_t payload) {
    rtp::Header h;
    h.ssrc = ssrc;
    for (int i = 0; i < packets; ++i) e->onSent(h, payload);
  }
};

TEST(DeskEstimator, StartValues) {
  struct Case {
    int64_t start, cap, want;
  };
  for (const Case& c : std::vector<Case>{{0, 0, 3'110'400}, {0, 2'000'000, 1'400'000}, {4'000'000, 0, 4'000'000}}) {
    Estimator est(c.start, c.cap);
    ASSERT_TRUE(est.e);
    EXPECT_EQ(est.e->pushed(), c.want);
    EXPECT_EQ(est.e->alrStats().proven, c.want);
    EXPECT_EQ(est.e->probeFloor(), c.want);
  }
}

TEST(DeskEstimator, Caps) {
  Estimator est;
  EXPECT_EQ(est.e->clampTarget(100'000), 540'000);
  EXPECT_EQ(est.e->clampTarget(9'000'000), 6'000'000);
  EXPECT_EQ(est.e->sustainedCap(), 0);
  *est.cap = 500'000;
  EXPECT_EQ(est.e->clampTarget(100'000), 500'000);  // a lower relay cap beats the floor
  EXPECT_EQ(est.e->sustainedCap(), 350'000);

  EXPECT_EQ(est.e->maxTarget(), 6'000'000);  // no source
  for (auto [source, want] : std::vector<std::pair<int64_t, int64_t>>{{4'000'000, 6'000'000},
                                                                      {12'000'000, 10'000'000},
                                                                      {8'000'000, 8'000'000}}) {
    est.e->maxTargetSource = [s = source] { return s; };
    EXPECT_EQ(est.e->maxTarget(), want) << source;
  }
}

TEST(DeskEstimator, PushesOnlyAMoveOfFivePercentAndAtMostOnceASecond) {
  Estimator est;
  const Time t0 = est.clock->Now();
  // The platform estimate is the start rate: within 5% of the last push.
  EXPECT_EQ(est.e->maybePushRate(t0), 0);
  // The decision counts: nothing for a second after it, even a large move.
  *est.cap = 2'000'000;
  EXPECT_EQ(est.e->maybePushRate(t0.Add(milliseconds(500))), 0);
  EXPECT_EQ(est.e->maybePushRate(t0.Add(milliseconds(1000))), 2'000'000);
  EXPECT_EQ(est.e->pushed(), 2'000'000);
  // A cleared cap clears the spacing: the next feedback may push at once.
  *est.cap = 0;
  EXPECT_EQ(est.e->maybePushRate(t0.Add(milliseconds(1100))), 0);
  est.e->onCapChanged();
  EXPECT_GT(est.e->maybePushRate(t0.Add(milliseconds(1200))), 2'000'000);
}

TEST(DeskEstimator, CapChangeKeepsTheLoweredProvenRate) {
  Estimator est(0, 2'000'000);
  *est.cap = 0;
  est.e->onCapChanged();
  EXPECT_EQ(est.e->alrStats().proven, 1'400'000);
}

TEST(DeskEstimator, OutsideCongestionAtMostOnceASecond) {
  Estimator est;
  const int64_t first = est.e->noteExternalCongestion("resend queue full");
  EXPECT_EQ(first, 2'488'320);  // 0.8 x 3,110,400
  est.clock->Advance(milliseconds(500));
  EXPECT_EQ(est.e->noteExternalCongestion("send wedge"), 0);
  EXPECT_EQ(est.e->pushed(), first);
  EXPECT_EQ(est.e->alrStats().proven, first);
  est.clock->Advance(milliseconds(500));
  EXPECT_EQ(est.e->noteExternalCongestion("send wedge"), 1'990'656);
}

TEST(DeskEstimator, RouteResetHoldsAtAShareOfTheCap) {
  Estimator est(0, 2'000'000);
  EXPECT_EQ(est.e->resetForRoute(), 840'000);  // 0.6 x 1,400,000
  EXPECT_TRUE(est.e->alrStats().held);
  Estimator plain;
  EXPECT_EQ(plain.e->resetForRoute(), 2'177'280);  // 0.7 x 3,110,400
}

TEST(DeskEstimator, StaticScreenHoldsAtTheProvenRate) {
  Estimator est;
  est.e->addStream(1);
  const bwe::Stats calm;
  Time t = est.clock->Now();
  EXPECT_EQ(est.e->holdIfAppLimited(3'110'400, &calm, t), 3'110'400);  // starts the window
  // 100 kbit/s for 500 ms: far below 65% of the pushed rate.
  est.Send(1, 5, 1238);
  t = t.Add(milliseconds(500));
  EXPECT_EQ(est.e->holdIfAppLimited(9'000'000, &calm, t), 3'110'400);
  EXPECT_TRUE(est.e->alrStats().held);
  for (int i = 0; i < 4; ++i) {
    t = t.Add(milliseconds(500));
    EXPECT_EQ(est.e->holdIfAppLimited(9'000'000 + i * 1'000'000, &calm, t), 3'110'400);
  }
  // Busy again: 4 Mbit/s for a window lifts the hold and the proven rate.
  est.Send(1, 200, 1238);
  t = t.Add(milliseconds(500));
  EXPECT_EQ(est.e->holdIfAppLimited(4'500'000, &calm, t), 4'500'000);
  EXPECT_FALSE(est.e->alrStats().held);
  EXPECT_EQ(est.e->alrStats().proven, 4'000'000);
}

// A held sender's floor does not climb past what it sends, and overuse and
// loss still bring its proven rate down.
TEST(DeskEstimator, AHeldSenderIsNotProbedUpAndStillYieldsToCongestion) {
  Estimator est;
  est.e->addStream(1);
  const bwe::Stats calm;
  Time t = est.clock->Now();
  (void)est.e->holdIfAppLimited(3'110'400, &calm, t);
  est.Send(1, 50, 1238);  // 1 Mbit/s for 500 ms
  t = t.Add(milliseconds(500));
  EXPECT_EQ(est.e->holdIfAppLimited(3'110'400, &calm, t), 3'110'400);
  ASSERT_TRUE(est.e->alrStats().held);
  for (int i = 0; i <= 10; i += 2) est.e->updateProbeState(calm, t.Add(i * kSecond));
  EXPECT_EQ(est.e->probeFloor(), 3'110'400) << "1.5 x 1 Mbit/s is below the floor already";
  EXPECT_EQ(est.e->targetAt(t.Add(10 * kSecond)), 3'110'400);

  bwe::Stats over;
  over.usage = bwe::Usage::kOveruse;
  over.delay_based_bps = 800'000;
  t = t.Add(11 * kSecond);
  EXPECT_EQ(est.e->holdIfAppLimited(800'000, &over, t), 2'643'840);  // 0.85 x proven
  est.e->updateProbeState(over, t);
  EXPECT_EQ(est.e->probeFloor(), 2'643'840) << "a congested link drops the floor to the proven rate";
  EXPECT_TRUE(est.e->alrStats().held);

  bwe::Stats lossy;
  lossy.average_loss = 0.2;
  lossy.loss_based_bps = 600'000;
  t = t.Add(kSecond);
  (void)est.e->holdIfAppLimited(2'000'000, &lossy, t);
  EXPECT_EQ(est.e->holdIfAppLimited(2'000'000, &lossy, t.Add(kSecond)), 2'379'456);  // 0.9 x proven
  EXPECT_EQ(est.e->probeFloor(), 2'379'456);
}

TEST(DeskEstimator, RateIsPerStream) {
  Estimator est;
  for (uint32_t ssrc : {1u, 2u, 3u}) est.e->addStream(ssrc);
  EXPECT_EQ(est.e->fanOut(), 3);
  const bwe::Stats calm;
  const Time t = est.clock->Now();
  (void)est.e->holdIfAppLimited(3'000'000, &calm, t);
  est.Send(2, 300, 1238);  // 375,000 bytes: 3 Mbit in one second
  (void)est.e->holdIfAppLimited(3'000'000, &calm, t.Add(kSecond));
  EXPECT_EQ(est.e->alrStats().rate, 1'000'000);
  // An unregistered stream's packets are not counted.
  est.e->removeStream(2);
  const uint64_t before = est.e->sent();
  est.Send(2, 10, 1238);
  EXPECT_EQ(est.e->sent(), before);
  EXPECT_EQ(est.e->fanOut(), 2);
}

TEST(DeskEstimator, OveruseStepsTheProvenRateDown) {
  Estimator est;
  const bwe::Stats calm;
  Time t = est.clock->Now();
  (void)est.e->holdIfAppLimited(3'110'400, &calm, t);
  bwe::Stats over;
  over.usage = bwe::Usage::kOveruse;
  over.delay_based_bps = 2'000'000;
  t = t.Add(milliseconds(100));
  EXPECT_EQ(est.e->holdIfAppLimited(2'000'000, &over, t), 2'643'840);  // 0.85 x proven
  // The same overuse target, or a new one within 500 ms, steps no further.
  over.delay_based_bps = 1'900'000;
  EXPECT_EQ(est.e->holdIfAppLimited(1'900'000, &over, t.Add(milliseconds(200))), 2'643'840);
  EXPECT_EQ(est.e->holdIfAppLimited(1'900'000, &over, t.Add(milliseconds(500))), 2'247'264);
}

TEST(DeskEstimator, ProbeStepBelowTheFloorStoresTheCap) {
  Estimator est;
  *est.cap = 2'000'000;  // raised after the start: the probe floor is still 3,110,400
  bwe::Stats calm;
  const Time t = est.clock->Now();
  est.e->updateProbeState(calm, t);
  est.e->updateProbeState(calm, t.Add(2 * kSecond));
  EXPECT_EQ(est.e->probeFloor(), 1'400'000);
  // Without a cap a calm link steps by 10% every 2 s.
  Estimator free;
  free.e->updateProbeState(calm, t);
  free.e->updateProbeState(calm, t.Add(2 * kSecond));
  free.e->updateProbeState(calm, t.Add(3 * kSecond));
  EXPECT_EQ(free.e->probeFloor(), 3'421'440);
  free.e->updateProbeState(calm, t.Add(4 * kSecond));
  EXPECT_EQ(free.e->probeFloor(), 3'763'584);
}

// A tail-drop queue that stays full delays every packet alike: no delay
// trend, so the delay-based estimate holds while half of what is sent is
// lost. The target must follow the loss-based bound down.
TEST(DeskEstimator, HeavyLossWithoutADelayTrendBringsTheTargetDown) {
  Estimator est(2'000'000);
  constexpr uint32_t kSSRC = 9;
  est.e->addStream(kSSRC);
  uint16_t seq = 0;
  int64_t pushed = 0;
  for (int round = 0; round < 100; ++round) {  // 5 s of 50 ms feedback
    rtp::TransportFeedback fb;
    fb.base_seq = seq;
    // A constant delay: arrivals as regular as the sends, 50 ms a round.
    fb.reference_time = 0;
    fb.feedback_count = uint8_t(round);
    for (int i = 0; i < 10; ++i) {  // 10 packets of about 1,200 bytes per 50 ms: 2 Mbit/s
      rtp::Packet p;
      p.header.ssrc = kSSRC;
      ASSERT_FALSE(stampTWCC(p, seq));
      est.e->onSent(p.header, 1'200);
      const bool got = i % 2 == 0;
      fb.packets.push_back({.seq = seq++, .received = got, .delta = !got ? 0 : i == 0 ? round * 200 : 40});
      est.clock->Advance(milliseconds(5));
    }
    ASSERT_FALSE(est.e->onFeedback(std::vector<rtp::TransportFeedback>{fb}));
    if (const int64_t r = est.e->maybePushRate(est.clock->Now()); r > 0) pushed = r;
  }
  const bwe::Stats st = est.e->stats();
  EXPECT_LT(st.loss_based_bps, st.delay_based_bps);
  EXPECT_GT(st.delay_based_bps, 1'000'000) << "the delay signal alone keeps the rate up";
  EXPECT_LE(pushed, 1'000'000) << "the link carries 1 Mbit/s";
}

TEST(DeskEstimator, StampAndRestamp) {
  Estimator est;
  rtp::Packet p;
  p.header.ssrc = 7;
  p.payload = {1, 2, 3};
  ASSERT_FALSE(stampTWCC(p, 0xABCD));
  const rtp::Extension* e = p.FindExtension(rtp::kExtTransportSeq);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->data, (rtp::Bytes{0xAB, 0xCD}));
  (void)est.e->nextSeq();
  Result<deskRestamped> r = restampTWCC(p.Marshal(), *est.e);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->payloadLen, 3u);
  EXPECT_EQ(r->packet.FindExtension(rtp::kExtTransportSeq)->data, (rtp::Bytes{0, 1}));
  EXPECT_FALSE(restampTWCC(std::vector<uint8_t>{0x80, 1}, *est.e).ok());
}

}  // namespace
}  // namespace halvern::bridge
