// File: halvern/bridge/deskstream_viewer.h
//
// The viewer half of a desk stream, part one: the per-session frame timing
// (`deskFrameTiming`: relative one-way delay, its floor, the playout clock
// and the once-a-second timing report) and the decode queue
// (`deskViewerQueue`: a bounded normal lane, a small lane for frames that
// decoding can restart from, discard periods after losses, the measured
// decode rate), the frame-rate decision the viewer sends the host, and the
// statistics document with its 2-second rate window.
//
// Times are passed in by the caller (the bridge clock), so every rule here
// runs on a fake clock in tests. Each type guards its state with its own
// mutex and never calls out while holding it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "base/time.h"
#include "halvern/bridge/deskstream_iface.h"
#include "types/wire/codec.h"

namespace halvern::bridge {

// ---- frame timing ----

inline constexpr size_t kDeskTimingRing = 120;
inline constexpr int64_t kDeskNominalFrameUs = 33333;
inline constexpr int64_t kDeskMaxAllowanceUs = 400000;

// The newest kDeskTimingRing values; a push past that drops the oldest.
class deskTimingRing {
 public:
  void push(int64_t v);
  const std::deque<int64_t>& values() const { return values_; }
  size_t size() const { return values_.size(); }

 private:
  std::deque<int64_t> values_;
};

struct deskPercentiles {
  int64_t p50 = 0, p95 = 0, max = 0;  // ms, truncated
};
deskPercentiles deskPercentilesMs(const deskTimingRing& ring);

// Milliseconds, truncated. The audio fields are filled by the timing loop.
struct deskTimingReport {
  int64_t QueueP50 = 0, QueueP95 = 0, QueueMax = 0;
  int64_t ArrivalP50 = 0, ArrivalP95 = 0, ArrivalMax = 0;
  int64_t CaptureP50 = 0, CaptureP95 = 0, CaptureMax = 0;
  int64_t SubmitP50 = 0, SubmitP95 = 0, SubmitMax = 0;
  int64_t Samples = 0;
  int64_t QueueSamples = 0;
  int64_t PlayoutLateMs = 0;
  int64_t PlayoutLateCount = 0;
  int64_t PlayoutLateP50 = 0;
  int64_t PlayoutLateSignificant = 0;
  int64_t WakeP50 = 0, WakeP95 = 0, WakeMax = 0;
  int64_t PlayoutBufferMs = 0;
  int64_t AudioSubmits = 0, AudioDrops = 0, AudioPLC = 0, AudioErrors = 0, AudioRealigns = 0;
  int64_t AudioDepthMs = 0;
};
HV_WIRE_DECLARE(deskTimingReport);

struct deskQDepthSample {
  Time at;
  double depthUs = 0;
};
// The window with (at, depthUs) appended and samples older than 8 s before
// `at` removed.
std::vector<deskQDepthSample> appendQDepthWindow(std::vector<deskQDepthSample> window, Time at, double depthUs);

// How frames arrive relative to their capture. The host's and the viewer's
// clocks are unrelated, so the delay is relative: time since the first
// arrival minus the capture time, measured against its own floor. The
// floor is taken from the first frame with a capture time, whatever its
// origin: any bound on the relative delay would depend on how long the
// host's capturer ran before the stream began.
class deskFrameTiming {
 public:
  // Once per completed frame. captureUs ≤ 0 means unknown. Returns the
  // queueing delay in ms, or -1 when none could be computed.
  int64_t observe(int64_t captureUs, Time now);
  // When the frame captured at captureUs should reach the decoder.
  std::optional<Time> playoutAt(int64_t captureUs, Time now);
  // The current playout buffer in µs, or -1 without a floor.
  int64_t playoutBufferUs(Time now);
  void noteWake(int64_t lateUs);
  void notePlayout(int64_t lateUs);
  void noteSubmit(int64_t ns);
  void noteUserInput(Time now);
  // The report of the rings since the last drain; empties them.
  deskTimingReport drain(Time now);
  deskTimingReport report();

 private:
  double effectiveNeedUsLocked(Time now) const HV_REQUIRES(mu_);
  int64_t bufferUsLocked(Time now) const HV_REQUIRES(mu_);
  void decayRenderLateLocked() HV_REQUIRES(mu_);
  void dropJitterLocked() HV_REQUIRES(mu_);

