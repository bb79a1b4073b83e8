#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "halvern/bridge/bridge.h"
#include "halvern/bridge/bridge_test_util.h"
#include "halvern/bridge/deskstream_ctl.h"
#include "halvern/bridge/deskstream_ctl_test_util.h"
#include "halvern/bridge/deskstream_host.h"
#include "halvern/bridge/desktest/call_log.h"
#include "halvern/bridge/desktest/two_bridges.h"
#include "halvern/bridge/mesh_fs.h"
#include "halvern/bridge/mesh_fs_test_util.h"
#include "platform/sftp/client.h"
#include "platform/sftp/errors.h"
#include "net/netio/socket.h"
#include "types/wire/record.h"

namespace halvern::bridge {
namespace {
// Named: these tests share unity batches with other desk tests.
namespace session_test {

using bridgetest::ReadToEOF;
using bridgetest::Send;
using bridgetest::WaitUntil;
using std::chrono::seconds;

constexpr char kRunning[] = R"({"ok":true,"running":true,"videoPort":47660,"ctlPort":47661,"supported":true})";
constexpr char kDeferred[] = R"({"ok":true,"running":false,"ctlPort":47661,"supported":true})";
constexpr char kOff[] = R"({"ok":true,"running":false,"supported":true})";
constexpr char kHello[] = R"({"t":"ctl.hello","videoPort":5000})";

// A capturer whose Start answers a scripted information document.
class InfoCapturer final : public DeskCapturer {
 public:
  explicit InfoCapturer(std::string info) : info_(std::move(info)) {}
  desktest::CallLog calls;

  Result<std::string> ListDisplays() override { return std::string(); }
  Error RequestKeyframe() override { return calls.Record("RequestKeyframe"); }
  Error RequestRefresh(int64_t) override { return calls.Record("RequestRefresh"); }
  Error SetBitrate(int32_t bps) override { return calls.Record("SetBitrate", Sprintf("%d", bps)); }
  Error SetCodec(const std::string& c) override { return calls.Record("SetCodec", c); }
  Error SetCompositeCursor(bool) override { return calls.Record("SetCompositeCursor"); }
  Error SetFrameRate(int32_t) override { return calls.Record("SetFrameRate"); }
  Error SetResolution(int32_t, int32_t, int32_t) override { return calls.Record("SetResolution"); }
  Result<std::string> Start(const std::string& config) override {
    HV_RETURN_IF_ERROR(calls.Record("Start", config));
    return info_;
  }
  Error Stop() override { return calls.Record("Stop"); }

 private:
  const std::string info_;
};

size_t Count(const std::vector<std::string>& calls, const std::string& prefix) {
  size_t n = 0;
  for (const std::string& c : calls) n += c.starts_with(prefix) ? 1 : 0;
  return n;
}

// One viewer on node A speaking to B's control port.
struct Viewer {
  std::shared_ptr<netio::Conn> conn;
  std::unique_ptr<DeskLineReader> reader;
  std::string Line() {
    Result<std::string> l = reader->ReadLine();
    return l.ok() ? *l : "error: " + l.error().Message();
  }
  void Send(const std::string& line) { bridgetest::Send(*conn, line + "\n"); }
};

// A running desk host on B; viewers come from node A over the control port,
// or, where a test needs other devices, straight through the host's hooks
// with a loopback connection standing for theirs.
class DeskSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    t.capturer->SetDisplays(R"([{"id":1,"name":"Synthetic","width":1280,"height":720,"primary":true}])");
    ASSERT_EQ(host()->EnableDeskStream(true), kRunning);
  }

  std::shared_ptr<Bridge> host() { return t.b.b; }
  std::shared_ptr<deskStreamHost> h() { return host()->DeskHostForTest(); }
  std::string Log() { return t.b.BackendLog(); }
  bool LogHas(const std::string& part) {
    return WaitUntil([&] { return Log().find(part) != std::string::npos; });
  }

  Viewer Dial() {
    Result<std::shared_ptr<netio::Conn>> c =
        t.mesh.a()->Dial(Background(), "tcp", Sprintf("%s:%d", t.mesh.b()->addr().String(), kDeskCtlPort));
    EXPECT_TRUE(c.ok());
    (void)(*c)->SetReadDeadline(Time::Now().Add(seconds(30)));
    return Viewer{*c, std::make_unique<DeskLineReader>(*c, kDeskViewerHandshakeBuffer)};
  }
  // Dials, says hello and reads the first answer.
  std::pair<Viewer, std::string> Connect(const std::string& hello = kHello) {
    Viewer v = Dial();
    v.Send(hello);
    std::string first = v.Line();
    return {std::move(v), first};
  }

