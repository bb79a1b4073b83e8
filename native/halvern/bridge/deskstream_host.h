// File: halvern/bridge/deskstream_host.h
//
// The running desk host (`deskStreamHost`), one viewer connected to it
// (`deskSession`), and `DeskSessionHooks`: what the control channel and the
// host service ask of the host's sessions, viewer list and file grants.
// The control channel never reaches into sessions directly; it opens,
// announces and closes them through the hooks, so that it can be served
// and tested without a capturer or a viewer list behind it.
//
// Lock order: the bridge mutex is never held together with a host's `mu`;
// `captureInfoMu` is taken before `mu`; `displayMu` and a session's `hidMu`
// are taken without `mu`. Nothing calls into the host application or writes
// to the network while holding `mu`.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/time.h"
#include "halvern/bridge/deskstream_ctl.h"
#include "halvern/bridge/deskstream_cursor.h"
#include "halvern/bridge/deskstream_frame.h"
#include "halvern/bridge/deskstream_gcc.h"
#include "halvern/bridge/deskstream_iface.h"
#include "halvern/bridge/deskstream_ladder.h"
#include "halvern/bridge/deskstream_probe.h"
#include "halvern/bridge/deskstream_qos.h"
#include "halvern/bridge/deskstream_video.h"
#include "net/connlimit/conn_limiter.h"
#include "net/netio/conn.h"
#include "net/netip/netip.h"
#include "runtime/chan.h"
#include "runtime/context.h"
#include "runtime/task.h"

namespace halvern::bridge {

class Bridge;
struct deskStreamHost;

inline constexpr int kDeskMaxSessions = 4;

// The keys and mouse button one session holds down on the host, so that a
// closing session can let go of them. Guarded by the session's hidMu.
struct deskHIDState {
  std::set<uint16_t> keys;  // keyboard usages without the page
  int64_t button = 0;       // of the last "down"
  bool buttonDown = false;
  double lastX = 0, lastY = 0;

  // Tracks one input line as the injector receives it; a line that does
  // not decode changes nothing.
  void note(std::string_view line);
  // The input messages that release everything held, in the order to
  // inject them (plain keys, then modifiers, then the button); empties the
  // state.
  std::vector<std::string> releaseAll();
  // Keys held, plus one for a held button.
  size_t held() const { return keys.size() + (buttonDown ? 1 : 0); }
};

// What the viewer can decode (the hello's codecs and prefer).
struct deskCodecCaps {
  std::vector<std::string> codecs;
  std::string prefer;
};

// The RTP packetizer of a session's video as the session opens it; the
// frame path builds its packetizer from these.
struct deskPacketizerParams {
  uint16_t firstSeq = 0;      // random, below 32,767
  bool h265 = false;          // H.265 payloader, else H.264
  uint8_t payloadType = 96;   // 97 for hevc
  size_t maxPacket = 1100;    // bytes
  uint32_t ssrc = 0;
  uint32_t firstTimestamp = 0;  // random
  uint32_t clockRate = 90000;
};

// One viewer's session on the host. Fields without a guard are set before
// the session is shared and then only read.
struct deskSession {
  uint32_t id = 0;
  DeskPeer peer;
  std::shared_ptr<DeskCtlWriter> ctl;  // the control connection's one writer
  netip::AddrPort videoAddr;           // UDP video destination
  std::weak_ptr<deskStreamHost> host;
  deskCodecCaps codecCaps;
  bool localCursor = false;
  bool directMigrateOK = false;
  Time startedAt;
  uint32_t ssrc = 0;
  deskPacketizerParams packetizer;

  // The handshake sets the hello's copies; the control loop reads them.
  std::atomic<bool> delay_probe{false};
  std::atomic<int64_t> capture_fps{0};
  std::atomic<bool> view_only{false};
  // Set once the welcome is out; from then on the session gets cursor messages.
  std::atomic<bool> ready{false};
  // The cursor task's record of what this viewer holds, a shape resend the
  // viewer asked for, and when it last asked (its control task's).
  deskSessionCursor cursor;
  std::atomic<bool> cursorResend{false};
  Time lastCursorReq;

  Mutex hidMu;
  deskHIDState hid HV_GUARDED_BY(hidMu);
  Time lastCursorMoveInjected HV_GUARDED_BY(hidMu);
  std::atomic<int64_t> lastHIDNano{0};

  // Session audio; both change under the host's mu.
  std::atomic<bool> audioOn{false};
  std::atomic<bool> audioMute{false};

