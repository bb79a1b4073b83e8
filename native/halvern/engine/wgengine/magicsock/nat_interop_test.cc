// Two nodes behind routers that masquerade, meeting through our relay
// server (the world of nattest/nat_world.h). The namespaces and the relay
// serve every test; each test starts its own pair of nodes on ports of its
// own.
#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/sprintf.h"
#include "platform/wireguard/wgtest/traffic.h"
#include "wgengine/magicsock/nattest/nat_world.h"
#include "wgengine/magicsock/nattest/paced_stream.h"

namespace halvern::magicsock {
namespace {

// Hang guards on real time, each at least three times the slowest figure a
// quiet machine showed (the tests print theirs); how fast these paths are
// is measured by bench/nat_recovery.
// A fresh pair settles: its direct path found, or relayed traffic flowing.
constexpr double kSettledBound = 90;        // quiet: 5.4-21 s
constexpr double kRelayFallbackBound = 21;  // quiet: 6.5-6.7 s
constexpr double kDirectAgainBound = 30;    // quiet: 0.4-5.1 s
constexpr double kRenumberedBound = 60;     // quiet: 7-17 s
constexpr double kRelayBackBound = 10;      // quiet: 2.1 s
constexpr int kReachSeconds = 30;           // quiet: 6 s

constexpr auto kRelayOutage = std::chrono::seconds(10);

// The most connection attempts that fit in `seconds` when each failure n is
// followed by a wait of at least half of min(n² × 10 ms, 5 s): the relay
// client's back-off at its least random factor.
constexpr int BackOffDials(double seconds) {
  int dials = 1;
  for (double t = 0;; dials++) {
    t += 0.5 * std::min(0.01 * dials * dials, 5.0);
    if (t > seconds) return dials;
  }
}

// Wall-clock seconds as the node logs stamp their lines.
std::string WallStamp() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return Sprintf("%d.%03d", int64_t(ts.tv_sec), int64_t(ts.tv_nsec / 1000000));
}

class NatInteropTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    skip_ = nattest::World::Unavailable();
    if (!skip_.empty()) return;
    auto w = nattest::World::Create();
    if (w.ok()) world_ = std::move(*w);
    else setup_error_ = w.error();
  }

  static void TearDownTestSuite() { world_.reset(); }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << "NAT interop tests skipped: " << skip_;
    ASSERT_FALSE(setup_error_) << "network setup: " << setup_error_.Message();
  }

  void TearDown() override {
    // A failed test keeps the nodes' logs to read.
    for (nattest::Node* n : {&a_, &b_}) n->Stop(HasFailure());
    if (world_) {
      Error err = world_->Reset();
      EXPECT_FALSE(err) << err.Message();
    }
  }

  const nstest::Namespace& ns(nattest::Side s) const { return world_->ns(s); }

  static inline std::string skip_;
  static inline Error setup_error_;
  static inline std::unique_ptr<nattest::World> world_;
  nattest::Node a_, b_;
};

TEST_F(NatInteropTest, DiscoFindsTheDirectPathToPresetRouterAddresses) {
  constexpr uint16_t kPort = 41641;
  ASSERT_FALSE(world_->StartNode(a_, nattest::Side::kA, nattest::kTunnelA, kPort, false));
  ASSERT_FALSE(world_->StartNode(b_, nattest::Side::kB, nattest::kTunnelB, kPort, false));
  nattest::World::Introduce(a_, b_, Sprintf("%s:%d", nattest::kWanB, kPort));
  nattest::World::Introduce(b_, a_, Sprintf("%s:%d", nattest::kWanA, kPort));

  // Both sides start at once, as after a call-me-maybe: each one's pings
  // open its own router's mapping for the other's.
  const auto start = nattest::Clock::now();
  Error ab, ba;
  std::thread t([&] { ba = wireguard::Reach(ns(nattest::Side::kB), ns(nattest::Side::kA), a_.tunnel_ip, kReachSeconds); });
  ab = wireguard::Reach(ns(nattest::Side::kA), ns(nattest::Side::kB), b_.tunnel_ip, kReachSeconds);
  t.join();
  ASSERT_FALSE(ab) << ab.Message();
  ASSERT_FALSE(ba) << ba.Message();
  printf("reached both ways after %.1f s\n", nattest::Seconds(nattest::Clock::now() - start));

  Error err = wireguard::Transfer(ns(nattest::Side::kA), ns(nattest::Side::kB), b_.tunnel_ip, 16, world_->suffix());
  ASSERT_FALSE(err) << err.Message();
  std::string st = a_.Status();
  EXPECT_EQ(nattest::Field(st, "BestAddr"), Sprintf("%s:%d", nattest::kWanB, kPort)) << st;
  EXPECT_GT(nattest::Metric(st, "outboundBytesIPv4Total"), 16 << 20);
  EXPECT_GT(nattest::Metric(st, "magicsock_disco_recv_pong"), 0);
  EXPECT_GT(nattest::Metric(b_.Status(), "magicsock_disco_recv_ping"), 0);
}

