// The host's bitrate application: a target of the estimator (or of the
// quality control) becomes the encoder's bitrate, the sessions' pace rate
// and, through the ladder, its size and frame rate; each is announced to
// the viewers.
#include <algorithm>
#include <string>
#include <vector>

#include "halvern/bridge/bridge.h"
#include "halvern/bridge/deskstream_host.h"
#include "halvern/bridge/deskstream_video_host.h"
#include "types/wire/record.h"

namespace halvern::bridge {

// Rate changes meet in applyDeskBitrate, which clamps the target, turns it into an ask for the
// current rung and hands that to the capturer. Pace rates and viewers follow only once the
// capturer has accepted it. The clamped target, not the ask, then goes on to the native base and
// the ladder. Sessions, rung, base size and content readings are shared through the host under
// h->mu, which is released before the capturer is called or a control connection is written.
// Congestion reports, route changes and joins adjust the estimator first and then come in by the
// same function.
struct deskCtlRate {
  std::string t = "ctl.rate";
  int64_t bps = 0;
};
constexpr auto kDeskCtlRateFields = wire::Fields(HV_WIRE_FIELD(deskCtlRate, t), HV_WIRE_FIELD(deskCtlRate, bps));
HV_WIRE_DEFINE(deskCtlRate, kDeskCtlRateFields)

struct deskCtlResized {
  std::string t = "ctl.resized";
  int64_t width = 0;
  int64_t height = 0;
  int64_t fps = 0;
};
// Only fps is marked omit-empty, so a zero frame rate is left out while a zero width or height is
// still sent.
constexpr auto kDeskCtlResizedFields =
    wire::Fields(HV_WIRE_FIELD(deskCtlResized, t), HV_WIRE_FIELD(deskCtlResized, width),
                 HV_WIRE_FIELD(deskCtlResized, height), HV_WIRE_FIELD(deskCtlResized, fps, wire::kOmitEmpty));
HV_WIRE_DEFINE(deskCtlResized, kDeskCtlResizedFields)

namespace {

// Bounds one session's write, not the whole broadcast: sessions are written in turn, so three that
// each use up the limit take about 6 seconds.
constexpr Duration kDeskNotifyTimeout = 2 * kSecond;

}  // namespace

// Expects new_rung to be in the ladder already and h->mu not to be held, since it is locked here.
void applyDeskRungChange(Bridge& b, const std::shared_ptr<deskStreamHost>& h, DeskCapturer& c, int old_rung,
                         int new_rung, int64_t w, int64_t hgt, int64_t qos_fps) {
  const deskRungSize to = deskLadderRung(new_rung, w, hgt, qos_fps);
  const deskRungSize from = deskLadderRung(old_rung, w, hgt, qos_fps);
  // Two rungs can come out at the same size and frame rate; the new rung then stands with nothing
  // to apply.
  if (to.width == from.width && to.height == from.height && to.fps == from.fps) return;
  const bool same_size = to.width == from.width && to.height == from.height;
  Error err = same_size ? c.SetFrameRate(int32_t(to.fps)) : c.SetResolution(int32_t(to.width), int32_t(to.height),
                                                                             int32_t(to.fps));
  if (err) {
    {
      // The ladder moved before the capturer was asked. Putting the old rung back keeps it in step
      // with what is still being captured, so the next ask is computed for the right rung.
      MutexLock l(h->mu);
      h->ladder.rung = old_rung;
    }
    b.backendLogf("deskstream: set %s %dx%d@%d: %v", same_size ? "frame rate" : "resolution", to.width, to.height,
                  to.fps, err);
    return;
  }
  {
    // applyDeskBitrate works out the speed tier's ceiling from this size, so it changes only after
    // the capturer took it.
    MutexLock l(h->mu);
    h->info.Width = to.width;
    h->info.Height = to.height;
  }
  b.userLogf("deskstream: resolution %dx%d @%dfps (rung %d)", to.width, to.height, to.fps, new_rung);
  broadcastDeskResized(b, *h, to.width, to.height, to.fps);
}

// The caller holds h.mu, which guards the session map; with no sessions the result is empty.
std::vector<int32_t> deskTiersLocked(deskStreamHost& h) {
  std::vector<int32_t> tiers;
  for (const auto& [id, s] : h.sessions) tiers.push_back(s->viewerQualityTier.load());
  return tiers;
}

void deskSetPaceRate(deskStreamHost& h, int64_t bps) {
  MutexLock l(h.mu);
  for (const auto& [id, s] : h.sessions) {
    s->paceRate = bps;
    if (std::shared_ptr<deskVideoSession> v = s->videoPath()) v->paceRate = bps;
  }
}

// Copies the pointer under the lock, so the estimator stays alive for the caller even if the host
// lets go of it. The result can be null.
std::shared_ptr<deskBandwidthEstimator> deskEstimatorOf(deskStreamHost& h) {
  MutexLock l(h.mu);
  return h.bwe;
}

// Copies the sessions under the lock and writes after releasing it, because a write may block
// until its timeout. The copied pointers keep a session alive even if it leaves the map meanwhile,
// and one failed write does not stop the rest.
void broadcastDeskCtl(Bridge& b, deskStreamHost& h, const std::string& msg, const char* what) {
  std::vector<std::shared_ptr<deskSession>> targets;
  {
    MutexLock l(h.mu);
    for (const auto& [id, s] : h.sessions) targets.push_back(s);
  }
  for (const std::shared_ptr<deskSession>& s : targets) {
    if (Error err = s->ctl->WriteTimed(msg, kDeskNotifyTimeout)) {
      b.backendLogf("deskstream: session %d: %s: %v", s->id, what, err);
      // Its control loop's read fails and ends the session.
      (void)s->ctl->conn().Close();
    }
  }
}

void broadcastDeskRate(Bridge& b, deskStreamHost& h, int64_t bps) {
  broadcastDeskCtl(b, h, wire::Marshal(deskCtlRate{.bps = bps}).value_or("{}"), "rate notify");
}

void broadcastDeskResized(Bridge& b, deskStreamHost& h, int64_t width, int64_t height, int64_t fps) {
  broadcastDeskCtl(b, h, wire::Marshal(deskCtlResized{.width = width, .height = height, .fps = fps}).value_or("{}"),
                   "resize notify");
}

// Must be called without h->mu, which is taken several times below. Without a capturer nothing is
// applied or announced.
void applyDeskBitrate(Bridge& b, const std::shared_ptr<deskStreamHost>& h, int64_t rate) {
  std::shared_ptr<DeskCapturer> c = DeskServices::Of(b).Capturer();
  if (!c) return;
  const std::shared_ptr<deskBandwidthEstimator> est = deskEstimatorOf(*h);
  h->refreshNativeRateEligibility();
  // With no estimator the fixed floor and maximum bound the rate instead.
  const int64_t target = est ? est->clampTarget(rate) : std::clamp(rate, kDeskRateFloor, kDeskRateMax);
  const deskAlrStats alr = est ? est->alrStats() : deskAlrStats{};
  const int64_t sustained = est ? est->sustainedCap() : 0;
  const bool all_direct = h->allViewersDirect();
  int64_t ask = 0;
  double motion = 0;
  Time sampled;
  {
    MutexLock l(h->mu);
    const int32_t tier = deskMostConservativeTier(deskTiersLocked(*h));
    motion = h->content.motion;
    sampled = h->content.sampledAt;
    ask = deskAskForRung(target, h->ladder.rung, h->baseWidth, h->baseHeight,
                         {.proven = alr.proven,
                          .sustainedCap = sustained,
                          .held = alr.held,
                          .allDirect = all_direct,
                          .tierBest = tier == kDeskTierBest,
                          .motion = motion});
    // The speed tier can lower the ask but never raise it, and a ceiling below kDeskRateFloor is
    // ignored. With a usable ceiling of 4,000,000, an ask of 6,000,000 becomes 4,000,000 and one
    // of 3,000,000 stays.
    if (tier == kDeskTierSpeed) {
      const int64_t ceiling = deskQualityCeilingBps(h->info.Width, h->info.Height, h->info.Codec, kDeskTierSpeed);
      if (ceiling >= kDeskRateFloor && ceiling < ask) ask = ceiling;
    }
  }
  if (Error err = c->SetBitrate(int32_t(ask))) {
    b.backendLogf("deskstream: set bitrate %d: %v", ask, err);
    return;
  }
  b.userLogf("deskstream: bitrate target %d kbps", ask / 1000);
  deskSetPaceRate(*h, ask);
  if (est) {
    const bwe::Stats st = est->stats();
    b.backendLogf("deskstream: rate %d kbps: ask=%d loss=%v delay=%v avgLoss=%v usage=%v state=%v sent=%d proven=%d "
                  "held=%v cap=%d direct=%v motionHeadroom=%.2f sessions=%d",
                  target / 1000, ask / 1000, st.loss_based_bps, st.delay_based_bps, st.average_loss, int(st.usage),
                  int(st.state), alr.rate / 1000, alr.proven / 1000, alr.held, h->relayCapMin() / 1000, all_direct,
                  4 - motion, est->fanOut());
  }
  broadcastDeskRate(b, *h, ask);
  // Both steps below get the same instant: when the content was sampled, or now if no sample time
  // is set.
  const Time at = sampled.IsZero() ? DeskServices::Of(b).Env().now() : sampled;
  applyDeskNativeBase(b, h, target, *c, at);
  applyDeskLadder(b, h, target, *c, at);
}

// Returns whether evaluate moved the rung, which stays true when the capturer refuses the change
// and the rung is put back.
bool applyDeskLadder(Bridge& b, const std::shared_ptr<deskStreamHost>& h, int64_t target, DeskCapturer& c, Time now) {
  const std::shared_ptr<deskBandwidthEstimator> est = deskEstimatorOf(*h);
  const int64_t sustained = est ? est->sustainedCap() : 0;
  int old_rung = 0, new_rung = 0;
  int64_t w = 0, hgt = 0, qos_fps = 0;
  {
    MutexLock l(h->mu);
    w = h->baseWidth;
    hgt = h->baseHeight;
    // Read before evaluate, which moves the rung in place; a refused change is rolled back to this
    // value.
    old_rung = h->ladder.rung;
    if (!h->ladder.evaluate(target, w, hgt, sustained, now)) return false;
    new_rung = h->ladder.rung;
    qos_fps = h->qos.fps;
  }
  applyDeskRungChange(b, h, c, old_rung, new_rung, w, hgt, qos_fps);
  return true;
}

void deskNoteExternalCongestion(Bridge& b, const std::shared_ptr<deskStreamHost>& h, uint32_t session,
                                const char* reason) {
  const std::shared_ptr<deskBandwidthEstimator> est = deskEstimatorOf(*h);
  if (!est) return;
  const int64_t r = est->noteExternalCongestion(reason);
  // Zero or less means there is no cut to apply.
  if (r <= 0) return;
  b.backendLogf("deskstream: session %d: external congestion (%s): bitrate cut to %d kbps", session, reason, r / 1000);
  applyDeskBitrate(b, h, r);
}

namespace {

void Reseed(Bridge& b, const std::shared_ptr<deskStreamHost>& h, deskSession& s, bool join) {
  h->clearRelayCap(s.id);
  const std::shared_ptr<deskBandwidthEstimator> est = deskEstimatorOf(*h);
  if (!est) return;
  // Comes after the session's relay cap is cleared and before the target is read, so the rate
  // applied below reflects the change. A join keeps the current target; a route change takes the
  // one resetForRoute gives.
  est->onCapChanged();
  const int64_t r = join ? est->target() : est->resetForRoute();
  if (r > 0) applyDeskBitrate(b, h, r);
}

}  // namespace

void deskReseedEstimatorForRoute(Bridge& b, const std::shared_ptr<deskStreamHost>& h, deskSession& s) {
  Reseed(b, h, s, false);
}

void deskJoinDirectReady(Bridge& b, const std::shared_ptr<deskStreamHost>& h, deskSession& s) { Reseed(b, h, s, true); }

}  // namespace halvern::bridge
