// The desk streaming part of the C interface: adapters that present the
// host's C structs as the bridge's desk interfaces.
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "halvern/bridge/capi/halvern.h"
#include "halvern/bridge/deskstream_iface.h"
#include "halvern/bridge/halvern_c_internal.h"

namespace {

using halvern::Error;
using halvern::Result;
using halvern::bridge::Bridge;
using halvern::bridge::capi::BridgeOf;
using halvern::bridge::capi::Fail;
using halvern::bridge::capi::Dup;
using halvern::bridge::capi::kNoBridge;

Error TakeErr(char* err) {
  if (err == nullptr) return {};
  std::string msg = err;
  std::free(err);
  return Error::New(std::move(msg));
}

std::string TakeText(char* s) {
  if (s == nullptr) return "";
  std::string out = s;
  std::free(s);
  return out;
}

std::string Str(const char* s) { return s != nullptr ? s : ""; }

Error NotSupported() { return Error::New("not supported"); }

// An operation whose only result is an error.
template <typename Fn, typename... A>
Error CallErr(Fn fn, void* ctx, A... a) {
  if (fn == nullptr) return NotSupported();
  char* err = nullptr;
  const bool ok = fn(ctx, a..., &err);
  Error e = TakeErr(err);
  if (!ok && !e) return Error::New("operation failed");
  return e;
}

// An operation answering a text.
template <typename Fn, typename... A>
Result<std::string> CallText(Fn fn, void* ctx, A... a) {
  if (fn == nullptr) return NotSupported();
  char* err = nullptr;
  std::string text = TakeText(fn(ctx, a..., &err));
  if (Error e = TakeErr(err)) return e;
  return text;
}

std::span<const uint8_t> Bytes(const uint8_t* p, size_t n) { return {p, p == nullptr ? 0 : n}; }

// Holds the host's struct and releases it once, with the last holder.
template <typename S>
class CHeld {
 public:
  explicit CHeld(const S& s) : s_(s) {}
  ~CHeld() {
    if (s_.release != nullptr) s_.release(s_.ctx);
  }
  CHeld(const CHeld&) = delete;
  CHeld& operator=(const CHeld&) = delete;

