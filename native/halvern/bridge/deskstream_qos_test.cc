// The quality control's tables and steps, its viewer messages and tick,
// the delay probes and the content motion.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/sprintf.h"
#include "halvern/bridge/bridge.h"
#include "halvern/bridge/bridge_test_util.h"
#include "halvern/bridge/desktest/call_log.h"
#include "halvern/bridge/deskstream_ctl_test_util.h"
#include "halvern/bridge/deskstream_gcc.h"
#include "halvern/bridge/deskstream_host_probe.h"
#include "halvern/bridge/deskstream_host.h"
#include "halvern/bridge/deskstream_video_host.h"

namespace halvern::bridge {
namespace {

using std::chrono::milliseconds;

TEST(DeskQoSRules, Tables) {
  int32_t tier = -1;
  EXPECT_TRUE(parseDeskQualityTier(" High ", &tier));
  EXPECT_EQ(tier, kDeskTierBest);
  EXPECT_TRUE(parseDeskQualityTier("", &tier));
  EXPECT_EQ(tier, kDeskTierBalanced);
  EXPECT_TRUE(parseDeskQualityTier("Smooth", &tier));
  EXPECT_EQ(tier, kDeskTierSpeed);
  EXPECT_FALSE(parseDeskQualityTier("turbo", &tier));
  EXPECT_EQ(deskMostConservativeTier({}), kDeskTierBest);
  EXPECT_EQ(deskMostConservativeTier({kDeskTierBest, kDeskTierSpeed, kDeskTierBalanced}), kDeskTierSpeed);

  EXPECT_EQ(deskBaseBitrate(1920, 1080), 2'073'000);
  EXPECT_EQ(deskBaseBitrate(0, 1080), 2'073'000);
  EXPECT_EQ(deskBaseBitrate(1280, 800), 1'074'000);
  EXPECT_DOUBLE_EQ(deskBitrateFactor("HEVC", 1'500), 1.5);
  EXPECT_DOUBLE_EQ(deskBitrateFactor("h264", 3'000), 1.5);
  EXPECT_EQ(deskQualityCeilingBps(0, 1080, "h264", kDeskTierSpeed), 0);

  EXPECT_DOUBLE_EQ(deskQoSNextRatio(40, false, 2'000, 0.67, 0.67), 0.67);
  EXPECT_DOUBLE_EQ(deskQoSNextRatio(600, false, 2'000, 0.67, 0.67), 0.67 * 0.8);
  // Low delay on moving content grows at most 150 kbit/s at a ratio of 0.5 or more.
  EXPECT_DOUBLE_EQ(deskQoSNextRatio(40, true, 2'000, 1.0, 1.5), 2'150.0 / 2'000);
  // The floor (about 1 Mbit/s, clamped) wins over a deep cut.
  EXPECT_DOUBLE_EQ(deskQoSNextRatio(600, false, 1'000, 0.3, 1.5), 0.3);
}

TEST(DeskQoSRules, DelayHistory) {
  const Time t0 = Time::Unix(1700000000, 0);
  deskQoSDelayHistory h;
  EXPECT_EQ(h.steeringDelay(), 150);
  EXPECT_EQ(h.describe(t0), "none");
  for (int64_t ms : {5, 20, 30, 100}) h.add(ms, t0);
  h.add(-1, t0.Add(kSecond));  // ignored
  EXPECT_EQ(h.samples, (std::vector<int64_t>{20, 30, 100}));
  EXPECT_EQ(h.steeringDelay(), 30);
  EXPECT_EQ(h.describe(t0.Add(milliseconds(340))), "[20 30 100] age=340ms");
  // Ten samples give an RTT reference that the steering delay leaves out.
  for (int i = 0; i < 7; ++i) h.add(40, t0);
  EXPECT_EQ(h.steeringDelay(), 30);  // 40 less the minimum, 10
  EXPECT_EQ(h.describe(t0), "[40 40 40]-rtt10 age=0ms");
}

TEST(DeskContentMotion, FramesPerSecondOverThirty) {
  const Time t0 = Time::Unix(1700000000, 0);
  struct Case {
    uint32_t from, frames;
    Duration after;
    double want;
  };
  for (const Case& c : std::vector<Case>{{100, 45, milliseconds(1500), 1.0},
                                         {100, 15, kSecond, 0.5},
                                         {100, 2, kSecond, 0},
                                         {4'294'967'290u, 16, kSecond, 16.0 / 30}}) {
    deskContentState m;
    m.observe(c.from, true, t0);
    EXPECT_EQ(m.motion, 0);
    m.observe(c.from + c.frames, true, t0.Add(c.after));
    EXPECT_DOUBLE_EQ(m.motion, c.want) << c.frames;
  }
  // Not measured reads 0 and starts a fresh interval.
  deskContentState m;
  m.observe(0, true, t0);
  m.observe(30, false, t0.Add(kSecond));
  EXPECT_EQ(m.motion, 0);
  m.observe(45, true, t0.Add(2 * kSecond));
  EXPECT_DOUBLE_EQ(m.motion, 0.5);
}

// ---- delay probes ----

TEST(DeskProbe, BaselineFollowsTheLowestRoundTrips) {
  deskRTTEstimator e;
  EXPECT_EQ(e.observe(milliseconds(50)), milliseconds(50));  // the first: its own round trip
  deskRTTEstimator w;
  (void)w.observe(milliseconds(30));
  for (int i = 0; i < 60; ++i) (void)w.observe(milliseconds(40));  // the 61st pushes the 30 out
  EXPECT_EQ(w.window.size(), 60u);
  EXPECT_EQ(w.histMin, milliseconds(30));
  EXPECT_EQ(w.observe(milliseconds(100)), milliseconds(35));
  EXPECT_EQ(w.observe(Duration::zero()), milliseconds(35));  // records nothing
}

TEST(DeskProbe, OnlyThePendingIdIsAnswered) {
  const Time t0 = Time::Unix(1700000000, 0);
  deskProbeState p;
  const int64_t id = p.begin(t0);
  EXPECT_EQ(id, 1);
  EXPECT_EQ(p.begin(t0.Add(kSecond)), 0);  // one outstanding
  Duration q;
  EXPECT_FALSE(p.complete(0, t0.Add(kSecond), &q));
  EXPECT_FALSE(p.complete(id + 1, t0.Add(kSecond), &q));
  EXPECT_TRUE(p.complete(id, t0.Add(milliseconds(1500)), &q));  // late but before expiry
  EXPECT_EQ(q, Duration::zero());
  EXPECT_FALSE(p.complete(id, t0.Add(milliseconds(1600)), &q));  // repeated
  EXPECT_EQ(p.begin(t0.Add(2 * kSecond)), 2);
  EXPECT_FALSE(p.expired(t0.Add(milliseconds(3999))));
  EXPECT_TRUE(p.expired(t0.Add(4 * kSecond)));
  EXPECT_FALSE(p.complete(2, t0.Add(4 * kSecond), &q));
}

class FakeTransport final : public deskVideoTransport {
 public:
  explicit FakeTransport(std::string kind) : kind_(std::move(kind)) {}
  Error Close() override { return {}; }
  std::string_view kind() const override { return kind_; }
  Error sendFrame(deskVideoSession&, const deskOutFrame&) override { return {}; }
  Error sendAudio(deskVideoSession&, const deskAudioOut&) override { return {}; }

 private:
  const std::string kind_;
};

// A host with a recording capturer on a bridge whose clock is fake, and
// sessions on transports of a given kind.
class DeskQoSFixture : public ::testing::Test {
 protected:
  class Capturer final : public DeskCapturer {
   public:
    desktest::CallLog calls;
    Result<std::string> ListDisplays() override { return std::string(); }
    Error RequestKeyframe() override { return {}; }
    Error RequestRefresh(int64_t) override { return {}; }
    Error SetBitrate(int32_t bps) override { return calls.Record("SetBitrate", Sprintf("%d", bps)); }
    Error SetCodec(const std::string&) override { return {}; }
    Error SetCompositeCursor(bool) override { return {}; }
    Error SetFrameRate(int32_t fps) override { return calls.Record("SetFrameRate", Sprintf("%d", fps)); }
    Error SetResolution(int32_t, int32_t, int32_t) override { return calls.Record("SetResolution"); }
    Result<std::string> Start(const std::string&) override { return std::string("{}"); }
    Error Stop() override { return {}; }
  };

  DeskQoSFixture() {
    h->bridge = fix.b.get();
    fix.b->SetDeskCapturer(cap);
    MutexLock l(h->mu);
    h->info.Width = h->baseWidth = 1920;
    h->info.Height = h->baseHeight = 1080;
    h->info.Codec = "h264";
  }
  std::shared_ptr<deskSession> AddSession(uint32_t id, const std::string& kind) {
    auto [near, far] = bridgetest::LoopbackConnPair();
    peers.push_back(far);
    auto s = std::make_shared<deskSession>();
    s->id = id;
    s->host = h;
    s->ctl = std::make_shared<DeskCtlWriter>(near);
    auto v = std::make_shared<deskVideoSession>(id, netip::AddrPort(), false);
    v->swapTransport(std::make_shared<FakeTransport>(kind));
    s->setVideoPath(v);
    MutexLock l(h->mu);
    h->sessions[id] = s;
    return s;
  }
  deskVideoEnv Env() { return DeskServices::Of(*fix.b).Env(); }
  bool Logged(const std::string& part) { return fix.b->Logs(0).find(part) != std::string::npos; }

  bridgetest::BridgeFixture fix;
  std::shared_ptr<deskStreamHost> h = std::make_shared<deskStreamHost>(connlimit::Limiter("desk-test"));
  std::shared_ptr<Capturer> cap = std::make_shared<Capturer>();
  std::vector<std::shared_ptr<netio::Conn>> peers;
};

TEST_F(DeskQoSFixture, ProbeQueueDelayAboveTheBaseline) {
  std::shared_ptr<deskSession> s = AddSession(1, "tcp");
  s->delay_probe = true;
  DeskLineReader reader(peers.back(), 512);
  // Answers of 30 ms, then 60 of 40 ms, then one of 100 ms: the baseline is
  // 35 ms (window minimum 40, lifetime 30).
  std::vector<int64_t> rtts{30};
  rtts.insert(rtts.end(), 60, 40);
  rtts.push_back(100);
  for (int64_t rtt : rtts) {
    sendDeskProbe(Env(), *s, Env().now());
    Result<std::string> line = reader.ReadLine();
    ASSERT_TRUE(line.ok()) << line.error().Message();
    deskCtlPing ping;
    ASSERT_FALSE(wire::Unmarshal(*line, &ping)) << *line;
    EXPECT_EQ(ping.t, "ctl.ping");
    fix.clock->Advance(milliseconds(rtt));
    serveDeskProbe(Env(), *s, Sprintf(R"({"t":"ctl.pong","id":%d})", ping.id));
    fix.clock->Advance(kSecond);
  }
  EXPECT_TRUE(s->haveQueueMs);
  EXPECT_EQ(s->queueMs.load(), 65);
  MutexLock l(s->delayHistoryMu);
  EXPECT_EQ(s->delayHistory.samples.back(), 65);
}

TEST_F(DeskQoSFixture, NoProbeOnUDPOrRelay) {
  uint32_t id = 0;
  for (const char* kind : {"udp", "udprelay"}) {
    std::shared_ptr<deskSession> s = AddSession(++id, kind);
    s->delay_probe = true;
    sendDeskProbe(Env(), *s, Env().now());
    EXPECT_EQ(s->probe.begin(Env().now()), 1) << kind;  // none was started
  }
  serveDeskProbe(Env(), *AddSession(3, "tcp"), "{not json");
  EXPECT_TRUE(Logged("deskstream: session 3: malformed probe reply"));
}

TEST_F(DeskQoSFixture, FrameRateCapsAndTiers) {
  std::shared_ptr<deskSession> s = AddSession(1, "udp");
  for (const char* line : {R"({"t":"ctl.fps","fps":0})", R"({"t":"ctl.fps","fps":121})"}) {
    serveDeskFPS(Env(), *s, line);
  }
  EXPECT_EQ(s->viewerFPSCap.load(), 0);
  EXPECT_TRUE(Logged("ignoring out-of-range fps cap 0"));
  EXPECT_TRUE(Logged("ignoring out-of-range fps cap 121"));
  serveDeskFPS(Env(), *s, R"({"t":"ctl.fps","fps":30})");
  serveDeskFPS(Env(), *s, R"({"t":"ctl.fps","fps":30})");
  EXPECT_EQ(s->viewerFPSCap.load(), 30);
  const std::string log = fix.b->Logs(0);
  EXPECT_EQ(log.find("viewer fps cap 0 -> 30"), log.rfind("viewer fps cap 0 -> 30"));
  EXPECT_NE(log.find("viewer fps cap 0 -> 30"), std::string::npos);

  serveDeskQuality(Env(), *s, R"({"t":"ctl.quality","tier":"turbo"})");
  EXPECT_TRUE(Logged(R"(ignoring unknown quality tier \"turbo\")"));
  serveDeskQuality(Env(), *s, R"({"t":"ctl.quality","tier":"High"})");
  EXPECT_EQ(s->viewerQualityTier.load(), kDeskTierBest);
  EXPECT_TRUE(Logged("viewer quality balanced -> best"));
}

TEST_F(DeskQoSFixture, TimingReportsFeedTheHistories) {
  std::shared_ptr<deskSession> s = AddSession(1, "tcp");
  serveDeskTiming(Env(), *s, R"({"t":"ctl.timing","queueP50":50,"queueSamples":0,"samples":30})");
  {
    MutexLock l(s->delayHistoryMu);
    EXPECT_TRUE(s->delayHistory.samples.empty());
    EXPECT_TRUE(s->videoQueueHistory.samples.empty());
  }
  EXPECT_FALSE(s->haveQueueMs);
  // Without the key (an older viewer) the figures count.
  serveDeskTiming(Env(), *s, R"({"t":"ctl.timing","queueP50":50,"samples":30})");
  EXPECT_TRUE(Logged("n=30 q=?"));
  EXPECT_EQ(s->queueMs.load(), 50);
  MutexLock l(s->delayHistoryMu);
  EXPECT_EQ(s->delayHistory.samples, std::vector<int64_t>{50});
  EXPECT_EQ(s->videoQueueHistory.samples, std::vector<int64_t>{50});
}

TEST_F(DeskQoSFixture, UDPOnlyTicksSetOnlyAChangedFrameRate) {
  std::shared_ptr<deskSession> s = AddSession(1, "udp");
  deskQoSTick(*fix.b, h, Env().now());
  EXPECT_TRUE(cap->calls.Calls().empty());  // 30, as it was
  s->viewerFPSCap = 20;
  deskQoSTick(*fix.b, h, Env().now());
  deskQoSTick(*fix.b, h, Env().now());
  EXPECT_EQ(cap->calls.Calls(), std::vector<std::string>{"SetFrameRate 20"});
}

TEST_F(DeskQoSFixture, UDPOnlyTicksStepTheLadderUnderATargetThatSitsStill) {
  // 1 Mbit/s, pushed once, is short of 1080p's need; no further push comes.
  std::shared_ptr<deskBandwidthEstimator> est =
      deskBandwidthEstimator::Create(1'000'000, [] { return int64_t(0); }, fix.clock);
  ASSERT_TRUE(est);
  {
    MutexLock l(h->mu);
    h->bwe = est;
  }
  AddSession(1, "udp");
  deskQoSTick(*fix.b, h, Env().now());
  fix.clock->Advance(kSecond);
  deskQoSTick(*fix.b, h, Env().now());
  EXPECT_TRUE(cap->calls.Calls().empty());  // short for 1 s of the 2 a step needs
  fix.clock->Advance(kSecond);
  deskQoSTick(*fix.b, h, Env().now());
  // A step to rung 1, then the ask for it.
  EXPECT_EQ(cap->calls.Calls(), (std::vector<std::string>{"SetFrameRate 20", "SetBitrate 1000000"}));
  MutexLock l(h->mu);
  EXPECT_EQ(h->ladder.rung, 1);
}

TEST_F(DeskQoSFixture, HostWriteBlockingAloneDoesNotSteer) {
  std::shared_ptr<deskSession> s = AddSession(1, "tcp");
  serveDeskTiming(Env(), *s, R"({"t":"ctl.timing","queueP50":80,"queueSamples":30,"samples":30})");
  s->videoPath()->tcpWriteBlockedUs = 400'000;  // 400 ms in the last second
  deskQoSTick(*fix.b, h, Env().now());
  EXPECT_TRUE(Logged("deskstream: qos: queue=80ms samples=[80]")) << fix.b->Logs(0);
  // The bitrate went to the TCP session's pace rate.
  const std::vector<std::string> calls = cap->calls.Calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0], Sprintf("SetBitrate %d", s->paceRate.load()));
}

}  // namespace
}  // namespace halvern::bridge
