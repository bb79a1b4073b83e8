// The viewer's side of the control connection: the session's line writer,
// the control loop and its handlers, the once-a-second steps (ping,
// acknowledgement, timing report, frame-rate cap) and the app's requests
// over a session (input, view-only, window-fit diagnostics, audio mute).
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/sprintf.h"
#include "halvern/bridge/bridge.h"
#include "halvern/bridge/deskstream_audio.h"
#include "halvern/bridge/deskstream_clipboard.h"
#include "halvern/bridge/deskstream_cursor.h"
#include "halvern/bridge/deskstream_viewer_session.h"
#include "runtime/task.h"
#include "types/wire/json.h"
#include "types/wire/record.h"

namespace halvern::bridge {
namespace {

constexpr Duration kDeskViewerWriteTimeout = std::chrono::seconds(5);
constexpr Duration kDeskViewerTick = std::chrono::seconds(1);
constexpr Duration kDeskAudioMuteWait = std::chrono::seconds(5);

struct deskViewerBye {
  std::string error;
};
constexpr auto kDeskViewerByeFields = wire::Fields(HV_WIRE_FIELD(deskViewerBye, error));
HV_WIRE_DEFINE(deskViewerBye, kDeskViewerByeFields)

using deskViewerAudioMute = deskCtlAudioMute;

// The one request shape the app sends: its type and, for audio.mute, the flag.
struct deskViewerInput {
  std::string t;
  std::optional<bool> muted;
};
constexpr auto kDeskViewerInputFields =
    wire::Fields(HV_WIRE_FIELD(deskViewerInput, t), HV_WIRE_FIELD(deskViewerInput, muted));
HV_WIRE_DEFINE(deskViewerInput, kDeskViewerInputFields)

struct deskViewerCaptureInfo {
  std::string captureSource;
  bool hdr = false;
};
constexpr auto kDeskViewerCaptureInfoFields = wire::Fields(HV_WIRE_FIELD(deskViewerCaptureInfo, captureSource),
                                                           HV_WIRE_FIELD(deskViewerCaptureInfo, hdr));
HV_WIRE_DEFINE(deskViewerCaptureInfo, kDeskViewerCaptureInfoFields)

struct deskViewerResized {
  int64_t width = 0, height = 0, fps = 0;
};
constexpr auto kDeskViewerResizedFields =
    wire::Fields(HV_WIRE_FIELD(deskViewerResized, width), HV_WIRE_FIELD(deskViewerResized, height),
                 HV_WIRE_FIELD(deskViewerResized, fps));
HV_WIRE_DEFINE(deskViewerResized, kDeskViewerResizedFields)

struct deskViewerDisplayChanged {
  int64_t display = 0, width = 0, height = 0, hidWidth = 0, hidHeight = 0;
  wire::List<deskDisplayInfo> displays;
};
constexpr auto kDeskViewerDisplayChangedFields = wire::Fields(
    HV_WIRE_FIELD(deskViewerDisplayChanged, display), HV_WIRE_FIELD(deskViewerDisplayChanged, width),
    HV_WIRE_FIELD(deskViewerDisplayChanged, height), HV_WIRE_FIELD(deskViewerDisplayChanged, hidWidth),
    HV_WIRE_FIELD(deskViewerDisplayChanged, hidHeight), HV_WIRE_FIELD(deskViewerDisplayChanged, displays));
HV_WIRE_DEFINE(deskViewerDisplayChanged, kDeskViewerDisplayChangedFields)

struct deskViewerViewOnly {
  std::string t = "ctl.view_only";
  bool on = false;
};
constexpr auto kDeskViewerViewOnlyFields =
    wire::Fields(HV_WIRE_FIELD(deskViewerViewOnly, t), HV_WIRE_FIELD(deskViewerViewOnly, on));
HV_WIRE_DEFINE(deskViewerViewOnly, kDeskViewerViewOnlyFields)

struct deskFitDiag {
  std::string t = "ctl.fitdiag";
  int64_t outerW = 0, outerH = 0, contentW = 0, contentH = 0, workW = 0, workH = 0, wantW = 0, wantH = 0, iter = 0,
          winX = 0, winY = 0, screenW = 0, screenH = 0, visW = 0, visH = 0;
  std::string flags;
};
constexpr auto kDeskFitDiagFields = wire::Fields(
    HV_WIRE_FIELD(deskFitDiag, t), HV_WIRE_FIELD(deskFitDiag, outerW), HV_WIRE_FIELD(deskFitDiag, outerH),
    HV_WIRE_FIELD(deskFitDiag, contentW), HV_WIRE_FIELD(deskFitDiag, contentH), HV_WIRE_FIELD(deskFitDiag, workW),
    HV_WIRE_FIELD(deskFitDiag, workH), HV_WIRE_FIELD(deskFitDiag, wantW), HV_WIRE_FIELD(deskFitDiag, wantH),
    HV_WIRE_FIELD(deskFitDiag, iter), HV_WIRE_FIELD(deskFitDiag, winX), HV_WIRE_FIELD(deskFitDiag, winY),
    HV_WIRE_FIELD(deskFitDiag, screenW), HV_WIRE_FIELD(deskFitDiag, screenH), HV_WIRE_FIELD(deskFitDiag, visW),
    HV_WIRE_FIELD(deskFitDiag, visH), HV_WIRE_FIELD(deskFitDiag, flags));
HV_WIRE_DEFINE(deskFitDiag, kDeskFitDiagFields)

struct deskViewerFPS {
  std::string t = "ctl.fps";
  int64_t fps = 0;
};
constexpr auto kDeskViewerFPSFields = wire::Fields(HV_WIRE_FIELD(deskViewerFPS, t), HV_WIRE_FIELD(deskViewerFPS, fps));
HV_WIRE_DEFINE(deskViewerFPS, kDeskViewerFPSFields)

// A line that is always written, so that a crash right after a decoder
// rebuild can be told apart in the log.
void logViewerResizeCrashMarker(deskViewerSession& s, int64_t oldW, int64_t oldH, int64_t w, int64_t h) {
  const struct mallinfo2 mi = mallinfo2();
  const int64_t pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGE_SIZE);
  const deskQueueSnapshot q = s.decodeQ.snapshot();
  s.bridge.BackendLogAlways(Sprintf(
      "deskstream: viewer %d: geometry change %dx%d -> %dx%d heap=%dMiB sys=%dMiB tasks=%d queueDepth=%d "
      "queueDropped=%d",
      s.id, oldW, oldH, w, h, static_cast<int64_t>(mi.uordblks >> 20), pages * page >> 20, LiveTasks(), q.depth,
      q.dropped));
}

void handleViewerPong(deskViewerSession& s, std::string_view line) {
  deskCtlPing pong;
  if (wire::Unmarshal(line, &pong)) return;
  const Time now = s.env.now();
  MutexLock l(s.mu);
  if (pong.id != s.pingID || !s.pingSent) return;
  const Duration sample = now.Sub(*s.pingSent);
  s.pingSent.reset();
  s.rtt = s.rtt <= Duration::zero() ? sample : (sample + 7 * s.rtt) / 8;
}

void handleViewerCaptureInfo(deskViewerSession& s, std::string_view line) {
  deskViewerCaptureInfo ci;
  if (wire::Unmarshal(line, &ci) || ci.captureSource.empty()) {
    s.env.logf("deskstream: viewer %d: malformed ctl.capture_info", s.id);
    return;
  }
  MutexLock l(s.mu);
  s.captureSource = ci.captureSource;
  s.captureHDR = ci.hdr;
}

// Under s.mu: a new encoded size rebuilds the decoder and forgets what it
// decoded. Whether the size changed.
bool setEncodedSizeLocked(deskViewerSession& s, int64_t w, int64_t h) HV_REQUIRES(s.mu) {
  if (w == s.encW && h == s.encH) return false;
  s.encW = w;
  s.encH = h;
  s.decoderRebuilt = true;
  s.haveDecoded = false;
  s.decodedFrameSeq = 0;
  return true;
}

void handleViewerResized(deskViewerSession& s, std::string_view line) {
  deskViewerResized r;
  if (wire::Unmarshal(line, &r)) {
    s.env.logf("deskstream: viewer %d: malformed ctl.resized", s.id);
    return;
  }
  if (r.width <= 0 || r.height <= 0) return;
  int64_t oldW = 0, oldH = 0;
  bool changed = false;
  {
    MutexLock l(s.mu);
    oldW = s.encW;
    oldH = s.encH;
    changed = setEncodedSizeLocked(s, r.width, r.height);
  }
  if (changed) logViewerResizeCrashMarker(s, oldW, oldH, r.width, r.height);
  s.env.logf("deskstream: viewer %d: host resized to %dx%d", s.id, r.width, r.height);
}

void handleViewerDisplayChanged(deskViewerSession& s, std::string_view line) {
  deskViewerDisplayChanged d;
  if (wire::Unmarshal(line, &d)) {
    s.env.logf("deskstream: viewer %d: malformed ctl.display_changed", s.id);
    return;
  }
  if (d.width <= 0 || d.height <= 0) return;
  {
    MutexLock l(s.mu);
    (void)setEncodedSizeLocked(s, d.width, d.height);
    if (d.hidWidth > 0) s.hidW = d.hidWidth;
    if (d.hidHeight > 0) s.hidH = d.hidHeight;
    s.currentDisplayID = d.display;
    if (!d.displays->empty()) s.displays = *d.displays;
  }
  s.env.logf("deskstream: viewer %d: host switched to display %d (%dx%d)", s.id, d.display, d.width, d.height);
}

void handleViewerDisplaysChanged(deskViewerSession& s, std::string_view line) {
  deskViewerDisplayChanged d;
  if (wire::Unmarshal(line, &d)) {
    s.env.logf("deskstream: viewer %d: malformed ctl.displays_changed", s.id);
    return;
  }
  if (d.displays->empty()) return;
  MutexLock l(s.mu);
  s.displays = *d.displays;
  if (d.display != 0) s.currentDisplayID = d.display;
}

void answerHostPing(deskViewerSession& s, std::string_view line) {
  deskCtlPing ping;
  if (wire::Unmarshal(line, &ping)) {
    s.env.logf("deskstream: viewer %d: malformed host ping", s.id);
    return;
  }
  (void)s.writeJSON(deskCtlPing{.t = "ctl.pong", .id = ping.id});
}

void resolveHostAudioMute(deskViewerSession& s, std::string_view line) {
  deskViewerAudioMute m;
  if (wire::Unmarshal(line, &m)) return;
  s.resolveAudioMuteAck(m.id, m.ok ? Error() : Error::New(m.error));
}

void sendViewerFPSCap(deskViewerSession& s, int fps) {
  s.env.logf("deskstream: viewer %d: capping host at %d fps", s.id, fps);
  if (Error err = s.writeJSON(deskViewerFPS{.fps = fps})) s.env.logf("deskstream: viewer %d: fps cap: %v", s.id, err);
}

std::string forwardAudioMute(deskViewerSession& s, std::optional<bool> muted) {
  if (!muted) return deskViewerFail(s.bridge, "audio.mute missing muted");
  const bool old = s.audioMuted.exchange(*muted);
  const int64_t id = ++s.nextAudioMuteID;
  Chan<Error> ack(1);
  {
    MutexLock l(s.audioMuteAckMu);
    s.audioMuteAck[id] = ack;
  }
  if (Error err = s.writeJSON(deskViewerAudioMute{.muted = muted, .id = id})) {
    s.resolveAudioMuteAck(id, err);
    s.audioMuted = old;
    return deskViewerFail(s.bridge, err.Message());
  }
  qvtime::Timer t = s.env.clock->NewTimer(kDeskAudioMuteWait);
  Error result;
  if (Select(Recv(ack, &result), Recv(t.C)) == 1) {
    MutexLock l(s.audioMuteAckMu);
    s.audioMuteAck.erase(id);
    return deskViewerOK();
  }
  t.ctl->Stop();
  if (result) {
    s.audioMuted = old;
    return deskViewerFail(s.bridge, result.Message());
  }
  return deskViewerOK();
}

}  // namespace

