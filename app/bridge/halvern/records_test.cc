#include "app/bridge/halvern/records.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "app/bridge/halvern/errors.h"
#include "app/bridge/halvern/testing/error_kind.h"

namespace velmora::bridge {
namespace {

using testing::ErrorKind;

Json J(std::string_view text) { return Json::parse(text); }

TEST(TunnelStatusTest, ReadsKeysByTheirRules) {
  struct Case {
    const char* doc;
    std::function<void(const TunnelStatus&)> check;
  } cases[] = {
      {R"({"state":"running"})", [](auto& s) { EXPECT_EQ(s.state, TunnelState::unknown); }},
      {R"({"state":"NeedsLogin","loginURL":"https://l"})",
       [](auto& s) {
         EXPECT_EQ(s.state, TunnelState::needsLogin);
         EXPECT_EQ(s.loginURL, "https://l");
       }},
      {R"({"eventSeq":3.9})", [](auto& s) { EXPECT_EQ(s.eventSeq, 3); }},
      {R"({"eventSeq":-3.9})", [](auto& s) { EXPECT_EQ(s.eventSeq, -3); }},
      {R"({"dnsServers":["a",5,null]})", [](auto& s) { EXPECT_EQ(s.dnsServers, std::vector<std::string>{"a"}); }},
      {R"({"dnsServers":"a","advertiseRoutes":{}})",
       [](auto& s) {
         EXPECT_TRUE(s.dnsServers.empty());
         EXPECT_TRUE(s.advertiseRoutes.empty());
       }},
      {R"({"hostname":null,"type":"status","transfers":5})", [](auto& s) { EXPECT_EQ(s.hostname, ""); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    halvern::Result<TunnelStatus> s = TunnelStatus::fromJson(c.doc);
    ASSERT_TRUE(s.ok()) << s.error().Message();
    c.check(*s);
  }
  EXPECT_EQ(TunnelStatus::fromJson(R"({"state":"Running"})")->copyWith("n1").exitNodeID, "n1");
}

TEST(RecordsTest, WrongTypesAndOutOfRangeNumbersFailTheWholeRecord) {
  for (const char* doc : {R"({"eventSeq":"3"})", R"({"zividEZU":1})", R"({"state":true})", R"({"eventSeq":1e30})",
                          R"({"eventSeq":18446744073709551615})"}) {
    EXPECT_EQ(ErrorKind(TunnelStatus::fromJson(doc).error()), "Type") << doc;
  }
  EXPECT_EQ(ErrorKind(TunnelStatus::fromJson("[]").error()), "Type");
  EXPECT_EQ(testing::ErrorKind(TunnelStatus::fromJson("").error()), "Format");
  EXPECT_EQ(ErrorKind(SelfStatus::fromJson(R"({"uptimeSec":"9"})").error()), "Type");
}

TEST(SelfStatusTest, UptimeKeepsWholeSecondsAndEmptyTextsNeedNoDecoding) {
  halvern::Result<SelfStatus> s = SelfStatus::fromJson(R"({"uptimeSec":90.5,"exitNode":"e"})");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->uptime, std::chrono::seconds(90));
  EXPECT_EQ(s->rxBytes, 0);
  EXPECT_EQ(s->copyWith("f").exitNode, "f");
  EXPECT_EQ(*SelfStatus::fromJson(""), SelfStatus{});
  EXPECT_EQ(*SelfStatus::fromJson("{}"), SelfStatus{});
}

TEST(PeerInfoTest, ListsKeepTextFormsAndRejectNonLists) {
  halvern::Result<PeerInfo> p = PeerInfo::fromMap(J(R"({"forcedTags":["a",5,null,1.5,true],"macs":null})"));
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->forcedTags, (std::vector<std::string>{"a", "5", "null", "1.5", "true"}));
  EXPECT_TRUE(p->macs.empty());
  EXPECT_EQ(ErrorKind(PeerInfo::fromMap(J(R"({"forcedTags":"a"})")).error()), "Type");
  EXPECT_EQ(ErrorKind(PeerInfo::fromMap(J(R"({"hostname":5})")).error()), "Type");
  EXPECT_EQ(ErrorKind(PeerInfo::fromMap(J("[1]")).error()), "Type");
}

TEST(PeerInfoTest, DatesThatAreNoDatesAreAbsent) {
  for (const char* v : {R"("0001-01-01T00:00:00Z")", R"("")", "12", R"("not a date")", "null", R"("0000-06-01")"}) {
    halvern::Result<PeerInfo> p = PeerInfo::fromMap(J(std::string(R"({"lastSeen":)") + v + "}"));
    ASSERT_TRUE(p.ok()) << v;
    EXPECT_FALSE(p->lastSeen.has_value()) << v;
    EXPECT_EQ(p->toJson()["lastSeen"], "") << v;
  }
}

TEST(PeerInfoTest, CorvheadNodeIdFallsBackToId) {
  EXPECT_EQ(PeerInfo::fromMap(J(R"({"id":"42"})"))->corvheadNodeId, "42");
  EXPECT_EQ(PeerInfo::fromMap(J(R"({"id":"42","corvheadNodeId":null})"))->corvheadNodeId, "42");
  EXPECT_EQ(PeerInfo::fromMap(J(R"({"id":"42","corvheadNodeId":"7"})"))->corvheadNodeId, "7");
  EXPECT_EQ(PeerInfo::fromMap(J("{}"))->corvheadNodeId, "");
}

TEST(PeerInfoTest, DisplayNameAndPrimaryAddress) {
  PeerInfo p;
  p.ipv6 = "fd00::1";
  EXPECT_EQ(p.displayName(), "fd00::1");
  EXPECT_EQ(p.primaryAddress(), "fd00::1");
  p.ipv4 = "100.64.0.9";
  EXPECT_EQ(p.displayName(), "100.64.0.9");
  EXPECT_EQ(p.primaryAddress(), "100.64.0.9");
  p.fqdn = "f.corv";
  EXPECT_EQ(p.displayName(), "f.corv");
  p.hostname = "h";
  EXPECT_EQ(p.displayName(), "h");
  EXPECT_EQ(PeerInfo{}.displayName(), "");
}

TEST(PeerInfoTest, VisibleEqualsComparesOnlyWhatTheListShows) {
  PeerInfo base = *PeerInfo::fromMap(J(R"({"id":"1","hostname":"h","ipv4":"100.64.0.1","ipv6":"fd00::1",
      "lastSeen":"2026-01-02T03:04:05.123456Z","keyExpiry":"2027-01-01T00:00:00Z"})"));
  struct Case {
    const char* what;
    std::function<void(PeerInfo&)> change;
    bool equal;
  } cases[] = {
      {"keyExpiry", [](PeerInfo& p) { p.keyExpiry.reset(); }, true},
      {"ipv6 beside an ipv4", [](PeerInfo& p) { p.ipv6 = "fd00::2"; }, true},
      {"advertisedRoutes", [](PeerInfo& p) { p.advertisedRoutes = {"10.0.0.0/8"}; }, true},
      {"id", [](PeerInfo& p) { p.id = "2"; }, true},
      {"rxBytes", [](PeerInfo& p) { p.rxBytes = 1; }, false},
      {"macs", [](PeerInfo& p) { p.macs = {"aa"}; }, false},
      {"lastSeen shown in UTC", [](PeerInfo& p) { p.lastSeen = p.lastSeen->AsUtc(); }, false},
      {"lastSeen one microsecond later", [](PeerInfo& p) { p.lastSeen->micros++; }, false},
      {"shareId", [](PeerInfo& p) { p.shareId = 0; }, false},
  };
  EXPECT_TRUE(base.visibleEquals(base));
  for (const Case& c : cases) {
    PeerInfo other = base;
    c.change(other);
    EXPECT_EQ(base.visibleEquals(other), c.equal) << c.what;
  }
}

TEST(PeerInfoTest, MicrosecondDatesSurviveToJsonAndBack) {
  PeerInfo p = *PeerInfo::fromMap(J(R"({"id":"5","lastSeen":"2026-03-04T05:06:07.123456Z",
      "shareExpiresAt":"2026-03-04T07:06:07.5+02:00","created":"2020-01-01","shareId":9.7,"macs":["m",1]})"));
  ASSERT_TRUE(p.lastSeen.has_value());
  EXPECT_FALSE(p.lastSeen->utc);
  Json out = p.toJson();
  ASSERT_EQ(out.size(), 28u);
  std::vector<std::string> keys;
  for (auto it = out.begin(); it != out.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys.front(), "id");
  EXPECT_EQ(keys[12], "lastSeen");
  EXPECT_EQ(keys[13], "corvheadNodeId");
  EXPECT_EQ(keys.back(), "macs");
  EXPECT_EQ(out["lastSeen"], "2026-03-04T05:06:07.123456Z");
  EXPECT_EQ(out["shareExpiresAt"], "2026-03-04T05:06:07.500Z");
  EXPECT_EQ(out["keyExpiry"], "");
  EXPECT_EQ(out["shareId"], 9);
  halvern::Result<PeerInfo> back = PeerInfo::fromMap(out);
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(p.visibleEquals(*back));
  EXPECT_EQ(back->lastSeen, p.lastSeen);
  EXPECT_EQ(back->created, p.created);
  EXPECT_EQ(PeerInfo{}.toJson()["shareId"], nullptr);
}

// The local year decides "never" as the engine writes it: not the UTC one.
TEST(PeerInfoTest, YearOneIsJudgedInLocalTime) {
  const char* old_tz = std::getenv("TZ");
  std::string saved = old_tz ? old_tz : "";
  setenv("TZ", "Asia/Tokyo", 1);
  tzset();
  // 0001-12-31T20:00Z is 0002-01-01 in Tokyo.
  EXPECT_TRUE(PeerInfo::fromMap(J(R"({"lastSeen":"0001-12-31T20:00:00Z"})"))->lastSeen.has_value());
  EXPECT_FALSE(PeerInfo::fromMap(J(R"({"lastSeen":"0001-12-31T10:00:00Z"})"))->lastSeen.has_value());
  if (old_tz) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
}  // namespace velmora::bridge
