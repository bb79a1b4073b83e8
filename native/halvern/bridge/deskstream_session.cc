// Host sessions: opening one after a valid hello (capacity, supersede, the
// UDP video socket, capture start, audio, displays and the welcome),
// closing it, the host stop's part, and the capture information the
// sessions share.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "halvern/bridge/bridge.h"
#include "halvern/bridge/bridge_internal.h"
#include "halvern/bridge/deskstream_display.h"
#include "halvern/bridge/deskstream_host.h"
#include "halvern/bridge/tun.h"
#include "types/wire/record.h"
#include "version/version.h"

namespace halvern::bridge {

// Host to viewer: the capture path changed.
struct deskCtlCaptureInfo {
  std::string t = "ctl.capture_info";
  std::string captureSource;
  bool hdr = false;
};
constexpr auto kDeskCtlCaptureInfoFields =
    wire::Fields(HV_WIRE_FIELD(deskCtlCaptureInfo, t), HV_WIRE_FIELD(deskCtlCaptureInfo, captureSource),
                 HV_WIRE_FIELD(deskCtlCaptureInfo, hdr, wire::kOmitEmpty));
HV_WIRE_DEFINE(deskCtlCaptureInfo, kDeskCtlCaptureInfoFields)

namespace {

constexpr uint32_t kDeskSSRCBase = 0xD5000000;
constexpr int64_t kDeskMinBitrate = 540'000;
constexpr int64_t kDeskMaxBitrate = 6'000'000;
constexpr int64_t kDeskRelayCapMin = 1'000'000;
constexpr int64_t kDeskRelayCapMax = 6'000'000;
constexpr double kDeskBitsPerPixel = 0.05;
constexpr int64_t kDeskReferencePixels = 1920 * 1080;
constexpr Duration kDeskSessionTasksWait = std::chrono::seconds(2);
constexpr Duration kDeskCaptureInfoWriteTimeout = std::chrono::seconds(2);

int64_t DeskBitrate(int64_t pixels, int64_t fps) {
  const double bps = static_cast<double>(pixels) * static_cast<double>(fps) * kDeskBitsPerPixel;
  return std::clamp(static_cast<int64_t>(bps), kDeskMinBitrate, kDeskMaxBitrate);
}

int64_t DeskCaptureFPS(int64_t fps) {
  if (fps < 1) return 30;
  return std::min<int64_t>(fps, 120);
}

// The codec capture starts with: hevc only when the viewer decodes it and
// prefers it or nothing in particular.
std::string DeskStartCodec(const deskCodecCaps& caps) {
  if (std::find(caps.codecs.begin(), caps.codecs.end(), "hevc") == caps.codecs.end()) return "h264";
  const std::string prefer = normalizeDeskCodec(caps.prefer);
  return prefer.empty() || prefer == "hevc" ? "hevc" : "h264";
}

Error DeskCapacityError() { return Errorf("host at capacity (%d sessions)", kDeskMaxSessions); }

// The next session number above the last one whose low 16 bits (its SSRC)
// no open session shares, so that two open sessions never share an SSRC.
uint32_t NextDeskSessionIDLocked(deskStreamHost& h) HV_REQUIRES(h.mu) {
  for (;;) {
    const uint32_t id = ++h.sessionIDSeq;
    if (id == 0) continue;
    const bool taken = std::any_of(h.sessions.begin(), h.sessions.end(),
                                   [id](const auto& kv) { return (kv.first & 0xFFFF) == (id & 0xFFFF); });
    if (!taken) return id;
  }
}

std::shared_ptr<deskSession> newDeskSession(const std::shared_ptr<deskStreamHost>& h, std::shared_ptr<DeskCtlWriter> ctl,
                                            const netip::AddrPort& video_dst, const DeskPeer& peer,
                                            const deskCtlHello& hello, deskCodecCaps caps, Time now) {
  auto s = std::make_shared<deskSession>();
  s->peer = peer;
  s->ctl = std::move(ctl);
  s->videoAddr = video_dst;
  s->host = h;
  s->codecCaps = std::move(caps);
  s->localCursor = hello.localCursor;
  s->directMigrateOK = hello.directMigrate;
  s->startedAt = now;
  return s;
}

// What listing a new session decided.
struct deskJoin {
  bool codec_change = false;
  bool start_audio = false;  // the first listener: audio capture starts
  deskCapturerInfo info;
  // Older sessions of the same viewer, which the new one replaces.
  std::vector<std::shared_ptr<deskSession>> superseded;
};

// Numbers and lists a session below the cap: its codec vote, SSRC,
// packetizer, pace rate and audio.
deskJoin listDeskSessionLocked(deskStreamHost& h, const std::shared_ptr<deskSession>& s, const deskCtlHello& hello,
                               bool have_audio) HV_REQUIRES(h.mu) {
  deskJoin out;
  out.codec_change = negotiateDeskCodecLocked(h, *s);
  out.info = h.info;
  s->id = NextDeskSessionIDLocked(h);
  s->ssrc = kDeskSSRCBase | (s->id & 0xFFFF);
  s->packetizer = newDeskPacketizerParams(out.info.Codec, s->ssrc);
  s->paceRate = h.startBitrate;
  if (h.bwe) {
    s->paceRate = deskAskForRung(h.bwe->pushed(), h.ladder.rung, h.baseWidth, h.baseHeight,
                                 {.sustainedCap = h.bwe->sustainedCap()});
  }
  if (hello.wantAudio && have_audio) {
    ++h.audioOn;
    s->audioOn = true;
    s->audioMute = hello.audioMuted;
    if (!hello.audioMuted && !h.audioCapturing) {
      h.audioCapturing = true;
      out.start_audio = true;
    }
  }
  h.sessions[s->id] = s;
  for (const auto& [id, other] : h.sessions) {
    if (other != s && other->peer.name == s->peer.name) out.superseded.push_back(other);
  }
  return out;
}

bool startDeskRelayIfAsked(Bridge& b, const std::shared_ptr<deskStreamHost>& h, const std::shared_ptr<deskSession>& s,
                           const deskCtlHello& hello) {
  if (hello.wantVideoRelay && !hello.relayAddr.empty() && !hello.relayTicket.empty()) {
    const bool cap_ok = hello.relayCapBps >= kDeskRelayCapMin && hello.relayCapBps <= kDeskRelayCapMax;
    return startDeskRelay(b, h, s, hello.relayAddr, hello.relayTicket, hello.relayKey, cap_ok ? hello.relayCapBps : 0);
  }
  return false;
}

// The welcome's capture and video fields.
void fillDeskWelcome(Bridge& b, deskStreamHost& h, const deskSession& s, const deskCtlHello& hello,
                     const deskCapturerInfo& info, deskCtlWelcome& w) {
  w.platform = version::OS();
  w.sessionId = s.id;
  w.width = info.Width;
  w.height = info.Height;
  w.scaleFactor = info.ScaleFactor;
  w.hidWidth = info.PointWidth;
  w.hidHeight = info.PointHeight;
  w.hostSvc = info.HostSvc;
  w.ltr = info.LTR;
  w.displayId = info.DisplayID;
  w.captureSource = info.CaptureSource;
  w.hdr = info.HDR;
  w.codec = info.Codec;
  if (hello.wantVideoTcp) {
    if (h.videoTCP) {
      w.videoTcp = true;
      w.videoTcpPort = kDeskVideoTCPPort;
    } else {
      b.backendLogf("deskstream: session %d asked for tcp video but this host has no tcp video listener — streaming udp",
                    s.id);
    }
  }
}

}  // namespace

// ---- the hooks ----

class Bridge::DeskHostSessions final : public DeskSessionHooks {
 public:
  DeskHostSessions(Bridge& b, std::weak_ptr<deskStreamHost> h) : b_(b), h_(std::move(h)) {}