// STUN and call-me-maybe over the relay find the direct path; cutting UDP
// between the routers moves the stream to the relay, and healing it brings
// the direct path back, all under one TCP connection.
TEST_F(NatInteropTest, StreamMovesToTheRelayAndBackWithoutReconnecting) {
  constexpr uint16_t kPort = 41651;
  ASSERT_FALSE(world_->StartRelayedPair(a_, b_, kPort));
  nattest::PacedStream stream(ns(nattest::Side::kA), ns(nattest::Side::kB), b_.tunnel_ip, world_->suffix());

  const std::string a_public = Sprintf("%s:%d", nattest::kWanA, kPort);
  const std::string b_public = Sprintf("%s:%d", nattest::kWanB, kPort);
  auto direct = [&] { return a_.TrustedPath() == b_public && b_.TrustedPath() == a_public; };
  auto found = nattest::TimeUntil(nattest::Clock::now(), kSettledBound, direct);
  ASSERT_TRUE(found) << "no direct path\n" << a_.Status() << "\n" << b_.Status();
  printf("direct path found after %.1f s\n", *found);

  // Relayed: data reaches b over the relay, so its relay counter climbs.
  const int64_t relayed_before = nattest::Metric(b_.Status(), "inboundPacketsZUZUTotal");
  ASSERT_FALSE(world_->Cut(true));
  const auto cut = nattest::Clock::now();
  printf("UDP between the routers cut at %s\n", WallStamp().c_str());
  auto relayed = nattest::TimeUntil(cut, kRelayFallbackBound,
                           [&] { return nattest::Metric(b_.Status(), "inboundPacketsZUZUTotal") >= relayed_before + 10; });
  ASSERT_TRUE(relayed) << "not relayed within " << kRelayFallbackBound << " s\n" << a_.Status();
  printf("relayed %.1f s after the cut\n", *relayed);

  // Direct again: trusted on both sides and data arriving over UDP.
  const int64_t direct_before = nattest::Metric(b_.Status(), "inboundPacketsIPv4Total");
  ASSERT_FALSE(world_->Cut(false));
  const auto healed = nattest::Clock::now();
  printf("cut healed at %s\n", WallStamp().c_str());
  auto back = nattest::TimeUntil(healed, kDirectAgainBound, [&] {
    return direct() && nattest::Metric(b_.Status(), "inboundPacketsIPv4Total") >= direct_before + 10;
  });
  ASSERT_TRUE(back) << "not direct again within " << kDirectAgainBound << " s\n" << a_.Status() << "\n" << b_.Status();
  printf("direct again %.1f s after the heal\n", *back);

  Error err = stream.Finish();
  EXPECT_FALSE(err) << err.Message();
}

