// The viewer's video: RTP datagrams put back in order, asked for again or
// given up, rebuilt into frames and queued; whole frames from the TCP video
// stream; the decode task that plays frames out on time and the submit task
// that hands them to the stream sink; and the recovery requests to the host.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/sprintf.h"
#include "halvern/bridge/bridge.h"
#include "halvern/bridge/deskstream_audio.h"
#include "halvern/bridge/deskstream_codec.h"
#include "halvern/bridge/deskstream_frame.h"
#include "halvern/bridge/deskstream_pace.h"
#include "halvern/bridge/deskstream_tcp_frame.h"
#include "halvern/bridge/deskstream_services.h"
#include "halvern/bridge/deskstream_viewer_session.h"
#include "platform/rtp/packet.h"
#include "types/wire/record.h"

namespace halvern::bridge {
namespace {

using std::chrono::milliseconds;

constexpr size_t kDeskRecvBuffer = 65536;
constexpr Duration kDeskServiceDeadline = milliseconds(10);
constexpr Duration kDeskIdleDeadline = milliseconds(250);
constexpr uint8_t kDeskAudioPT = 98;
constexpr uint8_t kDeskHEVCPT = 97;
constexpr uint8_t kDeskFrameExtID = 1;
// A gap younger than this triggers no request, since packets that are merely out of order may
// still fill it.
constexpr Duration kDeskFirstNack = milliseconds(35);
constexpr Duration kDeskKeyframeSpacing = milliseconds(500);
constexpr Duration kDeskMaxPlayoutWait = milliseconds(200);
constexpr size_t kDeskHandOff = 4;
// How long the decode task waits for room in the hand-off channel before it treats the sink as
// stuck.
constexpr Duration kDeskHandOffWait = milliseconds(25);
constexpr size_t kDeskTCPReadBuffer = 65536;
constexpr Duration kDeskGapWatch = milliseconds(200);
constexpr Duration kDeskRetireWait = milliseconds(750);
constexpr Duration kDeskRecoveryRearm = std::chrono::seconds(3);
// Serves twice: as the lower bound of the stall threshold and as the upper bound of the first
// cadence sample.
constexpr Duration kDeskMinGapThreshold = milliseconds(500);
constexpr Duration kDeskStaleSpacing = milliseconds(200);
constexpr int64_t kDeskStaleQueueMs = 500;

int64_t viewerMicros(Duration d) { return std::chrono::duration_cast<std::chrono::microseconds>(d).count(); }

// The wait after the first NACK: 1.5 RTT within 40..200 ms.
Duration nackBudget(Duration rtt) {
  // An RTT that is not known yet gets the longest wait. With one, 100 ms gives 150 ms, while 10 ms
  // gives 15 ms and is raised to 40 ms.
  if (rtt <= Duration::zero()) return milliseconds(200);
  return std::clamp<Duration>(rtt * 3 / 2, milliseconds(40), milliseconds(200));
}

std::string frameMetaJSON(const std::optional<deskStreamFrameExt>& ext) {
  deskFrameMeta m;
  if (ext) {
    m.IsKeyframe = ext->IsKeyframe;
    m.CaptureTimeUs = ext->CaptureTimeUs;
    m.IsRecoveryPoint = ext->IsRecoveryPoint;
  }
  return wire::Marshal(m).value_or(R"({"k":false,"t":0})");
}

// Counts a frame-sequence gap under s.mu; whether there was one.
bool noteFrameSeqLocked(deskViewerSession& s, uint32_t seq) HV_REQUIRES(s.mu) {
  bool gap = false;
  // The first frame and a repeat of the last number are not gaps. Going from 10 to 13 adds 2
  // missed frames, 11 and 12.
  if (s.haveFrameSeq && seq != s.frameSeq && seq != s.frameSeq + 1) {
    s.counts.framesMissed += uint32_t(seq - s.frameSeq - 1);
    gap = true;
  }
  s.frameSeq = seq;
  s.haveFrameSeq = true;
  return gap;
}

void addDiscarded(deskViewerSession& s) {
  MutexLock l(s.mu);
  ++s.counts.framesDiscarded;
}

void sendRecovery(deskViewerSession& s, const char* what) {
  if (Error err = s.writeMessage(s.recoveryRequest())) s.env.logf("deskstream: viewer %d: %s: %v", s.id, what, err);
}

// Queues a whole frame; a queue that made room asks the host for a refresh.
void enqueueFrame(deskViewerSession& s, deskFrameForDecode f) {
  if (s.decodeQ.enqueue(std::move(f))) {
    addDiscarded(s);
    requestViewerRefresh(s);
  }
}

// Whether arrival spacing and capture spacing of TCP frames drifted apart
// by 200 ms or more while frames wait.
struct deskFrameFreshness {
  Time lastArrival;
  int64_t lastCaptureUs = 0;
  bool valid = false;