  // Loss repair and join gating.
  std::atomic<bool> needKeyframe{true};
  std::atomic<bool> joinHeld{true};
  // Viewer requests: tier 0 "balanced", 1 "speed", 2 "best".
  std::atomic<int32_t> viewerFPSCap{0};
  std::atomic<int32_t> viewerQualityTier{0};
  // Direct-path state.
  std::atomic<bool> migratedDirect{false};
  std::atomic<bool> probeDirect{false};
  // Pacing rate in bits per second.
  std::atomic<int64_t> paceRate{0};

  // Delay steering of the quality control: probe round trips or the
  // viewer's reported queue. Taken after the host's mu when both are held.
  deskProbeState probe;
  std::atomic<int64_t> queueMs{0};
  std::atomic<bool> haveQueueMs{false};
  std::atomic<int32_t> noInputLowFpsStreak{0};
  Mutex delayHistoryMu;
  deskQoSDelayHistory delayHistory HV_GUARDED_BY(delayHistoryMu);
  deskQoSDelayHistory videoQueueHistory HV_GUARDED_BY(delayHistoryMu);

  // The video path: send queue, repair, pacing, packetizer and transport.
  // Set once by attachDeskUDPTransport, which may run after the session is
  // listed, so the frame intake and a close read it under videoMu; none
  // before.
  std::shared_ptr<deskVideoSession> videoPath() HV_EXCLUDES(videoMu) {
    MutexLock l(videoMu);
    return video;
  }
  void setVideoPath(std::shared_ptr<deskVideoSession> v) HV_EXCLUDES(videoMu) {
    MutexLock l(videoMu);
    video = std::move(v);
  }
  Mutex videoMu;
  std::shared_ptr<deskVideoSession> video HV_GUARDED_BY(videoMu);

  // Closed when the session closes; the sender and resend tasks close
  // theirs when they end (closed at creation while there are none).
  DoneChan quit{0};
  DoneChan senderDone{0};
  DoneChan resendDone{0};
  std::once_flag closeOnce;

  // The session's own close: the control connection, the transport, quit,
  // then up to 2 s for the sender and resend tasks. Runs once.
  void close();
  // Its transport is UDP and a probe confirmed the direct path.
  bool directConfirmed();
};

// What opening a session gives the handshake: the session and its welcome
// (viewOnly and the file fields are the handshake's to fill).
struct DeskOpened {
  std::shared_ptr<deskSession> session;
  deskCtlWelcome welcome;
};

class DeskSessionHooks {
 public:
  virtual ~DeskSessionHooks() = default;
  // Whether the peer was kicked within the last minute.
  virtual bool Kicked(const DeskPeer& peer) = 0;
  // Opens a session streaming to video_dst; the error text goes to the
  // viewer in its bye.
  virtual Result<DeskOpened> Open(const DeskPeer& peer, const netip::AddrPort& video_dst, const deskCtlHello& hello,
                                  std::shared_ptr<DeskCtlWriter> ctl) = 0;
  // Closes a session (its connection, transport and tasks); idempotent.
  virtual void Close(const std::shared_ptr<deskSession>& s) = 0;
  // Tells the viewer-list listener who is connected now.
  virtual void AnnounceViewers() = 0;
  // A file-receive grant for the session's peer: the receive folder, or
  // empty when none was granted.
  virtual std::string GrantFileRecv(const deskSession& s) = 0;
  virtual bool DragOutEnabled() = 0;
  // Ends every session, the video socket and capture when the host stops.
  virtual void StopAll() = 0;
};

// The hooks of a running host, backed by the bridge's session code. The
// bridge outlives them: they run on the bridge's tasks.
std::shared_ptr<DeskSessionHooks> NewDeskSessionHooks(Bridge& b, const std::shared_ptr<deskStreamHost>& h);

// The running desk host. The listeners and the context are fixed at start.
struct deskStreamHost {
  explicit deskStreamHost(connlimit::Limiter pending_limiter) : pending(std::move(pending_limiter)) {}

  Bridge* bridge = nullptr;  // the owner; joins every task of the host
  std::shared_ptr<netio::Listener> ctl;
  std::shared_ptr<netio::Listener> videoTCP;  // none: no TCP video
  Context ctx;
  CancelFunc stop;
  // Closed when the control accept loop ends.
  DoneChan done{0};
  std::shared_ptr<DeskSessionHooks> hooks;
  // Connections between accept and session open.
  connlimit::Limiter pending;