// A's router gets another public address mid-transfer: its mapping and its
// node's relay connection start over, A advertises the new public endpoint
// in place of the old, and the direct path comes back at the new address,
// all under one TCP connection.
TEST_F(NatInteropTest, DirectPathReturnsAfterARouterIsRenumbered) {
  constexpr uint16_t kPort = 41681;
  ASSERT_FALSE(world_->StartRelayedPair(a_, b_, kPort));
  nattest::PacedStream stream(ns(nattest::Side::kA), ns(nattest::Side::kB), b_.tunnel_ip, world_->suffix());

  const std::string b_public = Sprintf("%s:%d", nattest::kWanB, kPort);
  auto direct_via = [&](const char* a_wan) {
    return a_.TrustedPath() == b_public && b_.TrustedPath() == Sprintf("%s:%d", a_wan, kPort);
  };
  auto found = nattest::TimeUntil(nattest::Clock::now(), kSettledBound, [&] { return direct_via(nattest::kWanA); });
  ASSERT_TRUE(found) << "no direct path\n" << a_.Status() << "\n" << b_.Status();
  printf("direct path found after %.1f s\n", *found);

  auto advertises = [](const std::vector<std::string>& eps, const char* wan) {
    const std::string prefix = Sprintf("%s:", wan);
    return std::any_of(eps.begin(), eps.end(), [&](const std::string& e) { return e.starts_with(prefix); });
  };
  ASSERT_TRUE(advertises(nattest::AdvertisedEndpoints(a_.Status()), nattest::kWanA)) << a_.Status();

  ASSERT_FALSE(world_->SetWanAddress(nattest::Side::kA, nattest::kOtherWanA));
  const auto moved = nattest::Clock::now();
  printf("router A renumbered at %s\n", WallStamp().c_str());
  const int64_t direct_before = nattest::Metric(b_.Status(), "inboundPacketsIPv4Total");
  // The report that learns the new address no longer carries the old one.
  std::vector<std::string> eps;
  auto renumbered = nattest::TimeUntil(moved, kRenumberedBound, [&] {
    eps = nattest::AdvertisedEndpoints(a_.Status());
    return advertises(eps, nattest::kOtherWanA);
  });
  ASSERT_TRUE(renumbered) << "the new public address not advertised within " << kRenumberedBound << " s\n"
                          << a_.Status();
  EXPECT_FALSE(advertises(eps, nattest::kWanA)) << "the old public endpoint is still advertised\n" << a_.Status();
  printf("new public endpoint advertised %.1f s after the renumbering\n", *renumbered);
  auto back = nattest::TimeUntil(moved, kRenumberedBound, [&] {
    return direct_via(nattest::kOtherWanA) && nattest::Metric(b_.Status(), "inboundPacketsIPv4Total") >= direct_before + 10;
  });
  ASSERT_TRUE(back) << "not direct to the new address within " << kRenumberedBound << " s\n"
                    << a_.Status() << "\n" << b_.Status();
  printf("direct again %.1f s after the renumbering\n", *back);

  Error err = stream.Finish();
  EXPECT_FALSE(err) << err.Message();
}

// The relay server is away for a while under relay-only traffic: both nodes
// dial it at the pace of the back-off, however fast they send, and the
// traffic is back on the relay soon after the server returns.
TEST_F(NatInteropTest, RelayOutageRedialsAtTheBackOffPace) {
  constexpr uint16_t kPort = 41691;
  ASSERT_FALSE(world_->StartRelayedPair(a_, b_, kPort, {"QV_DEBUG_ALWAYS_USE_ZUZU=1"}));
  nattest::PacedStream stream(ns(nattest::Side::kA), ns(nattest::Side::kB), b_.tunnel_ip, world_->suffix());
  auto relayed = [&] { return nattest::Metric(b_.Status(), "inboundPacketsZUZUTotal"); };
  ASSERT_TRUE(nattest::TimeUntil(nattest::Clock::now(), kSettledBound, [&] { return relayed() >= 10; }))
      << "no relayed traffic\n" << a_.Status() << "\n" << b_.Status();

  auto dials = [&](nattest::Side s) {
    auto n = world_->RelayDials(s);
    EXPECT_TRUE(n.ok()) << n.error().Message();
    return n.ok() ? *n : 0;
  };
  const int64_t a_before = dials(nattest::Side::kA), b_before = dials(nattest::Side::kB);
  world_->StopRelay();
  const auto stopped = nattest::Clock::now();
  std::this_thread::sleep_for(kRelayOutage);
  const int64_t a_dials = dials(nattest::Side::kA) - a_before, b_dials = dials(nattest::Side::kB) - b_before;
  const double outage = nattest::Seconds(nattest::Clock::now() - stopped);
  const int64_t relayed_before = relayed();
  ASSERT_FALSE(world_->StartRelay());
  const auto restarted = nattest::Clock::now();
  printf("relay dials in %.1f s without the relay: a %d, b %d\n", outage, int(a_dials), int(b_dials));

  auto back = nattest::TimeUntil(restarted, kRelayBackBound, [&] { return relayed() >= relayed_before + 10; });
  ASSERT_TRUE(back) << "not relayed again within " << kRelayBackBound << " s\n" << a_.Status() << "\n" << b_.Status();
  printf("relayed again %.1f s after the restart\n", *back);
  // The reader and the writer of a relay connection may each dial after a
  // failure, each at that pace.
  const int max_dials = 2 * BackOffDials(outage);
  EXPECT_LE(a_dials, max_dials);
  EXPECT_LE(b_dials, max_dials);

  Error err = stream.Finish();
  EXPECT_FALSE(err) << err.Message();
}