Error deskViewerSession::writeMessage(std::string_view json) {
  wire::Writer w;
  w.RawChecked(json);
  if (w.error()) return w.error();
  return ctl->WriteTimed(w.Take(), kDeskViewerWriteTimeout);
}

void deskViewerSession::resolveAudioMuteAck(int64_t ack_id, Error result) {
  Chan<Error> waiter;
  {
    MutexLock l(audioMuteAckMu);
    auto it = audioMuteAck.find(ack_id);
    if (it == audioMuteAck.end()) return;
    waiter = it->second;
    audioMuteAck.erase(it);
  }
  (void)waiter.TrySend(std::move(result));
}

void deskViewerSession::failAllAudioMuteAcks(const Error& err) {
  std::map<int64_t, Chan<Error>> waiters;
  {
    MutexLock l(audioMuteAckMu);
    waiters.swap(audioMuteAck);
  }
  for (auto& [ack_id, w] : waiters) (void)w.TrySend(err);
}

bool viewerHandleCtlLine(const std::shared_ptr<deskViewerSession>& sp, std::string_view line) {
  deskViewerSession& s = *sp;
  deskCtlEnvelope env;
  if (wire::Unmarshal(line, &env)) {
    s.env.logf("deskstream: viewer %d: malformed ctl message", s.id);
    return true;
  }
  const std::string& t = env.t;
  if (t == "ctl.bye") {
    deskViewerBye bye;
    (void)wire::Unmarshal(line, &bye);
    if (bye.error == "kicked") DeskViewerBridge::MarkKicked(s.bridge, s.id);
    (void)s.bridge.DeskStreamClose(static_cast<int32_t>(s.id));
    return false;
  }
  if (t == "ctl.pong") {
    handleViewerPong(s, line);
  } else if (t == "audio.mute") {
    resolveHostAudioMute(s, line);
  } else if (t == "ctl.ping") {
    answerHostPing(s, line);
  } else if (t == "ctl.capture_info") {
    handleViewerCaptureInfo(s, line);
  } else if (t == "ctl.resized") {
    handleViewerResized(s, line);
  } else if (t == "ctl.display_changed") {
    handleViewerDisplayChanged(s, line);
  } else if (t == "ctl.displays_changed") {
    handleViewerDisplaysChanged(s, line);
  } else if (t == "ctl.video_tcp") {
    if (s.relayFallback) (void)s.relayFallback.TrySend(Unit{});
  } else if (t == "ctl.video_direct") {
    viewerMigrateToDirect(s);
  } else if (t == "ctl.rate") {
    handleViewerRate(s, line);
  } else if (t == "ctl.clipboard") {
    handleViewerClipboard(s, line);
  } else if (t == "ctl.cursor") {
    handleViewerCursor(s, line);
  }
  // The drag-out messages have no viewer side yet; every other type is the
  // host's business.
  return true;
}