  // Needs at least 500 ms of queue and an earlier frame with a smaller capture time. Frames
  // captured 33 ms apart that arrive 300 ms apart differ by 267 ms and count as stale. The check
  // is symmetric, so a backlog arriving in a burst, much faster than it was captured, counts too.
  bool stale(Time now, int64_t captureUs, int64_t queueMs) const {
    if (queueMs < kDeskStaleQueueMs || captureUs <= 0 || !valid || lastCaptureUs >= captureUs) return false;
    const Duration d = now.Sub(lastArrival) - std::chrono::microseconds(captureUs - lastCaptureUs);
    return d >= kDeskStaleSpacing || d <= -kDeskStaleSpacing;
  }
};

// The gap watcher of a TCP video loop: asks for a recovery frame when the
// stream stalls well beyond its cadence.
void viewerTCPGapWatch(const std::shared_ptr<deskViewerSession>& sp, DoneChan stop) {
  deskViewerSession& s = *sp;
  qvtime::Ticker tick = s.env.clock->NewTicker(kDeskGapWatch);
  // Index 2 is the tick; an ended session or a closed stop channel leaves the loop.
  while (Select(Recv(s.done), Recv(stop), Recv(tick.C)) == 2) {
    const int64_t now = s.env.now().UnixNano();
    // While a request is outstanding no new one is made. After 3 s without a recovery frame the
    // flag is cleared, so a later tick can act again. A time of 0 means the flag was set but not
    // yet stamped, which must not count as expired.
    if (s.recoveryReqPending.load()) {
      const int64_t at = s.recoveryReqAtNs.load();
      if (at != 0 && Duration(now - at) > kDeskRecoveryRearm) {
        s.recoveryReqAtNs = 0;
        s.recoveryReqPending = false;
        s.env.logf(
            "deskstream: viewer %d: tcp video: recovery frame did not arrive within %ds of the request; re-arming "
            "watcher",
            s.id, 3);
      }
      continue;
    }
    const int64_t last = s.lastVideoFrameAtNs.load();
    if (last == 0) continue;
    const Duration gap(now - last);
    const Duration avg(s.videoGapEwmaNs.load());
    // A 33 ms cadence gives 132 ms, so the 500 ms floor applies; a 200 ms cadence gives 800 ms.
    const Duration threshold = std::max<Duration>(4 * avg, kDeskMinGapThreshold);
    bool expected = false;
    // The receive loop claims the same flag before its own request, so the exchange lets only one
    // of the two tasks act on a stall.
    if (gap < threshold || !s.recoveryReqPending.compare_exchange_strong(expected, true)) continue;
    s.recoveryReqAtNs = now;
    const int64_t gapMs = std::chrono::duration_cast<milliseconds>(gap).count();
    const int64_t avgMs = std::chrono::duration_cast<milliseconds>(avg).count();
    // Without LTR nothing is sent, yet the flag stays claimed, which keeps this message from
    // repeating on each tick.
    if (s.ltrEnabled()) {
      s.env.logf("deskstream: viewer %d: tcp video: no frame for %dms (cadence ~%dms); requesting recovery ahead of "
                 "backlog",
                 s.id, gapMs, avgMs);
      requestViewerRefresh(s);
    } else {
      s.env.logf(
          "deskstream: viewer %d: tcp video: no frame for %dms (cadence ~%dms); host offers no LTR recovery \u2014 "
          "letting the ordered backlog self-heal instead of requesting a full IDR",
          s.id, gapMs, avgMs);
    }
  }
  tick.ctl->Stop();
}

// Reads whole spans through a 64 KiB buffer.
class deskBufferedReader {
 public:
  explicit deskBufferedReader(std::shared_ptr<netio::Conn> c) : conn_(std::move(c)), buf_(kDeskTCPReadBuffer) {}
  Error readFull(std::span<uint8_t> out) {
    while (!out.empty()) {
      // Bytes between start_ and end_ are left over from the last read and are used up first. One
      // read may therefore serve several calls, and one call may need several reads. On an error,
      // out may be partly filled.
      if (start_ == end_) {
        Result<size_t> n = conn_->Read(buf_);
        if (!n.ok()) return n.error();
        start_ = 0;
        end_ = *n;
      }
      const size_t take = std::min(out.size(), end_ - start_);
      std::memcpy(out.data(), buf_.data() + start_, take);
      start_ += take;
      out = out.subspan(take);
    }
    return {};
  }

