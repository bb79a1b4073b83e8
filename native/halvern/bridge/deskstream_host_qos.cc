// The host's quality control: the viewers' frame-rate caps, tiers and timing
// reports, the once-a-second tick that steers TCP video by measured delay
// and sets every session's frame rate, and the switch to the display's
// native size for all-direct best-tier viewers.
#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/ascii.h"
#include "halvern/bridge/bridge.h"
#include "halvern/bridge/deskstream_host.h"
#include "halvern/bridge/deskstream_video_host.h"
#include "halvern/bridge/deskstream_viewer.h"
#include "types/wire/record.h"

namespace halvern::bridge {

struct deskCtlFPS {
  int64_t fps = 0;
};
constexpr auto kDeskCtlFPSFields = wire::Fields(HV_WIRE_FIELD(deskCtlFPS, fps));
HV_WIRE_DEFINE(deskCtlFPS, kDeskCtlFPSFields)

struct deskCtlQuality {
  std::string tier;
};
constexpr auto kDeskCtlQualityFields = wire::Fields(HV_WIRE_FIELD(deskCtlQuality, tier));
HV_WIRE_DEFINE(deskCtlQuality, kDeskCtlQualityFields)

// Only whether a "ctl.timing" carries `queueSamples`: the report format
// lets it be absent.
struct deskTimingQueueSamples {
  std::optional<int64_t> queueSamples;
};
constexpr auto kDeskTimingQueueSamplesFields = wire::Fields(HV_WIRE_FIELD(deskTimingQueueSamples, queueSamples));
HV_WIRE_DEFINE(deskTimingQueueSamples, kDeskTimingQueueSamplesFields)

namespace {

constexpr Duration kQoSTick = kSecond;
constexpr Duration kRatioEvery = 3 * kSecond;
constexpr int64_t kSevereMs = 300;

// Motion is measured only while every viewer is at best on a confirmed direct path.
bool MotionMeasuredLocked(deskStreamHost& h) HV_REQUIRES(h.mu) {
  return !h.sessions.empty() && std::all_of(h.sessions.begin(), h.sessions.end(), [](const auto& kv) {
           return kv.second->viewerQualityTier.load() == kDeskTierBest && kv.second->directConfirmed();
         });
}

std::string TransportKind(deskSession& s) {
  const std::shared_ptr<deskVideoSession> v = s.videoPath();
  return v ? v->transportKind() : std::string();
}

}  // namespace

// ---- viewer messages ----

void serveDeskFPS(const deskVideoEnv& env, deskSession& s, std::string_view line) {
  deskCtlFPS m;
  if (Error err = wire::Unmarshal(line, &m)) {
    env.logf("deskstream: session %d: malformed fps cap: %v", s.id, err);
    return;
  }
  if (m.fps < 1 || m.fps > 120) {
    env.logf("deskstream: session %d: ignoring out-of-range fps cap %d", s.id, m.fps);
    return;
  }
  if (const int32_t old = s.viewerFPSCap.exchange(int32_t(m.fps)); old != m.fps) {
    env.logf("deskstream: session %d: viewer fps cap %d -> %d", s.id, old, m.fps);
  }
}

void serveDeskQuality(const deskVideoEnv& env, deskSession& s, std::string_view line) {
  deskCtlQuality m;
  if (Error err = wire::Unmarshal(line, &m)) {
    env.logf("deskstream: session %d: malformed quality: %v", s.id, err);
    return;
  }
  int32_t tier = 0;
  if (!parseDeskQualityTier(m.tier, &tier)) {
    env.logf("deskstream: session %d: ignoring unknown quality tier %q", s.id, m.tier);
    return;
  }
  if (const int32_t old = s.viewerQualityTier.exchange(tier); old != tier) {
    env.logf("deskstream: session %d: viewer quality %s -> %s", s.id, deskTierName(old), deskTierName(tier));
  }
}

namespace {

constexpr int64_t kStallInputMs = 3000;

// A viewer that is being used but gets few or late frames: written
// unconditionally, since it is what a user complains about.
void DiagnoseStall(const deskVideoEnv& env, deskSession& s, const deskTimingReport& r, Time now) {
  const int64_t hid = s.lastHIDNano.load();
  const int64_t age_ms = hid == 0 ? -1 : (now.UnixNano() - hid) / 1'000'000;
  std::vector<std::string> reasons;
  bool age_known = true;
  if (hid == 0 || age_ms >= kStallInputMs) {
    if (r.Samples > 7) {
      s.noInputLowFpsStreak = 0;
    } else if (s.noInputLowFpsStreak.fetch_add(1) + 1 == 3) {
      reasons.push_back(Sprintf("no recent input: %d frames arrived for %d+s straight", r.Samples, 3));
      age_known = false;
    }
  } else {
    s.noInputLowFpsStreak = 0;
    if (r.Samples < 24) reasons.push_back(Sprintf("only %d frames arrived (want ≥%d)", r.Samples, 24));
    if (r.PlayoutLateSignificant >= 3) {
      reasons.push_back(
          Sprintf("%d frames >=%dms late for playout (max %dms)", r.PlayoutLateSignificant, 16, r.PlayoutLateMs));
    }
  }
  if (reasons.empty()) return;
  std::string joined;
  for (const std::string& x : reasons) joined += (joined.empty() ? "" : "; ") + x;
  const std::string head = age_known ? Sprintf("deskstream: session %d VIEWER STALL after %dms: ", s.id, age_ms)
                                     : Sprintf("deskstream: session %d VIEWER STALL (no recent input, %d+s): ", s.id, 3);
  if (!env.backendLine) return;
  env.backendLine(head + Sprintf("%d", now.UnixNano()),
                  head + Sprintf("%s | lateP50=%d | wake p95=%d max=%d | queue p50=%d p95=%d max=%d | arrival p50=%d "
                                   "p95=%d max=%d | capture p50=%d p95=%d max=%d | n=%d",
                                   joined, r.PlayoutLateP50, r.WakeP95, r.WakeMax, r.QueueP50, r.QueueP95, r.QueueMax,
                                   r.ArrivalP50, r.ArrivalP95, r.ArrivalMax, r.CaptureP50, r.CaptureP95, r.CaptureMax,
                                   r.Samples));
}

}  // namespace

void serveDeskTiming(const deskVideoEnv& env, deskSession& s, std::string_view line) {
  deskTimingReport r;
  if (Error err = wire::Unmarshal(line, &r)) {
    env.logf("deskstream: session %d: malformed timing: %v", s.id, err);
    return;
  }
  deskTimingQueueSamples qs;
  (void)wire::Unmarshal(line, &qs);
  const std::optional<int64_t> samples = qs.queueSamples;
  const bool valid = !samples || *samples > 0;
  const Time now = env.now();
  if (valid) {
    const bool tcp = TransportKind(s) == "tcp";
    if (!s.delay_probe.load()) {
      s.queueMs = r.QueueP50;
      s.haveQueueMs = true;
    }
    MutexLock l(s.delayHistoryMu);
    if (!s.delay_probe.load()) s.delayHistory.add(r.QueueP50, now);
    if (tcp) s.videoQueueHistory.add(r.QueueP50, now);
  }
  env.logf("deskstream: session %d viewer timing (ms): queue p50=%d p95=%d max=%d | arrival p50=%d p95=%d max=%d | "
                "capture p50=%d p95=%d max=%d | submit p50=%d p95=%d max=%d | late p50=%d | wake p50=%d p95=%d max=%d | "
                "buf=%d | n=%d q=%s | audio sub/s=%d drop/s=%d plc/s=%d err/s=%d realign/s=%d depth=%dms",
                s.id, r.QueueP50, r.QueueP95, r.QueueMax, r.ArrivalP50, r.ArrivalP95, r.ArrivalMax, r.CaptureP50,
                r.CaptureP95, r.CaptureMax, r.SubmitP50, r.SubmitP95, r.SubmitMax, r.PlayoutLateP50, r.WakeP50,
                r.WakeP95, r.WakeMax, r.PlayoutBufferMs, r.Samples, samples ? std::to_string(*samples) : "?",
                r.AudioSubmits, r.AudioDrops, r.AudioPLC, r.AudioErrors, r.AudioRealigns, r.AudioDepthMs);
  DiagnoseStall(env, s, r, now);
}


void handleDeskFPS(deskSession& s, std::string_view line) {
  std::shared_ptr<deskStreamHost> h;
  serveDeskFPS(deskEnvOf(deskBridgeOf(s, &h)), s, line);
}

void handleDeskQuality(deskSession& s, std::string_view line) {
  std::shared_ptr<deskStreamHost> h;
  serveDeskQuality(deskEnvOf(deskBridgeOf(s, &h)), s, line);
}

void handleDeskTiming(deskSession& s, std::string_view line) {
  std::shared_ptr<deskStreamHost> h;
  serveDeskTiming(deskEnvOf(deskBridgeOf(s, &h)), s, line);
}

// ---- the tick ----

namespace {

// What one walk over the sessions finds: the frame rate every viewer can
// take, and for TCP video the worst delay signal and the write blocking.
struct TickWalk {
  int64_t fps = 120;
  int64_t f = -1;  // worst steering delay, ms; -1: none
  std::string fDesc = "none";
  int64_t w = 0;  // ms blocked in writes in the last second
  int64_t tcp = 0, probing = 0;
  uint64_t evicted = 0, gated = 0;
};

void NoteDelay(const deskQoSDelayHistory& hist, const char* suffix, Time now, TickWalk* out) {
  if (hist.samples.empty()) return;
  if (const int64_t d = std::max<int64_t>(hist.steeringDelay(), 10); d > out->f) {
    out->f = d;
    out->fDesc = hist.describe(now) + suffix;
  }
}

TickWalk WalkSessionsLocked(deskStreamHost& h, Time now) HV_REQUIRES(h.mu) {
  TickWalk out;
  for (const auto& [id, s] : h.sessions) {
    if (const int32_t cap = s->viewerFPSCap.load(); cap > 0 && cap < out.fps) out.fps = cap;
    const std::shared_ptr<deskVideoSession> v = s->videoPath();
    if (v && v->transportKind() == "tcp") {
      const uint64_t blocked = v->tcpWriteBlockedUs.load();
      if (auto prev = h.qos.prevWriteBlocked.find(id); prev == h.qos.prevWriteBlocked.end()) {
        out.w = std::max(out.w, int64_t(blocked / 1000));
      } else if (blocked >= prev->second) {
        out.w = std::max(out.w, int64_t((blocked - prev->second) / 1000));
      }
      h.qos.prevWriteBlocked[id] = blocked;
      {
        MutexLock dl(s->delayHistoryMu);
        NoteDelay(s->delayHistory, "", now, &out);
        NoteDelay(s->videoQueueHistory, " video-queue", now, &out);
      }
      out.gated += v->sendQ.gatedOut.load();
      out.evicted += v->sendQ.evicted.load();
      ++out.tcp;
      if (s->delay_probe.load()) ++out.probing;
    }
    const int64_t cfps = s->capture_fps.load();
    out.fps = std::min(out.fps, cfps == 0 ? int64_t(30) : cfps);
  }
  return out;
}

void SetFrameRate(Bridge& b, DeskCapturer& c, int64_t fps) {
  if (Error err = c.SetFrameRate(int32_t(fps))) b.backendLogf("deskstream: qos set frame rate %d: %v", fps, err);
}

// The estimator pushes a target only when it moves, and the ladder judges
// a shortfall or a surplus over seconds: a target that sits still must go
// on being judged. A new rung gets the ask that fits it.
void JudgeStillTarget(Bridge& b, const std::shared_ptr<deskStreamHost>& h, DeskCapturer& c, Time now) {
  if (const std::shared_ptr<deskBandwidthEstimator> est = deskEstimatorOf(*h)) {
    const int64_t target = est->pushed();
    if (target > 0 && applyDeskLadder(b, h, target, c, now)) applyDeskBitrate(b, h, target);
  }
}

// What a tick over TCP video read of the host under its mutex.
struct TCPTick {
  int64_t width = 0, height = 0;
  std::string codec;
  uint32_t frames = 0;
  uint64_t new_evicted = 0, new_gated = 0;
};

void PaceTCPSessions(deskStreamHost& h, int64_t target) HV_EXCLUDES(h.mu) {
  MutexLock l(h.mu);
  for (const auto& [id, s] : h.sessions) {
    const std::shared_ptr<deskVideoSession> v = s->videoPath();
    if (!v || v->transportKind() != "tcp") continue;
    s->paceRate = target;
    v->paceRate = target;
  }
}

// One tick's figures for its log line.
struct TickLine {
  int64_t q;
  const std::string& q_desc;
  int64_t target, base;
  double ratio, factor;
  const std::string& codec;
  int64_t fps;
  const TickWalk& walk;
  bool dynamic;
  int64_t produced, width, height;
  uint64_t new_evicted, new_gated;
};

void LogTick(Bridge& b, const TickLine& t, double prev_ratio) {
  const std::string text = Sprintf(
      "deskstream: qos: queue=%dms samples=%s ask=%d kbps (base=%d x %.2f x %.2f %s) fps=%d (decodecap=%d) "
      "dyn=%v(%d frames) geom=%dx%d sessions=%d probing=%d evicted=%d gated=%d wblock=%dms/s",
      t.q, t.q_desc, t.target / 1000, t.base / 1000, t.ratio, t.factor,
      t.codec.empty() ? "h264?" : ascii::Lower(t.codec), t.fps, t.walk.fps, t.dynamic, t.produced, t.width, t.height,
      t.walk.tcp, t.walk.probing, t.new_evicted, t.new_gated, t.walk.w);
  if (t.ratio != prev_ratio) {
    b.BackendLogKeyed("deskstream: qos (ratio changed)", text + Sprintf(" ratio %.3f->%.3f", prev_ratio, t.ratio));
  } else {
    b.BackendLogKeyed("deskstream: qos (steady)", text);
  }
}

// The bitrate steered by the measured delay of TCP video.
void SteerTCP(Bridge& b, const std::shared_ptr<deskStreamHost>& h, DeskCapturer& c, const deskQoS& st,
              const TickWalk& walk, const TCPTick& in, double max_ratio, Time now) {
  const int64_t width = in.width, height = in.height;
  const std::string& codec = in.codec;
  const uint32_t frames = in.frames;
  const uint64_t new_evicted = in.new_evicted, new_gated = in.new_gated;
  const int64_t f = walk.f;
  int64_t q = f;
  std::string q_desc = walk.fDesc;
  if (walk.w > 0 && f < walk.w) {
    q = walk.w;
    q_desc = Sprintf("writeBlocked=%dms/s host-local", walk.w);
  }
  // Host-side write blocking alone is not severe while the viewers report low delay.
  if (q >= kSevereMs && f >= 0 && f < kSevereMs && new_evicted == 0) {
    q = f;
    q_desc = walk.fDesc;
  }
  if (q < 0) {
    MutexLock l(h->mu);
    h->qos.prevTickSevere = h->qos.prevViewerSevere = false;
    return;
  }
  const int64_t base = deskBaseBitrate(width, height);
  const int64_t fps_clamped = std::clamp<int64_t>(walk.fps, 1, 120);
  const bool due = st.adjustRatioAt.IsZero() || now.Sub(st.adjustRatioAt) >= kRatioEvery;
  const bool severe = new_evicted > 0 || walk.w >= kSevereMs;
  const bool urgent = q >= kSevereMs && st.urgentCutArmed &&
                      ((f >= kSevereMs && (severe || st.prevViewerSevere)) || (f < 0 && severe));
  const bool recompute = due || urgent;
  double ratio = st.ratio;
  bool dynamic = st.lastDynamic;
  int64_t produced = st.lastProduced;
  if (recompute) {
    int64_t k = st.bitrateStore;
    if (k < 1) k = int64_t(double(base) * st.ratio / 1000);
    produced = int64_t(uint32_t(frames - st.framesAtRatioTick));
    dynamic = produced > 5;
    ratio = deskQoSNextRatio(q, dynamic, k, st.ratio, max_ratio);
  }
  const double factor = deskBitrateFactor(codec, ratio * double(base) / 1000);
  int64_t target = int64_t(ratio * double(base) * factor);
  const int64_t relay_cap = h->relayCapMin();
  if (relay_cap > 0 && target > relay_cap * 7 / 10) target = relay_cap * 7 / 10;
  {
    MutexLock l(h->mu);
    h->qos.fps = walk.fps;
    h->qos.ratio = ratio;
    h->qos.prevTickSevere = q >= kSevereMs;
    h->qos.prevViewerSevere = f >= kSevereMs;
    if (recompute) {
      h->qos.adjustRatioAt = now;
      h->qos.framesAtRatioTick = frames;
      h->qos.lastDynamic = dynamic;
      h->qos.lastProduced = produced;
      h->qos.urgentCutArmed = due && q < kSevereMs;
    }
    h->qos.sentFPS = fps_clamped;
    h->qos.bitrateStore = target / 1000;
  }
  if (Error err = c.SetBitrate(int32_t(target))) b.backendLogf("deskstream: qos set bitrate %d: %v", target, err);
  if (fps_clamped != st.sentFPS) SetFrameRate(b, c, fps_clamped);
  PaceTCPSessions(*h, target);
  applyDeskLadder(b, h, relay_cap >= 1 && relay_cap < kDeskRateMax ? relay_cap : kDeskRateMax, c, now);
  LogTick(b, TickLine{q, q_desc, target, base, ratio, factor, codec, fps_clamped, walk, dynamic, produced, width,
                       height, new_evicted, new_gated}, st.ratio);
  broadcastDeskRate(b, *h, target);
}

}  // namespace

void deskQoSTick(Bridge& b, const std::shared_ptr<deskStreamHost>& h, Time now) {
  std::shared_ptr<DeskCapturer> c = DeskServices::Of(b).Capturer();
  if (!c) return;
  deskQoS st;
  double motion = 0, max_ratio = 0;
  {
    MutexLock l(h->mu);
    max_ratio = deskTierFactor(deskMostConservativeTier(deskTiersLocked(*h)));
    if (h->qos.fps < 1) h->qos = deskQoS::initial(max_ratio);
    st = h->qos;
    h->content.observe(h->frameSeq.load(), MotionMeasuredLocked(*h), now);
    motion = h->content.motion;
  }
  if (4 - motion < 4) b.backendLogf("deskstream: direct Best motion bitrate model %.2fx (fps unchanged)", 4 - motion);

  TickWalk walk;
  int64_t width = 0, height = 0;
  std::string codec;
  uint32_t frames = 0;
  uint64_t new_evicted = 0, new_gated = 0;
  std::optional<int64_t> udp_fps;  // only UDP sessions: the frame rate to set, when it changed
  {
    MutexLock l(h->mu);
    walk = WalkSessionsLocked(*h, now);
    if (walk.tcp == 0 && h->sessions.empty()) {
      h->qos = deskQoS::initial(deskTierFactor(kDeskTierBalanced));
      return;
    }
    if (walk.tcp == 0) {
      const int64_t prev = h->qos.sentFPS;
      h->qos.fps = walk.fps;
      h->qos.sentFPS = std::clamp<int64_t>(walk.fps, 1, 120);
      if (h->qos.sentFPS != prev) udp_fps = h->qos.sentFPS;
    } else {
      width = h->info.Width;
      height = h->info.Height;
      codec = h->info.Codec;
      frames = h->frameSeq.load();
      new_evicted = walk.evicted - st.prevEvicted;
      new_gated = walk.gated - st.prevGatedOut;
      h->qos.prevEvicted = walk.evicted;
      h->qos.prevGatedOut = walk.gated;
    }
  }
  if (walk.tcp == 0) {
    if (udp_fps) SetFrameRate(b, *c, *udp_fps);
    JudgeStillTarget(b, h, *c, now);
    return;
  }
  SteerTCP(b, h, *c, st, walk, TCPTick{width, height, codec, frames, new_evicted, new_gated}, max_ratio, now);
}

void startDeskQualityLoop(Bridge& b, const std::shared_ptr<deskStreamHost>& h, TaskGroup& g) {
  Error err = g.TryGo("desk-qos", [&b, h] {
    const std::shared_ptr<qvtime::Clock> clock = DeskServices::Of(b).Env().clock;
    qvtime::Ticker tick = clock->NewTicker(kQoSTick);
    for (;;) {
      Time at;
      bool ok = false;
      if (Select(Recv(h->ctx.Done()), Recv(tick.C, &at, &ok)) == 0) break;
      deskQoSTick(b, h, clock->Now());
    }
    if (tick.ctl) tick.ctl->Stop();
  });
  if (err) b.backendLogf("deskstream: qos task: %v", err);
}

}  // namespace halvern::bridge