void viewerCtlLoop(const std::shared_ptr<deskViewerSession>& s, std::unique_ptr<DeskLineReader> reader) {
  for (;;) {
    Result<std::string> line = reader->ReadLine();
    if (!line.ok()) {
      if (Is(line.error(), errDeskLineTooLong())) {
        s->env.logf("deskstream: viewer %d: skipped oversized ctl line", s->id);
        continue;
      }
      if (!Is(line.error(), netio::ErrClosed()) && !isDeskEOF(line.error())) {
        s->env.logf("deskstream: viewer %d: ctl read: %v", s->id, line.error());
      }
      (void)s->bridge.DeskStreamClose(static_cast<int32_t>(s->id));
      return;
    }
    if (!viewerHandleCtlLine(s, *line)) return;
  }
}

void viewerMigrateToDirect(deskViewerSession& s) {
  if (!s.directPC || s.activeVideo.load() == kDeskVideoDirect) return;
  s.activeVideo = kDeskVideoDirect;
  s.decodeQ.flushForResync();
  if (s.directActivate) (void)s.directActivate.TrySend(Unit{});
  if (s.videoRetire) (void)s.videoRetire.TrySend(Unit{});
  std::shared_ptr<netio::Conn> tcp;
  {
    MutexLock l(s.mu);
    tcp = std::exchange(s.videoTCP, nullptr);
  }
  if (tcp) (void)tcp->Close();
  s.fpsRaisePending = true;
  s.env.logf("deskstream: viewer %d: video migrated to direct corvnet RTP; relay/stream source retired", s.id);
}