  bool Kicked(const DeskPeer& peer) override {
    std::shared_ptr<deskStreamHost> h = h_.lock();
    return h && b_.deskPeerKickBlocked(*h, peer);
  }
  Result<DeskOpened> Open(const DeskPeer& peer, const netip::AddrPort& video_dst, const deskCtlHello& hello,
                          std::shared_ptr<DeskCtlWriter> ctl) override {
    std::shared_ptr<deskStreamHost> h = h_.lock();
    if (!h) return Error::New("host is not running");
    return b_.openDeskSession(h, std::move(ctl), video_dst, peer, hello);
  }
  void Close(const std::shared_ptr<deskSession>& s) override {
    if (std::shared_ptr<deskStreamHost> h = h_.lock()) b_.closeDeskSession(h, s);
  }
  void AnnounceViewers() override {
    if (std::shared_ptr<deskStreamHost> h = h_.lock()) b_.emitDeskViewers(*h);
  }
  std::string GrantFileRecv(const deskSession& s) override {
    auto [dir, granted] = b_.grantDeskFileRecv(s.peer.stable_id, static_cast<int32_t>(s.id));
    return granted ? dir : "";
  }
  bool DragOutEnabled() override { return deskDragOutEnabled(b_); }
  void StopAll() override {
    if (std::shared_ptr<deskStreamHost> h = h_.lock()) b_.stopDeskSessions(h);
  }