 protected:
  const S s_;
};

class CDeskCapturer final : public halvern::bridge::DeskCapturer,
                            public halvern::bridge::DeskIntraRefreshSetter,
                            CHeld<HalvernDeskCapturer> {
 public:
  using CHeld::CHeld;
  Result<std::string> ListDisplays() override { return CallText(s_.list_displays, s_.ctx); }
  Error RequestKeyframe() override { return CallErr(s_.request_keyframe, s_.ctx); }
  Error RequestRefresh(int64_t token) override { return CallErr(s_.request_refresh, s_.ctx, token); }
  Error SetBitrate(int32_t bps) override { return CallErr(s_.set_bitrate, s_.ctx, bps); }
  Error SetCodec(const std::string& codec) override { return CallErr(s_.set_codec, s_.ctx, codec.c_str()); }
  Error SetCompositeCursor(bool on) override { return CallErr(s_.set_composite_cursor, s_.ctx, on); }
  Error SetFrameRate(int32_t fps) override { return CallErr(s_.set_frame_rate, s_.ctx, fps); }
  Error SetResolution(int32_t w, int32_t h, int32_t max_fps) override {
    return CallErr(s_.set_resolution, s_.ctx, w, h, max_fps);
  }
  Result<std::string> Start(const std::string& config) override {
    return CallText(s_.start, s_.ctx, config.c_str());
  }
  Error Stop() override { return CallErr(s_.stop, s_.ctx); }
  halvern::bridge::DeskIntraRefreshSetter* IntraRefresh() override {
    return s_.set_intra_refresh != nullptr ? this : nullptr;
  }
  Error SetIntraRefresh(bool on) override { return CallErr(s_.set_intra_refresh, s_.ctx, on); }
};

class CDeskStreamSink final : public halvern::bridge::DeskStreamSink, CHeld<HalvernDeskStreamSink> {
 public:
  using CHeld::CHeld;
  Result<std::string> Capabilities() override { return CallText(s_.capabilities, s_.ctx); }
  Result<std::string> Start(const std::string& welcome) override {
    return CallText(s_.start, s_.ctx, welcome.c_str());
  }
  Error Stop() override { return CallErr(s_.stop, s_.ctx); }
  Result<bool> SubmitFrame(int32_t session, std::span<const uint8_t> frame, const std::string& meta) override {
    if (s_.submit_frame == nullptr) return NotSupported();
    char* err = nullptr;
    const bool took = s_.submit_frame(s_.ctx, session, frame.data(), frame.size(), meta.c_str(), &err);
    if (Error e = TakeErr(err)) return e;
    return took;
  }
};

class CDeskAudioCapturer final : public halvern::bridge::DeskAudioCapturer, CHeld<HalvernDeskAudioCapturer> {
 public:
  using CHeld::CHeld;
  Error SetBitrate(int32_t bps) override { return CallErr(s_.set_bitrate, s_.ctx, bps); }
  Result<std::string> Start(const std::string& config) override {
    return CallText(s_.start, s_.ctx, config.c_str());
  }
  Error Stop() override { return CallErr(s_.stop, s_.ctx); }
};

class CDeskAudioSink final : public halvern::bridge::DeskAudioSink, CHeld<HalvernDeskAudioSink> {
 public:
  using CHeld::CHeld;
  Result<std::string> Start(const std::string& params) override {
    return CallText(s_.start, s_.ctx, params.c_str());
  }
  std::string Stats(int32_t session) override {
    return s_.stats != nullptr ? TakeText(s_.stats(s_.ctx, session)) : "";
  }
  Error Stop() override { return CallErr(s_.stop, s_.ctx); }
  Error SubmitAudio(int32_t session, std::span<const uint8_t> packet, uint32_t seq, uint32_t rtp_ts) override {
    return CallErr(s_.submit_audio, s_.ctx, session, packet.data(), packet.size(), seq, rtp_ts);
  }
};

class CDeskClipboard final : public halvern::bridge::DeskClipboard, CHeld<HalvernDeskClipboard> {
 public:
  using CHeld::CHeld;
  int64_t ChangeToken() override { return s_.change_token != nullptr ? s_.change_token(s_.ctx) : 0; }
  Result<std::vector<uint8_t>> ReadImage() override {
    if (s_.read_image == nullptr) return NotSupported();
    char* err = nullptr;
    size_t len = 0;
    uint8_t* data = s_.read_image(s_.ctx, &len, &err);
    std::span<const uint8_t> got = Bytes(data, len);
    std::vector<uint8_t> out(got.begin(), got.end());
    std::free(data);
    if (Error e = TakeErr(err)) return e;
    return out;
  }
  Result<std::string> ReadText() override { return CallText(s_.read_text, s_.ctx); }
  Error SetImage(std::span<const uint8_t> png) override {
    return CallErr(s_.set_image, s_.ctx, png.data(), png.size());
  }
  Error SetText(const std::string& text) override { return CallErr(s_.set_text, s_.ctx, text.c_str()); }
};

class CDeskHIDInjector final : public halvern::bridge::DeskHIDInjector, CHeld<HalvernDeskHIDInjector> {
 public:
  using CHeld::CHeld;
  Error Inject(const std::string& msg) override { return CallErr(s_.inject, s_.ctx, msg.c_str()); }
};

class CDeskDragExtractor final : public halvern::bridge::DeskDragExtractor, CHeld<HalvernDeskDragExtractor> {
 public:
  using CHeld::CHeld;
  Result<std::string> ExtractDragFiles() override { return CallText(s_.extract_drag_files, s_.ctx); }
};

class CDeskLocalDrag final : public halvern::bridge::DeskLocalDrag, CHeld<HalvernDeskLocalDrag> {
 public:
  using CHeld::CHeld;
  int64_t LocalDragFiles(const std::string& files) override {
    return s_.local_drag_files != nullptr ? s_.local_drag_files(s_.ctx, files.c_str()) : 0;
  }
};

class CCursorListener final : public halvern::bridge::CursorListener, CHeld<HalvernCursorListener> {
 public:
  using CHeld::CHeld;
  void OnCursor(const std::string& doc) override {
    if (s_.on_cursor != nullptr) s_.on_cursor(s_.ctx, doc.c_str());
  }
};

class CDeskViewersListener final : public halvern::bridge::DeskViewersListener,
                                   CHeld<HalvernDeskViewersListener> {
 public:
  using CHeld::CHeld;
  void OnDeskViewers(const std::string& doc) override {
    if (s_.on_desk_viewers != nullptr) s_.on_desk_viewers(s_.ctx, doc.c_str());
  }
};

// Registers an adapter of the host's struct (NULL clears the registration).
template <typename Adapter, typename S, typename Iface>
void Register(HalvernBridge* b, const S* s, void (Bridge::*set)(std::shared_ptr<Iface>)) {
  std::shared_ptr<Bridge> br = BridgeOf(b);
  if (br == nullptr) return;
  ((*br).*set)(s != nullptr ? std::make_shared<Adapter>(*s) : nullptr);
}

}  // namespace

