#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "halvern/bridge/bridge_test_util.h"
#include "halvern/bridge/deskstream_video.h"
#include "halvern/bridge/deskstream_video_test_util.h"
#include "qvtime/fake_clock.h"

namespace halvern::bridge {
namespace {

// A transport that keeps the frame numbers it was given.
class NotingTransport final : public deskVideoTransport {
 public:
  explicit NotingTransport(std::string kind) : kind_(std::move(kind)) {}
  Error Close() override {
    closed = true;
    return Error();
  }
  std::string_view kind() const override { return kind_; }
  Error sendFrame(deskVideoSession&, const deskOutFrame& f) override HV_EXCLUDES(mu_) {
    MutexLock l(mu_);
    frames_.push_back(f.ext.FrameSeq);
    return Error();
  }
  Error sendAudio(deskVideoSession&, const deskAudioOut& a) override HV_EXCLUDES(mu_) {
    MutexLock l(mu_);
    audio_.push_back(a.rtpTimestamp);
    return Error();
  }
  std::vector<uint32_t> frames() HV_EXCLUDES(mu_) {
    MutexLock l(mu_);
    return frames_;
  }
  std::vector<uint32_t> audio() HV_EXCLUDES(mu_) {
    MutexLock l(mu_);
    return audio_;
  }
  std::atomic<bool> closed{false};

 private:
  const std::string kind_;
  Mutex mu_;
  std::vector<uint32_t> frames_ HV_GUARDED_BY(mu_);
  std::vector<uint32_t> audio_ HV_GUARDED_BY(mu_);
};

class ScriptedVideoHost final : public deskVideoHost {
 public:
  deskPathReading path(const netip::AddrPort&) override HV_EXCLUDES(mu_) {
    MutexLock l(mu_);
    ++readings;
    return reading;
  }
  void requestKeyframe(deskVideoSession& s) override {
    s.sendQ.needKeyframe = true;
    keyframes.fetch_add(1);
  }
  Error sendVideoDirect(deskVideoSession&) override HV_EXCLUDES(mu_) {
    MutexLock l(mu_);
    ++direct_signals;
    return direct_err;
  }
  std::shared_ptr<deskVideoTransport> directTransport() override { return std::make_shared<NotingTransport>("udp"); }
  std::shared_ptr<netio::PacketConn> videoSocket() override { return nullptr; }
  void applyIntraRefresh() override {}

  void Set(deskPathReading r, Error err = Error()) HV_EXCLUDES(mu_) {
    MutexLock l(mu_);
    reading = std::move(r);
    direct_err = std::move(err);
  }
  int Readings() HV_EXCLUDES(mu_) {
    MutexLock l(mu_);
    return readings;
  }
  int DirectSignals() HV_EXCLUDES(mu_) {
    MutexLock l(mu_);
    return direct_signals;
  }

  std::atomic<int> keyframes{0};

 private:
  Mutex mu_;
  deskPathReading reading HV_GUARDED_BY(mu_);  // "not found" until path selection exists
  Error direct_err HV_GUARDED_BY(mu_);
  int readings HV_GUARDED_BY(mu_) = 0;
  int direct_signals HV_GUARDED_BY(mu_) = 0;
};

deskOutFrame SenderFrame(uint32_t seq, bool key) {
  deskOutFrame f;
  f.data = std::make_shared<const std::vector<uint8_t>>(4, 0);
  f.ext.FrameSeq = seq;
  f.ext.IsKeyframe = f.ext.IsRecoveryPoint = key;
  return f;
}

struct SenderBench : ::testing::Test {
  std::shared_ptr<qvtime::FakeClock> clock = qvtime::FakeClock::New();
  videotest::VideoEnvFixture fx;
  ScriptedVideoHost host;
  std::shared_ptr<deskVideoSession> s;
  std::shared_ptr<NotingTransport> transport;
  DoneChan quit{0};
  std::thread task;

