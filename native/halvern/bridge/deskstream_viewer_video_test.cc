// The viewer's receive path and control handlers on a fake clock: when
// lost packets are asked for again and given up, buffer resets, key-frame
// request spacing, frame-sequence gaps, the assembly cap, and the host
// messages that change a session (pongs, resizes, displays, acks, mutes).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "halvern/bridge/bridge.h"
#include "halvern/bridge/bridge_test_util.h"
#include "halvern/bridge/deskstream_ctl_test_util.h"
#include "halvern/bridge/deskstream_frame.h"
#include "halvern/bridge/deskstream_viewer_session.h"
#include "platform/rtp/packet.h"
#include "qvtime/fake_clock.h"

namespace halvern::bridge {
namespace {
namespace viewer_video_test {

using std::chrono::milliseconds;

// A session on a fake clock whose control connection ends in `host`.
class ViewerFixture : public ::testing::Test {
 protected:
  // The session gets the near end and the test keeps the far end, so a test plays the host by
  // reading from `host` and by passing host lines straight to `viewerHandleCtlLine`. The size and
  // codec set here are the starting state that the resize test compares against.
  ViewerFixture() {
    auto [near, far] = bridgetest::LoopbackConnPair();
    host = far;
    hostReader = std::make_unique<DeskLineReader>(host);
    deskVideoEnv env;
    env.clock = clock;
    // Log lines can come from a decode thread as well as the test thread, hence `logMu`. The
    // lambda holds a bare `this`, so the session must not log once the fixture is gone.
    env.backendLine = [this](const std::string&, const std::string& text) {
      MutexLock l(logMu);
      logs.push_back(text);
    };
    s = std::make_shared<deskViewerSession>(*fix.b, env);
    s->id = 5;
    s->conn = near;
    s->ctl = std::make_shared<DeskCtlWriter>(near);
    s->startedAt = clock->Now();
    // Held to the end of the constructor, because the codec and encoded size are guarded by the
    // session's mutex.
    MutexLock l(s->mu);
    s->codec = "h264";
    s->encW = 1280;
    s->encH = 720;
  }

  // The lines the session wrote since the last call.
  std::vector<std::string> Sent() {
    std::vector<std::string> out;
    // Reads until the first error, which is normally the 30 ms deadline running out. That deadline
    // is in real time, not on the fake clock, so a call costs about 30 ms and session time stands
    // still meanwhile. Lines are consumed: a second call returns only what was written after the
    // first.
    for (;;) {
      (void)host->SetReadDeadline(Time::Now().Add(milliseconds(30)));
      Result<std::string> l = hostReader->ReadLine();
      if (!l.ok()) return out;
      out.push_back(*l);
    }
  }
  // Searches every line logged since the fixture was built, as nothing clears `logs`. A false
  // result therefore means the text was not logged at any point in the test so far.
  bool Logged(const std::string& part) {
    MutexLock l(logMu);
    for (const std::string& line : logs) {
      if (line.find(part) != std::string::npos) return true;
    }
    return false;
  }
  // Returns a copy, so a test can compare counters without holding the session's mutex.
  deskViewerCounters Counts() {
    MutexLock l(s->mu);
    return s->counts;
  }

  // One RTP datagram; with frame extension when seq is set.
  static std::vector<uint8_t> Packet(uint16_t rtpSeq, bool marker, std::optional<uint32_t> frameSeq = {},
                                     bool key = false, size_t payload = 20) {
    // The timestamp follows the sequence number in steps of 3000, which is one thirtieth of a
    // second on the 90 kHz clock RTP video uses. `payload` must be at least 1, since the first
    // byte is overwritten below to mark the slice type.
    rtp::Packet p;
    p.header.payload_type = 96;
    p.header.seq = rtp::RtpSeq{rtpSeq};
    p.header.timestamp = rtp::RtpTimestamp{rtpSeq * 3000u};
    p.header.marker = marker;
    p.payload.assign(payload, 0x11);
    p.payload[0] = key ? 0x65 : 0x41;  // IDR or non-IDR slice
    if (frameSeq) {
      // Capture times follow the frame number, about 33 ms apart: frame 1 gets 34333 and frame 2
      // gets 67666.
      deskStreamFrameExt e{.FrameSeq = *frameSeq, .CaptureTimeUs = 1000 + *frameSeq * 33333, .IsKeyframe = key};
      auto b = encodeDeskStreamFrameExt(e);
      // SetExtension hands back an error, so false here means the extension was stored.
      EXPECT_FALSE(p.SetExtension(1, rtp::ByteView(b.data(), b.size())));
    }
    return p.Marshal();
  }

