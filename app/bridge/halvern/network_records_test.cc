#include "app/bridge/halvern/network_records.h"

#include <gtest/gtest.h>

#include "app/bridge/halvern/errors.h"
#include "app/bridge/halvern/network_ops.h"
#include "app/bridge/halvern/testing/error_kind.h"

namespace velmora::bridge {
namespace {

using testing::ErrorKind;

TEST(NetworkRecordsTest, IntegerOnlyPortsRejectFractions) {
  EXPECT_EQ(ErrorKind(PortForward::fromJson(R"({"localPort":8080.0})").error()), "Type");
  EXPECT_EQ(PortForward::fromJson(R"({"ok":true,"localPort":8080,"token":"t"})")->localPort, 8080);
  EXPECT_EQ(*PortForward::fromJson(""), (PortForward{false, "", 0, "empty response"}));
  EXPECT_EQ(*PingResult::fromJson(""), (PingResult{false, 0.0, "", "empty"}));
  EXPECT_DOUBLE_EQ(PingResult::fromJson(R"({"ok":true,"latencyMs":12})")->latencyMs, 12.0);
  EXPECT_EQ(*ProxyStatus::fromJson(R"({"ok":false,"error":"bridge unavailable"})"),
            (ProxyStatus{false, "", "", "bridge unavailable"}));
}

TEST(NetworkRecordsTest, ActiveForwardsSkipIncompleteEntries) {
  halvern::Result<ActiveForwardsSnapshot> s = ActiveForwardsSnapshot::fromJson(
      R"({"byTarget":{"a":1.9,"b":"x","c":null},"withToken":[5,{"target":"h:1","localPort":2.5,"token":"t"},
          {"target":"h:2","localPort":3},{"target":"h:3","localPort":"x","token":"u"},{"token":"v","localPort":4}]})");
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_EQ(s->byTarget, (std::map<std::string, int64_t>{{"a", 1}}));
  EXPECT_EQ(s->withToken, (std::vector<ActiveForwardEntry>{{"h:1", 2, "t"}}));
  EXPECT_EQ(ErrorKind(ActiveForwardsSnapshot::fromJson(R"({"byTarget":[]})").error()), "Type");
  EXPECT_EQ(ErrorKind(ActiveForwardsSnapshot::fromJson(R"({"withToken":[{"target":5,"token":"t"}]})").error()), "Type");
  EXPECT_TRUE(ActiveForwardsSnapshot::fromJson(R"({"withToken":5})")->withToken.empty());
  EXPECT_EQ(testing::ErrorKind(ActiveForwardsSnapshot::fromJson("").error()), "Format");
}

TEST(NetworkRecordsTest, WakePeerListsRelaysAndFailures) {
  halvern::Result<WakePeerResult> w =
      WakePeerResult::fromJson(R"({"ok":["a",3],"failed":[{"name":"b","error":"down"}],"tried":2.2})");
  ASSERT_TRUE(w.ok()) << w.error().Message();
  EXPECT_EQ(w->ok, (std::vector<std::string>{"a", "3"}));
  EXPECT_EQ(w->failed, (std::vector<WakePeerFailure>{{"b", "down"}}));
  EXPECT_EQ(w->tried, 2);
  EXPECT_EQ(*WakePeerResult::fromJson(""), WakePeerResult{});
  EXPECT_EQ(ErrorKind(WakePeerResult::fromJson(R"({"ok":false,"error":"bridge unavailable"})").error()), "Type");
  EXPECT_EQ(ErrorKind(WakePeerResult::fromJson(R"({"failed":[1]})").error()), "Type");
}

TEST(FindOwnedCurrentNodeTest, PrefersTheAddressThenANumericNodeId) {
  auto peer = [](std::string id, std::string corv, std::string ipv4, bool shared) {
    PeerInfo p;
    p.id = std::move(id);
    p.corvheadNodeId = std::move(corv);
    p.ipv4 = std::move(ipv4);
    p.isShared = shared;
    return p;
  };
  const std::vector<PeerInfo> devices = {peer("a", "30", "100.64.0.9", true), peer("b", "12", "100.64.0.2", false),
                                         peer("12", "99", "100.64.0.3", false), peer("c", "31", "100.64.0.9", false)};
  struct Case {
    const char* ipv4;
    const char* node;
    const char* want;  // id, or "" for none
  } cases[] = {
      {"100.64.0.9", "", "c"},    // the shared device with that address is never returned
      {"100.64.0.7", "12", "b"},  // corvheadNodeId or id, first in order
      {"", "12", "b"},
      {"100.64.0.7", "x12", ""},
      {"", "30", ""},  // only the shared device has it
      {"", "", ""},
  };
  for (const Case& c : cases) {
    std::optional<PeerInfo> got = findOwnedCurrentNode(devices, c.ipv4, c.node);
    EXPECT_EQ(got ? got->id : "", c.want) << c.ipv4 << " " << c.node;
  }
}

}  // namespace
}  // namespace velmora::bridge
