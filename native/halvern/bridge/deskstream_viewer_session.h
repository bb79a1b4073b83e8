// File: halvern/bridge/deskstream_viewer_session.h
//
// The viewer half of a desk stream, part two: one viewed desktop
// (`deskViewerSession`), shared by the connect that made it, its tasks
// (control loop, datagram or TCP video loop, decode and submit, the
// once-a-second steps) and the app's calls, and what the viewer files reach
// in the bridge (`DeskViewerBridge`).
//
// Lock order: the bridge's deskSinkMu, then viewerSessionsMu, then a
// session's mu. No lock is held across a close, a write to the network or
// a call into the host application; `writeMessage` is the session's one
// line writer and keeps every line whole.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/time.h"
#include "halvern/bridge/deskstream_audio.h"
#include "halvern/bridge/deskstream_ctl.h"
#include "halvern/bridge/deskstream_cursor.h"
#include "halvern/bridge/deskstream_env.h"
#include "halvern/bridge/deskstream_file.h"
#include "halvern/bridge/deskstream_iface.h"
#include "halvern/bridge/deskstream_repair.h"
#include "halvern/bridge/deskstream_viewer.h"
#include "net/netio/conn.h"
#include "net/netip/netip.h"
#include "platform/rtp/payload.h"
#include "platform/rtp/rtcp_twcc.h"
#include "runtime/chan.h"
#include "runtime/context.h"
#include "runtime/task.h"

namespace halvern::bridge {

class Bridge;
class MeshServer;

inline constexpr uint32_t kDeskVideoRelay = 1;
inline constexpr uint32_t kDeskVideoTCP = 2;
inline constexpr uint32_t kDeskVideoDirect = 3;

// The frame assembly of a datagram loop never grows past what one TCP
// video message may carry.
inline constexpr size_t kDeskMaxAssembly = 8'388'608;

struct deskViewerSession {
  deskViewerSession(Bridge& b, deskVideoEnv e) : bridge(b), env(std::move(e)) {}

  Bridge& bridge;  // joins every task of the session
  const deskVideoEnv env;

  // Set once by the connect before the session is registered.
  uint32_t id = 0;
  std::shared_ptr<netio::Conn> conn;
  std::shared_ptr<DeskCtlWriter> ctl;
  int64_t engineToken = 0;
  std::string peerName;
  std::string hostOS;
  std::string fileRecvDir;
  bool dragOut = false;
  bool ltr = false;
  bool videoTCPAsked = false;  // the welcome granted TCP video
  netip::AddrPort videoAddr;
  int64_t videoTCPPort = 0;
  bool videoDirect = false;
  bool relayed = false;
  std::string relayAddr, relayTicket;
  std::shared_ptr<netio::PacketConn> directPC;
  Chan<Unit> directActivate;  // absent on a direct-UDP session
  Chan<Unit> videoRetire;
  Chan<Unit> relayFallback;
  Time startedAt;

  std::atomic<bool> audioMuted{false};
  bool audioEnabled = false;        // set by the connect before the tasks start
  deskAudioStatsDelta audioStats;  // the timing loop's
  std::atomic<bool> viewOnly{false};
  std::atomic<int64_t> nextAudioMuteID{0};
  Mutex audioMuteAckMu;
  std::map<int64_t, Chan<Error>> audioMuteAck HV_GUARDED_BY(audioMuteAckMu);

  std::atomic<uint32_t> activeVideo{kDeskVideoDirect};
  std::atomic<uint64_t> tcpReadBlockedUs{0};
  std::atomic<int64_t> lastVideoFrameAtNs{0};
  std::atomic<int64_t> videoGapEwmaNs{0};
  std::atomic<bool> recoveryReqPending{false};
  std::atomic<int64_t> recoveryReqAtNs{0};
  std::atomic<int32_t> lastAutoFPS{0};
  std::atomic<bool> fpsRaisePending{false};
  std::atomic<bool> decoderRebuilt{false};

  // Transport-wide feedback, present when the host's welcome offered it.
  Mutex twccMu;
  std::unique_ptr<rtp::TwccRecorder> twcc HV_GUARDED_BY(twccMu);

  deskFrameTiming timing;
  deskViewerQueue decodeQ;
  DoneChan decodeDone{0};
  std::atomic<bool> decodeStarted{false};