  // A session opened through the hooks for any device; `viewer` is its far end.
  struct Opened {
    Result<DeskOpened> r = Error::New("not opened");
    std::shared_ptr<netio::Conn> viewer;
  };
  Opened OpenAs(const std::string& name, const std::string& id, deskCtlHello hello = {.videoPort = 5000}) {
    auto [near, far] = bridgetest::LoopbackConnPair();
    Opened o;
    o.viewer = far;
    o.r = h()->hooks->Open(DeskPeer{.name = name, .stable_id = id}, netip::MustParseAddrPort("127.0.0.1:5000"), hello,
                           std::make_shared<DeskCtlWriter>(near));
    return o;
  }
  void Close(const Opened& o) { h()->hooks->Close(o.r->session); }
  size_t Sessions() {
    MutexLock l(h()->mu);
    return h()->sessions.size();
  }

  desktest::TwoBridges t;
};

// ---- open and the welcome ----

TEST_F(DeskSessionTest, WelcomeOfTheSyntheticCapturer) {
  auto [v, welcome] = Connect(
      R"({"t":"ctl.hello","videoPort":5000,"maxFps":60,"codecs":["h264","hevc"],"prefer":"h264","localCursor":true,)"
      R"("delayProbe":true,"wantVideoTcp":true,"wantVideoRelay":true,"relayAddr":"relay.test:3478",)"
      R"("relayTicket":"tk","relayCapBps":2000000,"directMigrate":true,"wantAudio":true,"audioCodecs":["opus"],)"
      R"("viewOnly":true})");
  // No PointWidth and no ScaleFactor: the input space is the encoded size at scale 1.
  EXPECT_EQ(welcome,
            R"({"t":"ctl.welcome","sessionId":1,"width":1280,"height":720,"codec":"h264","scaleFactor":1,)"
            R"("videoPort":47660,"hidWidth":1280,"hidHeight":720,"platform":"linux","twcc":true,"videoTcp":true,)"
            R"("videoTcpPort":47662,"audioSupported":true,"audioEnabled":true,"audioCodec":"opus",)"
            R"("audioSampleRate":48000,"audioChannels":2,)"
            R"("displays":[{"id":1,"name":"Synthetic","width":1280,"height":720,"primary":true}],"displayId":1,)"
            R"("captureSource":"synthetic","viewOnly":true})");
  EXPECT_TRUE(LogHas("deskstream: session 1 opened for nodea.corv.test (1280x720 h264)"));
  EXPECT_TRUE(LogHas("deskstream: video socket on " + t.mesh.b()->addr().String() + ":47660"));
  EXPECT_TRUE(t.capturer->calls.Called(
      R"(Start {"MaxFPS":60,"InitialBitrate":6000000,"Codec":"h264","DisplayID":0})"));
  EXPECT_EQ(t.audio_capturer->calls.Calls(),
            std::vector<std::string>{R"(Start {"sampleRate":48000,"channels":2,"bitrate":96000})"});
}

TEST_F(DeskSessionTest, WelcomeCopiesTheCapturersInformation) {
  auto cap = std::make_shared<InfoCapturer>(
      R"({"Width":2880,"Height":1800,"Codec":"hevc","EncodeCodecs":["hevc"],"ScaleFactor":2,"PointWidth":1440,)"
      R"("PointHeight":900,)"
      R"("LTR":true,"HostSvc":true,"DisplayID":3,"CaptureSource":"sck","HDR":true})");
  host()->SetDeskCapturer(cap);
  host()->SetDeskAudioCapturer(nullptr);
  auto [v, welcome] = Connect(R"({"t":"ctl.hello","videoPort":5000,"codecs":["hevc"],"wantAudio":true})");
  EXPECT_EQ(welcome,
            R"({"t":"ctl.welcome","sessionId":1,"width":2880,"height":1800,"codec":"hevc","scaleFactor":2,)"
            R"("videoPort":47660,"hidWidth":1440,"hidHeight":900,"platform":"linux","hostSvc":true,"twcc":true,"ltr":true,)"
            R"("displayId":3,"captureSource":"sck","hdr":true})");
  EXPECT_TRUE(cap->calls.Called(R"(Start {"MaxFPS":30,"InitialBitrate":3110400,"Codec":"hevc","DisplayID":0})"));
}

TEST_F(DeskSessionTest, CaptureStartFailuresKeepNothing) {
  struct Case {
    std::string info;
    std::string bye;  // the start of the bye line
  };
  const std::vector<Case> cases = {
      {R"({"Width":0,"Height":720})", R"({"error":"capturer reported unusable geometry 0x720","t":"ctl.bye"})"},
      {"not json", R"({"error":"capturer returned malformed info \"not json\": )"},
      {"", R"({"error":"start capture: no display","t":"ctl.bye"})"},
  };
  for (const Case& c : cases) {
    auto cap = std::make_shared<InfoCapturer>(c.info);
    if (c.info.empty()) cap->calls.Fail("Start", Error::New("no display"));
    host()->SetDeskCapturer(cap);
    auto [v, bye] = Connect();
    EXPECT_TRUE(bye.starts_with(c.bye)) << bye;
    EXPECT_EQ(Sessions(), 0u);
  }
  // The video socket opened for the first refused viewer stays for later ones.
  EXPECT_EQ(Log().find("deskstream: video socket on "), Log().rfind("deskstream: video socket on "));
}

TEST_F(DeskSessionTest, StartBitrates) {
  struct Case {
    int64_t width, height, fps;
    int64_t initial, start;
    int64_t pace;  // the ladder's ask at rung 0 for a viewer not yet direct: 1.25 x need, within the start
  };
  for (const Case& c : std::vector<Case>{{1920, 1080, 30, 3'110'400, 3'110'400, 2'591'250},
                                         {1920, 1080, 60, 6'000'000, 6'000'000, 2'591'250},
                                         {640, 360, 1, 540'000, 540'000, 540'000}}) {
    auto cap = std::make_shared<InfoCapturer>(Sprintf(R"({"Width":%d,"Height":%d})", c.width, c.height));
    host()->SetDeskCapturer(cap);
    Opened o = OpenAs("p", "id", {.videoPort = 5000, .maxFps = c.fps});
    ASSERT_TRUE(o.r.ok()) << o.r.error().Message();
    EXPECT_EQ(o.r->session->paceRate.load(), c.pace);
    EXPECT_EQ(cap->calls.Calls(),
              (std::vector<std::string>{
                  Sprintf(R"(Start {"MaxFPS":%d,"InitialBitrate":%d,"Codec":"h264","DisplayID":0})", c.fps, c.initial),
                  Sprintf("SetBitrate %d", c.start)}));
    Close(o);
    EXPECT_TRUE(cap->calls.Called("Stop"));
  }
}

// ---- capacity and supersede ----

TEST_F(DeskSessionTest, CapacityAndSupersede) {
  std::vector<Opened> open;
  for (int i = 1; i <= 4; ++i) {
    open.push_back(OpenAs(Sprintf("p%d", i), Sprintf("n%d", i)));
    ASSERT_TRUE(open.back().r.ok());
  }
  Opened fifth = OpenAs("p5", "n5");
  ASSERT_FALSE(fifth.r.ok());
  EXPECT_EQ(fifth.r.error().Message(), "host at capacity (4 sessions)");
  // Capacity is checked before older sessions are superseded.
  Opened again = OpenAs("p2", "n2");
  ASSERT_FALSE(again.r.ok());
  EXPECT_EQ(again.r.error().Message(), "host at capacity (4 sessions)");
  EXPECT_EQ(Sessions(), 4u);

  Close(open[3]);
  Opened reconnect = OpenAs("p2", "n2");
  ASSERT_TRUE(reconnect.r.ok());
  EXPECT_EQ(reconnect.r->session->id, 5u);
  EXPECT_EQ(Sessions(), 3u);
  EXPECT_TRUE(LogHas(
      "deskstream: session 2 (p2) superseded by reconnecting session 5 — closing it to avoid duplicate video streams"));
  EXPECT_EQ(ReadToEOF(*open[1].viewer), "");  // its connection was closed
}

TEST_F(DeskSessionTest, SessionNumbersNeverShareAnSSRC) {
  {
    MutexLock l(h()->mu);
    h()->sessionIDSeq = 0xFFFF;
  }
  Opened a = OpenAs("a", "na");  // 0x10000: SSRC low bits 0
  ASSERT_TRUE(a.r.ok());
  {
    MutexLock l(h()->mu);
    h()->sessionIDSeq = 0x1FFFF;
  }
  Opened b = OpenAs("b", "nb");  // 0x20000 would share a's SSRC: the next number is taken
  ASSERT_TRUE(b.r.ok());
  EXPECT_EQ(a.r->session->id, 0x10000u);
  EXPECT_EQ(a.r->session->ssrc, 0xD5000000u);
  EXPECT_EQ(b.r->session->id, 0x20001u);
  EXPECT_EQ(b.r->session->ssrc, 0xD5000001u);
  EXPECT_EQ(b.r->session->packetizer.ssrc, 0xD5000001u);
  EXPECT_EQ(b.r->session->packetizer.payloadType, 96);
  EXPECT_LT(b.r->session->packetizer.firstSeq, 32767);
}

// ---- capture and audio lifetime ----

TEST_F(DeskSessionTest, LastCloseStopsCaptureAndTheNextStartsIt) {
  Opened a = OpenAs("a", "na"), b = OpenAs("b", "nb");
  EXPECT_EQ(Count(t.capturer->calls.Calls(), "Start"), 1u);
  Close(a);
  EXPECT_FALSE(t.capturer->calls.Called("Stop"));
  Close(b);
  Close(b);  // a second close finds nothing
  EXPECT_EQ(Count(t.capturer->calls.Calls(), "Stop"), 1u);
  EXPECT_FALSE(t.capturer->running());
  {
    MutexLock l(h()->mu);
    EXPECT_FALSE(h()->capturing);
    EXPECT_FALSE(h()->codecDowngraded);
  }
  Opened c = OpenAs("c", "nc");
  EXPECT_EQ(Count(t.capturer->calls.Calls(), "Start"), 2u);
  EXPECT_TRUE(t.capturer->running());
  EXPECT_TRUE(LogHas("deskstream: session 2 closed (b)"));
}

TEST_F(DeskSessionTest, AudioCaptureFollowsUnmutedSessions) {
  Opened muted = OpenAs("m", "nm", {.videoPort = 5000, .wantAudio = true, .audioMuted = true});
  ASSERT_TRUE(muted.r.ok());
  EXPECT_TRUE(muted.r->welcome.audioEnabled);
  EXPECT_TRUE(t.audio_capturer->calls.Calls().empty());

  Opened a = OpenAs("a", "na", {.videoPort = 5000, .wantAudio = true});
  Opened b = OpenAs("b", "nb", {.videoPort = 5000, .wantAudio = true});
  EXPECT_TRUE(b.r->welcome.audioEnabled);
  EXPECT_EQ(Count(t.audio_capturer->calls.Calls(), "Start"), 1u);
  Close(a);
  Close(muted);
  EXPECT_EQ(Count(t.audio_capturer->calls.Calls(), "Stop"), 0u);
  Close(b);
  EXPECT_EQ(Count(t.audio_capturer->calls.Calls(), "Stop"), 1u);

  t.audio_capturer->calls.Fail("Start", Error::New("no audio device"));
  Opened failed = OpenAs("f", "nf", {.videoPort = 5000, .wantAudio = true});
  ASSERT_TRUE(failed.r.ok());
  EXPECT_TRUE(failed.r->welcome.audioSupported);
  EXPECT_FALSE(failed.r->welcome.audioEnabled);
  EXPECT_EQ(failed.r->welcome.audioCodec, "");
  EXPECT_TRUE(LogHas("deskstream: session 4: audio capture failed (): no audio device — video-only"));
}

// ---- relay caps and capture information ----

TEST_F(DeskSessionTest, RelayCapsInTheHello) {
  Opened a = OpenAs("a", "na",
                    {.videoPort = 5000, .wantVideoRelay = true, .relayAddr = "relay.test:3478", .relayTicket = "tk1",
                     .relayCapBps = 2'000'000});
  Opened b = OpenAs("b", "nb",
                    {.videoPort = 5000, .wantVideoRelay = true, .relayAddr = "relay.test:3478", .relayTicket = "tk2",
                     .relayCapBps = 500'000});
  // Without the viewer's seal key the relay is never granted.
  EXPECT_TRUE(LogHas("deskstream: session 1: relay refused: relay key: not the Base64 of 32 bytes"));
  EXPECT_TRUE(LogHas("deskstream: session 2: relay refused: relay key: not the Base64 of 32 bytes"));
  EXPECT_EQ(Log().find("tk1"), std::string::npos);
  EXPECT_FALSE(a.r->welcome.videoRelay);
  EXPECT_FALSE(a.r->welcome.relaySealed);

  deskStreamHost& host = *h();
  host.setRelayCap(1, 3'000'000);
  host.setRelayCap(2, 2'000'000);
  host.setRelayCap(3, 0);
  EXPECT_EQ(host.relayCapMin(), 2'000'000);
  Close(b);  // a closing session takes its cap along
  EXPECT_EQ(host.relayCapMin(), 3'000'000);
  host.clearRelayCap(1);
  EXPECT_EQ(host.relayCapMin(), 0);
}

TEST_F(DeskSessionTest, CaptureSourceChangesAreBroadcastOnce) {
  auto [v, welcome] = Connect();
  ASSERT_TRUE(welcome.starts_with(R"({"t":"ctl.welcome")")) << welcome;
  Opened broken = OpenAs("b", "nb");
  Opened fine = OpenAs("c", "nc");
  (void)broken.r->session->ctl->conn().Close();  // its writes fail from now on

  host()->NoteDeskCaptureInfoForTest("synthetic", false);  // unchanged: nothing
  host()->NoteDeskCaptureInfoForTest("", true);            // no source: ignored
  host()->NoteDeskCaptureInfoForTest("screen", true);
  host()->NoteDeskCaptureInfoForTest("screen", true);
  EXPECT_EQ(v.Line(), R"({"t":"ctl.capture_info","captureSource":"screen","hdr":true})");
  v.Send(R"({"t":"ctl.ping","id":9})");
  EXPECT_EQ(v.Line(), R"({"t":"ctl.pong","id":9})");
  DeskLineReader fine_reader(fine.viewer);
  Result<std::string> line = fine_reader.ReadLine();
  ASSERT_TRUE(line.ok());
  EXPECT_EQ(*line, R"({"t":"ctl.capture_info","captureSource":"screen","hdr":true})");
  EXPECT_TRUE(LogHas(Sprintf("deskstream: session %d: capture info notify: ", broken.r->session->id)));
  EXPECT_EQ(Log().find(Sprintf("deskstream: session %d: capture info notify: ", fine.r->session->id)),
            std::string::npos);
}

// ---- viewer list ----

TEST_F(DeskSessionTest, ViewerListOrderAndPushes) {
  std::vector<Opened> open;
  for (int i = 1; i <= 4; ++i) open.push_back(OpenAs(Sprintf("p%d", i), Sprintf("n%d", i)));
  Close(open[0]);
  Close(open[2]);
  Close(open[3]);
  Opened five = OpenAs("p5", "");
  const int64_t at = t.b.clock->Now().UnixMilli();
  EXPECT_EQ(host()->DeskStreamViewers(),
            Sprintf(R"({"ok":true,"running":true,"viewers":[)"
                    R"({"sessionId":2,"name":"p2","stableId":"n2","connectedAt":%d,"viewOnly":false},)"
                    R"({"sessionId":5,"name":"p5","stableId":"","connectedAt":%d,"viewOnly":false}]})",
                    at, at));

  // Pushed at open (before the welcome), at view-only changes, at close and at stop.
  Close(open[1]);
  Close(five);
  const size_t before = t.viewers->Docs().size();
  auto [v, welcome] = Connect();
  ASSERT_TRUE(welcome.starts_with(R"({"t":"ctl.welcome","sessionId":6,)")) << welcome;
  const std::string one = Sprintf(
      R"({"type":"deskViewers","viewers":[{"sessionId":6,"name":"nodea.corv.test","stableId":"nA","connectedAt":%d,)"
      R"("viewOnly":%s}]})",
      at, "%s");
  v.Send(R"({"t":"ctl.view_only","on":true})");
  v.Send(R"({"t":"ctl.view_only","on":true})");  // no change: no push
  v.Send(R"({"t":"ctl.view_only","on":false})");
  v.Send(R"({"t":"ctl.ping","id":1})");
  EXPECT_EQ(v.Line(), R"({"t":"ctl.pong","id":1})");
  (void)v.conn->Close();
  EXPECT_TRUE(WaitUntil([&] { return t.viewers->Docs().size() == before + 4; }));
  host()->EmitCurrentDeskViewers();
  EXPECT_EQ(host()->EnableDeskStream(false), kOff);
  host()->EmitCurrentDeskViewers();  // no host: nothing
  std::vector<std::string> docs = t.viewers->Docs();
  docs.erase(docs.begin(), docs.begin() + static_cast<std::ptrdiff_t>(before));
  EXPECT_EQ(docs, (std::vector<std::string>{Sprintf(one, "false"), Sprintf(one, "true"), Sprintf(one, "false"),
                                            R"({"type":"deskViewers","viewers":[]})",
                                            R"({"type":"deskViewers","viewers":[]})",
                                            R"({"type":"deskViewers","viewers":[]})"}));
  EXPECT_EQ(host()->DeskStreamViewers(), R"({"ok":true,"running":false,"viewers":[]})");
  EXPECT_TRUE(LogHas("deskstream: session 6 (nodea.corv.test) view-only true"));
}

// ---- kick ----

TEST_F(DeskSessionTest, KickBlocksTheDeviceForAMinute) {
  auto [p, welcome] = Connect();
  ASSERT_TRUE(welcome.starts_with(R"({"t":"ctl.welcome","sessionId":1,)")) << welcome;
  EXPECT_EQ(host()->DeskStreamKick(9), R"({"ok":false,"error":"session not found"})");
  const Time now = t.b.clock->Now();
  EXPECT_EQ(host()->DeskStreamKick(1), Sprintf(R"({"ok":true,"blockedUntil":%d})", now.Add(seconds(60)).UnixMilli()));
  EXPECT_EQ(p.Line(), R"({"error":"kicked","t":"ctl.bye"})");
  EXPECT_TRUE(p.Line().starts_with("error: "));
  EXPECT_TRUE(LogHas("deskstream: host kicked session 1 (nA); reconnects blocked for 1m0s"));

  // The device's reconnection is refused before its hello is read; others connect.
  Viewer again = Dial();
  EXPECT_EQ(ReadToEOF(*again.conn), "{\"error\":\"kicked\",\"t\":\"ctl.bye\"}\n");
  EXPECT_TRUE(LogHas("deskstream: refusing reconnect from kicked viewer nodea.corv.test"));
  Opened q = OpenAs("q", "nQ");
  ASSERT_TRUE(q.r.ok());

  // A session without an identity cannot be blocked, so it stays.
  Opened anon = OpenAs("", "");
  ASSERT_TRUE(anon.r.ok());
  EXPECT_EQ(host()->DeskStreamKick(static_cast<int32_t>(anon.r->session->id)),
            R"({"ok":false,"error":"session has no peer identity"})");
  EXPECT_EQ(Sessions(), 2u);

  t.b.clock->Advance(seconds(59));
  EXPECT_TRUE(ReadToEOF(*Dial().conn).find("kicked") != std::string::npos);
  t.b.clock->Advance(seconds(1));
  auto [back, welcome2] = Connect();
  EXPECT_TRUE(welcome2.starts_with(R"({"t":"ctl.welcome")")) << welcome2;
}

TEST(DeskViewersTest, WithoutAHost) {
  desktest::TwoBridges t;
  EXPECT_EQ(t.b.b->DeskStreamViewers(), R"({"ok":true,"running":false,"viewers":[]})");
  EXPECT_EQ(t.b.b->DeskStreamKick(1), R"({"ok":false,"error":"host is not running"})");
}

// ---- lease ----

TEST_F(DeskSessionTest, LeaseKeepsTheHostStoppedUntilItExpires) {
  for (int64_t bad : {0, 61}) {
    Result<std::string> r = host()->DeskHostLease(true, bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), Sprintf("desk lease: ttlSec %d out of range [1,60]", bad));
  }
  EXPECT_EQ(host()->DeskStreamStatus(), kRunning);

  auto [v, welcome] = Connect();
  Result<std::string> r = host()->DeskHostLease(true, 5);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, R"({"ok":true,"standby":true})");
  EXPECT_EQ(host()->DeskStreamStatus(), kOff);
  EXPECT_TRUE(v.Line().starts_with("error: "));  // the session ended without a bye
  EXPECT_EQ(host()->EnableDeskStream(true), kDeferred);

  // Renewed every 3 s, it keeps the host off.
  for (int i = 0; i < 4; ++i) {
    t.b.clock->Advance(seconds(3));
    ASSERT_TRUE(host()->DeskHostLease(false, 5).ok());
  }
  EXPECT_EQ(host()->DeskStreamStatus(), kOff);
  t.b.clock->Advance(seconds(4));
  EXPECT_EQ(host()->DeskStreamStatus(), kOff);
  t.b.clock->Advance(seconds(1));
  EXPECT_TRUE(WaitUntil([&] { return host()->DeskStreamStatus() == kRunning; }));
  EXPECT_TRUE(LogHas("deskstream: UI desk-host lease expired — re-arming fallback host"));
  EXPECT_TRUE(LogHas("deskstream: desk-host lease from UI (wanted=false ttl=5s) — standing by"));
}

// ---- input ----

TEST_F(DeskSessionTest, InputIsInjectedAndReleasedAtClose) {
  auto [v, welcome] = Connect();
  const std::vector<std::string> input = {
      R"({"t":"hid.key","usb":225,"ev":"down","mods":["shift"]})",
      R"({"t":"hid.key","usb":458756,"ev":"down","mods":[]})",  // 0x70004: usage 4
      R"({"t":"hid.key","usb":29,"ev":"down","mods":[]})",
      R"({"t":"hid.key","usb":589825,"ev":"down"})",  // page 9: not a key
      R"({"t":"hid.mouse","x":10,"y":20,"btn":2,"ev":"down"})",
      R"({ "t":"hid.mouse","x":300.5,"y":400.25,"ev":"move"})",
  };
  for (const std::string& l : input) v.Send(l);
  v.Send(R"({"t":"ctl.ping","id":1})");
  EXPECT_EQ(v.Line(), R"({"t":"ctl.pong","id":1})");
  EXPECT_EQ(t.hid->Injected(), input);
  (void)v.conn->Close();
  std::vector<std::string> want = input;
  for (const char* r : {R"({"ev":"up","mods":[],"t":"hid.key","usb":458756})",
                        R"({"ev":"up","mods":[],"t":"hid.key","usb":458781})",
                        R"({"ev":"up","mods":[],"t":"hid.key","usb":458977})",
                        R"({"btn":2,"ev":"up","t":"hid.mouse","x":300.5,"y":400.25})"}) {
    want.push_back(r);
  }
  EXPECT_TRUE(WaitUntil([&] { return t.hid->Injected().size() == want.size(); }));
  EXPECT_EQ(t.hid->Injected(), want);
  EXPECT_TRUE(LogHas("deskstream: session 1 closing with 4 input(s) held, releasing"));
}

TEST_F(DeskSessionTest, OnlyMouseLinesInTheirOwnFormStampTheCursorTime) {
  // The session holds its host weakly; the test holds it, so that the lines
  // reach the injector whatever the host's own tasks do meanwhile.
  const std::shared_ptr<deskStreamHost> keep = h();
  ASSERT_TRUE(keep);
  Opened o = OpenAs("a", "na");
  ASSERT_TRUE(o.r.ok()) << o.r.error().Message();
  deskSession& s = *o.r->session;
  auto stamped = [&] {
    MutexLock l(s.hidMu);
    return !s.lastCursorMoveInjected.IsZero();
  };
  handleDeskHID(s, R"({ "t":"hid.mouse","x":1,"y":1,"ev":"move"})");
  handleDeskHID(s, R"({"x":1,"t":"hid.mouse","y":1,"ev":"move"})");
  EXPECT_EQ(t.hid->Injected().size(), 2u) << Log();
  EXPECT_FALSE(stamped());
  EXPECT_GT(s.lastHIDNano.load(), 0);
  handleDeskHID(s, R"({"t":"hid.mouse","x":1,"y":1,"ev":"move"})");
  EXPECT_TRUE(stamped()) << Log();
}

TEST_F(DeskSessionTest, WithoutAnInjectorInputIsDroppedAndNothingIsHeld) {
  host()->SetDeskHIDInjector(nullptr);
  auto [v, welcome] = Connect();
  v.Send(R"({"t":"hid.key","usb":4,"ev":"down"})");
  v.Send(R"({"t":"hid.key","usb":5,"ev":"down"})");
  v.Send(R"({"t":"ctl.ping","id":1})");
  EXPECT_EQ(v.Line(), R"({"t":"ctl.pong","id":1})");
  (void)v.conn->Close();
  EXPECT_TRUE(LogHas("deskstream: session 1 closed (nodea.corv.test)"));
  const std::string log = Log();
  size_t n = 0;
  for (size_t at = 0; (at = log.find("deskstream: session 1: input dropped, no HID injector", at)) != std::string::npos;
       ++at) {
    ++n;
  }
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(log.find("still held"), std::string::npos);
}

TEST_F(DeskSessionTest, ViewOnlyDropsInputAndTurningItOnReleasesHeldKeys) {
  auto [v, welcome] = Connect(R"({"t":"ctl.hello","videoPort":5000,"viewOnly":true})");
  v.Send(R"({"t":"hid.key","usb":4,"ev":"down"})");
  v.Send(R"({"t":"ctl.view_only","on":false})");
  v.Send(R"({"t":"hid.key","usb":224,"ev":"down","mods":["ctrl"]})");
  v.Send(R"({"t":"hid.key","usb":226,"ev":"down","mods":["ctrl","alt"]})");
  v.Send(R"({"t":"ctl.view_only","on":true})");
  v.Send(R"({"t":"hid.key","usb":224,"ev":"up"})");  // dropped: view-only again
  v.Send(R"({"t":"ctl.ping","id":1})");
  EXPECT_EQ(v.Line(), R"({"t":"ctl.pong","id":1})");
  EXPECT_EQ(t.hid->Injected(), (std::vector<std::string>{
                                   R"({"t":"hid.key","usb":224,"ev":"down","mods":["ctrl"]})",
                                   R"({"t":"hid.key","usb":226,"ev":"down","mods":["ctrl","alt"]})",
                                   R"({"ev":"up","mods":[],"t":"hid.key","usb":458976})",
                                   R"({"ev":"up","mods":[],"t":"hid.key","usb":458978})",
                               }));
  EXPECT_TRUE(LogHas("deskstream: session 1 going view-only with 2 input(s) held, releasing"));
  (void)v.conn->Close();
  EXPECT_TRUE(LogHas("deskstream: session 1 closed (nodea.corv.test)"));
  EXPECT_EQ(t.hid->Injected().size(), 4u);  // nothing left to release at close
}

TEST_F(DeskSessionTest, HostStopReleasesInputAndStopsBothCapturers) {
  auto [v, welcome] = Connect(R"({"t":"ctl.hello","videoPort":5000,"wantAudio":true})");
  ASSERT_TRUE(welcome.find(R"("audioEnabled":true)") != std::string::npos) << welcome;
  v.Send(R"({"t":"hid.key","usb":4,"ev":"down"})");
  v.Send(R"({"t":"ctl.ping","id":1})");
  EXPECT_EQ(v.Line(), R"({"t":"ctl.pong","id":1})");
  EXPECT_EQ(host()->EnableDeskStream(false), kOff);
  // The stop ends the session's connection first, so its own task may be the
  // one that closes the session, a moment later.
  EXPECT_TRUE(WaitUntil([&] { return t.capturer->calls.Called("Stop") && t.audio_capturer->calls.Called("Stop"); }));
  EXPECT_EQ(t.hid->Injected().back(), R"({"ev":"up","mods":[],"t":"hid.key","usb":458756})");
  EXPECT_EQ(Count(t.hid->Injected(), R"({"ev":"up")"), 1u);
  EXPECT_TRUE(WaitUntil([&] { return t.viewers->Docs().back() == R"({"type":"deskViewers","viewers":[]})"; }));
  // Stop is recorded as it is called, before the capturer's task has ended.
  EXPECT_TRUE(WaitUntil([&] { return !t.capturer->running(); }));
  EXPECT_TRUE(v.Line().starts_with("error: "));  // closed without a bye
}

// The viewer's device may write into the desk inbox over remote files only
// while its session is open.
TEST_F(DeskSessionTest, TheFileGrantLastsAsLongAsTheSession) {
  bridgetest::ScopedHome home;
  ASSERT_EQ(host()->EnableMeshFS(true, false, "").rfind(R"({"ok":true,"running":true)", 0), 0u);
  const std::string files = Sprintf("%s:%d", t.mesh.b()->addr().String(), kMeshFSPort);
  const auto put = [&](const std::string& name) -> Error {
    HV_ASSIGN_OR_RETURN(std::unique_ptr<MeshFSLink> l, t.a.b->MeshFSDialForTest(files, 0));
    HV_ASSIGN_OR_RETURN(std::unique_ptr<sftp::File> f, l->sftp->Create(home.Inbox() + "/" + name));
    const uint8_t byte = 'x';
    HV_RETURN_IF_ERROR(f->WriteAt(sftp::ByteView(&byte, 1), 0));
    return f->Close();
  };
  auto [v, welcome] = Connect();
  EXPECT_NE(welcome.find(R"("fileRecv":true)"), std::string::npos) << welcome;
  EXPECT_NE(welcome.find(home.Inbox()), std::string::npos) << welcome;
  EXPECT_FALSE(put("during"));
  EXPECT_EQ(host()->EnableDeskStream(false), kOff);
  EXPECT_TRUE(WaitUntil([&] { return t.viewers->Docs().back() == R"({"type":"deskViewers","viewers":[]})"; }));
  EXPECT_TRUE(WaitUntil([&] { return sftp::IsPermission(put("after")); }));
  EXPECT_TRUE(bridgetest::PathExists(home.Inbox() + "/during"));
  EXPECT_FALSE(bridgetest::PathExists(home.Inbox() + "/after"));
}

// ---- held-input tracking ----

TEST(DeskHIDStateTest, NoteAndRelease) {
  struct Case {
    std::vector<std::string> lines;
    std::vector<std::string> release;
  };
  const std::vector<Case> cases = {
      {{R"({"t":"hid.key","usb":4,"ev":"down"})"}, {R"({"ev":"up","mods":[],"t":"hid.key","usb":458756})"}},
      {{R"({"t":"hid.key","usb":4,"ev":"down"})", R"({"t":"hid.key","usb":458756,"ev":"up"})"}, {}},
      {{R"({"t":"hid.key","usb":65536,"ev":"down"})", R"({"t":"hid.key","ev":"down"})",
        R"({"t":"hid.key","usb":-1,"ev":"down"})", R"({"t":"hid.key","usb":"4","ev":"down"})", "not json",
        R"({"t":"hid.scroll","dx":1})"},
       {}},
      {{R"({"t":"hid.mouse","btn":1,"ev":"down"})", R"({"t":"hid.mouse","x":5,"ev":"move"})",
        R"({"t":"hid.mouse","y":7})"},
       {R"({"btn":1,"ev":"up","t":"hid.mouse","x":5,"y":7})"}},
      {{R"({"t":"hid.mouse","x":5,"y":5,"ev":"down"})", R"({"t":"hid.mouse","ev":"up"})"}, {}},
      {{R"({"t":"hid.key","usb":231,"ev":"down"})", R"({"t":"hid.key","usb":40,"ev":"down"})",
        R"({"t":"hid.key","usb":224,"ev":"down"})", R"({"t":"hid.mouse","btn":0,"ev":"down"})"},
       {R"({"ev":"up","mods":[],"t":"hid.key","usb":458792})", R"({"ev":"up","mods":[],"t":"hid.key","usb":458976})",
        R"({"ev":"up","mods":[],"t":"hid.key","usb":458983})", R"({"btn":0,"ev":"up","t":"hid.mouse","x":0,"y":0})"}},
  };
  for (const Case& c : cases) {
    deskHIDState st;
    for (const std::string& l : c.lines) st.note(l);
    EXPECT_EQ(st.held(), c.release.size()) << c.lines[0];
    EXPECT_EQ(st.releaseAll(), c.release) << c.lines[0];
    EXPECT_TRUE(st.releaseAll().empty());
  }
}

}  // namespace session_test
}  // namespace
}  // namespace halvern::bridge
