// The ladder's sizes, needs and asks, its steps in time, and the rung
// change as the encoder sees it.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/sprintf.h"
#include "halvern/bridge/bridge.h"
#include "halvern/bridge/bridge_test_util.h"
#include "halvern/bridge/desktest/call_log.h"
#include "halvern/bridge/deskstream_ctl_test_util.h"
#include "halvern/bridge/deskstream_host.h"
#include "halvern/bridge/deskstream_ladder.h"
#include "halvern/bridge/deskstream_qos.h"

namespace halvern::bridge {
namespace {

using std::chrono::milliseconds;

TEST(DeskLadder, RungSizes) {
  struct Case {
    int rung;
    int64_t w, h, qos_fps;
    deskRungSize want;
  };
  for (const Case& c : std::vector<Case>{{0, 1920, 1080, 0, {1920, 1080, 30}},
                                         {0, 1920, 1080, 60, {1920, 1080, 60}},
                                         {1, 1920, 1080, 60, {1920, 1080, 20}},
                                         {4, 1920, 1080, 0, {1280, 720, 15}},
                                         {5, 1920, 1080, 0, {960, 540, 15}},
                                         {5, 1, 1, 0, {2, 2, 15}},
                                         {9, 1920, 1080, 0, {960, 540, 15}}}) {
    const deskRungSize got = deskLadderRung(c.rung, c.w, c.h, c.qos_fps);
    EXPECT_EQ(got.width, c.want.width) << c.rung;
    EXPECT_EQ(got.height, c.want.height) << c.rung;
    EXPECT_EQ(got.fps, c.want.fps) << c.rung;
  }
  // Rungs 0 to 3 share a size, so a need; 4 and 5 need less.
  EXPECT_EQ(deskLadderNeed(3, 1920, 1080), deskLadderNeed(0, 1920, 1080));
  EXPECT_LT(deskLadderNeed(4, 1920, 1080), deskLadderNeed(3, 1920, 1080));
}

TEST(DeskLadder, AskHeadroomAndBounds) {
  const int64_t need0 = deskLadderNeed(0, 1920, 1080);  // 2,073,000
  const int64_t need4 = deskLadderNeed(4, 1920, 1080);
  const int64_t big = 50'000'000;
  struct Case {
    const char* name;
    int64_t target;
    int rung;
    deskAskInputs in;
    int64_t want;
  };
  for (const Case& c : std::vector<Case>{
           {"reduced rung 4: 2.5", big, 4, {}, int64_t(need4 * 2.5)},
           {"rung 1, relayed: 1.25", big, 1, {}, int64_t(need0 * 1.25)},
           {"all direct, balanced: 2", big, 1, {.allDirect = true}, need0 * 2},
           {"all direct best, static: 4", big, 0, {.allDirect = true, .tierBest = true}, need0 * 4},
           {"all direct best, motion 1: 3", big, 0, {.allDirect = true, .tierBest = true, .motion = 1}, need0 * 3},
           {"never above the target", 1'000'000, 0, {}, 1'000'000},
           {"proven below headroom", big, 0, {.proven = 2'200'000}, 2'200'000},
           {"proven below need: need", big, 0, {.proven = 1'000'000}, need0},
           {"held ignores proven", big, 0, {.proven = 2'200'000, .held = true}, int64_t(need0 * 1.25)},
           {"sustained cap below need: need", big, 0, {.sustainedCap = 1'400'000}, need0},
           {"floor", big, 5, {.sustainedCap = 100'000}, 540'000},
       }) {
    EXPECT_EQ(deskAskForRung(c.target, c.rung, 1920, 1080, c.in), c.want) << c.name;
  }
}

TEST(DeskLadder, StepsDownAfter2sAndUpOnlyAfterTheLock) {
  const Time t0 = Time::Unix(1700000000, 0);
  const int64_t need = deskLadderNeed(0, 1920, 1080);
  const int64_t low = int64_t(0.84 * double(need));
  deskLadderState l;
  l.rung = 2;
  EXPECT_FALSE(l.evaluate(low, 1920, 1080, 0, t0));
  EXPECT_FALSE(l.evaluate(low, 1920, 1080, 0, t0.Add(milliseconds(1999))));
  EXPECT_TRUE(l.evaluate(low, 1920, 1080, 0, t0.Add(2 * kSecond)));
  EXPECT_EQ(l.rung, 3);
  EXPECT_FALSE(l.evaluate(low, 1920, 1080, 0, t0.Add(3 * kSecond)));
  EXPECT_TRUE(l.evaluate(low, 1920, 1080, 0, t0.Add(5 * kSecond)));
  EXPECT_EQ(l.rung, 4);
  // Plenty again: 10 s of it, and no step up before 15 s after the last step down.
  const int64_t plenty = 3 * need;
  const Time down = t0.Add(5 * kSecond);
  EXPECT_FALSE(l.evaluate(plenty, 1920, 1080, 0, down.Add(kSecond)));
  EXPECT_FALSE(l.evaluate(plenty, 1920, 1080, 0, down.Add(11 * kSecond)));
  EXPECT_FALSE(l.evaluate(plenty, 1920, 1080, 0, down.Add(milliseconds(14999))));
  EXPECT_TRUE(l.evaluate(plenty, 1920, 1080, 0, down.Add(15 * kSecond)));
  EXPECT_EQ(l.rung, 3);
  // A sustained cap that covers the better rung's need is enough without the 5% margin.
  deskLadderState capped;
  capped.rung = 1;
  EXPECT_FALSE(capped.evaluate(need, 1920, 1080, need, t0));
  EXPECT_TRUE(capped.evaluate(need, 1920, 1080, need, t0.Add(10 * kSecond)));
  EXPECT_EQ(capped.rung, 0);
}

// A capturer that records the rate and size calls.
class RecordingCapturer final : public DeskCapturer {
 public:
  desktest::CallLog calls;
  Result<std::string> ListDisplays() override { return std::string(); }
  Error RequestKeyframe() override { return {}; }
  Error RequestRefresh(int64_t) override { return {}; }
  Error SetBitrate(int32_t bps) override { return calls.Record("SetBitrate", Sprintf("%d", bps)); }
  Error SetCodec(const std::string&) override { return {}; }
  Error SetCompositeCursor(bool) override { return {}; }
  Error SetFrameRate(int32_t fps) override { return calls.Record("SetFrameRate", Sprintf("%d", fps)); }
  Error SetResolution(int32_t w, int32_t h, int32_t fps) override {
    return calls.Record("SetResolution", Sprintf("%dx%d@%d", w, h, fps));
  }
  Result<std::string> Start(const std::string&) override { return std::string("{}"); }
  Error Stop() override { return {}; }
};

struct HostFixture {
  bridgetest::BridgeFixture fix;
  std::shared_ptr<deskStreamHost> h = std::make_shared<deskStreamHost>(connlimit::Limiter("desk-test"));
  std::shared_ptr<RecordingCapturer> cap = std::make_shared<RecordingCapturer>();
  HostFixture() {
    h->bridge = fix.b.get();
    fix.b->SetDeskCapturer(cap);
    MutexLock l(h->mu);
    h->info.Width = h->baseWidth = h->initialBaseWidth = 1920;
    h->info.Height = h->baseHeight = h->initialBaseHeight = 1080;
    h->info.Codec = "h264";
  }
};

TEST(DeskLadder, RungChangeAsTheEncoderSeesIt) {
  struct Case {
    int from, to;
    int64_t qos_fps;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{{3, 2, 0, "SetFrameRate 15"},
                                         {1, 0, 60, "SetFrameRate 60"},
                                         {3, 4, 0, "SetResolution 1280x720@15"},
                                         {4, 5, 0, "SetResolution 960x540@15"}}) {
    HostFixture f;
    applyDeskRungChange(*f.fix.b, f.h, *f.cap, c.from, c.to, 1920, 1080, c.qos_fps);
    EXPECT_EQ(f.cap->calls.Calls(), std::vector<std::string>{c.want}) << c.from << "->" << c.to;
  }
  // A refusal puts the rung back and keeps the size.
  HostFixture f;
  f.cap->calls.Fail("SetResolution", Error::New("busy"));
  {
    MutexLock l(f.h->mu);
    f.h->ladder.rung = 4;
  }
  applyDeskRungChange(*f.fix.b, f.h, *f.cap, 3, 4, 1920, 1080, 0);
  MutexLock l(f.h->mu);
  EXPECT_EQ(f.h->ladder.rung, 3);
  EXPECT_EQ(f.h->info.Width, 1920);
}

TEST(DeskLadder, SpeedTierCeilingCapsTheAsk) {
  // No sessions is "best"; one speed viewer caps the ask at its ceiling.
  HostFixture f;
  auto s = std::make_shared<deskSession>();
  s->id = 1;
  s->viewerQualityTier = kDeskTierSpeed;
  {
    MutexLock l(f.h->mu);
    f.h->sessions[1] = s;
  }
  s->ctl = std::make_shared<DeskCtlWriter>(bridgetest::LoopbackConnPair().first);
  applyDeskBitrate(*f.fix.b, f.h, 6'000'000);
  const int64_t ceiling = deskQualityCeilingBps(1920, 1080, "h264", kDeskTierSpeed);
  ASSERT_GE(ceiling, 540'000);
  EXPECT_TRUE(f.cap->calls.Called(Sprintf("SetBitrate %d", ceiling))) << f.cap->calls.Calls()[0];
  EXPECT_EQ(s->paceRate.load(), ceiling);
}

}  // namespace
}  // namespace halvern::bridge
