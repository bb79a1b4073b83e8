#include <gtest/gtest.h>

#include "halvern/bridge/bridge.h"
#include "halvern/bridge/bridge_test_util.h"

namespace halvern::bridge {
namespace {

using bridgetest::BridgeFixture;
using bridgetest::FakeApi;
using bridgetest::FakeMeshServer;

TEST(BridgeHasPortSuffix, Table) {
  struct Case {
    std::string_view in;
    bool want;
  } cases[] = {
      {"100.64.1.2:22", true},
      {"100.64.1.2", false},
      {"host.example:", true},
      {":22", false},
      {"host:2a2", false},
      {"[fd7a::1]:22", true},
      {"fd7a:115c:a1e0::1234", false},  // a bare IPv6 address ends in a group
      {"fd7a::1", false},
      {"[fd7a::1]", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(HasPortSuffix(c.in), c.want) << c.in;
}

TEST(BridgePing, TargetsDeadlinesAndAnswers) {
  BridgeFixture f;
  EXPECT_EQ(f.b->Ping("100.64.0.2", 100), R"({"ok":false,"error":"tunnel not running"})");
  auto srv = f.UpAndRunning();

  std::string bad = f.b->Ping("alpha.corv.example", 100);
  EXPECT_EQ(bad.rfind(R"({"ok":false,"error":"bad target: )", 0), 0u) << bad;

  const Time before = Time::Now();
  srv->Api([](FakeApi& a) {
    a.ping.LatencySeconds = 0.0125;
    a.ping.Endpoint = "192.0.2.7:41641";
  });
  EXPECT_EQ(f.b->Ping("100.64.0.2", 0), R"({"ok":true,"latencyMs":12.5,"via":"192.0.2.7:41641"})");
  auto deadline = srv->Api([](FakeApi& a) { return a.ping_deadline; });
  ASSERT_TRUE(deadline.has_value());
  const Duration left = deadline->Sub(before);
  EXPECT_GE(left, std::chrono::milliseconds(4900));
  EXPECT_LE(left, std::chrono::milliseconds(5900));
  EXPECT_EQ(srv->Api([](FakeApi& a) { return a.pings; }), std::vector<std::string>{"100.64.0.2 disco"});

  srv->Api([](FakeApi& a) { a.ping.ZUZURegionCode = "fra"; });
  EXPECT_EQ(f.b->Ping("fd7a:115c:a1e0::2", -3), R"({"ok":true,"latencyMs":12.5,"via":"fra"})");

  srv->Api([](FakeApi& a) { a.ping = {}; a.ping.Err = "no matching peer"; });
  EXPECT_EQ(f.b->Ping("100.64.9.9", 100), R"({"ok":false,"error":"no matching peer"})");

  // An unanswered ping ends at its own deadline.
  srv->Api([](FakeApi& a) { a.ping_waits = true; });
  EXPECT_EQ(f.b->Ping("100.64.0.2", 30), R"({"ok":false,"error":"error context deadline exceeded: "})");

  srv->start_err = Error::New("engine broke");
  EXPECT_EQ(f.b->Ping("100.64.0.2", 30), R"({"ok":false,"error":"no LocalClient: engine broke"})");
}

TEST(BridgeLogout, LogoutRebindAndNetworkChanged) {
  BridgeFixture f;
  EXPECT_EQ(f.b->Logout(), R"({"error":"tunnel not running","ok":false})");
  EXPECT_EQ(f.b->RebindMagicsock(), R"({"error":"tunnel not running","ok":false})");
  EXPECT_EQ(f.b->NetworkChanged(), R"({"error":"tunnel not running","ok":false})");
  auto srv = f.UpAndRunning();

  EXPECT_EQ(f.b->Logout(), R"({"ok":true})");
  srv->Api([](FakeApi& a) { a.logout_err = Error::New("404 Not Found: no logout"); });
  EXPECT_EQ(f.b->Logout(), R"({"error":"404 Not Found: no logout","ok":false})");
  EXPECT_EQ(srv->Api([](FakeApi& a) { return a.logouts; }), 2);
  // The bridge's state follows the engine's notification, not the call.
  EXPECT_EQ(nlohmann::json::parse(f.b->Status())["state"], "Running");

  const Time before = Time::Now();
  EXPECT_EQ(f.b->RebindMagicsock(), R"({"ok":true})");
  EXPECT_EQ(f.b->NetworkChanged(), R"({"ok":true})");
  EXPECT_EQ(srv->Api([](FakeApi& a) { return a.debug_actions; }), (std::vector<std::string>{"rebind", "rebind"}));
  auto deadline = srv->Api([](FakeApi& a) { return a.debug_deadline; });
  ASSERT_TRUE(deadline.has_value());
  EXPECT_LE(deadline->Sub(before), std::chrono::milliseconds(3900));
  srv->Api([](FakeApi& a) { a.debug_err = Error::New("error 500: rebind failed"); });
  EXPECT_EQ(f.b->NetworkChanged(), R"({"error":"error 500: rebind failed","ok":false})");
}

}  // namespace
}  // namespace halvern::bridge