// A NAT that maps each flow to a new port defeats the direct path: the pair
// stays on the relay, and the data still arrives whole.
TEST_F(NatInteropTest, RandomPortNATsStayRelayed) {
  constexpr uint16_t kPort = 41661;
  ASSERT_FALSE(world_->SetMasquerade(nattest::Side::kA, true));
  ASSERT_FALSE(world_->SetMasquerade(nattest::Side::kB, true));
  ASSERT_FALSE(world_->StartRelayedPair(a_, b_, kPort));
  nattest::PacedStream stream(ns(nattest::Side::kA), ns(nattest::Side::kB), b_.tunnel_ip, world_->suffix());
  // Until both have called and pinged each other, with the stream
  // flowing over the relay meanwhile; no path may be trusted at any time.
  std::string a_path, b_path;
  const int64_t relayed_before = nattest::Metric(b_.Status(), "inboundPacketsZUZUTotal");
  auto settled = nattest::TimeUntil(nattest::Clock::now(), kSettledBound, [&] {
    const std::string a = a_.Status(), b = b_.Status();
    a_path += nattest::TrustedPath(a);
    b_path += nattest::TrustedPath(b);
    return nattest::Metric(a, "magicsock_disco_recv_callmemaybe") > 0 && nattest::Metric(b, "magicsock_disco_recv_callmemaybe") > 0 &&
           nattest::Metric(a, "magicsock_disco_sent_udp") >= 4 && nattest::Metric(b, "magicsock_disco_sent_udp") >= 4 &&
           nattest::Metric(b, "inboundPacketsZUZUTotal") > relayed_before + 100;
  });
  ASSERT_TRUE(settled) << a_.Status() << "\n" << b_.Status();
  printf("called and pinged both ways, relaying, after %.1f s\n", *settled);
  Error err = stream.Finish();
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(a_path, "");
  EXPECT_EQ(b_path, "");
}

// With the always-relay knob neither node sends or takes a packet directly.
TEST_F(NatInteropTest, AlwaysRelayKnobKeepsEveryPacketOnTheRelay) {
  constexpr uint16_t kPort = 41671;
  ASSERT_FALSE(world_->StartRelayedPair(a_, b_, kPort, {"QV_DEBUG_ALWAYS_USE_ZUZU=1"}));
  Error err = wireguard::Transfer(ns(nattest::Side::kA), ns(nattest::Side::kB), b_.tunnel_ip, 4, world_->suffix());
  ASSERT_FALSE(err) << err.Message();
  for (nattest::Node* n : {&a_, &b_}) {
    std::string st = n->Status();
    EXPECT_GT(nattest::Metric(st, "inboundBytesZUZUTotal"), 0) << st;
    for (const char* name : {"inboundPacketsIPv4Total", "inboundPacketsIPv6Total", "outboundPacketsIPv4Total",
                             "outboundPacketsIPv6Total"}) {
      EXPECT_EQ(nattest::Metric(st, name), 0) << name << "\n" << st;
    }
  }
}

}  // namespace
}  // namespace halvern::magicsock