  Mutex mu_;
  double owdFloor_ HV_GUARDED_BY(mu_) = 0;
  bool haveFloor_ HV_GUARDED_BY(mu_) = false;
  deskTimingRing queueUs_ HV_GUARDED_BY(mu_);
  deskTimingRing arrivalGap_ HV_GUARDED_BY(mu_);
  deskTimingRing submitUs_ HV_GUARDED_BY(mu_);
  deskTimingRing captureGap_ HV_GUARDED_BY(mu_);
  std::optional<Time> lastArrival_ HV_GUARDED_BY(mu_);
  int64_t lastCapture_ HV_GUARDED_BY(mu_) = 0;
  std::optional<Time> arrivalEpoch_ HV_GUARDED_BY(mu_);
  deskTimingReport last_ HV_GUARDED_BY(mu_);
  double playoutNeedUs_ HV_GUARDED_BY(mu_) = 0;
  bool haveNeed_ HV_GUARDED_BY(mu_) = false;
  std::optional<Time> lastInputAt_ HV_GUARDED_BY(mu_);
  std::vector<deskQDepthSample> qDepthWindow_ HV_GUARDED_BY(mu_);
  double lastQUs_ HV_GUARDED_BY(mu_) = 0;
  bool haveLastQ_ HV_GUARDED_BY(mu_) = false;
  deskTimingRing playoutLateUs_ HV_GUARDED_BY(mu_);
  int64_t playoutLateCount_ HV_GUARDED_BY(mu_) = 0;
  deskTimingRing wakeLateUs_ HV_GUARDED_BY(mu_);
  double renderLateUs_ HV_GUARDED_BY(mu_) = 0;
};

// ---- decode queue ----

inline constexpr size_t kDeskDecodeLane = 120;
inline constexpr size_t kDeskPriorityLane = 4;

struct deskFrameForDecode {
  std::string data;
  std::string metaJSON;
  uint32_t frameSeq = 0;
  bool haveSeq = false;
  bool keyframe = false;  // a key frame or a recovery point
  int64_t captureUs = 0;
  bool endsDiscard = false;
  Time playoutTarget;
};

struct deskDequeued {
  std::optional<deskFrameForDecode> frame;  // none: closed and empty
  bool discarding = false;                  // awaitingKeyframeAfterDrop then
};

struct deskQueueSnapshot {
  size_t depth = 0;  // both lanes
  uint64_t dropped = 0;
  double decodeRate = 0;
};

struct deskControlSample {
  size_t depth = 0;
  double decodeRate = 0;
  int idle = 0;
  int inactive = 0;
};

class deskViewerQueue {
 public:
  // True when the normal lane was full and its oldest frame went.
  bool enqueue(deskFrameForDecode f);
  // Blocks until a frame is there or the queue is closed and empty.
  deskDequeued dequeue();
  bool needsRelief(Time now);
  void clearDiscard();
  bool isStale(const deskFrameForDecode& f);
  void noteDecodeDrop();
  bool decodeDiscarding();
  void flushForResync();
  void observeSubmit(Duration took, bool reset);
  deskQueueSnapshot snapshot();
  void close();
  deskControlSample controlSample();
  void noteSubmitted();
  void resetIdle();

 private:
  bool staleLocked(const deskFrameForDecode& f) const HV_REQUIRES(mu_);