  // Serialises capture-information broadcasts.
  Mutex captureInfoMu HV_ACQUIRED_BEFORE(mu);
  // Held from the check whether capture runs to its start, and by the last
  // close's stop, so that concurrent opens start the capturer once and a
  // close never stops a capture a new session started.
  Mutex captureStartMu HV_ACQUIRED_BEFORE(mu);
  // The host mutex.
  Mutex mu;
  std::shared_ptr<netio::PacketConn> video HV_GUARDED_BY(mu);  // UDP 47660, opened by the first session
  std::map<uint32_t, std::shared_ptr<deskSession>> sessions HV_GUARDED_BY(mu);
  uint32_t sessionIDSeq HV_GUARDED_BY(mu) = 0;  // the last session number given out
  bool capturing HV_GUARDED_BY(mu) = false;
  deskCapturerInfo info HV_GUARDED_BY(mu);
  // Kick blocks: stable ID (or node name) -> refused until.
  std::map<std::string, Time> kickBlocked HV_GUARDED_BY(mu);
  int audioOn HV_GUARDED_BY(mu) = 0;  // sessions that carry audio
  bool audioCapturing HV_GUARDED_BY(mu) = false;
  bool codecDowngraded HV_GUARDED_BY(mu) = false;
  int64_t baseWidth HV_GUARDED_BY(mu) = 0, baseHeight HV_GUARDED_BY(mu) = 0;
  int64_t initialBaseWidth HV_GUARDED_BY(mu) = 0, initialBaseHeight HV_GUARDED_BY(mu) = 0;
  bool nativeMode HV_GUARDED_BY(mu) = false;
  Time nativeAboveSince HV_GUARDED_BY(mu), nativeAboveLast HV_GUARDED_BY(mu), nativeRetryAfter HV_GUARDED_BY(mu);
  Duration nativeAboveAccum HV_GUARDED_BY(mu){};
  uint64_t captureSeq HV_GUARDED_BY(mu) = 0;  // advanced at every capture start and stop
  // The start bitrate of the current capture (what the estimator would start at).
  int64_t startBitrate HV_GUARDED_BY(mu) = 0;
  std::map<uint32_t, int64_t> relayCaps HV_GUARDED_BY(mu);
  // Rate control: the estimator of RTP video (none: the static rate), the
  // ladder, the quality control's record and the content motion.
  std::shared_ptr<deskBandwidthEstimator> bwe HV_GUARDED_BY(mu);
  deskLadderState ladder HV_GUARDED_BY(mu);
  deskQoS qos HV_GUARDED_BY(mu);
  deskContentState content HV_GUARDED_BY(mu);
  std::atomic<int64_t> relayCapCache{0};  // the smallest relay cap, 0 for none
  std::atomic<bool> nativeRateEligible{false};
  std::atomic<bool> intraRefresh{false};
  std::atomic<uint32_t> frameSeq{0};
  deskNativeSeqRing nativeSeqs;
  // The relay failover that failing delay probes feed (deskstream_relay_watch.cc).
  deskZuzuFailoverState zuzuFailover;
  // The path to a viewer; "not found" until path selection installs one.
  std::function<deskPathReading(const netip::AddrPort&)> pathSource HV_GUARDED_BY(mu);

  Mutex displayMu;
  std::vector<deskDisplayInfo> displaySnapshot HV_GUARDED_BY(displayMu);

  // The host clipboard as the clipboard pump last saw or set it. Never held
  // across a call into the host application or a network write.
  Mutex clipMu;
  std::string clipLast HV_GUARDED_BY(clipMu);     // text
  std::string clipImgHash HV_GUARDED_BY(clipMu);  // of the image
  int64_t clipToken HV_GUARDED_BY(clipMu) = 0;    // the change token of that content
  bool clipInited HV_GUARDED_BY(clipMu) = false;  // the pump took its first look

  // The pointer: the newest report waiting for the cursor task, and the
  // work asked of it; one signal in cursorWake is enough.
  Mutex cursorMu;
  deskCursorState cursorPending HV_GUARDED_BY(cursorMu);
  bool cursorHave HV_GUARDED_BY(cursorMu) = false;
  bool cursorSeen HV_GUARDED_BY(cursorMu) = false;
  bool cursorHidePending HV_GUARDED_BY(cursorMu) = false;
  Chan<Unit> cursorWake{1};
  std::atomic<bool> compositeCursor{false};
  std::atomic<bool> capturerTold{false};

  // Relay caps of the sessions.
  void setRelayCap(uint32_t session, int64_t bps) HV_EXCLUDES(mu);
  void clearRelayCap(uint32_t session) HV_EXCLUDES(mu);
  int64_t relayCapMin() const { return relayCapCache.load(); }
  void recomputeRelayCapLocked() HV_REQUIRES(mu);