 private:
  Bridge& b_;
  const std::weak_ptr<deskStreamHost> h_;
};

std::shared_ptr<DeskSessionHooks> NewDeskSessionHooks(Bridge& b, const std::shared_ptr<deskStreamHost>& h) {
  return std::make_shared<Bridge::DeskHostSessions>(b, h);
}

// ---- open ----

Result<DeskOpened> Bridge::openDeskSession(const std::shared_ptr<deskStreamHost>& h,
                                           std::shared_ptr<DeskCtlWriter> ctl, const netip::AddrPort& video_dst,
                                           const DeskPeer& peer, const deskCtlHello& hello) {
  std::shared_ptr<MeshServer> srv;
  std::shared_ptr<DeskCapturer> capturer;
  std::shared_ptr<DeskAudioCapturer> audio;
  {
    MutexLock l(mu_);
    if (run_) srv = run_->srv;
    capturer = desk_capturer_;
    audio = desk_audio_capturer_;
  }
  if (!srv) return Error::New("tunnel not running");
  if (!capturer) return Error::New("no capture backend registered");

  bool have_video = false;
  {
    MutexLock l(h->mu);
    if (h->sessions.size() >= kDeskMaxSessions) return DeskCapacityError();
    have_video = h->video != nullptr;
  }
  if (!have_video) HV_RETURN_IF_ERROR(startDeskVideo(*h, *srv));
  deskCodecCaps caps{.codecs = hello.codecs.has_value() ? *hello.codecs : std::vector<std::string>{}, .prefer = hello.prefer};
  {
    // Concurrent opens start capture once; a closing last session does not
    // stop a capture started meanwhile (it checks under the same mutex).
    MutexLock cs(h->captureStartMu);
    bool capturing = false;
    {
      MutexLock l(h->mu);
      capturing = h->capturing;
    }
    if (!capturing) HV_RETURN_IF_ERROR(startDeskCapture(*h, *capturer, caps, 0, hello.maxFps));
  }

  auto s = newDeskSession(h, std::move(ctl), video_dst, peer, hello, std::move(caps), clock_->Now());
  deskJoin join;
  {
    MutexLock l(h->mu);
    // Checked again: other opens ran while the mutex was released.
    if (h->sessions.size() >= kDeskMaxSessions) return DeskCapacityError();
    join = listDeskSessionLocked(*h, s, hello, audio != nullptr);
  }
  const bool codec_change = join.codec_change, start_audio = join.start_audio;
  const deskCapturerInfo& info = join.info;
  const std::vector<std::shared_ptr<deskSession>>& superseded = join.superseded;

  for (const std::shared_ptr<deskSession>& old : superseded) {
    userLogf(
        "deskstream: session %d (%s) superseded by reconnecting session %d — closing it to avoid duplicate video "
        "streams",
        old->id, old->peer.name, s->id);
    closeDeskSession(h, old);
  }
  const std::shared_ptr<deskBandwidthEstimator> bwe = deskEstimatorOf(*h);
  if (bwe) bwe->addStream(s->ssrc);
  attachDeskUDPTransport(*h, *s);
  startDeskSender(*this, h, s);
  startDeskProbe(*this, h, s);
  startDeskResender(*this, h, s);
  if (codec_change) applyDeskCodecChange(*this, h);

  bool audio_enabled = s->audioOn.load();
  if (start_audio) {
    const std::string config = wire::Marshal(deskAudioCaptureConfig{}).value_or("{}");
    if (Result<std::string> started = audio->Start(config); !started.ok()) {
      backendLogf("deskstream: session %d: audio capture failed (%s): %v — video-only", s->id, "", started.error());
      MutexLock l(h->mu);
      h->audioCapturing = false;
      audio_enabled = false;
    }
  }

  const bool relay = startDeskRelayIfAsked(*this, h, s, hello);

  std::vector<deskDisplayInfo> displays = listCapturerDisplays(*this, *capturer);
  {
    MutexLock l(h->displayMu);
    if (h->displaySnapshot.empty() && !displays.empty()) h->displaySnapshot = displays;
  }

  DeskOpened out;
  out.session = s;
  fillDeskWelcome(*this, *h, *s, hello, info, out.welcome);
  deskCtlWelcome& w = out.welcome;
  w.twcc = bwe != nullptr;
  w.videoRelay = relay;
  w.relaySealed = relay;
  if (!displays.empty()) w.displays = std::move(displays);
  w.audioSupported = audio != nullptr;
  if (audio_enabled) {
    w.audioEnabled = true;
    w.audioCodec = "opus";
    w.audioSampleRate = 48000;
    w.audioChannels = 2;
  }
  return out;
}

Error Bridge::startDeskVideo(deskStreamHost& h, MeshServer& srv) {
  Result<std::shared_ptr<netio::PacketConn>> pc = ListenCorvnetPacket(srv, kDeskVideoUDPPort);
  if (!pc.ok()) return Errorf("listen video: %w", pc.error());
  std::shared_ptr<netio::PacketConn> raced;
  {
    MutexLock l(h.mu);
    if (h.video) {
      raced = *pc;
    } else {
      h.video = *pc;
    }
  }
  if (raced) {
    (void)raced->Close();
  } else {
    backendLogf("deskstream: video socket on %s", (*pc)->LocalAddr().String());
  }
  return {};
}

Error Bridge::startDeskCapture(deskStreamHost& h, DeskCapturer& c, const deskCodecCaps& caps, int64_t display,
                               int64_t fps) {
  fps = DeskCaptureFPS(fps);
  const deskCaptureConfig config{.MaxFPS = fps,
                                 .InitialBitrate = DeskBitrate(kDeskReferencePixels, fps),
                                 .Codec = DeskStartCodec(caps),
                                 .DisplayID = display};
  Result<std::string> json = wire::Marshal(config);
  if (!json.ok()) return Errorf("marshal capture config: %w", json.error());
  h.intraRefresh = false;
  Result<std::string> answer = c.Start(*json);
  if (!answer.ok()) return Errorf("start capture: %w", answer.error());
  deskCapturerInfo info;
  if (Error err = wire::Unmarshal(*answer, &info)) {
    return Errorf("capturer returned malformed info %q: %w", *answer, err);
  }
  if (info.Width <= 0 || info.Height <= 0) {
    return Errorf("capturer reported unusable geometry %dx%d", info.Width, info.Height);
  }
  if (info.Codec.empty()) info.Codec = "h264";
  if (info.ScaleFactor <= 0) info.ScaleFactor = 1;
  if (info.PointWidth <= 0 || info.PointHeight <= 0) {
    info.PointWidth = info.Width;
    info.PointHeight = info.Height;
  }
  const int64_t start = DeskBitrate(info.Width * info.Height, fps);
  std::shared_ptr<deskBandwidthEstimator> bwe =
      deskBandwidthEstimator::Create(start, [&h] { return h.relayCapMin(); }, clock_);
  if (bwe) {
    bwe->maxTargetSource = [&h] { return h.nativeRateCeiling(); };
  } else {
    backendLogf("deskstream: congestion control unavailable; streaming at the static cap");
  }
  std::shared_ptr<deskBandwidthEstimator> old;
  {
    MutexLock l(h.mu);
    h.info = info;
    h.capturing = true;
    h.capturerTold = false;
    h.baseWidth = h.initialBaseWidth = info.Width;
    h.baseHeight = h.initialBaseHeight = info.Height;
    h.nativeMode = false;
    h.nativeAboveSince = h.nativeAboveLast = h.nativeRetryAfter = Time();
    h.nativeAboveAccum = Duration::zero();
    ++h.captureSeq;
    h.nativeRateEligible = false;
    h.startBitrate = start;
    h.ladder = deskLadderState{};
    h.content = deskContentState{};
    old = std::exchange(h.bwe, bwe);
  }
  if (old) old->close();
  int64_t rate = start;
  if (bwe && bwe->pushed() > 0 && bwe->pushed() < start) rate = bwe->pushed();
  if (Error err = c.SetBitrate(static_cast<int32_t>(rate))) backendLogf("deskstream: set bitrate %d: %v", rate, err);
  return {};
}

// ---- close ----

void deskSession::close() {
  std::call_once(closeOnce, [this] {
    (void)ctl->conn().Close();
    const std::shared_ptr<deskVideoSession> v = videoPath();
    std::shared_ptr<deskVideoTransport> t = v ? v->videoTransport() : nullptr;
    if (t) (void)t->Close();
    quit.Close();
    auto [wait, cancel] = WithTimeout(Background(), kDeskSessionTasksWait);
    if (Select(Recv(senderDone), Recv(wait.Done())) == 0) (void)Select(Recv(resendDone), Recv(wait.Done()));
    cancel();
  });
}

bool deskSession::directConfirmed() {
  const std::shared_ptr<deskVideoSession> v = videoPath();
  return v && v->directConfirmed();
}

void Bridge::closeDeskSession(const std::shared_ptr<deskStreamHost>& h, const std::shared_ptr<deskSession>& s) {
  bool last = false, stop_audio = false;
  std::shared_ptr<deskBandwidthEstimator> bwe;
  {
    MutexLock l(h->mu);
    auto it = h->sessions.find(s->id);
    if (it == h->sessions.end() || it->second != s) return;
    h->sessions.erase(it);
    if (h->sessions.empty()) {
      last = true;
      h->capturing = false;
      ++h->captureSeq;
      h->nativeRateEligible = false;
      h->codecDowngraded = false;
    }
    if (s->audioOn.exchange(false)) {
      --h->audioOn;
      if (h->audioOn == 0 && h->audioCapturing) {
        h->audioCapturing = false;
        stop_audio = true;
      }
    }
    bwe = h->bwe;
  }
  revokeDeskFileRecv(s->peer.stable_id, static_cast<int32_t>(s->id));
  if (bwe) bwe->removeStream(s->ssrc);
  h->clearRelayCap(s->id);
  releaseDeskHID(*s);
  s->close();
  if (stop_audio) stopDeskAudioCapture(*this);
  refreshDeskCursorPolicy(*this, h);
  applyDeskIntraRefresh(*this, h);
  if (last) stopDeskCaptureIfIdle(*h);
  userLogf("deskstream: session %d closed (%s)", s->id, s->peer.name);
  emitDeskViewers(*h);
}

void Bridge::stopDeskCaptureIfIdle(deskStreamHost& h) {
  std::shared_ptr<DeskCapturer> capturer;
  {
    MutexLock l(mu_);
    capturer = desk_capturer_;
  }
  MutexLock cs(h.captureStartMu);
  {
    MutexLock l(h.mu);
    // A session that opened meanwhile restarted capture; it stays.
    if (h.capturing) return;
  }
  if (capturer) {
    if (Error err = capturer->Stop()) backendLogf("deskstream: capturer stop: %v", err);
  }
}

void Bridge::stopDeskSessions(const std::shared_ptr<deskStreamHost>& h) {
  std::map<uint32_t, std::shared_ptr<deskSession>> taken;
  std::shared_ptr<netio::PacketConn> video;
  bool was_capturing = false, was_audio = false;
  {
    MutexLock l(h->mu);
    taken.swap(h->sessions);
    was_capturing = std::exchange(h->capturing, false);
    was_audio = std::exchange(h->audioCapturing, false);
    h->audioOn = 0;
    ++h->captureSeq;
    h->nativeRateEligible = false;
    video = std::move(h->video);
  }
  for (const auto& [id, s] : taken) {
    revokeDeskFileRecv(s->peer.stable_id, static_cast<int32_t>(id));
    releaseDeskHID(*s);
    s->close();
  }
  if (video) (void)video->Close();
  emitDeskViewers(*h);
  if (was_audio) stopDeskAudioCapture(*this);
  if (was_capturing) {
    std::shared_ptr<DeskCapturer> capturer;
    {
      MutexLock l(mu_);
      capturer = desk_capturer_;
    }
    if (capturer) {
      if (Error err = capturer->Stop()) backendLogf("deskstream: capturer stop: %v", err);
    }
  }
}

// ---- capture information ----

void Bridge::noteDeskCaptureInfo(const std::shared_ptr<deskStreamHost>& h, const std::string& source, bool hdr) {
  if (source.empty()) return;
  {
    MutexLock l(h->mu);
    if (h->info.CaptureSource == source && h->info.HDR == hdr) return;
    h->info.CaptureSource = source;
    h->info.HDR = hdr;
    if (h->sessions.empty()) return;
  }
  if (Error err = tasks_->TryGo("desk-capture-info", [this, h] { broadcastDeskCaptureInfo(h); })) {
    backendLogf("deskstream: capture info notify: %v", err);
  }
}

void Bridge::broadcastDeskCaptureInfo(const std::shared_ptr<deskStreamHost>& h) {
  MutexLock serial(h->captureInfoMu);
  std::string msg;
  std::vector<std::shared_ptr<deskSession>> targets;
  {
    MutexLock l(h->mu);
    msg = wire::Marshal(deskCtlCaptureInfo{.captureSource = h->info.CaptureSource, .hdr = h->info.HDR}).value_or("");
    for (const auto& [id, s] : h->sessions) targets.push_back(s);
  }
  if (msg.empty()) return;
  for (const std::shared_ptr<deskSession>& s : targets) {
    if (Error err = s->ctl->WriteTimed(msg, kDeskCaptureInfoWriteTimeout)) {
      backendLogf("deskstream: session %d: capture info notify: %v", s->id, err);
      // Ends that session: its control loop's read fails.
      (void)s->ctl->conn().Close();
    }
  }
}

std::shared_ptr<deskStreamHost> Bridge::DeskHostForTest() {
  MutexLock l(mu_);
  return desk_stream_;
}

void Bridge::NoteDeskCaptureInfoForTest(const std::string& source, bool hdr) {
  if (std::shared_ptr<deskStreamHost> h = DeskHostForTest()) noteDeskCaptureInfo(h, source, hdr);
}

// ---- relay caps and direct-path tests ----

void deskStreamHost::setRelayCap(uint32_t session, int64_t bps) {
  if (bps <= 0) return;
  MutexLock l(mu);
  relayCaps[session] = bps;
  recomputeRelayCapLocked();
}

void deskStreamHost::clearRelayCap(uint32_t session) {
  MutexLock l(mu);
  if (relayCaps.erase(session) > 0) recomputeRelayCapLocked();
}

void deskStreamHost::recomputeRelayCapLocked() {
  int64_t min = 0;
  for (const auto& [id, cap] : relayCaps) min = min == 0 ? cap : std::min(min, cap);
  relayCapCache = min;
}

bool deskStreamHost::allViewersDirect() {
  std::vector<std::shared_ptr<deskSession>> all;
  {
    MutexLock l(mu);
    for (const auto& [id, s] : sessions) all.push_back(s);
  }
  return !all.empty() && std::all_of(all.begin(), all.end(), [](const auto& s) { return s->directConfirmed(); });
}

bool deskStreamHost::directBestRateEligibleLocked() {
  if (!bwe || sessions.empty()) return false;
  return std::all_of(sessions.begin(), sessions.end(), [](const auto& kv) {
    return kv.second->viewerQualityTier.load() == kDeskTierBest && kv.second->directConfirmed();
  });
}

bool deskStreamHost::nativeQualityEligibleLocked() {
  if (initialBaseWidth <= 0 || initialBaseHeight <= 0) return false;
  if (info.NativeWidth < initialBaseWidth || info.NativeHeight < initialBaseHeight) return false;
  if (info.NativeWidth == initialBaseWidth && info.NativeHeight == initialBaseHeight) return false;
  return directBestRateEligibleLocked();
}

void deskStreamHost::refreshNativeRateEligibility() {
  std::shared_ptr<deskBandwidthEstimator> lowered;
  {
    MutexLock l(mu);
    const bool now = directBestRateEligibleLocked();
    if (nativeRateEligible.exchange(now) && !now) lowered = bwe;
  }
  if (lowered) lowered->onMaxTargetChanged();
}

int64_t deskStreamHost::nativeRateCeiling() const { return nativeRateEligible.load() ? 10'000'000 : 6'000'000; }

}  // namespace halvern::bridge