void sendViewerPing(deskViewerSession& s) {
  int64_t id = 0;
  {
    MutexLock l(s.mu);
    id = ++s.pingID;
    s.pingSent = s.env.now();
  }
  (void)s.writeJSON(deskCtlPing{.t = "ctl.ping", .id = id});
}

bool sendViewerAck(deskViewerSession& s) {
  uint32_t seq = 0;
  {
    MutexLock l(s.mu);
    if (!s.haveDecoded || s.decodedFrameSeq == s.ackedFrameSeq) return false;
    seq = s.decodedFrameSeq;
  }
  if (s.writeJSON(deskCtlAck{.frameSeq = seq})) return false;
  MutexLock l(s.mu);
  s.ackedFrameSeq = seq;
  return true;
}

void viewerTimingStep(deskViewerSession& s) {
  deskTimingReport r = s.timing.drain(s.env.now());
  viewerAudioTiming(s, r);
  const deskQueueSnapshot q = s.decodeQ.snapshot();
  const uint64_t blocked = s.tcpReadBlockedUs.exchange(0);
  const uint64_t perSample = r.Samples > 0 ? blocked / static_cast<uint64_t>(r.Samples) : 0;
  s.env.logf(
      "deskstream: viewer %d: timing: arrival=%dfps qp50=%d qp95=%d ap50=%d ap95=%d cp50=%d decode=%.1ffps "
      "queueDepth=%d samples=%d readBlocked=%dus%s",
      s.id, r.Samples, r.QueueP50, r.QueueP95, r.ArrivalP50, r.ArrivalP95, r.CaptureP50, q.decodeRate, q.depth,
      r.Samples, perSample, deskAudioDiagSuffix(r));
  if (r.Samples == 0) return;
  Result<std::string> body = wire::Marshal(r);
  if (!body.ok() || body->size() < 2) return;
  (void)s.writeMessage(R"({"t":"ctl.timing",)" + body->substr(1));
}

