#include "ipn/ipnlocal/expiry.h"

#include <chrono>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "control/controlclient/settings.h"
#include "ipn/ipnlocal/node_backend_test_util.h"
#include "qvtime/fake_clock.h"

namespace halvern::ipnlocal {
namespace {

using testing::TestNetMap;
using testing::TestNode;

class ExpiryTest : public ::testing::Test {
 protected:
  void TearDown() override {
    em_.reset();
    bus_->Close();
  }

  Time now() { return clock_->Now(); }
  // A peer whose key expires at `expiry` (zero: never).
  static corvcfg::Node expiringPeer(int64_t id, Time expiry) {
    auto n = TestNode(id, "p" + std::to_string(id) + ".corp.example.net.", {"100.64.0." + std::to_string(id) + "/32"});
    n.KeyExpiry = expiry;
    n.Endpoints = std::vector<netip::AddrPort>{netip::MustParseAddrPort("192.0.2.1:41641")};
    n.HomeZUZU = corvcfg::ZUZURegionID(7);
    return n;
  }
  std::shared_ptr<netmap::NetworkMap> mapWith(Time self_expiry, std::vector<corvcfg::Node> peers) {
    auto self = TestNode(1, "self.corp.example.net.", {"100.64.0.1/32"});
    self.KeyExpiry = self_expiry;
    return TestNetMap(self, std::move(peers));
  }

