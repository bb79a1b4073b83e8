// Desk audio in the bridge: the packet form, the queue, the host's mute
// requests against the audio capturer, the viewer's statistics, and audio
// from B's capturer reaching A's sink over the test bed.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/sprintf.h"
#include "halvern/bridge/bridge.h"
#include "halvern/bridge/bridge_test_util.h"
#include "halvern/bridge/desktest/two_bridges.h"
#include "halvern/bridge/deskstream_audio.h"
#include "halvern/bridge/deskstream_codec.h"
#include "halvern/bridge/deskstream_ctl.h"
#include "halvern/bridge/deskstream_ctl_test_util.h"
#include "halvern/bridge/deskstream_host.h"
#include "halvern/bridge/deskstream_tcp_frame.h"
#include "halvern/bridge/deskstream_video.h"
#include "halvern/bridge/deskstream_video_test_util.h"
#include "halvern/bridge/deskstream_viewer.h"
#include "platform/rtp/packet.h"

namespace halvern::bridge {
namespace {
namespace audio_test {

using bridgetest::WaitUntil;
using std::chrono::seconds;

TEST(DeskAudioTimestamp, MicrosecondsTo48kHz) {
  struct Case {
    int64_t us;
    uint32_t ts;
  };
  for (const Case& c : std::vector<Case>{{10'000, 480},
                                         {0, 0},
                                         {-10'000, 0},
                                         {1'500'000, 72'000},
                                         {1, 0},
                                         // 89,478,486 s is past 2^32 samples: the count wraps.
                                         {89'478'486'000'000, uint32_t(89'478'486LL * 48'000)}}) {
    EXPECT_EQ(deskAudioTimestamp(c.us), c.ts) << c.us;
  }
}

TEST(BuildDeskAudioRTP, NumbersEachSessionsPacketsFromOne) {
  deskVideoSession s(5, netip::MustParseAddrPort("100.64.0.2:5000"), false);
  const std::vector<uint8_t> opus = {0xfc, 0xff, 0xfe};
  for (uint16_t want : {1, 2}) {
    rtp::Packet p;
    ASSERT_EQ(rtp::Parse(buildDeskAudioRTP(s, {.data = opus, .rtpTimestamp = 960}), &p), rtp::DropReason::kNone);
    EXPECT_EQ(p.header.seq.value, want);
    EXPECT_TRUE(p.header.marker);
    EXPECT_EQ(p.header.payload_type, 98);
    EXPECT_EQ(p.header.timestamp.value, 960u);
    EXPECT_EQ(p.header.ssrc, 0xD6000005u);
    EXPECT_FALSE(p.header.extension);
    EXPECT_EQ(p.payload, opus);
  }
  // The counter keeps 32 bits; the wire carries the low 16.
  s.audioSeq = 0xFFFF;
  rtp::Packet p;
  ASSERT_EQ(rtp::Parse(buildDeskAudioRTP(s, {.data = opus}), &p), rtp::DropReason::kNone);
  EXPECT_EQ(p.header.seq.value, 0);
}

TEST(BuildDeskAudioRTP, SessionsSixtyFiveThousandApartShareSSRCs) {
  deskVideoSession a(5, netip::AddrPort(), false), b(0x10005, netip::AddrPort(), false);
  rtp::Packet pa, pb;
  ASSERT_EQ(rtp::Parse(buildDeskAudioRTP(a, {.data = {1}}), &pa), rtp::DropReason::kNone);
  ASSERT_EQ(rtp::Parse(buildDeskAudioRTP(b, {.data = {1}}), &pb), rtp::DropReason::kNone);
  EXPECT_EQ(pa.header.ssrc, pb.header.ssrc);
  auto seq = std::make_shared<rtp::Sequencer>(1);
  EXPECT_EQ(newDeskPacketizer("h264", 5, seq)->ssrc(), newDeskPacketizer("h264", 0x10005, seq)->ssrc());
}

TEST(DeskAudioTransports, EachSendsOneRTPPacket) {
  videotest::VideoEnvFixture fx;
  deskVideoSession s(5, netip::MustParseAddrPort("100.64.0.2:5000"), false);
  const deskAudioOut a{.data = {0xfc, 1, 2}, .rtpTimestamp = 480};
  rtp::Packet p;

  auto pc = std::make_shared<videotest::RecordingPacketConn>();
  ASSERT_FALSE(newDeskUDPTransport(fx.env, pc)->sendAudio(s, a));
  ASSERT_EQ(pc->sent().size(), 1u);
  ASSERT_EQ(rtp::Parse(pc->sent()[0], &p), rtp::DropReason::kNone);
  EXPECT_EQ(p.header.seq.value, 1);
  EXPECT_EQ(p.payload, a.data);

  auto conn = std::make_shared<videotest::RecordingConn>();
  std::shared_ptr<deskVideoTransport> tcp = newDeskTCPTransport(fx.env, conn);
  ASSERT_FALSE(tcp->sendAudio(s, a));
  std::vector<uint8_t> wire;
  for (const std::vector<uint8_t>& w : conn->writes()) wire.insert(wire.end(), w.begin(), w.end());
  std::span<const uint8_t> in(wire);
  Result<deskTCPMessage> m = readDeskTCPMessage([&in](std::span<uint8_t> out) -> Error {
    if (out.size() > in.size()) return Error::New("unexpected EOF");
    std::copy_n(in.begin(), out.size(), out.begin());
    in = in.subspan(out.size());
    return Error();
  });
  ASSERT_TRUE(m.ok()) << m.error().Message();
  EXPECT_TRUE(m->audio);
  ASSERT_EQ(rtp::Parse(m->payload, &p), rtp::DropReason::kNone);
  EXPECT_EQ(p.header.seq.value, 2);
  EXPECT_TRUE(in.empty());

  conn->fail(Error::New("broken pipe"));
  EXPECT_EQ(tcp->sendAudio(s, a).Message(), "broken pipe");
  EXPECT_FALSE(conn->closed()) << "an audio write error leaves the connection to the video path";
}

TEST(DeskAudioQueue, AFullQueueDropsItsOldest) {
  deskAudioQueue q;
  for (uint32_t ts = 0; ts < kDeskAudioQueueSlots + 2; ++ts) EXPECT_TRUE(q.push({.data = {1}, .rtpTimestamp = ts}));
  EXPECT_EQ(q.q.Len(), kDeskAudioQueueSlots);
  deskAudioOut first;
  ASSERT_TRUE(q.q.TryRecv(&first));
  EXPECT_EQ(first.rtpTimestamp, 2u);
}

TEST(ParseDeskAudioStats, ValidOnlyForAnObject) {
  bool valid = true;
  deskAudioStats st = parseDeskAudioStats("{}", &valid);
  EXPECT_TRUE(valid);
  EXPECT_EQ(st.sub + st.drop + st.plc + st.err + st.realign + st.depth, 0);
  for (const char* bad : {"x", "", "[1]"}) {
    st = parseDeskAudioStats(bad, &valid);
    EXPECT_FALSE(valid) << bad;
  }
  st = parseDeskAudioStats(
      R"({"sub":250,"drop":1,"plc":3,"err":4,"realign":5,"depth":9600,"lastts":96000,"cursor":86400})", &valid);
  ASSERT_TRUE(valid);
  EXPECT_EQ(st.sub, 250);
  EXPECT_EQ(st.plc, 3);
  EXPECT_EQ(st.depth, 9600);
}

TEST(DeskAudioDiagSuffix, OnlyWhenSomethingWentWrong) {
  deskTimingReport r;
  r.AudioSubmits = 100;
  r.AudioDepthMs = 120;
  EXPECT_EQ(deskAudioDiagSuffix(r), "");
  r.AudioPLC = 3;
  EXPECT_EQ(deskAudioDiagSuffix(r), " | audio: drop/s=0 plc/s=3 err/s=0 realign/s=0 depth=120ms");
}

TEST(DeskAudioStatsDelta, RatesFromTheSecondValidAnswer) {
  deskAudioStatsDelta d;
  deskTimingReport r;
  d.apply(R"({"sub":100,"drop":2,"plc":1,"err":0,"realign":0,"depth":4800})", r);
  EXPECT_EQ(r.AudioSubmits, 0) << "no rate from one answer";
  EXPECT_EQ(r.AudioDepthMs, 100);
  d.apply("not json", r = {});
  EXPECT_EQ(r.AudioDepthMs, 0) << "an unreadable answer gives no figures";
  d.apply(R"({"sub":200,"drop":5,"plc":4,"err":1,"realign":1,"depth":5000})", r = {});
  EXPECT_EQ(r.AudioSubmits, 100);
  EXPECT_EQ(r.AudioDrops, 3);
  EXPECT_EQ(r.AudioPLC, 3);
  EXPECT_EQ(r.AudioErrors, 1);
  EXPECT_EQ(r.AudioRealigns, 1);
  EXPECT_EQ(r.AudioDepthMs, 104);
}

// ---- the host ----

// A running desk host on B whose sessions open through its hooks, each with
// a loopback connection standing for its viewer's control connection.
class DeskAudioHostTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(t.b.b->EnableDeskStream(true).find(R"("running":true)"), std::string::npos); }

  struct Viewer {
    std::shared_ptr<deskSession> s;
    std::unique_ptr<DeskLineReader> reader;
    // Sends one request and reads its acknowledgement (past the other
    // messages the host writes).
    std::string Mute(const std::string& request) {
      handleDeskAudioMute(*s, request);
      for (;;) {
        Result<std::string> l = reader->ReadLine();
        if (!l.ok()) return "error: " + l.error().Message();
        if (l->starts_with(R"({"t":"audio.mute")")) return *l;
      }
    }
  };
  Viewer Open(const std::string& name, bool want_audio = true, bool muted = false) {
    auto [near, far] = bridgetest::LoopbackConnPair();
    (void)far->SetReadDeadline(Time::Now().Add(seconds(30)));
    Result<DeskOpened> r = h()->hooks->Open(DeskPeer{.name = name, .stable_id = "n" + name},
                                            netip::MustParseAddrPort("127.0.0.1:5000"),
                                            {.videoPort = 5000, .wantAudio = want_audio, .audioMuted = muted},
                                            std::make_shared<DeskCtlWriter>(near));
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return Viewer{r->session, std::make_unique<DeskLineReader>(far)};
  }
  std::shared_ptr<deskStreamHost> h() { return t.b.b->DeskHostForTest(); }
  std::vector<std::string> Calls() { return t.audio_capturer->calls.Calls(); }
  bool Capturing() {
    MutexLock l(h()->mu);
    return h()->audioCapturing;
  }

  desktest::TwoBridges t;
};

TEST_F(DeskAudioHostTest, TheCapturerRunsWhileOneSessionListens) {
  Viewer a = Open("a"), b = Open("b");
  const std::string start = R"(Start {"sampleRate":48000,"channels":2,"bitrate":96000})";
  ASSERT_EQ(Calls(), std::vector<std::string>{start});

  EXPECT_EQ(a.Mute(R"({"t":"audio.mute","muted":true,"id":1})"), R"({"t":"audio.mute","muted":true,"id":1,"ok":true})");
  EXPECT_EQ(Calls().size(), 1u) << "b still listens";
  EXPECT_EQ(a.Mute(R"({"t":"audio.mute","muted":true,"id":2})"), R"({"t":"audio.mute","muted":true,"id":2,"ok":true})");
  EXPECT_EQ(Calls().size(), 1u) << "a muted again touches nothing";

  EXPECT_EQ(b.Mute(R"({"t":"audio.mute","muted":true,"id":7})"), R"({"t":"audio.mute","muted":true,"id":7,"ok":true})");
  EXPECT_EQ(Calls(), (std::vector<std::string>{start, "Stop"}));
  EXPECT_FALSE(Capturing());

  EXPECT_EQ(a.Mute(R"({"t":"audio.mute","muted":false,"id":3})"),
            R"({"t":"audio.mute","muted":false,"id":3,"ok":true})");
  EXPECT_EQ(Calls(), (std::vector<std::string>{start, "Stop", start}));
  EXPECT_TRUE(Capturing());
  EXPECT_FALSE(a.s->audioMute);
  EXPECT_TRUE(b.s->audioMute);
}

TEST_F(DeskAudioHostTest, AFailedRestartLeavesTheSessionMuted) {
  Viewer a = Open("a", true, /*muted=*/true);
  ASSERT_TRUE(Calls().empty());
  t.audio_capturer->calls.Fail("Start", Error::New("no audio device"));
  EXPECT_EQ(a.Mute(R"({"t":"audio.mute","muted":false,"id":4})"),
            R"({"t":"audio.mute","muted":false,"id":4,"error":"no audio device"})");
  EXPECT_TRUE(a.s->audioMute);
  EXPECT_FALSE(Capturing());
  EXPECT_TRUE(WaitUntil([&] {
    return t.b.BackendLog().find("deskstream: session 1: audio capture restart failed (): no audio device") !=
           std::string::npos;
  }));

  t.b.b->SetDeskAudioCapturer(nullptr);
  EXPECT_EQ(a.Mute(R"({"t":"audio.mute","muted":false,"id":5})"),
            R"({"t":"audio.mute","muted":false,"id":5,"error":"no audio capturer registered"})");
  EXPECT_TRUE(a.s->audioMute);
}

TEST_F(DeskAudioHostTest, RequestsThatChangeNothingAreAcknowledged) {
  Viewer silent = Open("silent", /*want_audio=*/false);
  EXPECT_EQ(silent.Mute(R"({"t":"audio.mute","muted":false,"id":9})"),
            R"({"t":"audio.mute","muted":false,"id":9,"ok":true})");
  Viewer a = Open("a");
  // Undecodable: an unmute without identifier, so no "id" in the answer.
  EXPECT_EQ(a.Mute(R"({"t":"audio.mute","muted":"yes"})"), R"({"t":"audio.mute","muted":false,"ok":true})");
  EXPECT_EQ(a.Mute("x"), R"({"t":"audio.mute","muted":false,"ok":true})");
  EXPECT_EQ(Calls().size(), 1u);
}

TEST_F(DeskAudioHostTest, MalformedMetaDropsThePacket) {
  Viewer a = Open("a");
  const std::vector<uint8_t> opus = {1, 2, 3};
  t.b.b->OnDeskAudio(opus, "{not json");
  EXPECT_TRUE(WaitUntil([&] {
    return t.b.BackendLog().find("deskstream: malformed audio meta: ") != std::string::npos;
  }));
}

// ---- both ends ----

class DeskAudioEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(host()->EnableDeskStream(true).find(R"("running":true)"), std::string::npos);
  }
  void TearDown() override { viewer()->CloseAllDeskStreams(); }
  std::shared_ptr<Bridge> host() { return t.b.b; }
  std::shared_ptr<Bridge> viewer() { return t.a.b; }
  std::string hostAddr() { return t.mesh.b()->addr().String(); }
  // Ten packets of 10 ms from the capture time `from_us` on.
  void Capture(int64_t from_us) {
    for (int64_t i = 0; i < 10; ++i) {
      host()->OnDeskAudio(std::vector<uint8_t>{0xfc, uint8_t(i)}, Sprintf(R"({"t":%d})", from_us + i * 10'000));
    }
  }
  size_t Submitted() { return t.audio_sink->Submitted().size(); }

  desktest::TwoBridges t{{.drive_clocks = true}};
};

TEST_F(DeskAudioEndToEndTest, PacketsReachTheSinkInOrderAndMuteStopsThem) {
  const std::string init = viewer()->DeskStreamConnect(hostAddr(), "", false);
  ASSERT_NE(init.find(R"("audioSupported":true,"audioEnabled":true)"), std::string::npos) << init;
  EXPECT_TRUE(t.audio_sink->calls.Called(R"(Start {"sessionId":1,"codec":"opus","sampleRate":48000,"channels":2})"));

  Capture(10'000);
  ASSERT_TRUE(WaitUntil([&] { return Submitted() == 10; })) << Submitted();
  const std::vector<desktest::SubmittedAudio> got = t.audio_sink->Submitted();
  for (uint32_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].session, 1);
    EXPECT_EQ(got[i].seq, i + 1);
    EXPECT_EQ(got[i].rtp_ts, 480 * (i + 1));
    EXPECT_EQ(got[i].bytes, 2u);
  }

  EXPECT_EQ(viewer()->DeskStreamSendInput(1, R"({"t":"audio.mute","muted":true})"), R"({"ok":true})");
  EXPECT_TRUE(t.audio_capturer->calls.Called("Stop"));
  Capture(200'000);
  EXPECT_EQ(viewer()->DeskStreamSendInput(1, R"({"t":"audio.mute","muted":false})"), R"({"ok":true})");
  EXPECT_EQ(t.audio_capturer->calls.Calls().size(), 3u) << "started again";
  Capture(400'000);
  ASSERT_TRUE(WaitUntil([&] { return Submitted() == 20; })) << Submitted();
  EXPECT_EQ(t.audio_sink->Submitted()[10].rtp_ts, 19'200u) << "nothing captured while muted arrived";
  EXPECT_EQ(t.audio_sink->Submitted()[10].seq, 11u);
}

TEST_F(DeskAudioEndToEndTest, AViewerWithoutASinkStartIsVideoOnly) {
  t.audio_sink->calls.Fail("Start", Error::New("audio engine failed to start"));
  const std::string init = viewer()->DeskStreamConnect(hostAddr(), "", false);
  ASSERT_NE(init.find(R"("ok":true)"), std::string::npos) << init;
  EXPECT_EQ(init.find(R"("audioEnabled":true)"), std::string::npos) << init;
  EXPECT_TRUE(WaitUntil([&] {
    return t.a.BackendLog().find(
               "deskstream: viewer 1: audio sink failed to start (): audio engine failed to start — video-only") !=
           std::string::npos;
  }));
}

}  // namespace audio_test
}  // namespace
}  // namespace halvern::bridge