  void Start(const std::string& kind, bool direct_migrate = false) {
    fx.env.clock = clock;
    s = std::make_shared<deskVideoSession>(5, netip::MustParseAddrPort("100.64.0.2:50000"), direct_migrate);
    transport = std::make_shared<NotingTransport>(kind);
    s->swapTransport(transport);
    task = std::thread([this] { deskSenderLoop(fx.env, *s, host, quit); });
    // The 1 s ticker, the join timer and the join probe ticker.
    ASSERT_TRUE(bridgetest::WaitUntil([&] { return clock->PendingTimers() >= 3; }));
  }
  void TearDown() override {
    if (task.joinable()) {
      quit.Close();
      task.join();
    }
  }
};

TEST_F(SenderBench, FirstKeyFrameReleasesTheJoinHoldOnce) {
  Start("udp");
  s->sendQ.enqueue(SenderFrame(1, false));
  s->sendQ.enqueue(SenderFrame(2, true));
  s->sendQ.enqueue(SenderFrame(3, true));
  ASSERT_TRUE(bridgetest::WaitUntil([&] { return s->sentFrames == 3; }));
  EXPECT_EQ(transport->frames(), (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_FALSE(s->recovery.joinHeld);
  EXPECT_EQ(fx.Logged("join keyframe released (keyframe written)").size(), 1u);
  clock->Advance(2 * kSecond);
  ASSERT_TRUE(bridgetest::WaitUntil([&] { return !fx.Logged("host send=").empty(); }));
  EXPECT_EQ(host.keyframes, 0) << "the join timer was forgotten";
  EXPECT_EQ(fx.Logged("host send=3fps (udp path=?)").size(), 1u);
}

TEST_F(SenderBench, AKeyFrameRequestWithinTheSpacingIsServedAtATick) {
  Start("udp");
  s->sendQ.enqueue(SenderFrame(1, true));
  ASSERT_TRUE(bridgetest::WaitUntil([&] { return s->sentFrames == 1; }));
  EXPECT_FALSE(s->recovery.acceptRequest(clock->Now().Add(500 * kMillisecond))) << "within 2 s of the key frame";
  clock->Advance(kSecond);
  ASSERT_TRUE(bridgetest::WaitUntil([&] { return fx.Logged("host send=").size() == 1; }));
  EXPECT_EQ(host.keyframes, 0);
  clock->Advance(kSecond);
  ASSERT_TRUE(bridgetest::WaitUntil([&] { return fx.Logged("host send=").size() == 2; }));
  EXPECT_EQ(host.keyframes, 1);
  EXPECT_EQ(fx.Logged("serving a keyframe request deferred by the 2s spacing").size(), 1u);
}

TEST_F(SenderBench, AudioGoesOutInOrderDuringTheJoinHold) {
  Start("udp");
  for (uint32_t ts : {480u, 960u, 1440u}) ASSERT_TRUE(s->audioQ.push({.data = {1, 2}, .rtpTimestamp = ts}));
  ASSERT_TRUE(bridgetest::WaitUntil([&] { return transport->audio().size() == 3; }));
  EXPECT_EQ(transport->audio(), (std::vector<uint32_t>{480, 960, 1440}));
  EXPECT_TRUE(s->recovery.joinHeld) << "audio is not video's recovery";
}

TEST_F(SenderBench, JoinTimerAsksForAKeyFrameWhenNoneCame) {
  Start("udp");
  clock->Advance(1500 * kMillisecond);
  ASSERT_TRUE(bridgetest::WaitUntil([&] { return !fx.Logged("join keyframe released").empty(); }));
  EXPECT_EQ(fx.Logged("join keyframe released (path unconfirmed after 1.5s)").size(), 1u);
  EXPECT_EQ(host.keyframes, 1);
  EXPECT_GE(host.Readings(), 1) << "the join probe observed the path";
}

TEST_F(SenderBench, DirectPathDuringTheJoinFlushesTheQueue) {
  host.Set({"direct", "1.2.3.4:41641", true});
  Start("udp");
  s->sendQ.enqueue(SenderFrame(1, false));
  ASSERT_TRUE(bridgetest::WaitUntil([&] { return s->sentFrames == 1; }));
  clock->Advance(250 * kMillisecond);
  ASSERT_TRUE(bridgetest::WaitUntil([&] { return !fx.Logged("join keyframe released").empty(); }));
  EXPECT_EQ(fx.Logged("join keyframe released (direct path confirmed)").size(), 1u);
  EXPECT_EQ(fx.Logged("viewer on direct path (1.2.3.4:41641)").size(), 1u);
  EXPECT_EQ(host.keyframes, 1);
  EXPECT_TRUE(s->probeDirect);
}

TEST_F(SenderBench, FailedDirectSignalKeepsTheTransportAndTriesAgain) {
  host.Set({"direct", "1.2.3.4:41641", true}, Error::New("write: broken pipe"));
  Start("tcp", /*direct_migrate=*/true);
  // One tick at a time: the path is read at the join probe, then at ticks 1, 5, 10, ...
  const auto tick_until = [&](const std::function<bool()>& done) {
    for (size_t ticks = 1; ticks <= 40 && !done(); ++ticks) {
      clock->Advance(kSecond);
      if (!bridgetest::WaitUntil([&] { return fx.Logged("host send=").size() >= ticks; })) return false;
    }
    return done();
  };
  ASSERT_TRUE(tick_until([&] { return host.DirectSignals() == 1; }));
  EXPECT_EQ(fx.Logged("direct migrate signal failed: write: broken pipe").size(), 1u);
  EXPECT_EQ(s->transportKind(), "tcp");
  EXPECT_FALSE(transport->closed);
  EXPECT_FALSE(s->migratedDirect);
  const int failed_at = host.Readings();

  host.Set({"direct", "1.2.3.4:41641", true});
  ASSERT_TRUE(tick_until([&] { return s->transportKind() == "udp"; }));
  // The migration closes the old transport, asks for a key frame and logs
  // after it has swapped the transport.
  EXPECT_TRUE(bridgetest::WaitUntil([&] {
    return fx.Logged("video migrated tcp -> direct corvnet RTP (path stayed direct for 3 probes)").size() == 1u;
  }));
  EXPECT_EQ(host.Readings() - failed_at, 3) << "three more direct readings tried again";
  EXPECT_EQ(host.DirectSignals(), 2);
  EXPECT_TRUE(transport->closed);
  EXPECT_EQ(host.keyframes, 1);
}

}  // namespace
}  // namespace halvern::bridge