  testing::LogLines logs_;
  std::shared_ptr<qvtime::FakeClock> clock_ = qvtime::FakeClock::New();
  std::shared_ptr<eventbus::Bus> bus_ = eventbus::Bus::New();
  std::shared_ptr<expiryManager> em_ = expiryManager::New(logs_.Logf(), bus_, clock_);
};

TEST_F(ExpiryTest, ClockSkew) {
  em_->onControlTime(now().Add(59 * kSecond));
  EXPECT_EQ(em_->clockDelta(), Duration(0));
  em_->onControlTime(now().Add(-59 * kSecond));
  EXPECT_EQ(em_->clockDelta(), Duration(0));
  EXPECT_EQ(logs_.Count("setting clock delta"), 0u);
  em_->onControlTime(now().Add(61 * kSecond));
  EXPECT_EQ(em_->clockDelta(), 61 * kSecond);
  EXPECT_EQ(logs_.Count("[v1] netmap: flagExpiredPeers: setting clock delta to 1m1s"), 1u);
  em_->onControlTime(now());
  EXPECT_EQ(em_->clockDelta(), Duration(0));
}

// The coordination client's time event reaches the manager over the bus,
// until the manager is closed.
TEST_F(ExpiryTest, ServerTimeFromTheBus) {
  bool found = false;
  for (const auto& c : bus_->Debugger().Clients()) found = found || c->Name() == "ipnlocal.expiryManager";
  EXPECT_TRUE(found);
  auto pub = eventbus::Publish<controlclient::ControlTime>(bus_->Client("controlclient.Auto"));
  pub->Publish(controlclient::ControlTime{.ClientID = 1, .Value = now().Add(2 * kMinute)});
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (em_->clockDelta() == Duration(0) && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(em_->clockDelta(), 2 * kMinute);
}

TEST_F(ExpiryTest, FlagExpiredPeers) {
  const auto expired = expiringPeer(2, now().Add(-kSecond));
  const auto live = expiringPeer(3, now().Add(kHour));
  const auto never = expiringPeer(4, Time());
  auto nm = mapWith(now().Add(-kSecond), {expired, live, never});
  const corvcfg::NodeView original = nm->Peers->at(0);
  em_->flagExpiredPeers(*nm, now());

  const corvcfg::NodeView& p = nm->Peers->at(0);
  EXPECT_TRUE(p->Expired);
  EXPECT_FALSE(p->Endpoints.has_value());
  EXPECT_EQ(p->HomeZUZU, corvcfg::ZUZURegionID(0));
  EXPECT_NE(p->Key, expired.Key);
  const std::vector<uint8_t> marker = {0x6d, 0xa7, 0x74, 0xd5, 0xd7, 0x74};
  EXPECT_EQ(std::vector<uint8_t>(p->Key.Raw32().begin(), p->Key.Raw32().begin() + 6), marker);
  EXPECT_TRUE(std::equal(p->Key.Raw32().begin() + 6, p->Key.Raw32().end(), expired.Key.Raw32().begin() + 6));
  // A clone: the view the map held before is untouched.
  EXPECT_FALSE(original->Expired);
  EXPECT_EQ(original->Key, expired.Key);

  for (size_t i : {1, 2}) {
    EXPECT_FALSE(nm->Peers->at(i)->Expired);
    EXPECT_TRUE(nm->Peers->at(i)->Endpoints.has_value());
  }
  EXPECT_FALSE(nm->SelfNode->Expired);  // the self node is never marked here

  // The next map from the server still lists the peer: marked again, logged
  // once.
  auto next = mapWith(Time(), {expired, live, never});
  em_->flagExpiredPeers(*next, now());
  EXPECT_TRUE(next->Peers->at(0)->Expired);
  EXPECT_EQ(logs_.Count("[v1] netmap: flagExpiredPeers: clearing expired peer stable-2"), 1u);
  EXPECT_EQ(logs_.Count("clearing expired peer"), 1u);

  // Renewed, then expired again: logged again.
  em_->flagExpiredPeers(*mapWith(Time(), {expiringPeer(2, now().Add(kHour))}), now());
  em_->flagExpiredPeers(*mapWith(Time(), {expired}), now());
  EXPECT_EQ(logs_.Count("clearing expired peer stable-2"), 2u);
}

TEST_F(ExpiryTest, ClockBeforeEpoch) {
  const Time broken = Time::Unix(1600000000, 0);
  auto nm = mapWith(Time(), {expiringPeer(2, broken.Add(-kHour)), expiringPeer(3, broken.Add(kHour))});
  em_->flagExpiredPeers(*nm, broken);
  EXPECT_FALSE(nm->Peers->at(0)->Expired);
  EXPECT_TRUE(em_->nextPeerExpiry(nm.get(), broken).IsZero());
  EXPECT_EQ(logs_.Count("netmap: flagExpiredPeers: [unexpected] delta-adjusted current time is before hardcoded "
                        "epoch; skipping"),
            1u);
  EXPECT_EQ(logs_.Count("netmap: nextPeerExpiry: [unexpected] delta-adjusted current time is before hardcoded "
                        "epoch; skipping"),
            1u);
  EXPECT_EQ(flagExpiredPeersEpoch().Unix(), 1673373066);
}

TEST_F(ExpiryTest, NextPeerExpiry) {
  EXPECT_TRUE(em_->nextPeerExpiry(nullptr, now()).IsZero());
  EXPECT_TRUE(em_->nextPeerExpiry(mapWith(Time(), {expiringPeer(2, Time())}).get(), now()).IsZero());

  const Time in1h = now().Add(kHour), in2h = now().Add(2 * kHour);
  // The self node's expiry counts; expired or already marked peers do not.
  auto marked = expiringPeer(4, now().Add(kMinute));
  marked.Expired = true;
  EXPECT_EQ(em_->nextPeerExpiry(mapWith(in1h, {expiringPeer(2, in2h), marked}).get(), now()), in1h);
  EXPECT_EQ(em_->nextPeerExpiry(mapWith(in2h, {expiringPeer(2, in1h), expiringPeer(3, now().Add(-kSecond))}).get(),
                                now()),
            in1h);
  EXPECT_EQ(em_->nextPeerExpiry(mapWith(now().Add(-kSecond), {}).get(), now()), Time());
}

// The server's clock is 5 minutes behind: a key that expired 2 minutes ago
// by the local clock is still live by the corrected one, so the wake-up
// comes 30 s from now rather than in the past.
TEST_F(ExpiryTest, ServerBehind) {
  em_->onControlTime(now().Add(-5 * kMinute));
  ASSERT_EQ(em_->clockDelta(), -5 * kMinute);
  const Time expiry = now().Add(-2 * kMinute);
  auto nm = mapWith(Time(), {expiringPeer(2, expiry)});
  em_->flagExpiredPeers(*nm, now());
  EXPECT_FALSE(nm->Peers->at(0)->Expired);
  EXPECT_EQ(em_->nextPeerExpiry(nm.get(), now()), now().Add(30 * kSecond));
  EXPECT_EQ(logs_.Count("netmap: nextPeerExpiry: skipping nextExpiry \"2023-11-14T22:11:20Z\" before local time "
                        "\"2023-11-14T22:13:20Z\" due to clock skew"),
            1u)
      << ::testing::PrintToString(logs_.Lines());
}

}  // namespace
}  // namespace halvern::ipnlocal
