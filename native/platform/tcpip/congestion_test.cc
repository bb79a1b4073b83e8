// Congestion control arithmetic: NewReno (RFC 5681) and CUBIC (RFC 9438).
#include "platform/tcpip/congestion.h"

#include <gtest/gtest.h>

#include <cmath>

namespace halvern::tcpip {
namespace {

constexpr uint32_t kMss = 1000;
const Time kT0 = Time::Unix(1700000000, 0);

TEST(NewRenoTest, SlowStartThenLinearGrowthAndHalvingOnLoss) {
  NewReno r(kMss);
  EXPECT_EQ(r.cwnd(), 10 * kMss);  // RFC 6928
  // Slow start: cwnd grows by the bytes acknowledged (at most 2 MSS per ACK).
  r.OnAck(kMss, r.cwnd(), kT0, kMillisecond);
  EXPECT_EQ(r.cwnd(), 11 * kMss);
  r.OnLoss(20 * kMss, kT0);
  EXPECT_EQ(r.ssthresh(), 10 * kMss);
  EXPECT_EQ(r.cwnd(), 10 * kMss);
  // Congestion avoidance: one MSS per window acknowledged.
  for (int i = 0; i < 10; ++i) r.OnAck(kMss, r.cwnd(), kT0, kMillisecond);
  EXPECT_EQ(r.cwnd(), 11 * kMss);
  // Application-limited: no growth.
  r.OnAck(kMss, kMss, kT0, kMillisecond);
  EXPECT_EQ(r.cwnd(), 11 * kMss);
  r.OnRto(20 * kMss, kT0);
  EXPECT_EQ(r.cwnd(), kMss);
  EXPECT_EQ(r.ssthresh(), 10 * kMss);
}

TEST(CubicTest, FollowsTheCubicCurveAfterLoss) {
  Cubic c(kMss);
  c.set_cwnd(100 * kMss);
  c.OnLoss(100 * kMss, kT0);
  // RFC 9438 section 4.6: multiplicative decrease by beta = 0.7.
  EXPECT_EQ(c.cwnd(), 70 * kMss);
  EXPECT_EQ(c.ssthresh(), 70 * kMss);
  EXPECT_DOUBLE_EQ(c.w_max(), 100);
  // The first ACK starts the epoch; K = cbrt(W_max (1 - beta) / C).
  c.OnAck(kMss, c.cwnd(), kT0, 100 * kMillisecond);
  EXPECT_NEAR(c.k(), std::cbrt(100 * 0.3 / 0.4), 1e-9);
  EXPECT_NEAR(c.WCubic(c.k()), 100, 1e-9);  // back at W_max after K seconds
  // Growth is concave before K and reaches about W_max near K.
  Time now = kT0;
  for (int i = 0; i < 20000 && now.Sub(kT0) < std::chrono::duration_cast<Duration>(std::chrono::duration<double>(c.k())); ++i) {
    now = now.Add(kMillisecond);
    c.OnAck(kMss, c.cwnd(), now, 100 * kMillisecond);
  }
  EXPECT_NEAR(c.cwnd() / double(kMss), 100, 8);
  // Fast convergence: a loss below the previous W_max lowers W_max further.
  c.set_cwnd(90 * kMss);
  c.OnLoss(90 * kMss, now);
  EXPECT_DOUBLE_EQ(c.w_max(), 90 * (1 + 0.7) / 2);
}

TEST(CongestionTest, FactoryKnowsTheNames) {
  EXPECT_EQ(NewCongestionControl("reno", kMss)->Name(), "reno");
  EXPECT_EQ(NewCongestionControl("cubic", kMss)->Name(), "cubic");
  EXPECT_EQ(NewCongestionControl("bbr", kMss), nullptr);
}

}  // namespace
}  // namespace halvern::tcpip