 private:
  std::shared_ptr<netio::Conn> conn_;
  std::vector<uint8_t> buf_;
  size_t start_ = 0, end_ = 0;
};

}  // namespace

// ---- recovery requests ----

std::string deskViewerSession::recoveryRequest() {
  MutexLock l(mu);
  // The LTR form is asked for only after the sink has accepted a numbered frame, which is when
  // submitDeskFrame sets haveDecoded. Before that there is no decoded frame to recover from.
  return ltr && haveDecoded ? R"({"t":"ctl.keyframe","ltr":true})" : R"({"t":"ctl.keyframe"})";
}

// Sends at most one request per 500 ms through this path. A call 100 ms after the last request
// only sets keyframePending, and maybeRetryViewerKeyframe sends it once the spacing has passed.
void requestViewerKeyframe(deskViewerSession& s) {
  const Time now = s.env.now();
  {
    // The lock ends before sendRecovery, because recoveryRequest locks the same mutex.
    MutexLock l(s.mu);
    if (!s.lastKeyframeReq.IsZero() && now.Sub(s.lastKeyframeReq) < kDeskKeyframeSpacing) {
      s.keyframePending = true;
      return;
    }
    s.keyframePending = false;
    s.lastKeyframeReq = now;
  }
  sendRecovery(s, "keyframe request");
}

// Skips the spacing check but restarts the interval, so a keyframe request in the next 500 ms is
// deferred instead of doubling this one.
void requestViewerRefresh(deskViewerSession& s) {
  {
    MutexLock l(s.mu);
    s.lastKeyframeReq = s.env.now();
    s.keyframePending = false;
  }
  sendRecovery(s, "refresh request");
}

bool maybeRetryViewerKeyframe(deskViewerSession& s) {
  const Time now = s.env.now();
  {
    MutexLock l(s.mu);
    // The check and the new timestamp share one lock scope, so two callers cannot both send the
    // same deferred request.
    if (!s.keyframePending || now.Sub(s.lastKeyframeReq) < kDeskKeyframeSpacing) return false;
    s.keyframePending = false;
    s.lastKeyframeReq = now;
  }
  if (Error err = s.writeMessage(s.recoveryRequest())) {
    s.env.logf("deskstream: viewer %d: keyframe retry: %v", s.id, err);
    return false;
  }
  return true;
}

void requestViewerNack(deskViewerSession& s, const std::vector<uint16_t>& seqs) {
  deskCtlNack n;
  n.seqs = seqs;
  if (Error err = s.writeJSON(n)) s.env.logf("deskstream: viewer %d: nack: %v", s.id, err);
}

// ---- the datagram receive path ----

deskViewerReceiver::deskViewerReceiver(std::shared_ptr<deskViewerSession> s, bool waitKeyframe)
    : s_(std::move(s)), reorder_(std::make_unique<deskReorderBuffer>()), waitKeyframe_(waitKeyframe) {
  {
    MutexLock l(s_->mu);
    codec_ = s_->codec;
  }
  dp_ = newDeskDepacketizer(codec_);
}

deskViewerReceiver::~deskViewerReceiver() = default;

// Selects the read deadline in viewerVideoLoop: 10 ms while packets wait or a keyframe is due, so
// NACKs and retries run on time, otherwise 250 ms.
bool deskViewerReceiver::holding() const { return reorder_->count() > 0 || waitKeyframe_; }

// The depacketizer's partial frame and its byte count must be cleared together, or the size limit
// would count bytes already gone.
void deskViewerReceiver::dropAssembly() {
  dp_->Reset();
  assembly_ = 0;
}

// Only changes local state: frames are dropped from here until one that recovers. The callers ask
// the host for that frame themselves.
void deskViewerReceiver::resync() {
  reorder_->reset();
  dropAssembly();
  waitKeyframe_ = true;
}

void deskViewerReceiver::onDatagram(std::span<const uint8_t> datagram) {
  deskViewerSession& s = *s_;
  rtp::Packet p;
  if (rtp::DropReason why = rtp::Parse(datagram, &p); why != rtp::DropReason::kNone) {
    s.env.logf("deskstream: viewer %d: rtp: %s", s.id, std::string(rtp::DropReasonText(why)));
    return;
  }
  // Audio leaves before the counters and recordViewerArrival, so received, bytes and the transport
  // feedback cover video only.
  if (p.header.payload_type == kDeskAudioPT) {
    submitViewerAudio(s, p);
    return;
  }
  {
    MutexLock l(s.mu);
    ++s.received;
    s.counts.bytes += p.payload.size();
  }
  recordViewerArrival(s, p);
  // A copy is inserted, because after a reset the same packet has to go in again as the first one
  // of the emptied buffer.
  deskReorderBuffer::Inserted r = reorder_->insert(p);
  if (r.resetNeeded) {
    resync();
    requestViewerKeyframe(s);
    r = reorder_->insert(std::move(p));
  }
  if (r.repaired) {
    MutexLock l(s.mu);
    ++s.counts.resentPackets;
  }
  service();
}

void deskViewerReceiver::service() {
  if (waitKeyframe_) (void)maybeRetryViewerKeyframe(*s_);
  // Alternates between draining packets that are in order and dealing with the gap that blocks
  // them. A skipped gap may free more packets; the loop ends when the gap is still worth waiting
  // for or there is none.
  for (;;) {
    if (std::optional<rtp::Packet> p = reorder_->pop()) {
      consume(*p);
    } else if (!serviceGap()) {
      return;
    }
  }
}

// Returns true only if it skipped a gap, which tells service() to try pop() again.
bool deskViewerReceiver::serviceGap() {
  deskViewerSession& s = *s_;
  const Time now = s.env.now();
  bool missing = false;
  const Duration stall = reorder_->stalled(now, &missing);
  if (!missing) return false;
  Duration rtt;
  {
    MutexLock l(s.mu);
    rtt = s.rtt;
  }
  // With an RTT of 100 ms the limit is 150 + 35 = 185 ms. Below 35 ms nothing happens, from 35 to
  // 185 ms missing packets are requested, and from then on the gap is given up. The reorder buffer
  // can also give up earlier through giveUp.
  if (stall < nackBudget(rtt) + kDeskFirstNack) {
    if (stall < kDeskFirstNack) return false;
    bool giveUp = false;
    std::vector<uint16_t> seqs = reorder_->missing(now, &giveUp);
    if (!giveUp) {
      if (!seqs.empty()) requestViewerNack(s, seqs);
      return false;
    }
  }
  const uint16_t lost = reorder_->skipGap();
  if (lost == 0) return false;
  {
    MutexLock l(s.mu);
    s.counts.lost += lost;
  }
  // The partial frame has lost packets, and later frames may depend on it, so both the assembly
  // and the following frames go until one recovers.
  dropAssembly();
  waitKeyframe_ = true;
  requestViewerKeyframe(s);
  return true;
}

void deskViewerReceiver::consume(const rtp::Packet& p) {
  deskViewerSession& s = *s_;
  const std::string codec = p.header.payload_type == kDeskHEVCPT ? "hevc" : "h264";
  // The old depacketizer cannot continue with the new format. Its partial frame is dropped, and
  // output waits for a frame that can be decoded without earlier ones.
  if (codec != codec_) {
    codec_ = codec;
    dp_ = newDeskDepacketizer(codec);
    assembly_ = 0;
    waitKeyframe_ = true;
    {
      MutexLock l(s.mu);
      s.codec = codec;
    }
    s.env.logf("deskstream: viewer %d: stream switched to %s", s.id, codec);
  }
  // Added before Push, so the limit is checked before the depacketizer takes in the packet.
  assembly_ += p.payload.size();
  if (assembly_ > kDeskMaxAssembly) {
    // A frame that never ends must not grow without bound.
    dropAssembly();
    addDiscarded(s);
    waitKeyframe_ = true;
    requestViewerKeyframe(s);
    return;
  }
  std::optional<rtp::Bytes> au = dp_->Push(p);
  // The marker bit ends a frame; until then the packet has only added to the assembly.
  if (!p.header.marker) return;
  assembly_ = 0;
  if (!au || au->empty()) return;

  std::optional<deskStreamFrameExt> ext;
  // The extension is optional. A frame without a readable one never counts as recovering, so it
  // cannot end waitKeyframe_.
  if (const rtp::Extension* e = p.FindExtension(kDeskFrameExtID); e && e->data.size() >= kDeskFrameExtSize) {
    if (Result<deskStreamFrameExt> d = decodeDeskStreamFrameExt(e->data); d.ok()) {
      ext = *d;
      (void)s.timing.observe(d->CaptureTimeUs, s.env.now());
    }
  }
  const bool recovers = ext && ext->recovers();
  if (ext) {
    bool gap = false;
    {
      MutexLock l(s.mu);
      gap = noteFrameSeqLocked(s, ext->FrameSeq);
    }
    // A gap before a recovering frame is counted but needs no request, because that frame does not
    // depend on the missing ones.
    if (gap && !recovers) {
      waitKeyframe_ = true;
      requestViewerKeyframe(s);
    }
  }
  if (waitKeyframe_) {
    if (!recovers) {
      addDiscarded(s);
      return;
    }
    waitKeyframe_ = false;
  }
  {
    MutexLock l(s.mu);
    // A frame worth queueing has arrived, so a deferred keyframe request is no longer needed.
    s.keyframePending = false;
  }
  deskFrameForDecode f;
  f.data.assign(au->begin(), au->end());
  f.metaJSON = frameMetaJSON(ext);
  f.frameSeq = ext ? ext->FrameSeq : 0;
  // Tells a real sequence number 0 from a frame that carried none; submitDeskFrame does not record
  // the number of the latter.
  f.haveSeq = ext.has_value();
  f.keyframe = recovers;
  f.captureUs = ext ? ext->CaptureTimeUs : 0;
  enqueueFrame(s, std::move(f));
}

void viewerVideoLoop(const std::shared_ptr<deskViewerSession>& sp, std::shared_ptr<netio::PacketConn> pc,
                     std::shared_ptr<DeskStreamSink> /*sink*/, bool endsSession, uint32_t kind, bool reserve) {
  deskViewerSession& s = *sp;
  // A reserve source starts out waiting for a keyframe, since it joins a stream whose earlier
  // frames it has not seen.
  deskViewerReceiver rx(sp, reserve);
  bool activated = !reserve;
  std::vector<uint8_t> buf(kDeskRecvBuffer);
  for (;;) {
    if (reserve) {
      if (s.isDone()) break;
      // Runs once, when this reserve becomes the active source. Old packets are flushed and a
      // keyframe is requested, so its output starts at a frame that can be decoded alone.
      if (!activated && s.activeVideo.load() == kind) {
        rx.resync();
        requestViewerKeyframe(s);
        activated = true;
      }
    }
    (void)pc->SetReadDeadline(Time::Now().Add(rx.holding() ? kDeskServiceDeadline : kDeskIdleDeadline));
    netip::AddrPort from;
    Result<size_t> n = pc->ReadFrom(buf, &from);
    if (!n.ok()) {
      if (s.isDone()) break;
      // A timeout is normal and drives service(): with no datagrams coming in, it is what lets
      // NACKs, give-ups and keyframe retries proceed. Any other error ends the loop.
      if (!Is(n.error(), netio::ErrTimeout())) break;
      if (s.activeVideo.load() == kind) rx.service();
      continue;
    }
    // A reserve keeps reading and throwing away datagrams until it is activated.
    if (s.activeVideo.load() != kind) {
      if (reserve) continue;
      break;  // a replaced source stops with its next datagram
    }
    if (s.isDone()) break;
    rx.onDatagram(std::span<const uint8_t>(buf.data(), *n));
  }
  (void)pc->Close();
  // Ending the session is left to a direct source that is still active; one that was replaced must
  // not take down its successor.
  if (endsSession && kind == kDeskVideoDirect && s.activeVideo.load() == kDeskVideoDirect) s.closeDone();
}

// ---- the TCP receive path ----

void viewerVideoTCPLoop(const std::shared_ptr<deskViewerSession>& sp, std::shared_ptr<netio::Conn> conn,
                        std::shared_ptr<DeskStreamSink> /*sink*/) {
  deskViewerSession& s = *sp;
  deskBufferedReader reader(conn);
  DoneChan stopWatch(0);
  Result<Task> watcher = TryGo("desk-viewer-tcp-gap", [sp, stopWatch] { viewerTCPGapWatch(sp, stopWatch); });
  if (!watcher.ok()) {
    s.env.logf("deskstream: viewer %d: tcp gap watch: %v", s.id, watcher.error());
    (void)conn->Close();
    s.close();
    return;
  }
  bool awaitingKey = true;
  bool discarding = false;
  deskFrameFreshness fresh;
  for (;;) {
    const Time before = Time::Now();
    Result<deskTCPMessage> m = readDeskTCPMessage([&reader](std::span<uint8_t> b) { return reader.readFull(b); });
    // The clamp keeps a negative duration from turning into a huge number in the unsigned
    // conversion.
    s.tcpReadBlockedUs += static_cast<uint64_t>(std::max<int64_t>(0, viewerMicros(Time::Now().Sub(before))));
    if (!m.ok()) {
      if (s.isDone()) break;
      // The stream may fail before the switch to direct video is visible here. Waiting up to 750
      // ms tells a planned retirement from a real failure, which would close the session through
      // the bridge.
      if (s.directActivate) {
        qvtime::Timer t = s.env.clock->NewTimer(kDeskRetireWait);
        const int got = Select(Recv(s.directActivate), Recv(t.C), Recv(s.done));
        t.ctl->Stop();
        if (got == 2) break;
        if (s.activeVideo.load() != kDeskVideoTCP) {
          s.env.logf("deskstream: viewer %d: tcp video stream retired by direct migration", s.id);
          break;
        }
      }
      if (!Is(m.error(), netio::ErrClosed()) && !isDeskEOF(m.error())) {
        s.env.logf("deskstream: viewer %d: tcp video: %v", s.id, m.error());
      }
      (void)s.bridge.DeskStreamClose(static_cast<int32_t>(s.id));
      break;
    }
    if (s.isDone() || s.activeVideo.load() != kDeskVideoTCP) break;
    if (m->audio) {
      rtp::Packet p;
      if (rtp::DropReason why = rtp::Parse(m->payload, &p); why != rtp::DropReason::kNone) {
        s.env.logf("deskstream: viewer %d: tcp audio rtp: %s", s.id, std::string(rtp::DropReasonText(why)));
      } else {
        submitViewerAudio(s, p);
      }
      continue;
    }

    const Time now = s.env.now();
    const int64_t nowNs = now.UnixNano();
    const int64_t prev = s.lastVideoFrameAtNs.exchange(nowNs);
    if (prev != 0) {
      int64_t gap = nowNs - prev;
      const int64_t avg = s.videoGapEwmaNs.load();
      // The first interval seeds the cadence, capped at 500 ms so that a slow start does not
      // inflate the stall threshold. Later ones move it by an eighth: 40 ms with a new gap of 120
      // ms becomes 50 ms.
      if (avg <= 0) {
        s.videoGapEwmaNs = std::min<int64_t>(gap, std::chrono::nanoseconds(kDeskMinGapThreshold).count());
      } else {
        s.videoGapEwmaNs = avg + (gap - avg) / 8;
      }
    }
    const deskStreamFrameExt& ext = m->ext;
    const int64_t queueMs = s.timing.observe(ext.CaptureTimeUs, now);
    {
      MutexLock l(s.mu);
      ++s.received;
      s.counts.bytes += m->payload.size();
      (void)noteFrameSeqLocked(s, ext.FrameSeq);
    }
    // Nothing is queued before the first recovering frame, as the decoder would have no starting
    // point.
    if (awaitingKey && !ext.recovers()) {
      addDiscarded(s);
      continue;
    }
    // Must be evaluated before fresh is overwritten on the next line, otherwise the frame would be
    // compared with itself.
    const bool stale = s.ltrEnabled() && fresh.stale(now, ext.CaptureTimeUs, queueMs);
    if (ext.CaptureTimeUs > 0) fresh = {now, ext.CaptureTimeUs, true};
    // A recovering frame ends both the outstanding request and the discard. It is queued even if
    // it is late itself.
    if (ext.recovers()) {
      s.recoveryReqPending = false;
      s.recoveryReqAtNs = 0;
      discarding = false;
    } else if (discarding || stale) {
      addDiscarded(s);
      if (!discarding) {
        s.env.logf("deskstream: viewer %d: tcp video: discarding stale backlog (queue=%dms), requesting recovery frame",
                   s.id, queueMs);
        bool expected = false;
        // If the gap watcher already has a request outstanding, none is added; discarding starts
        // either way.
        if (s.recoveryReqPending.compare_exchange_strong(expected, true)) {
          s.recoveryReqAtNs = nowNs;
          requestViewerRefresh(s);
        }
      }
      discarding = true;
      awaitingKey = false;
      continue;
    }
    deskFrameForDecode f;
    f.data.assign(m->payload.begin(), m->payload.end());
    f.metaJSON = frameMetaJSON(ext);
    f.frameSeq = ext.FrameSeq;
    f.haveSeq = true;
    f.keyframe = ext.recovers();
    f.captureUs = ext.CaptureTimeUs;
    enqueueFrame(s, std::move(f));
    awaitingKey = false;
  }
  (void)conn->Close();
  // After a migration another source is active, so the session stays open.
  if (s.activeVideo.load() == kDeskVideoTCP) s.closeDone();
  // In that case s.done stays open too, and closing stopWatch is what makes the watcher leave its
  // loop. Without it Join would not return.
  stopWatch.Close();
  watcher->Join();
}

// ---- decode and submit ----

void submitDeskFrame(deskViewerSession& s, DeskStreamSink& sink, const deskFrameForDecode& f) {
  const Time start = s.env.now();
  Result<bool> accepted = sink.SubmitFrame(
      static_cast<int32_t>(s.id),
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(f.data.data()), f.data.size()), f.metaJSON);
  const Duration took = s.env.now().Sub(start);
  s.timing.noteSubmit(std::chrono::duration_cast<std::chrono::nanoseconds>(took).count());
  // The exchange consumes the rebuilt flag, so a single submit is reported as the one following a
  // decoder rebuild.
  s.decodeQ.observeSubmit(took, s.decoderRebuilt.exchange(false));
  if (!accepted.ok()) {
    s.env.logf("deskstream: viewer %d: submit: %v", s.id, accepted.error());
    requestViewerRefresh(s);
    return;
  }
  // A frame the sink declined without an error is not counted and does not end a discard.
  if (!*accepted) return;
  // Discarding ends only once the sink has taken the recovery frame. Clearing it earlier would let
  // dependent frames through even if that submit failed.
  if (f.endsDiscard) s.decodeQ.clearDiscard();
  s.decodeQ.noteSubmitted();
  MutexLock l(s.mu);
  ++s.counts.frames;
  // decodedFrameSeq only moves forward; an older number does not replace it.
  if (f.haveSeq && (!s.haveDecoded || f.frameSeq > s.decodedFrameSeq)) {
    s.decodedFrameSeq = f.frameSeq;
    s.haveDecoded = true;
  }
}