  // Direct-path tests.
  bool allViewersDirect() HV_EXCLUDES(mu);
  bool directBestRateEligibleLocked() HV_REQUIRES(mu);
  bool nativeQualityEligibleLocked() HV_REQUIRES(mu);
  void refreshNativeRateEligibility() HV_EXCLUDES(mu);
  int64_t nativeRateCeiling() const;
};

// A delay probe of the session timed out or could not be written, or one
// was answered (deskstream_relay_watch.cc).
void deskRelayProbeFailed(Bridge& b, deskStreamHost& h, deskSession& s);
void deskRelayProbeAnswered(deskStreamHost& h);
// Runs an engine debug action within 10 s; no error without a running engine.
Error runDeskZuzuDebugAction(Bridge& b, std::string_view name);

// Handlers of the control messages that other parts of the desk host own,
// one file per concern; each gets the session and the whole line.
void handleDeskPong(deskSession& s, std::string_view line);           // deskstream_probe.cc
void handleDeskAck(deskSession& s, std::string_view line);            // deskstream_repair.cc
void handleDeskNack(deskSession& s, std::string_view line);           // deskstream_repair.cc
void handleDeskKeyframe(deskSession& s, std::string_view line);       // deskstream_repair.cc
void handleDeskTWCC(deskSession& s, std::string_view line);           // deskstream_gcc.cc
void handleDeskFPS(deskSession& s, std::string_view line);            // deskstream_qos.cc
void handleDeskQuality(deskSession& s, std::string_view line);        // deskstream_qos.cc
void handleDeskTiming(deskSession& s, std::string_view line);         // deskstream_qos.cc
void handleDeskAudioMute(deskSession& s, std::string_view line);      // deskstream_audio.cc
void handleDeskCursorReq(deskSession& s, std::string_view line);      // deskstream_cursor.cc
void handleDeskClipboard(deskSession& s, std::string_view line);      // deskstream_clipboard.cc
void handleDeskDragOut(deskSession& s, std::string_view line);        // deskstream_dragout.cc
void handleDeskDisplaySelect(deskSession& s, std::string_view line);  // deskstream_display.cc
void handleDeskViewOnly(deskSession& s, std::string_view line);       // deskstream_hid.cc
void handleDeskHID(deskSession& s, std::string_view line);            // deskstream_hid.cc

// Whether a fresh session gets cursor messages or a pointer in its video.
void applyDeskCursorPolicy(deskSession& s);  // deskstream_cursor.cc

// ---- seams of the video path, called by the session code ----

// The codec vote over every viewer including a new one: whether the
// capturer's codec must change (deskstream_codec.cc).
bool negotiateDeskCodecLocked(deskStreamHost& h, const deskSession& joining) HV_REQUIRES(h.mu);
// Applies a codec change the vote asked for (deskstream_codec.cc).
void applyDeskCodecChange(Bridge& b, const std::shared_ptr<deskStreamHost>& h);
// The packetizer parameters of a new session for the negotiated codec and
// its SSRC (deskstream_host_codec.cc).
deskPacketizerParams newDeskPacketizerParams(std::string_view codec, uint32_t ssrc);
// Gives a fresh session its UDP transport over the host's video socket
// (deskstream_transport.cc).
void attachDeskUDPTransport(deskStreamHost& h, deskSession& s);
// The session's tasks: the sender (closes senderDone when it ends;
// deskstream_frame.cc), the delay probe (deskstream_probe.cc) and the
// resender (closes resendDone; deskstream_repair.cc).
void startDeskSender(Bridge& b, const std::shared_ptr<deskStreamHost>& h, const std::shared_ptr<deskSession>& s);
void startDeskProbe(Bridge& b, const std::shared_ptr<deskStreamHost>& h, const std::shared_ptr<deskSession>& s);
void startDeskResender(Bridge& b, const std::shared_ptr<deskStreamHost>& h, const std::shared_ptr<deskSession>& s);
// Starts the relay task of a session when the hello's key and relay address
// pass; whether it started, and so whether the relay is granted, sealed
// (deskstream_relay.cc).
bool startDeskRelay(Bridge& b, const std::shared_ptr<deskStreamHost>& h, const std::shared_ptr<deskSession>& s,
                    const std::string& addr, const std::string& ticket, const std::string& key, int64_t cap_bps);
// A codec name as the vote compares it: lower case, "h265" as "hevc",
// "auto" as none (deskstream_codec.cc).
std::string normalizeDeskCodec(std::string_view codec);
// Re-applies the cursor policy after the sessions changed (deskstream_cursor.cc).
void refreshDeskCursorPolicy(Bridge& b, const std::shared_ptr<deskStreamHost>& h);
// Whether a session with a file-receive grant may also drag files out
// (deskstream_dragout.cc).
bool deskDragOutEnabled(Bridge& b);
// Re-applies the encoder's intra-refresh choice after the sessions changed
// (deskstream_repair.cc).
void applyDeskIntraRefresh(Bridge& b, const std::shared_ptr<deskStreamHost>& h);

// The host's background tasks beside the control accept loop, started on
// the bridge's task group; each ends with the host's context.
void startDeskCursorPump(Bridge& b, const std::shared_ptr<deskStreamHost>& h, TaskGroup& g);     // deskstream_cursor.cc
void startDeskClipboardPump(Bridge& b, const std::shared_ptr<deskStreamHost>& h, TaskGroup& g);  // deskstream_clipboard.cc
void startDeskDisplayWatch(Bridge& b, const std::shared_ptr<deskStreamHost>& h, TaskGroup& g);   // deskstream_display.cc
void startDeskVideoTCPAccept(Bridge& b, const std::shared_ptr<deskStreamHost>& h, TaskGroup& g);  // deskstream_transport.cc
void startDeskQualityLoop(Bridge& b, const std::shared_ptr<deskStreamHost>& h, TaskGroup& g);    // deskstream_qos.cc

// ---- rate control (deskstream_rate.cc) ----

// Sets the encoder to what the current rung asks of a target, paces every
// session at it, announces it and runs the ladder.
void applyDeskBitrate(Bridge& b, const std::shared_ptr<deskStreamHost>& h, int64_t rate);
// Whether the rung changed.
bool applyDeskLadder(Bridge& b, const std::shared_ptr<deskStreamHost>& h, int64_t target, DeskCapturer& c, Time now);
// The encoder's size or frame rate for a new rung, announced; a refusal
// puts the rung back.
void applyDeskRungChange(Bridge& b, const std::shared_ptr<deskStreamHost>& h, DeskCapturer& c, int old_rung,
                         int new_rung, int64_t w, int64_t hgt, int64_t qos_fps);
// The sessions' quality tiers; every session's pace rate.
std::vector<int32_t> deskTiersLocked(deskStreamHost& h) HV_REQUIRES(h.mu);
void deskSetPaceRate(deskStreamHost& h, int64_t bps) HV_EXCLUDES(h.mu);
// Writes one message to every session, closing those that cannot take it within 2 s.
void broadcastDeskCtl(Bridge& b, deskStreamHost& h, const std::string& msg, const char* what);
void broadcastDeskRate(Bridge& b, deskStreamHost& h, int64_t bps);
void broadcastDeskResized(Bridge& b, deskStreamHost& h, int64_t width, int64_t height, int64_t fps);
// An outside congestion signal ("resend queue full", "send wedge"): a cut
// of at most one a second, applied.
void deskNoteExternalCongestion(Bridge& b, const std::shared_ptr<deskStreamHost>& h, uint32_t session,
                                const char* reason);
// One quality-control step (deskstream_qos.cc): the frame rate of every
// session and, for TCP video, the bitrate steered by measured delay.
void deskQoSTick(Bridge& b, const std::shared_ptr<deskStreamHost>& h, Time now);
void serveDeskFPS(const deskVideoEnv& env, deskSession& s, std::string_view line);
void serveDeskQuality(const deskVideoEnv& env, deskSession& s, std::string_view line);
void serveDeskTiming(const deskVideoEnv& env, deskSession& s, std::string_view line);
// The switch to and from the display's native size (deskstream_native.cc).
void applyDeskNativeBase(Bridge& b, const std::shared_ptr<deskStreamHost>& h, int64_t target, DeskCapturer& c,
                         Time now);
// The host's estimator (none when capture runs without one).
std::shared_ptr<deskBandwidthEstimator> deskEstimatorOf(deskStreamHost& h);
// After a route change: the relay cap cleared, the estimator reset (or, for
// a joining session, its current target re-applied).
void deskReseedEstimatorForRoute(Bridge& b, const std::shared_ptr<deskStreamHost>& h, deskSession& s);
void deskJoinDirectReady(Bridge& b, const std::shared_ptr<deskStreamHost>& h, deskSession& s);

}  // namespace halvern::bridge