extern "C" {

void HalvernBridgeSetDeskCapturer(HalvernBridge* b, const HalvernDeskCapturer* c) {
  HALVERN_GUARD()
  Register<CDeskCapturer>(b, c, &Bridge::SetDeskCapturer);
  HALVERN_END()
}
void HalvernBridgeSetDeskHIDInjector(HalvernBridge* b, const HalvernDeskHIDInjector* h) {
  HALVERN_GUARD()
  Register<CDeskHIDInjector>(b, h, &Bridge::SetDeskHIDInjector);
  HALVERN_END()
}
void HalvernBridgeSetDeskClipboard(HalvernBridge* b, const HalvernDeskClipboard* c) {
  HALVERN_GUARD()
  Register<CDeskClipboard>(b, c, &Bridge::SetDeskClipboard);
  HALVERN_END()
}
void HalvernBridgeSetDeskDragExtractor(HalvernBridge* b, const HalvernDeskDragExtractor* d) {
  HALVERN_GUARD()
  Register<CDeskDragExtractor>(b, d, &Bridge::SetDeskDragExtractor);
  HALVERN_END()
}
void HalvernBridgeSetDeskStreamSink(HalvernBridge* b, const HalvernDeskStreamSink* s) {
  HALVERN_GUARD()
  Register<CDeskStreamSink>(b, s, &Bridge::SetDeskStreamSink);
  HALVERN_END()
}
void HalvernBridgeSetDeskAudioCapturer(HalvernBridge* b, const HalvernDeskAudioCapturer* c) {
  HALVERN_GUARD()
  Register<CDeskAudioCapturer>(b, c, &Bridge::SetDeskAudioCapturer);
  HALVERN_END()
}
void HalvernBridgeSetDeskAudioSink(HalvernBridge* b, const HalvernDeskAudioSink* s) {
  HALVERN_GUARD()
  Register<CDeskAudioSink>(b, s, &Bridge::SetDeskAudioSink);
  HALVERN_END()
}
void HalvernBridgeSetDeskLocalDrag(HalvernBridge* b, const HalvernDeskLocalDrag* d) {
  HALVERN_GUARD()
  Register<CDeskLocalDrag>(b, d, &Bridge::SetDeskLocalDrag);
  HALVERN_END()
}
void HalvernBridgeSetDeskViewersListener(HalvernBridge* b, const HalvernDeskViewersListener* l) {
  HALVERN_GUARD()
  Register<CDeskViewersListener>(b, l, &Bridge::SetDeskViewersListener);
  HALVERN_END()
}
void HalvernBridgeSetCursorListener(HalvernBridge* b, const HalvernCursorListener* l) {
  HALVERN_GUARD()
  Register<CCursorListener>(b, l, &Bridge::SetCursorListener);
  HALVERN_END()
}

char* HalvernBridgeEnableDeskStream(HalvernBridge* b, bool enable) {
  HALVERN_GUARD(nullptr)
  std::shared_ptr<Bridge> br = BridgeOf(b);
  return Dup(br != nullptr ? br->EnableDeskStream(enable) : kNoBridge);
  HALVERN_END(nullptr)
}

char* HalvernBridgeDeskStreamStatus(HalvernBridge* b) {
  HALVERN_GUARD(nullptr)
  std::shared_ptr<Bridge> br = BridgeOf(b);
  return Dup(br != nullptr ? br->DeskStreamStatus() : kNoBridge);
  HALVERN_END(nullptr)
}

char* HalvernBridgeDeskStreamViewers(HalvernBridge* b) {
  HALVERN_GUARD(nullptr)
  std::shared_ptr<Bridge> br = BridgeOf(b);
  return Dup(br != nullptr ? br->DeskStreamViewers() : kNoBridge);
  HALVERN_END(nullptr)
}

char* HalvernBridgeDeskStreamKick(HalvernBridge* b, int32_t sessionId) {
  HALVERN_GUARD(nullptr)
  std::shared_ptr<Bridge> br = BridgeOf(b);
  return Dup(br != nullptr ? br->DeskStreamKick(sessionId) : kNoBridge);
  HALVERN_END(nullptr)
}

char* HalvernBridgeDeskStreamConnect(HalvernBridge* b, const char* peer, const char* relayJSON, bool muted) {
  HALVERN_GUARD(nullptr)
  std::shared_ptr<Bridge> br = BridgeOf(b);
  return Dup(br != nullptr ? br->DeskStreamConnect(Str(peer), Str(relayJSON), muted) : kNoBridge);
  HALVERN_END(nullptr)
}

char* HalvernBridgeDeskStreamConnectDirect(HalvernBridge* b, const char* peer, const char* relayJSON, bool muted) {
  HALVERN_GUARD(nullptr)
  std::shared_ptr<Bridge> br = BridgeOf(b);
  return Dup(br != nullptr ? br->DeskStreamConnectDirect(Str(peer), Str(relayJSON), muted) : kNoBridge);
  HALVERN_END(nullptr)
}

char* HalvernBridgeDeskStreamConnectForEngine(HalvernBridge* b, const char* peer, const char* relayJSON,
                                              int64_t engineToken, bool muted) {
  HALVERN_GUARD(nullptr)
  std::shared_ptr<Bridge> br = BridgeOf(b);
  return Dup(br != nullptr ? br->DeskStreamConnectForEngine(Str(peer), Str(relayJSON), engineToken, muted)
                           : kNoBridge);
  HALVERN_END(nullptr)
}

char* HalvernBridgeDeskStreamConnectOpts(HalvernBridge* b, const char* peer, const char* relayJSON,
                                         int64_t engineToken, bool muted, bool viewOnly, bool direct) {
  HALVERN_GUARD(nullptr)
  std::shared_ptr<Bridge> br = BridgeOf(b);
  return Dup(br != nullptr
                 ? br->DeskStreamConnectOpts(Str(peer), Str(relayJSON), engineToken, muted, viewOnly, direct)
                 : kNoBridge);
  HALVERN_END(nullptr)
}

char* HalvernBridgeDeskStreamSendInput(HalvernBridge* b, int32_t sessionId, const char* msgJSON) {
  HALVERN_GUARD(nullptr)
  std::shared_ptr<Bridge> br = BridgeOf(b);
  return Dup(br != nullptr ? br->DeskStreamSendInput(sessionId, Str(msgJSON)) : kNoBridge);
  HALVERN_END(nullptr)
}

char* HalvernBridgeDeskStreamClipboard(HalvernBridge* b, int32_t sessionId, const char* msgJSON) {
  HALVERN_GUARD(nullptr)
  std::shared_ptr<Bridge> br = BridgeOf(b);
  return Dup(br != nullptr ? br->DeskStreamClipboard(sessionId, Str(msgJSON)) : kNoBridge);
  HALVERN_END(nullptr)
}

char* HalvernBridgeDeskStreamClipboardPoll(HalvernBridge* b, int32_t sessionId) {
  HALVERN_GUARD(nullptr)
  std::shared_ptr<Bridge> br = BridgeOf(b);
  return Dup(br != nullptr ? br->DeskStreamClipboardPoll(sessionId) : kNoBridge);
  HALVERN_END(nullptr)
}

char* HalvernBridgeDeskStreamClipboardImage(HalvernBridge* b, int32_t sessionId, const char* localPath) {
  HALVERN_GUARD(nullptr)
  std::shared_ptr<Bridge> br = BridgeOf(b);
  return Dup(br != nullptr ? br->DeskStreamClipboardImage(sessionId, Str(localPath)) : kNoBridge);
  HALVERN_END(nullptr)
}

char* HalvernBridgeDeskStreamSetViewOnly(HalvernBridge* b, int32_t sessionId, bool on) {
  HALVERN_GUARD(nullptr)
  std::shared_ptr<Bridge> br = BridgeOf(b);
  return Dup(br != nullptr ? br->DeskStreamSetViewOnly(sessionId, on) : kNoBridge);
  HALVERN_END(nullptr)
}

char* HalvernBridgeDeskStreamNoteFit(HalvernBridge* b, int32_t sessionId, const char* fitJSON) {
  HALVERN_GUARD(nullptr)
  std::shared_ptr<Bridge> br = BridgeOf(b);
  return Dup(br != nullptr ? br->DeskStreamNoteFit(sessionId, Str(fitJSON)) : kNoBridge);
  HALVERN_END(nullptr)
}

char* HalvernBridgeDeskStreamStats(HalvernBridge* b, int32_t sessionId) {
  HALVERN_GUARD(nullptr)
  std::shared_ptr<Bridge> br = BridgeOf(b);
  return Dup(br != nullptr ? br->DeskStreamStats(sessionId) : kNoBridge);
  HALVERN_END(nullptr)
}

char* HalvernBridgeDeskStreamClose(HalvernBridge* b, int32_t sessionId) {
  HALVERN_GUARD(nullptr)
  std::shared_ptr<Bridge> br = BridgeOf(b);
  return Dup(br != nullptr ? br->DeskStreamClose(sessionId) : kNoBridge);
  HALVERN_END(nullptr)
}

char* HalvernBridgeDeskStreamCloseForEngine(HalvernBridge* b, int64_t engineToken) {
  HALVERN_GUARD(nullptr)
  std::shared_ptr<Bridge> br = BridgeOf(b);
  return Dup(br != nullptr ? br->DeskStreamCloseForEngine(engineToken) : kNoBridge);
  HALVERN_END(nullptr)
}

void HalvernBridgeCloseAllDeskStreams(HalvernBridge* b) {
  HALVERN_GUARD()
  if (std::shared_ptr<Bridge> br = BridgeOf(b)) br->CloseAllDeskStreams();
  HALVERN_END()
}

void HalvernBridgeOnDeskFrame(HalvernBridge* b, const uint8_t* frame, size_t len, const char* metaJSON) {
  HALVERN_GUARD()
  if (frame == nullptr || len == 0) return;
  if (std::shared_ptr<Bridge> br = BridgeOf(b)) br->OnDeskFrame(std::span<const uint8_t>(frame, len), metaJSON ? metaJSON : "");
  HALVERN_END()
}

void HalvernBridgeOnDeskAudio(HalvernBridge* b, const uint8_t* packet, size_t len, const char* metaJSON) {
  HALVERN_GUARD()
  if (packet == nullptr || len == 0) return;
  if (std::shared_ptr<Bridge> br = BridgeOf(b)) br->OnDeskAudio(std::span<const uint8_t>(packet, len), metaJSON ? metaJSON : "");
  HALVERN_END()
}

void HalvernBridgeOnDeskCursor(HalvernBridge* b, const uint8_t* bgra, size_t len, const char* metaJSON) {
  HALVERN_GUARD()
  // An empty bitmap is a position-only report.
  const std::span<const uint8_t> bitmap = bgra != nullptr ? std::span<const uint8_t>(bgra, len) : std::span<const uint8_t>();
  if (std::shared_ptr<Bridge> br = BridgeOf(b)) br->OnDeskCursor(bitmap, metaJSON ? metaJSON : "");
  HALVERN_END()
}

char* HalvernBridgeDeskStreamCursor(HalvernBridge* b, int32_t sessionId, int64_t knownId) {
  HALVERN_GUARD(nullptr)
  std::shared_ptr<Bridge> br = BridgeOf(b);
  return Dup(br != nullptr ? br->DeskStreamCursor(sessionId, knownId) : kNoBridge);
  HALVERN_END(nullptr)
}

void HalvernBridgeEmitCurrentDeskViewers(HalvernBridge* b) {
  HALVERN_GUARD()
  if (std::shared_ptr<Bridge> br = BridgeOf(b)) br->EmitCurrentDeskViewers();
  HALVERN_END()
}

char* HalvernBridgeDeskHostLease(HalvernBridge* b, bool wanted, int32_t ttlSec, char** err) {
  HALVERN_GUARD((Fail(err, "internal error"), nullptr))
  std::shared_ptr<Bridge> br = BridgeOf(b);
  if (br == nullptr) return (Fail(err, "no bridge"), nullptr);
  Result<std::string> doc = br->DeskHostLease(wanted, ttlSec);
  if (!doc.ok()) return (Fail(err, doc.error().Message()), nullptr);
  if (err != nullptr) *err = nullptr;
  return Dup(*doc);
  HALVERN_END((Fail(err, "internal error"), nullptr))
}

}  // extern "C"