// Splits playback in two: this task waits for each frame's playout time, and a submit task calls
// the sink. A slow sink therefore does not stall the dequeue side until the channel of four frames
// is full.
void viewerDecodeLoop(const std::shared_ptr<deskViewerSession>& sp, std::shared_ptr<DeskStreamSink> sink) {
  deskViewerSession& s = *sp;
  Chan<deskFrameForDecode> hand(kDeskHandOff);
  Result<Task> submitter = TryGo("desk-viewer-submit", [sp, sink, hand] {
    deskViewerSession& ss = *sp;
    deskFrameForDecode f;
    while (hand.Recv(&f)) {
      // Checked again here because a discard may have begun, or the frame gone stale, while it sat
      // in the channel.
      if ((!f.keyframe && ss.decodeQ.decodeDiscarding()) || ss.decodeQ.isStale(f)) {
        addDiscarded(ss);
        continue;
      }
      submitDeskFrame(ss, *sink, f);
      if (!f.playoutTarget.IsZero()) ss.timing.notePlayout(viewerMicros(ss.env.now().Sub(f.playoutTarget)));
    }
  });
  if (!submitter.ok()) {
    // Without a submitter nothing reaches the sink: the session ends, and
    // its close need not wait for this loop.
    s.env.logf("deskstream: viewer %d: submit task: %v", s.id, submitter.error());
    s.decodeDone.Close();
    s.close();
    return;
  }
  for (;;) {
    deskDequeued d = s.decodeQ.dequeue();
    if (!d.frame) break;
    deskFrameForDecode f = std::move(*d.frame);
    // During a discard only a keyframe passes. It is marked so that submitDeskFrame lifts the
    // discard once the sink accepts it.
    if (d.discarding) {
      if (!f.keyframe) {
        addDiscarded(s);
        continue;
      }
      f.endsDiscard = true;
    }
    const Time now = s.env.now();
    if (std::optional<Time> target = s.timing.playoutAt(f.captureUs, now)) {
      Time at = *target;
      if (at.After(now)) {
        // Limits the effect of a far-off target: one 350 ms ahead is played after 200 ms.
        if (at.After(now.Add(kDeskMaxPlayoutWait))) at = now.Add(kDeskMaxPlayoutWait);
        sleepUntilDeadline(*s.env.clock, at);
        // Records how late the sleep ended, apart from the lateness after submit that notePlayout
        // measures.
        s.timing.noteWake(viewerMicros(s.env.now().Sub(at)));
      }
      f.playoutTarget = at;
    }
    qvtime::Timer t = s.env.clock->NewTimer(kDeskHandOffWait);
    // The frame is not moved here, since the timeout path below still has to send it.
    const int sent = Select(Send(hand, f), Recv(t.C));
    t.ctl->Stop();
    if (sent == 1) {
      // The sink is stuck: the oldest waiting frame makes room.
      if (hand.TryRecv(nullptr)) {
        s.decodeQ.noteDecodeDrop();
        requestViewerRefresh(s);
      }
      hand.Send(std::move(f));
    }
  }
  // Closing the channel lets the submitter finish and leave its loop. decodeDone closes only after
  // the join, so it means neither task will call the sink again.
  hand.Close();
  submitter->Join();
  s.decodeDone.Close();
}

}  // namespace halvern::bridge
