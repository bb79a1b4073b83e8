/*
 * Checks how viewer counters become rates, how a stats answer is written as JSON, and how a relay
 * region code becomes a display name. The window test feeds running totals and explicit times into
 * one window object, so its steps depend on their order. The JSON tests compare text, which pins
 * key order and the absence of unset optional keys. The region test runs a fake mesh server and
 * counts the queries that reach it.
 */
#include <chrono>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "base/time.h"
#include "halvern/bridge/bridge_test_util.h"
#include "halvern/bridge/deskstream_viewer.h"
#include "halvern/bridge/deskstream_viewer_session.h"
#include "types/wire/codec.h"

namespace halvern::bridge {
namespace {
// Named: these tests share unity batches with other desk tests.
namespace viewer_stats_test {

const Time kStart = Time::Unix(1700000000, 0);

// Counters are running totals that are not reset between calls. The window has to subtract the
// totals at its own start, and the later steps rely on the state left by the earlier ones.
TEST(DeskStatsWindow, RatesChangeOnlyAfterTwoSeconds) {
  deskStatsWindow w;
  deskViewerCounters c;
  c.frames = 60;
  c.bytes = 250000;
  c.lost = 3;
  // The first window runs from the session start: nothing before 2 s.
  deskStatsRates r = w.sample(c, kStart, kStart.Add(1900 * kMillisecond));
  EXPECT_EQ(r.fps, 0);
  EXPECT_EQ(r.loss, 0u);
  // 60 frames over 2 s give 30 fps, and 250,000 bytes * 8 / 2 s is 1,000,000 bit/s, so bitrate is
  // in kilobits per second.
  r = w.sample(c, kStart, kStart.Add(2 * kSecond));
  EXPECT_DOUBLE_EQ(r.fps, 30);
  EXPECT_EQ(r.bitrate, 1000);  // 250,000 bytes in 2 s
  EXPECT_EQ(r.loss, 3u);
  // A poll one second later gets the finished window's rates again.
  c.frames = 200;
  c.resentPackets = 4;
  c.framesMissed = 2;
  c.framesDiscarded = 1;
  r = w.sample(c, kStart, kStart.Add(3 * kSecond));
  EXPECT_DOUBLE_EQ(r.fps, 30);
  EXPECT_EQ(r.repaired, 0u);
  // The second window spans 2 s to 4 s: (200 - 60) / 2 = 70 fps. Had the poll at 3 s moved the
  // baseline, the frame difference would be 0. The lost total stayed at 3, so this window's loss
  // is 0.
  r = w.sample(c, kStart, kStart.Add(4 * kSecond));
  EXPECT_DOUBLE_EQ(r.fps, 70);
  EXPECT_EQ(r.loss, 0u);
  EXPECT_EQ(r.repaired, 4u);
  EXPECT_EQ(r.missed, 2u);
  EXPECT_EQ(r.discarded, 1u);
}

TEST(DeskViewerStats, MissingSessionAnswers) {
  // The whole text is compared, so optional keys such as lossTotal, node, displays and kicked must
  // be absent here, not present as zero.
  EXPECT_EQ(deskViewerStatsMissing(false),
            R"({"ok":false,"rtt":0,"bitrate":0,"fps":0,"loss":0,"repaired":0,"missed":0,"discarded":0,"uptime":0,)"
            R"("error":"session not found","transport":"","relayed":false,"migratedDirect":false,"timing":{)"
            R"("queueP50":0,"queueP95":0,"queueMax":0,"arrivalP50":0,"arrivalP95":0,"arrivalMax":0,)"
            R"("captureP50":0,"captureP95":0,"captureMax":0,"submitP50":0,"submitP95":0,"submitMax":0,)"
            R"("samples":0,"queueSamples":0,"playoutLateMs":0,"playoutLateCount":0,"playoutLateP50":0,)"
            R"("playoutLateSig":0,"wakeP50":0,"wakeP95":0,"wakeMax":0,"playoutBufferMs":0,"audioSub":0,)"
            R"("audioDrop":0,"audioPlc":0,"audioErr":0,"audioRealign":0,"audioDepthMs":0},)"
            R"("queueDepth":0,"queueDropped":0,"decodeFps":0,"autoFps":0})");
  const std::string kicked = deskViewerStatsMissing(true);
  EXPECT_NE(kicked.find(R"("uptime":0,"kicked":true,"error":"kicked by host","transport")"), std::string::npos)
      << kicked;
}

TEST(DeskViewerStats, OptionalKeysAppearWhenSet) {
  deskViewerStats s;
  s.ok = true;
  s.lossTotal = 5;
  s.width = 1280;
  s.node = "Frankfurt";
  s.displays.emplace().push_back(deskDisplayInfo{.id = 1, .name = "main", .width = 1280, .height = 720, .primary = true});
  s.transport = deskTransportName(deskActiveVideo::relay);
  const std::string json = wire::Marshal(s).value_or("");
  // Searching for neighbouring keys together also proves their order and that no other key is
  // written between them.
  EXPECT_NE(json.find(R"("discarded":0,"lossTotal":5,"width":1280,"uptime":0,"transport":"udprelay")"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find(R"("node":"Frankfurt","timing")"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("displays":[{"id":1)"), std::string::npos) << json;
  EXPECT_STREQ(deskTransportName(deskActiveVideo::tcp), "tcp");
  EXPECT_STREQ(deskTransportName(deskActiveVideo::direct), "udp");
  EXPECT_STREQ(deskTransportName(deskActiveVideo::none), "udp");
}

TEST(DeskViewerStats, RelayRegionNamesComeFromTheEnginesRelayMap) {
  bridgetest::BridgeFixture f;
  EXPECT_EQ(deskZUZURegionName(*f.b, "fra"), "") << "no engine";
  std::shared_ptr<bridgetest::FakeMeshServer> srv = f.UpAndRunning();
  srv->Api([](bridgetest::FakeApi& a) {
    // Regions 1 and 2 share a code, but only region 2 has a name. A lookup that stopped at the
    // first matching code could return an empty name.
    auto& regions = a.zuzu_map.Regions.emplace();
    regions[corvcfg::ZUZURegionID(1)] = corvcfg::ZUZURegion{.RegionCode = "fra"};  // unnamed
    regions[corvcfg::ZUZURegionID(2)] = corvcfg::ZUZURegion{.RegionCode = "fra", .RegionName = "Frankfurt"};
    regions[corvcfg::ZUZURegionID(3)] = corvcfg::ZUZURegion{.RegionCode = "nyc", .RegionName = "New York City"};
  });
  // Read before the call, so the measured span covers the lookup's timeout plus any delay in
  // starting it; hence the wide upper bound.
  const Time before = Time::Now();
  EXPECT_EQ(deskZUZURegionName(*f.b, "fra"), "Frankfurt");
  const std::optional<Time> deadline = srv->Api([](bridgetest::FakeApi& a) { return a.zuzu_deadline; });
  ASSERT_TRUE(deadline.has_value());
  EXPECT_GE(deadline->Sub(before), std::chrono::milliseconds(1900));
  EXPECT_LE(deadline->Sub(before), std::chrono::milliseconds(2900));
  EXPECT_EQ(deskZUZURegionName(*f.b, "sea"), "");
  EXPECT_EQ(deskZUZURegionName(*f.b, ""), "");
  // The two queries are "fra" and "sea"; the call made before the engine ran is not among them.
  EXPECT_EQ(srv->Api([](bridgetest::FakeApi& a) { return a.zuzu_asks; }), 2) << "an empty code asks nothing";
  // "fra" resolved a moment ago, so an empty answer now also shows that the earlier name is not
  // reused.
  srv->Api([](bridgetest::FakeApi& a) { a.zuzu_err = Error::New("local API down"); });
  EXPECT_EQ(deskZUZURegionName(*f.b, "fra"), "");
}

}  // namespace viewer_stats_test
}  // namespace
}  // namespace halvern::bridge