  Mutex mu_;
  CondVar cond_;
  std::deque<deskFrameForDecode> frames_ HV_GUARDED_BY(mu_);
  bool closed_ HV_GUARDED_BY(mu_) = false;
  std::deque<deskFrameForDecode> priority_ HV_GUARDED_BY(mu_);
  uint64_t dropped_ HV_GUARDED_BY(mu_) = 0;
  double decodeRate_ HV_GUARDED_BY(mu_) = 0;
  int samples_ HV_GUARDED_BY(mu_) = 0;
  Duration elapsed_ HV_GUARDED_BY(mu_){0};
  int skip_ HV_GUARDED_BY(mu_) = 0;
  bool awaitingKeyframeAfterDrop_ HV_GUARDED_BY(mu_) = false;
  bool haveRecoverySeq_ HV_GUARDED_BY(mu_) = false;
  uint32_t recoverySeq_ HV_GUARDED_BY(mu_) = 0;
  int reliefCount_ HV_GUARDED_BY(mu_) = 0;
  Time lastRelief_ HV_GUARDED_BY(mu_);
  int submitted_ HV_GUARDED_BY(mu_) = 0;
  int idleCounter_ HV_GUARDED_BY(mu_) = 0;
  int inactiveCounter_ HV_GUARDED_BY(mu_) = 0;
};

// One frame-rate control step on a control sample. `stop`: no decode rate
// yet, or nothing submitted for more than 15 ticks; nothing else applies.
// `backlog`: the caller resets the idle counter. `cap` > 0: the rate to
// ask of the host (already different from lastAutoFPS).
struct deskFPSStep {
  bool stop = false;
  bool backlog = false;
  int cap = 0;
};
deskFPSStep deskFPSDecide(const deskControlSample& s, bool direct, int lastAutoFPS);

// ---- connection helpers ----

// The relay offer the app got from the maker's service.
struct deskRelayOffer {
  std::string relay;   // host and port of the desk relay server
  std::string ticket;  // pairing ticket
  int64_t capBps = 0;  // the relay's bitrate cap
  bool usable() const { return !relay.empty() && !ticket.empty(); }
};
// An empty or undecodable offer is an empty one.
deskRelayOffer parseDeskRelayOffer(std::string_view text);

// The peer's host (without any port, brackets kept) joined to port.
std::string deskVideoTCPAddr(std::string_view peer, int64_t port);

// The answer of a failed connect and of the other viewer calls.
struct deskViewerResult {
  bool ok = false;
  bool kicked = false;
  std::string error;
};
HV_WIRE_DECLARE(deskViewerResult);

// The answer of a successful connect.
struct deskViewerInit {
  bool ok = true;
  uint32_t sessionId = 0;
  int64_t textureId = 0;
  std::string codec;
  int64_t width = 0, height = 0;
  double scaleFactor = 0;
  int64_t hidWidth = 0, hidHeight = 0;
  std::string platform;
  bool hostSvc = false;
  bool audioSupported = false;
  bool audioEnabled = false;
  wire::List<deskDisplayInfo> displays;
  int64_t displayId = 0;
  bool fileRecv = false;
  std::string fileRecvDir;
  bool dragOut = false;
  bool viewOnly = false;
  std::string error;
};
HV_WIRE_DECLARE(deskViewerInit);

// ---- statistics ----

// The receive path's running totals that the statistics window reads.
struct deskViewerCounters {
  uint64_t frames = 0;  // accepted by the stream sink
  uint64_t bytes = 0;   // video payload
  uint64_t lost = 0;
  uint64_t resentPackets = 0;
  uint64_t framesMissed = 0;
  uint64_t framesDiscarded = 0;
};

struct deskStatsRates {
  int64_t bitrate = 0;  // kbit/s
  double fps = 0;
  uint64_t loss = 0, repaired = 0, missed = 0, discarded = 0;
};

// Rates over windows of at least 2 s, advanced only when asked, so that a
// poll every second still sees whole windows. Kept under the session
// mutex; not locked itself.
class deskStatsWindow {
 public:
  deskStatsRates sample(const deskViewerCounters& totals, Time startedAt, Time now);

 private:
  std::optional<Time> at_;
  deskViewerCounters start_;
  deskStatsRates cur_;
};

// The statistics document of one viewer session, keys in order.
struct deskViewerStats {
  bool ok = false;
  int64_t rtt = 0;  // ms
  int64_t bitrate = 0;
  double fps = 0;
  uint64_t loss = 0;
  uint64_t repaired = 0;
  uint64_t missed = 0;
  uint64_t discarded = 0;
  uint64_t lossTotal = 0;
  uint64_t repairedTotal = 0;
  uint64_t packets = 0;
  int64_t targetBitrate = 0;
  int64_t width = 0, height = 0;
  int64_t uptime = 0;  // s
  bool kicked = false;
  std::string error;
  std::string transport;
  bool relayed = false;
  bool migratedDirect = false;
  std::string node;
  deskTimingReport timing;
  int64_t queueDepth = 0;
  uint64_t queueDropped = 0;
  int64_t decodeFps = 0;
  int64_t autoFps = 0;
  int64_t hidWidth = 0, hidHeight = 0;
  wire::List<deskDisplayInfo> displays;
  int64_t displayId = 0;
  std::string captureSource;
  bool hdr = false;
};
HV_WIRE_DECLARE(deskViewerStats);

// Which video path a viewer session uses.
enum class deskActiveVideo : int { none = 0, relay = 1, tcp = 2, direct = 3 };
// "udprelay", "tcp" or "udp".
const char* deskTransportName(deskActiveVideo v);

// The answer for a session number that is not registered: the kicked
// document when the host kicked it, else "session not found".
std::string deskViewerStatsMissing(bool kicked);

}  // namespace halvern::bridge