void viewerFrameRateStep(deskViewerSession& s) {
  if (s.fpsRaisePending.exchange(false)) {
    if (s.lastAutoFPS.load() != 60) {
      s.lastAutoFPS = 60;
      sendViewerFPSCap(s, 60);
    }
    return;
  }
  const deskControlSample sample = s.decodeQ.controlSample();
  const deskFPSStep step = deskFPSDecide(sample, s.activeVideo.load() == kDeskVideoDirect, s.lastAutoFPS.load());
  if (step.stop) return;
  if (step.backlog) s.decodeQ.resetIdle();
  if (step.cap > 0) {
    s.lastAutoFPS = step.cap;
    sendViewerFPSCap(s, step.cap);
  }
  if (s.decodeQ.needsRelief(s.env.now())) {
    s.env.logf("deskstream: viewer %d: decode backlog (depth=%d rate=%.1f), requesting refresh", s.id, sample.depth,
               sample.decodeRate);
    requestViewerRefresh(s);
  }
}

void viewerPeriodicLoop(const std::shared_ptr<deskViewerSession>& s, bool acks) {
  qvtime::Ticker tick = s->env.clock->NewTicker(kDeskViewerTick);
  sendViewerPing(*s);
  while (Select(Recv(s->done), Recv(tick.C)) == 1) {
    sendViewerPing(*s);
    if (acks) (void)sendViewerAck(*s);
    viewerTimingStep(*s);
    viewerFrameRateStep(*s);
  }
  tick.ctl->Stop();
}

// ---- the app's requests ----

std::string Bridge::DeskStreamSendInput(int32_t session, const std::string& msg_json) {
  std::shared_ptr<deskViewerSession> s = DeskViewerBridge::Get(*this, static_cast<uint32_t>(session));
  if (!s) return deskViewerFail(*this, "session not found");
  deskViewerInput in;
  (void)wire::Unmarshal(msg_json, &in);
  if (in.t == "audio.mute") return forwardAudioMute(*s, in.muted);
  const bool hid = in.t.starts_with("hid.");
  if (hid && s->viewOnly.load()) {
    backendLogf("deskstream: viewer session %d: dropped %s in view-only mode", session, in.t);
    return deskViewerOK();
  }
  if (Error err = s->writeMessage(msg_json)) return deskViewerFail(*this, err.Message());
  if (hid) s->timing.noteUserInput(s->env.now());
  return deskViewerOK();
}

std::string Bridge::DeskStreamSetViewOnly(int32_t session, bool on) {
  std::shared_ptr<deskViewerSession> s = DeskViewerBridge::Get(*this, static_cast<uint32_t>(session));
  if (!s) return deskViewerFail(*this, "session not found");
  s->viewOnly = on;
  if (Error err = s->writeJSON(deskViewerViewOnly{.on = on})) return deskViewerFail(*this, err.Message());
  return deskViewerOK();
}

std::string Bridge::DeskStreamNoteFit(int32_t session, const std::string& fit_json) {
  std::shared_ptr<deskViewerSession> s = DeskViewerBridge::Get(*this, static_cast<uint32_t>(session));
  if (!s) return deskViewerFail(*this, "session not found");
  deskFitDiag fit;
  if (Error err = wire::Unmarshal(fit_json, &fit)) return deskViewerFail(*this, "malformed fit diag: " + err.Message());
  fit.t = "ctl.fitdiag";
  if (Error err = s->writeJSON(fit)) return deskViewerFail(*this, err.Message());
  return deskViewerOK();
}

}  // namespace halvern::bridge