  Mutex mu;
  std::string codec HV_GUARDED_BY(mu);
  int64_t hostTarget HV_GUARDED_BY(mu) = 0;
  int64_t encW HV_GUARDED_BY(mu) = 0, encH HV_GUARDED_BY(mu) = 0;
  int64_t hidW HV_GUARDED_BY(mu) = 0, hidH HV_GUARDED_BY(mu) = 0;
  std::vector<deskDisplayInfo> displays HV_GUARDED_BY(mu);
  int64_t currentDisplayID HV_GUARDED_BY(mu) = 0;
  std::string captureSource HV_GUARDED_BY(mu);
  bool captureHDR HV_GUARDED_BY(mu) = false;
  std::shared_ptr<netio::PacketConn> pc HV_GUARDED_BY(mu);
  std::shared_ptr<netio::Conn> videoTCP HV_GUARDED_BY(mu);
  uint64_t received HV_GUARDED_BY(mu) = 0;
  deskViewerCounters counts HV_GUARDED_BY(mu);
  uint32_t frameSeq HV_GUARDED_BY(mu) = 0;
  bool haveFrameSeq HV_GUARDED_BY(mu) = false;
  uint32_t decodedFrameSeq HV_GUARDED_BY(mu) = 0;
  bool haveDecoded HV_GUARDED_BY(mu) = false;
  uint32_t ackedFrameSeq HV_GUARDED_BY(mu) = 0;
  deskStatsWindow window HV_GUARDED_BY(mu);
  Time lastKeyframeReq HV_GUARDED_BY(mu);
  bool keyframePending HV_GUARDED_BY(mu) = false;
  Duration rtt HV_GUARDED_BY(mu){0};
  std::string pathNodeCache HV_GUARDED_BY(mu);  // the statistics' path label
  Time pathNodeAt HV_GUARDED_BY(mu);
  int64_t pingID HV_GUARDED_BY(mu) = 0;
  std::optional<Time> pingSent HV_GUARDED_BY(mu);

  deskViewerFiles files;  // transfers and drag-out requests

  // The host's clipboard as it last reached us; the control task writes
  // it, the app's poll reads it and downloads the image it names.
  Mutex clipMu;
  std::string clipText HV_GUARDED_BY(clipMu);
  std::string clipImgRemote HV_GUARDED_BY(clipMu);  // the host's path of the image
  std::string clipImgLocal HV_GUARDED_BY(clipMu);   // our copy, once downloaded
  std::string clipImgHash HV_GUARDED_BY(clipMu);
  bool clipImgBusy HV_GUARDED_BY(clipMu) = false;  // a download runs

  // The host's pointer and the shapes received (with image, and the
  // geometry of more of them); the last shape request in Unix nanoseconds.
  Mutex cursorMu;
  deskViewerCursor cursorState HV_GUARDED_BY(cursorMu);
  std::map<int64_t, deskViewerCursorShape> cursorShapes HV_GUARDED_BY(cursorMu);
  std::map<int64_t, deskViewerCursorShape> cursorGeom HV_GUARDED_BY(cursorMu);
  std::atomic<int64_t> lastCursorReqNs{0};

  std::once_flag closeOnce;
  std::once_flag doneOnce;
  DoneChan done{0};

