#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/sprintf.h"
#include "halvern/bridge/bridge_test_util.h"
#include "halvern/bridge/capi/halvern.h"
#include "halvern/bridge/halvern_c_internal.h"

namespace halvern_c_desk_test {

using halvern::Sprintf;

// What the host's C functions saw.
struct Seen {
  std::vector<std::string> calls;
  int released = 0;
};

void Note(void* ctx, const std::string& call) { static_cast<Seen*>(ctx)->calls.push_back(call); }
void Release(void* ctx) { ++static_cast<Seen*>(ctx)->released; }
char* Text(const std::string& s) { return halvern::bridge::capi::Dup(s); }
bool Ok(void* ctx, const std::string& call) {
  Note(ctx, call);
  return true;
}
std::string Str(const uint8_t* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

HalvernDeskCapturer Capturer(Seen* s, bool intra) {
  HalvernDeskCapturer c{};
  c.ctx = s;
  c.list_displays = [](void* x, char**) { return Note(x, "list_displays"), Text("[]"); };
  c.request_keyframe = [](void* x, char**) { return Ok(x, "request_keyframe"); };
  c.request_refresh = [](void* x, int64_t t, char**) { return Ok(x, Sprintf("request_refresh %d", t)); };
  c.set_bitrate = [](void* x, int32_t v, char**) { return Ok(x, Sprintf("set_bitrate %d", v)); };
  c.set_codec = [](void* x, const char* v, char**) { return Ok(x, Sprintf("set_codec %s", v)); };
  c.set_composite_cursor = [](void* x, bool v, char**) { return Ok(x, Sprintf("set_composite_cursor %t", v)); };
  c.set_frame_rate = [](void* x, int32_t v, char**) { return Ok(x, Sprintf("set_frame_rate %d", v)); };
  c.set_resolution = [](void* x, int32_t w, int32_t h, int32_t f, char**) {
    return Ok(x, Sprintf("set_resolution %d %d %d", w, h, f));
  };
  c.start = [](void* x, const char* cfg, char** err) {
    Note(x, Sprintf("start %s", cfg));
    *err = Text("no display available (screen recording permission denied?)");
    return static_cast<char*>(nullptr);
  };
  c.stop = [](void* x, char** err) {
    Note(x, "stop");
    *err = Text("stop failed");
    return false;
  };
  if (intra) c.set_intra_refresh = [](void* x, bool v, char**) { return Ok(x, Sprintf("set_intra_refresh %t", v)); };
  c.release = Release;
  return c;
}

HalvernDeskStreamSink Sink(Seen* s) {
  HalvernDeskStreamSink k{};
  k.ctx = s;
  k.capabilities = [](void* x, char**) { return Note(x, "capabilities"), Text(R"({"decodeCodecs":["h264"]})"); };
  k.start = [](void* x, const char* w, char**) { return Note(x, Sprintf("start %s", w)), Text(R"({"textureId":5})"); };
  k.stop = [](void* x, char**) { return Ok(x, "stop"); };
  k.submit_frame = [](void* x, int32_t session, const uint8_t* f, size_t n, const char* meta, char**) {
    return Ok(x, Sprintf("submit_frame %d %s %s", session, Str(f, n), meta));
  };
  k.release = Release;
  return k;
}

HalvernDeskAudioCapturer AudioCapturer(Seen* s) {
  HalvernDeskAudioCapturer a{};
  a.ctx = s;
  a.set_bitrate = [](void* x, int32_t v, char**) { return Ok(x, Sprintf("set_bitrate %d", v)); };
  a.start = [](void* x, const char* cfg, char**) { return Note(x, Sprintf("start %s", cfg)), Text(""); };
  a.stop = [](void* x, char**) { return Ok(x, "stop"); };
  a.release = Release;
  return a;
}

HalvernDeskAudioSink AudioSink(Seen* s) {
  HalvernDeskAudioSink a{};
  a.ctx = s;
  a.start = [](void* x, const char* p, char**) { return Note(x, Sprintf("start %s", p)), Text("ok"); };
  a.stats = [](void* x, int32_t session) { return Note(x, Sprintf("stats %d", session)), Text(R"({"sub":1})"); };
  a.stop = [](void* x, char**) { return Ok(x, "stop"); };
  a.submit_audio = [](void* x, int32_t session, const uint8_t* p, size_t n, uint32_t seq, uint32_t ts, char**) {
    return Ok(x, Sprintf("submit_audio %d %s %d %d", session, Str(p, n), seq, ts));
  };
  a.release = Release;
  return a;
}

HalvernDeskClipboard Clipboard(Seen* s) {
  HalvernDeskClipboard c{};
  c.ctx = s;
  c.change_token = [](void* x) { return Note(x, "change_token"), int64_t{41}; };
  c.read_image = [](void* x, size_t* len, char**) {
    Note(x, "read_image");
    auto* p = static_cast<uint8_t*>(std::malloc(3));
    std::memcpy(p, "PNG", 3);
    *len = 3;
    return p;
  };
  c.read_text = [](void* x, char**) { return Note(x, "read_text"), Text("copied"); };
  c.set_image = [](void* x, const uint8_t* p, size_t n, char**) { return Ok(x, "set_image " + Str(p, n)); };
  c.set_text = [](void* x, const char* t, char**) { return Ok(x, Sprintf("set_text %s", t)); };
  c.release = Release;
  return c;
}

TEST(HalvernCDesk, EveryStructCarriesItsCallsAndIsReleasedOnce) {
  const halvern::basetest::TempDir dir("bridge_test");
  HalvernBridge* b = HalvernNewBridge(dir.str().c_str());
  Seen capturer, sink, audio_capturer, audio_sink, clipboard, hid, drag, local_drag, viewers, cursor;

  const HalvernDeskCapturer cap = Capturer(&capturer, true);
  HalvernBridgeSetDeskCapturer(b, &cap);
  const HalvernDeskStreamSink snk = Sink(&sink);
  HalvernBridgeSetDeskStreamSink(b, &snk);
  const HalvernDeskAudioCapturer ac = AudioCapturer(&audio_capturer);
  HalvernBridgeSetDeskAudioCapturer(b, &ac);
  const HalvernDeskAudioSink as = AudioSink(&audio_sink);
  HalvernBridgeSetDeskAudioSink(b, &as);
  const HalvernDeskClipboard cb = Clipboard(&clipboard);
  HalvernBridgeSetDeskClipboard(b, &cb);
  const HalvernDeskHIDInjector inj{&hid, [](void* x, const char* m, char**) { return Ok(x, Sprintf("inject %s", m)); },
                                   Release};
  HalvernBridgeSetDeskHIDInjector(b, &inj);
  const HalvernDeskDragExtractor ext{
      &drag, [](void* x, char**) { return Note(x, "extract_drag_files"), Text("[\"/tmp/a\"]"); }, Release};
  HalvernBridgeSetDeskDragExtractor(b, &ext);
  const HalvernDeskLocalDrag ld{
      &local_drag, [](void* x, const char* f) { return Note(x, Sprintf("local_drag_files %s", f)), int64_t{2}; },
      Release};
  HalvernBridgeSetDeskLocalDrag(b, &ld);
  const HalvernDeskViewersListener vl{&viewers, [](void* x, const char* d) { Note(x, Sprintf("viewers %s", d)); },
                                      Release};
  HalvernBridgeSetDeskViewersListener(b, &vl);
  const HalvernCursorListener cl{&cursor, [](void* x, const char* d) { Note(x, Sprintf("cursor %s", d)); }, Release};
  HalvernBridgeSetCursorListener(b, &cl);

  {
    halvern::bridge::DeskRegistrations r = halvern::bridge::capi::BridgeOf(b)->DeskRegistrationsForTest();
    EXPECT_EQ(*r.capturer->ListDisplays(), "[]");
    EXPECT_FALSE(r.capturer->RequestKeyframe());
    EXPECT_FALSE(r.capturer->RequestRefresh(-1));
    EXPECT_FALSE(r.capturer->SetBitrate(540000));
    EXPECT_FALSE(r.capturer->SetCodec("hevc"));
    EXPECT_FALSE(r.capturer->SetCompositeCursor(true));
    EXPECT_FALSE(r.capturer->SetFrameRate(60));
    EXPECT_FALSE(r.capturer->SetResolution(1920, 1080, 30));
    EXPECT_EQ(r.capturer->Start(R"({"MaxFPS":30})").error().Message(),
              "no display available (screen recording permission denied?)");
    EXPECT_EQ(r.capturer->Stop().Message(), "stop failed");
    ASSERT_NE(r.capturer->IntraRefresh(), nullptr);
    EXPECT_FALSE(r.capturer->IntraRefresh()->SetIntraRefresh(true));
    EXPECT_EQ(capturer.calls, (std::vector<std::string>{
                                  "list_displays", "request_keyframe", "request_refresh -1", "set_bitrate 540000",
                                  "set_codec hevc", "set_composite_cursor true", "set_frame_rate 60",
                                  "set_resolution 1920 1080 30", R"(start {"MaxFPS":30})", "stop",
                                  "set_intra_refresh true"}));

    const uint8_t frame[] = {0, 0, 1, 0x65};
    EXPECT_EQ(*r.sink->Capabilities(), R"({"decodeCodecs":["h264"]})");
    EXPECT_EQ(*r.sink->Start("{}"), R"({"textureId":5})");
    EXPECT_FALSE(r.sink->Stop());
    EXPECT_TRUE(*r.sink->SubmitFrame(3, std::span<const uint8_t>(frame, 4), R"({"k":true})"));
    EXPECT_EQ(sink.calls, (std::vector<std::string>{"capabilities", "start {}", "stop",
                                                    std::string("submit_frame 3 ") + Str(frame, 4) + R"( {"k":true})"}));

    EXPECT_FALSE(r.audio_capturer->SetBitrate(96000));
    EXPECT_EQ(*r.audio_capturer->Start(R"({"sampleRate":48000})"), "");
    EXPECT_FALSE(r.audio_capturer->Stop());
    EXPECT_EQ(audio_capturer.calls,
              (std::vector<std::string>{"set_bitrate 96000", R"(start {"sampleRate":48000})", "stop"}));

    const uint8_t opus[] = {'o', 'p'};
    EXPECT_EQ(*r.audio_sink->Start("p"), "ok");
    EXPECT_EQ(r.audio_sink->Stats(4), R"({"sub":1})");
    EXPECT_FALSE(r.audio_sink->Stop());
    EXPECT_FALSE(r.audio_sink->SubmitAudio(4, opus, 4294967295u, 960));
    EXPECT_EQ(audio_sink.calls,
              (std::vector<std::string>{"start p", "stats 4", "stop", "submit_audio 4 op 4294967295 960"}));

    const uint8_t png[] = {'x', 'y'};
    EXPECT_EQ(r.clipboard->ChangeToken(), 41);
    EXPECT_EQ(*r.clipboard->ReadImage(), (std::vector<uint8_t>{'P', 'N', 'G'}));
    EXPECT_EQ(*r.clipboard->ReadText(), "copied");
    EXPECT_FALSE(r.clipboard->SetImage(png));
    EXPECT_FALSE(r.clipboard->SetText("hi"));
    EXPECT_EQ(clipboard.calls, (std::vector<std::string>{"change_token", "read_image", "read_text", "set_image xy",
                                                         "set_text hi"}));

    EXPECT_FALSE(r.hid->Inject(R"({"t":"hid.key"})"));
    EXPECT_EQ(hid.calls, std::vector<std::string>{R"(inject {"t":"hid.key"})"});
    EXPECT_EQ(*r.drag->ExtractDragFiles(), "[\"/tmp/a\"]");
    EXPECT_EQ(r.local_drag->LocalDragFiles("[]"), 2);
    EXPECT_EQ(local_drag.calls, std::vector<std::string>{"local_drag_files []"});
    r.viewers_listener->OnDeskViewers("{}");
    r.cursor_listener->OnCursor(R"({"session":1})");
    EXPECT_EQ(viewers.calls, std::vector<std::string>{"viewers {}"});
    EXPECT_EQ(cursor.calls, std::vector<std::string>{R"(cursor {"session":1})"});
  }

  // A capturer without intra refresh is never asked for it; a missing
  // operation fails plainly.
  Seen plain;
  HalvernDeskCapturer no_intra = Capturer(&plain, false);
  no_intra.request_keyframe = nullptr;
  HalvernBridgeSetDeskCapturer(b, &no_intra);
  EXPECT_EQ(capturer.released, 1);
  {
    halvern::bridge::DeskRegistrations r = halvern::bridge::capi::BridgeOf(b)->DeskRegistrationsForTest();
    EXPECT_EQ(r.capturer->IntraRefresh(), nullptr);
    EXPECT_EQ(r.capturer->RequestKeyframe().Message(), "not supported");
  }

  HalvernBridgeSetDeskCapturer(b, nullptr);
  HalvernBridgeSetDeskStreamSink(b, nullptr);
  HalvernBridgeSetDeskAudioCapturer(b, nullptr);
  HalvernBridgeSetDeskAudioSink(b, nullptr);
  HalvernBridgeSetDeskClipboard(b, nullptr);
  HalvernBridgeSetDeskHIDInjector(b, nullptr);
  HalvernBridgeSetDeskDragExtractor(b, nullptr);
  HalvernBridgeSetDeskLocalDrag(b, nullptr);
  HalvernBridgeSetDeskViewersListener(b, nullptr);
  HalvernBridgeSetCursorListener(b, nullptr);
  for (const Seen* s : {&capturer, &plain, &sink, &audio_capturer, &audio_sink, &clipboard, &hid, &drag, &local_drag,
                        &viewers, &cursor}) {
    EXPECT_EQ(s->released, 1);
  }

  char* off = HalvernBridgeEnableDeskStream(b, false);
  EXPECT_STREQ(off, R"({"ok":true,"running":false,"supported":true})");
  HalvernFree(off);
  char* deferred = HalvernBridgeEnableDeskStream(b, true);
  EXPECT_STREQ(deferred, R"({"ok":true,"running":false,"ctlPort":47661,"supported":true})");
  HalvernFree(deferred);
  char* status = HalvernBridgeDeskStreamStatus(b);
  EXPECT_STREQ(status, R"({"ok":true,"running":false,"supported":true})");
  HalvernFree(status);
  char* none = HalvernBridgeDeskStreamStatus(nullptr);
  EXPECT_STREQ(none, R"({"ok":false,"error":"no bridge"})");
  HalvernFree(none);

  // The viewer list, kick and lease of a host that does not run.
  char* viewers_doc = HalvernBridgeDeskStreamViewers(b);
  EXPECT_STREQ(viewers_doc, R"({"ok":true,"running":false,"viewers":[]})");
  HalvernFree(viewers_doc);
  char* kick = HalvernBridgeDeskStreamKick(b, 1);
  EXPECT_STREQ(kick, R"({"ok":false,"error":"host is not running"})");
  HalvernFree(kick);
  HalvernBridgeEmitCurrentDeskViewers(b);
  char* err = nullptr;
  EXPECT_EQ(HalvernBridgeDeskHostLease(b, true, 0, &err), nullptr);
  EXPECT_STREQ(err, "desk lease: ttlSec 0 out of range [1,60]");
  HalvernFree(err);
  char* lease = HalvernBridgeDeskHostLease(b, true, 5, &err);
  EXPECT_STREQ(lease, R"({"ok":true,"standby":true})");
  EXPECT_EQ(err, nullptr);
  HalvernFree(lease);
  EXPECT_EQ(HalvernBridgeDeskHostLease(nullptr, true, 5, &err), nullptr);
  EXPECT_STREQ(err, "no bridge");
  HalvernFree(err);

  // The viewer without an engine or a renderer.
  const struct {
    char* got;
    const char* want;
  } viewer[] = {
      {HalvernBridgeDeskStreamConnect(b, " \t", nullptr, false), R"({"ok":false,"error":"host is required"})"},
      {HalvernBridgeDeskStreamConnectForEngine(b, "nodeb", "", 7, false),
       R"({"ok":false,"error":"tunnel not running"})"},
      {HalvernBridgeDeskStreamConnectDirect(b, "127.0.0.1", nullptr, true),
       R"({"ok":false,"error":"no renderer registered — call SetDeskStreamSink first"})"},
      {HalvernBridgeDeskStreamConnectOpts(nullptr, "nodeb", "", 0, false, true, true), halvern::bridge::capi::kNoBridge},
      {HalvernBridgeDeskStreamSendInput(b, 1, R"({"t":"hid.key"})"), R"({"ok":false,"error":"session not found"})"},
      {HalvernBridgeDeskStreamSetViewOnly(b, 1, true), R"({"ok":false,"error":"session not found"})"},
      {HalvernBridgeDeskStreamNoteFit(b, 1, "{}"), R"({"ok":false,"error":"session not found"})"},
      {HalvernBridgeDeskStreamClose(b, 1), R"({"ok":true})"},
      {HalvernBridgeDeskStreamCloseForEngine(b, 7), R"({"ok":true})"},
      {HalvernBridgeDeskFileSend(b, 1, R"(["/tmp/a"])"), R"({"ok":false,"error":"session not found"})"},
      {HalvernBridgeDeskFileTransfersPoll(b, 1), R"({"ok":true,"transfers":[]})"},
      {HalvernBridgeDeskFileCancel(b, 1, "t1"), R"({"ok":false,"error":"session not found"})"},
      {HalvernBridgeDeskDragOut(b, 1), R"({"ok":false,"error":"session not found"})"},
      {HalvernBridgeDeskDragStage(nullptr, 1, "[]"), halvern::bridge::capi::kNoBridge},
  };
  for (const auto& v : viewer) {
    EXPECT_STREQ(v.got, v.want);
    HalvernFree(v.got);
  }
  char* stats = HalvernBridgeDeskStreamStats(b, 1);
  EXPECT_EQ(std::string(stats).find(R"({"ok":false,"rtt":0,)"), 0u) << stats;
  EXPECT_NE(std::string(stats).find(R"("error":"session not found")"), std::string::npos) << stats;
  HalvernFree(stats);
  HalvernBridgeCloseAllDeskStreams(b);
  HalvernBridgeCloseAllDeskStreams(nullptr);
}

}  // namespace halvern_c_desk_test