  // The session is built on `*fix.b`, and members are destroyed in reverse order, so `fix` has to
  // stay declared ahead of `s`.
  bridgetest::BridgeFixture fix;
  std::shared_ptr<qvtime::FakeClock> clock = qvtime::FakeClock::New();
  std::shared_ptr<netio::Conn> host;
  std::unique_ptr<DeskLineReader> hostReader;
  std::shared_ptr<deskViewerSession> s;
  Mutex logMu;
  std::vector<std::string> logs HV_GUARDED_BY(logMu);
};

using DeskViewerReceiveTest = ViewerFixture;

// Measured from the stall, the steps are: silent at 34 ms, first nack at 35, silent at 64, second
// nack at 65, still waiting at 74, given up at 75. Each limit is probed one millisecond early and
// then exactly on time, so changing any of these delays breaks a specific line.
TEST_F(DeskViewerReceiveTest, MissingPacketsAreAskedForThenGivenUp) {
  {
    // The lock is scoped because the receiver calls that follow work on the same session and its
    // counters.
    MutexLock l(s->mu);
    s->rtt = milliseconds(20);  // budget 40 ms
  }
  deskViewerReceiver rx(s, false);
  rx.onDatagram(Packet(100, false));
  // The stall clock starts when packet 103 shows the gap, not when 100 arrived. Here both happen
  // at the same fake time.
  rx.onDatagram(Packet(103, false));  // 101 and 102 missing; the stall starts
  clock->Advance(milliseconds(34));
  rx.service();
  EXPECT_TRUE(Sent().empty());
  clock->Advance(milliseconds(1));
  rx.service();
  EXPECT_EQ(Sent(), std::vector<std::string>{R"({"t":"ctl.nack","seqs":[101,102]})"});
  clock->Advance(milliseconds(29));
  rx.service();
  EXPECT_TRUE(Sent().empty()) << "asked again too soon";
  clock->Advance(milliseconds(1));
  rx.service();
  EXPECT_EQ(Sent(), std::vector<std::string>{R"({"t":"ctl.nack","seqs":[101,102]})"});
  // The 40 ms budget runs from the first nack at 35 ms, not from the stall: 35 + 40 = 75, so at 74
  // ms nothing is lost yet. The second nack at 65 ms does not extend it.
  clock->Advance(milliseconds(9));  // 74 ms
  rx.service();
  EXPECT_EQ(Counts().lost, 0u);
  clock->Advance(milliseconds(1));
  rx.service();
  EXPECT_EQ(Counts().lost, 2u);
  // Giving up sends one key-frame request and no further nack, even though two packets were lost.
  EXPECT_EQ(Sent(), std::vector<std::string>{R"({"t":"ctl.keyframe"})"});
  EXPECT_TRUE(rx.waitingKeyframe());
  // The late packet and a duplicate change nothing.
  rx.onDatagram(Packet(101, false));
  // By now 103 has already been taken, so this copy is a duplicate. Neither packet may raise
  // `lost` again or bring back the gap.
  rx.onDatagram(Packet(103, false));
  EXPECT_EQ(Counts().lost, 2u);
}

// Packets 101 to 165 are missing, which is 65. The two-packet gap in the test above gets its first
// nack at 35 ms; at the same moment this one is counted lost, and the key-frame request is the
// only line sent.
TEST_F(DeskViewerReceiveTest, SixtyFiveMissingAreGivenUpUnasked) {
  deskViewerReceiver rx(s, false);
  rx.onDatagram(Packet(100, false));
  rx.onDatagram(Packet(166, false));
  clock->Advance(milliseconds(35));
  rx.service();
  EXPECT_EQ(Counts().lost, 65u);
  EXPECT_EQ(Sent(), std::vector<std::string>{R"({"t":"ctl.keyframe"})"});
}

// The reset happens inside `onDatagram`: the clock does not move and `service` is not called.
// Frame numbers 1 and 2 are consecutive, so the discard of frame 2 comes from the jump in packet
// numbers and not from the frame-sequence check.
TEST_F(DeskViewerReceiveTest, AJumpResetsAndFramesWaitForAKeyframe) {
  deskViewerReceiver rx(s, false);
  rx.onDatagram(Packet(100, true, 1, true));
  EXPECT_EQ(s->decodeQ.snapshot().depth, 1u);
  rx.onDatagram(Packet(400, true, 2));  // 300 ahead
  EXPECT_EQ(Sent(), std::vector<std::string>{R"({"t":"ctl.keyframe"})"});
  EXPECT_EQ(Counts().framesDiscarded, 1u);
  EXPECT_EQ(s->decodeQ.snapshot().depth, 1u);
  // Frame 3 follows packet 400 directly and is a key frame, so it ends the wait and joins frame 1
  // in the queue, giving depth 2.
  rx.onDatagram(Packet(401, true, 3, true));
  EXPECT_EQ(s->decodeQ.snapshot().depth, 2u);
  EXPECT_FALSE(rx.waitingKeyframe());
}

// Requests are made at 0 and 100 ms, and only the first goes out. The second is remembered on the
// session and `service` sends it at 500 ms, not at 499. `requestViewerKeyframe` takes only the
// session, so the pending retry reaches the receiver through state the two share.
TEST_F(DeskViewerReceiveTest, KeyframeRequestsAreSpacedAndRetried) {
  deskViewerReceiver rx(s, true);
  requestViewerKeyframe(*s);
  clock->Advance(milliseconds(100));
  requestViewerKeyframe(*s);
  EXPECT_EQ(Sent().size(), 1u);
  clock->Advance(milliseconds(399));
  rx.service();
  EXPECT_TRUE(Sent().empty());
  clock->Advance(milliseconds(1));
  rx.service();
  EXPECT_EQ(Sent().size(), 1u) << "the suppressed request is retried 500 ms after the first";
  // A frame that passes the key-frame check cancels a pending retry.
  clock->Advance(milliseconds(100));
  // This request comes 100 ms after the retry was sent, so it too is held back and left pending.
  // Without the key frame that follows, `service` would send it once the spacing had passed.
  requestViewerKeyframe(*s);
  rx.onDatagram(Packet(10, true, 1, true));
  clock->Advance(milliseconds(600));
  rx.service();
  EXPECT_TRUE(Sent().empty());
}

// The packet numbers 1 and 2 are consecutive, so no packet counts as missing; only the frame
// numbers tell. From 10 to 14 the frames 11, 12 and 13 are missed, which is 3. Frame 14 did arrive
// but is no key frame, so it is discarded rather than queued.
TEST_F(DeskViewerReceiveTest, AFrameSequenceGapCountsMissedFramesAndAsksForAKeyframe) {
  deskViewerReceiver rx(s, false);
  rx.onDatagram(Packet(1, true, 10, true));
  rx.onDatagram(Packet(2, true, 14));
  EXPECT_EQ(Counts().framesMissed, 3u);
  EXPECT_EQ(Counts().framesDiscarded, 1u);
  EXPECT_EQ(Sent(), std::vector<std::string>{R"({"t":"ctl.keyframe"})"});
  EXPECT_EQ(s->decodeQ.snapshot().depth, 1u);
}

TEST_F(DeskViewerReceiveTest, AFrameThatNeverEndsIsDroppedAtTheCap) {
  deskViewerReceiver rx(s, false);
  uint16_t seq = 0;
  // No packet has the marker bit, so the frame stays open. The loop condition uses `<=`, so the
  // total passes the cap whatever its value: a cap of 120000 would give sent = 0, 60000 and
  // 120000, three packets and 180000 bytes.
  for (size_t sent = 0; sent <= kDeskMaxAssembly; sent += 60000) rx.onDatagram(Packet(seq++, false, {}, false, 60000));
  EXPECT_EQ(Counts().framesDiscarded, 1u);
  EXPECT_TRUE(rx.waitingKeyframe());
  EXPECT_EQ(Sent(), std::vector<std::string>{R"({"t":"ctl.keyframe"})"});
  // `seq` goes on from the loop, so no packet gap interferes and the test shows that nothing of
  // the dropped frame is left in the assembly.
  rx.onDatagram(Packet(seq++, true, 1, true));
  EXPECT_EQ(s->decodeQ.snapshot().depth, 1u) << "the next key frame is whole";
}

TEST_F(DeskViewerReceiveTest, AMalformedDatagramIsLoggedAndDropped) {
  deskViewerReceiver rx(s, false);
  // Three bytes are fewer than the 12 of a fixed RTP header, so parsing fails before there is a
  // sequence number to use. `received` must stay 0: only packets that parse count.
  const uint8_t junk[] = {1, 2, 3};
  rx.onDatagram(junk);
  EXPECT_TRUE(Logged("deskstream: viewer 5: rtp: "));
  MutexLock l(s->mu);
  EXPECT_EQ(s->received, 0u);
}

// A sink whose SubmitFrame waits until released.
class BlockingSink final : public DeskStreamSink {
 public:
  Result<std::string> Capabilities() override { return std::string("{}"); }
  Result<std::string> Start(const std::string&) override { return std::string(R"({"textureId":1})"); }
  Error Stop() override { return {}; }
  Result<bool> SubmitFrame(int32_t, std::span<const uint8_t>, const std::string&) override {
    // Counted before the wait, so a test can tell that the decode loop is inside the sink and
    // stuck there.
    ++entered;
    release.Recv();
    return true;
  }
  std::atomic<int> entered{0};
  // Nothing is ever sent on it. Closing it is the release, and since a closed channel no longer
  // blocks, later frames pass straight through as well.
  DoneChan release{0};
};

using DeskViewerDecodeTest = ViewerFixture;

// With six frames and a stuck sink, frame 1 sits in SubmitFrame, frames 2 to 5 fill the hand-off
// queue and frame 6 finds no room. When its wait runs out, one waiting frame is dropped and a key
// frame is requested, since later frames may depend on the lost one.
TEST_F(DeskViewerDecodeTest, AStuckSinkDropsTheOldestWaitingFrameAndTheCloseGivesUpAfterTwoSeconds) {
  auto sink = std::make_shared<BlockingSink>();
  // The test runs the decode loop on a thread of its own, so it sets the started flag itself.
  s->decodeStarted = true;
  std::thread decode([this, sink] { viewerDecodeLoop(s, sink); });
  for (uint32_t i = 1; i <= 6; ++i) {
    s->decodeQ.enqueue(deskFrameForDecode{.data = "x", .metaJSON = "{}", .frameSeq = i, .haveSeq = true});
  }
  ASSERT_TRUE(bridgetest::WaitUntil([&] { return sink->entered.load() == 1; }));
  // Four wait in the hand-off queue; the sixth waits 25 ms for room.
  ASSERT_TRUE(bridgetest::WaitUntil([&] { return s->decodeQ.snapshot().depth == 0; }));
  // The clock moves in small steps inside the poll because the loop's thread may not have begun
  // its wait yet. A single 25 ms jump made too early would be over before the wait started, and
  // the drop would never come.
  ASSERT_TRUE(bridgetest::WaitUntil([&] {
    clock->Advance(milliseconds(5));
    return s->decodeQ.snapshot().dropped == 1;
  }));
  EXPECT_EQ(Sent(), std::vector<std::string>{R"({"t":"ctl.keyframe"})"});

  // Measured on the real clock: nobody advances the fake clock while `close` runs, yet it must
  // still return. The lower bound of 1900 ms leaves 100 ms of slack under the two seconds.
  const auto start = std::chrono::steady_clock::now();
  s->close();
  const auto took = std::chrono::steady_clock::now() - start;
  std::printf("close with a stuck decode loop took %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<milliseconds>(took).count()));
  EXPECT_GE(took, milliseconds(1900));
  EXPECT_TRUE(Logged("deskstream: viewer 5: decode loop did not exit"));
  // Must come before the join, because the decode thread is still blocked in SubmitFrame and would
  // otherwise never end.
  sink->release.Close();
  decode.join();
}

// A sink that notes when each frame came, on the session's clock.
class TimedSink final : public DeskStreamSink {
 public:
  // Takes the session's own fake clock, so the recorded times can be compared exactly with the
  // times a test computes.
  explicit TimedSink(std::shared_ptr<qvtime::Clock> c) : clock_(std::move(c)) {}
  Result<std::string> Capabilities() override { return std::string("{}"); }
  Result<std::string> Start(const std::string&) override { return std::string(R"({"textureId":1})"); }
  Error Stop() override { return {}; }
  Result<bool> SubmitFrame(int32_t, std::span<const uint8_t>, const std::string&) override {
    // Frames are added on the decode thread while the test polls `At` from its own, so both lock
    // and `At` returns a copy.
    MutexLock l(mu_);
    at_.push_back(clock_->Now());
    return true;
  }
  std::vector<Time> At() {
    MutexLock l(mu_);
    return at_;
  }

 private:
  const std::shared_ptr<qvtime::Clock> clock_;
  Mutex mu_;
  std::vector<Time> at_ HV_GUARDED_BY(mu_);
};

TEST_F(DeskViewerDecodeTest, APlayoutTimeASecondAheadWaitsOnlyTwoHundredMilliseconds) {
  // The first frame sets the floor; one captured a second (less the
  // 33 ms buffer) later would play out a second from now.
  const Time start = clock->Now();
  ASSERT_EQ(s->timing.observe(1000, start), 0);
  // The capture time is 967667, which is 966667 microseconds after the first frame. With the 33333
  // of buffer this makes exactly 1000000, so playout falls one second after `start`, well past the
  // 200 ms cap.
  const int64_t capture = 1000 + 1'000'000 - 33'333;
  ASSERT_EQ(s->timing.playoutAt(capture, start), start.Add(std::chrono::seconds(1)));

  auto sink = std::make_shared<TimedSink>(clock);
  s->decodeStarted = true;
  std::thread decode([this, sink] { viewerDecodeLoop(s, sink); });
  s->decodeQ.enqueue(deskFrameForDecode{
      .data = "x", .metaJSON = "{}", .frameSeq = 1, .haveSeq = true, .keyframe = true, .captureUs = capture});
  const Time capped = start.Add(milliseconds(200));
  // Waits until the decode loop has a timer set for exactly 200 ms. Advancing before that would
  // let the loop start its wait from a later time, and the checks below would measure something
  // else.
  ASSERT_TRUE(bridgetest::WaitUntil([&] { return clock->ArmedAt(capped) == 1; })) << "the wait is not capped";
  clock->Advance(milliseconds(199));
  // A real pause, giving the decode thread a chance to submit the frame early if it were going to.
  // Without it the empty check could pass merely because the thread had not run yet.
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_TRUE(sink->At().empty()) << "played out early";
  clock->Advance(milliseconds(1));
  ASSERT_TRUE(bridgetest::WaitUntil([&] { return !sink->At().empty(); }));
  EXPECT_EQ(sink->At()[0], capped);
  s->close();
  decode.join();
}

using DeskViewerCtlTest = ViewerFixture;

// The first pong sets the round trip to 80 ms outright. Ping 2 leaves at 80 ms and is answered at
// 240, a sample of 160, and the average moves by an eighth: 80 + (160 - 80) / 8 = 90. The second
// pong for id 1 must not count, or it would add a sample before ping 2 is answered.
TEST_F(DeskViewerCtlTest, PongsSmoothTheRoundTripAndStaleOnesAreIgnored) {
  sendViewerPing(*s);
  clock->Advance(milliseconds(80));
  EXPECT_TRUE(viewerHandleCtlLine(s, R"({"t":"ctl.pong","id":1})"));
  sendViewerPing(*s);
  clock->Advance(milliseconds(160));
  EXPECT_TRUE(viewerHandleCtlLine(s, R"({"t":"ctl.pong","id":1})"));  // an older ping's
  {
    MutexLock l(s->mu);
    EXPECT_EQ(s->rtt, milliseconds(80));
  }
  EXPECT_TRUE(viewerHandleCtlLine(s, R"({"t":"ctl.pong","id":2})"));
  MutexLock l(s->mu);
  EXPECT_EQ(s->rtt, milliseconds(90)) << "one eighth of the way to 160 ms";
}

// The handler returns true for all lines in this test, the malformed ones included, so the return
// value does not tell whether a line was understood. The log and the session's fields do.
TEST_F(DeskViewerCtlTest, ResizesAndDisplayChanges) {
  {
    MutexLock l(s->mu);
    s->haveDecoded = true;
    s->decodedFrameSeq = 9;
  }
  // The same size the fixture set, so it is logged but the decoder and its progress stay as they
  // were.
  EXPECT_TRUE(viewerHandleCtlLine(s, R"({"t":"ctl.resized","width":1280,"height":720})"));
  EXPECT_TRUE(Logged("deskstream: viewer 5: host resized to 1280x720"));
  EXPECT_FALSE(s->decoderRebuilt.load());
  {
    MutexLock l(s->mu);
    EXPECT_TRUE(s->haveDecoded) << "the same size keeps the decoder";
  }
  EXPECT_TRUE(viewerHandleCtlLine(s, R"({"t":"ctl.resized","width":1920,"height":1080})"));
  EXPECT_TRUE(s->decoderRebuilt.load());
  {
    // A new size clears the decode progress too. `sendViewerAck` relies on `haveDecoded`, so no
    // ack for a frame of the old size goes out after the rebuild.
    MutexLock l(s->mu);
    EXPECT_FALSE(s->haveDecoded);
    EXPECT_EQ(s->decodedFrameSeq, 0u);
  }
  EXPECT_TRUE(viewerHandleCtlLine(
      s, R"({"t":"ctl.displays_changed","display":2,"displays":[{"id":1,"name":"a"},{"id":2,"name":"b"}]})"));
  // Names display 1 but lists none. The whole message is passed over, so the current display stays
  // 2, as checked at the end.
  EXPECT_TRUE(viewerHandleCtlLine(s, R"({"t":"ctl.displays_changed","display":1,"displays":[]})"));
  EXPECT_TRUE(viewerHandleCtlLine(s, R"({"t":"ctl.capture_info","captureSource":"","hdr":true})"));
  EXPECT_TRUE(Logged("deskstream: viewer 5: malformed ctl.capture_info"));
  EXPECT_TRUE(viewerHandleCtlLine(s, "not json"));
  EXPECT_TRUE(Logged("deskstream: viewer 5: malformed ctl message"));
  // A direct-UDP session has nothing to migrate.
  EXPECT_TRUE(viewerHandleCtlLine(s, R"({"t":"ctl.video_direct"})"));
  EXPECT_FALSE(Logged("video migrated"));
  MutexLock l(s->mu);
  EXPECT_EQ(s->displays.size(), 2u) << "an empty list changes nothing";
  EXPECT_EQ(s->currentDisplayID, 2);
  EXPECT_EQ(s->encW, 1920);
}

// An ack needs a decoded frame and a number not yet acknowledged. Of three calls only the middle
// one writes, and the return value says whether a line went out.
TEST_F(DeskViewerCtlTest, AcksFollowTheNewestAcceptedFrame) {
  EXPECT_FALSE(sendViewerAck(*s)) << "nothing decoded yet";
  {
    MutexLock l(s->mu);
    s->haveDecoded = true;
    s->decodedFrameSeq = 7;
  }
  EXPECT_TRUE(sendViewerAck(*s));
  EXPECT_FALSE(sendViewerAck(*s)) << "already acknowledged";
  EXPECT_EQ(Sent(), std::vector<std::string>{R"({"t":"ctl.ack","frameSeq":7})"});
}

TEST_F(DeskViewerCtlTest, AHostPingIsAnswered) {
  EXPECT_TRUE(viewerHandleCtlLine(s, R"({"t":"ctl.ping","id":42})"));
  EXPECT_EQ(Sent(), std::vector<std::string>{R"({"t":"ctl.pong","id":42})"});
}

TEST_F(DeskViewerCtlTest, AMuteTheHostRefusesIsUndoneAndOneNeverAnsweredStands) {
  // Sending input looks the session up on the bridge by number, and 5 is the id the fixture gave
  // it.
  ASSERT_TRUE(DeskViewerBridge::Register(*fix.b, s));
  std::string got;
  // The call blocks until the host answers or the wait runs out, so it needs its own thread while
  // the test plays the host. `got` has no lock and may be read only after the join.
  std::thread refused([&] { got = fix.b->DeskStreamSendInput(5, R"({"t":"audio.mute","muted":true})"); });
  std::vector<std::string> sent;
  ASSERT_TRUE(bridgetest::WaitUntil([&] {
    // Lines are gathered across polls because `Sent` consumes them. The session adds the id, which
    // the caller did not give, and the answer below is matched by it.
    for (const std::string& l : Sent()) sent.push_back(l);
    return !sent.empty();
  }));
  EXPECT_EQ(sent, std::vector<std::string>{R"({"t":"audio.mute","muted":true,"id":1})"});
  EXPECT_TRUE(s->audioMuted.load()) << "playback follows at once";
  EXPECT_TRUE(viewerHandleCtlLine(s, R"({"t":"audio.mute","id":1,"ok":false,"error":"no audio device"})"));
  refused.join();
  EXPECT_EQ(got, R"({"ok":false,"error":"no audio device"})");
  // A refusal puts the flag back to its value before the request, here false.
  EXPECT_FALSE(s->audioMuted.load());

  std::atomic<bool> answered{false};
  std::thread unanswered([&] {
    got = fix.b->DeskStreamSendInput(5, R"({"t":"audio.mute","muted":true})");
    answered = true;
  });
  ASSERT_TRUE(bridgetest::WaitUntil([&] { return !Sent().empty(); }));
  // The wait for an answer runs on the fake clock, so it is moved on in 500 ms steps until the
  // call returns. Silence is reported as ok and the mute stays, unlike an explicit refusal.
  ASSERT_TRUE(bridgetest::WaitUntil([&] {
    clock->Advance(milliseconds(500));
    return answered.load();
  }));
  unanswered.join();
  EXPECT_EQ(got, R"({"ok":true})");
  EXPECT_TRUE(s->audioMuted.load());
  EXPECT_TRUE(DeskViewerBridge::Remove(*fix.b, *s));
}

TEST_F(DeskViewerCtlTest, TheTimingReportGoesToTheHostOnlyWithSamples) {
  viewerTimingStep(*s);
  EXPECT_TRUE(Sent().empty());
  // Three frames are reported as `samples` 2 and `queueSamples` 3: three arrivals have only two
  // intervals between them.
  for (int i = 0; i < 3; ++i) {
    (void)s->timing.observe(1000 + i * 33333, clock->Now());
    clock->Advance(milliseconds(33));
  }
  viewerTimingStep(*s);
  const std::vector<std::string> sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].starts_with(R"({"t":"ctl.timing","queueP50":)")) << sent[0];
  EXPECT_NE(sent[0].find(R"("samples":2,"queueSamples":3,)"), std::string::npos) << sent[0];
  EXPECT_TRUE(Logged("deskstream: viewer 5: timing: arrival=2fps"));
}

TEST_F(DeskViewerCtlTest, AMoveToTheDirectPathRaisesTheCapToSixtyOnce) {
  s->lastAutoFPS = 30;
  s->fpsRaisePending = true;
  viewerFrameRateStep(*s);
  EXPECT_EQ(Sent(), std::vector<std::string>{R"({"t":"ctl.fps","fps":60})"});
  EXPECT_EQ(s->lastAutoFPS.load(), 60);
  // The raise is pending again, but the cap is already 60, so no second line is sent.
  s->fpsRaisePending = true;
  viewerFrameRateStep(*s);
  viewerFrameRateStep(*s);  // no decode rate measured: nothing to steer by
  EXPECT_TRUE(Sent().empty());
}

TEST_F(DeskViewerCtlTest, StatisticsTruncateTheRoundTripToWholeMilliseconds) {
  ASSERT_TRUE(DeskViewerBridge::Register(*fix.b, s));
  {
    MutexLock l(s->mu);
    // 1.9 ms must read as 1; rounding would give 2. The lock is released before the statistics are
    // asked for.
    s->rtt = std::chrono::microseconds(1900);
  }
  const std::string stats = fix.b->DeskStreamStats(5);
  EXPECT_TRUE(stats.starts_with(R"({"ok":true,"rtt":1,)")) << stats;
  EXPECT_TRUE(DeskViewerBridge::Remove(*fix.b, *s));
}

}  // namespace viewer_video_test
}  // namespace
}  // namespace halvern::bridge