  // One whole line within 5 s; the text must be one JSON value.
  Error writeMessage(std::string_view json);
  template <typename T>
  Error writeJSON(const T& v) {
    Result<std::string> json = wire::Marshal(v);
    if (!json.ok()) return json.error();
    return writeMessage(*json);
  }
  bool isDone() const { return TrySelect(Recv(done)) == 0; }
  void closeDone() {
    std::call_once(doneOnce, [this] { done.Close(); });
  }
  bool ltrEnabled() const { return ltr; }
  // The keyframe or refresh message for the host.
  std::string recoveryRequest() HV_EXCLUDES(mu);
  void resolveAudioMuteAck(int64_t id, Error result) HV_EXCLUDES(audioMuteAckMu);
  void failAllAudioMuteAcks(const Error& err) HV_EXCLUDES(audioMuteAckMu);
  // Releases the connections, wakes waiters and stops the tasks; once.
  void close();
};

// What the viewer files reach in the bridge.
class DeskViewerBridge {
 public:
  static std::shared_ptr<deskViewerSession> Get(Bridge& b, uint32_t id);
  static void MarkKicked(Bridge& b, uint32_t id);
  static bool TakeKicked(Bridge& b, uint32_t id);
  // Registers s unless its number is taken.
  static bool Register(Bridge& b, const std::shared_ptr<deskViewerSession>& s);
  // Removes s (only s, not a newer session of the same number).
  static bool Remove(Bridge& b, const deskViewerSession& s);
  // Closes s, then stops the sink when no session is registered.
  static void TearDown(Bridge& b, const std::shared_ptr<deskViewerSession>& s);
  // Runs the sink's Start under deskSinkMu.
  static Result<std::string> StartSink(Bridge& b, DeskStreamSink& sink, const std::string& doc);
  static uint64_t RegisterConnect(Bridge& b, int64_t engine_token, CancelFunc cancel);
  static void UnregisterConnect(Bridge& b, uint64_t id);
  // Cancels the pending connects of a token; negative: all.
  static void CancelConnects(Bridge& b, int64_t engine_token);
  // Every registered session, taken out of the registry.
  static std::vector<std::shared_ptr<deskViewerSession>> TakeAll(Bridge& b, std::optional<int64_t> engine_token);
  // Stops the sink unless a session is registered (one that a connect
  // registered after the caller emptied the registry is new and keeps it).
  static void StopSinkIfIdle(Bridge& b);
};

// Dials a host's TCP port over the mesh, or over the system's network for a
// direct connect (or without a mesh server).
Result<std::shared_ptr<netio::Conn>> deskDial(const Context& ctx, MeshServer* srv, const std::string& addr,
                                              bool direct);
// The connect behind the four exported calls; one JSON answer.
std::string deskStreamConnect(Bridge& b, std::string_view peer, bool direct, std::string_view relay_json,
                              int64_t engine_token, bool muted, bool view_only);
// The name of the relay region with this code; empty while the engine is
// down, for an empty code, or when the relay map names none.
std::string deskZUZURegionName(Bridge& b, std::string_view code);
// The statistics' label for the session's path, asked of the engine at most
// every 3 s.
std::string viewerNodeLabel(Bridge& b, deskViewerSession& s, std::string_view transport, Time now);

// Logs the failure and answers {"ok":false,"error":text}.
std::string deskViewerFail(Bridge& b, std::string_view text);
std::string deskViewerOK();

// ---- tasks (deskstream_viewer_ctl.cc, deskstream_viewer_video.cc) ----

// The control loop on the handshake's reader; closes the session at its end.
void viewerCtlLoop(const std::shared_ptr<deskViewerSession>& s, std::unique_ptr<DeskLineReader> reader);
// One line of the host; false ends the loop (the session is closed).
bool viewerHandleCtlLine(const std::shared_ptr<deskViewerSession>& s, std::string_view line);
// The ping, acknowledgement, timing and frame-rate steps, once a second.
void viewerPeriodicLoop(const std::shared_ptr<deskViewerSession>& s, bool acks);
void sendViewerPing(deskViewerSession& s);
bool sendViewerAck(deskViewerSession& s);
void viewerTimingStep(deskViewerSession& s);
void viewerFrameRateStep(deskViewerSession& s);
void viewerMigrateToDirect(deskViewerSession& s);

// Transport-wide feedback (deskstream_twcc.cc): an RTP packet's arrival,
// the 50 ms feedback task and one round of it, and the host's "ctl.rate".
void recordViewerArrival(deskViewerSession& s, const rtp::Packet& p);
void viewerFeedbackLoop(const std::shared_ptr<deskViewerSession>& s);
void sendViewerFeedback(deskViewerSession& s);
void handleViewerRate(deskViewerSession& s, std::string_view line);

// The datagram video loop; kind: the activeVideo value it serves.
void viewerVideoLoop(const std::shared_ptr<deskViewerSession>& s, std::shared_ptr<netio::PacketConn> pc,
                     std::shared_ptr<DeskStreamSink> sink, bool endsSession, uint32_t kind, bool reserve);
void viewerVideoTCPLoop(const std::shared_ptr<deskViewerSession>& s, std::shared_ptr<netio::Conn> conn,
                        std::shared_ptr<DeskStreamSink> sink);
void viewerDecodeLoop(const std::shared_ptr<deskViewerSession>& s, std::shared_ptr<DeskStreamSink> sink);
void submitDeskFrame(deskViewerSession& s, DeskStreamSink& sink, const deskFrameForDecode& f);
void requestViewerNack(deskViewerSession& s, const std::vector<uint16_t>& seqs);
void requestViewerKeyframe(deskViewerSession& s);
void requestViewerRefresh(deskViewerSession& s);
bool maybeRetryViewerKeyframe(deskViewerSession& s);

// One datagram loop's receive state: reorder buffer, depacketizer and the
// frame being rebuilt. Owned by its loop; exposed for tests and fuzzers.
class deskViewerReceiver {
 public:
  deskViewerReceiver(std::shared_ptr<deskViewerSession> s, bool waitKeyframe);
  ~deskViewerReceiver();
  // One datagram of the active source.
  void onDatagram(std::span<const uint8_t> datagram);
  // Drains the reorder buffer as far as it can (also on a read time-out).
  void service();
  // Clears everything and waits for a key frame (a buffer reset or a
  // reserve loop's activation).
  void resync();
  bool holding() const;
  bool waitingKeyframe() const { return waitKeyframe_; }

 private:
  bool serviceGap();
  void consume(const rtp::Packet& p);
  void dropAssembly();

  std::shared_ptr<deskViewerSession> s_;
  std::string codec_;
  std::unique_ptr<rtp::Depacketizer> dp_;
  std::unique_ptr<deskReorderBuffer> reorder_;
  size_t assembly_ = 0;  // bytes pushed into the depacketizer since the last frame
  bool waitKeyframe_ = false;
};

}  // namespace halvern::bridge
