// The switch to the display's native size while every viewer is on a
// confirmed direct path at the best tier and the proven rate covers it,
// and back to the ladder's size as soon as that stops holding.
#include <algorithm>
#include <cmath>
#include <memory>
#include <string>

#include "halvern/bridge/bridge.h"
#include "halvern/bridge/deskstream_host.h"

namespace halvern::bridge {
namespace {

constexpr Duration kNativeAfter = 10 * kSecond;
constexpr Duration kNativeRetry = 15 * kSecond;

void ClearNativeTimersLocked(deskStreamHost& h) HV_REQUIRES(h.mu) {
  h.nativeAboveSince = h.nativeAboveLast = Time();
  h.nativeAboveAccum = Duration::zero();
}

// Native mode lost its eligibility: the ladder's size and ask again.
void FallBack(Bridge& b, const std::shared_ptr<deskStreamHost>& h, int64_t target, DeskCapturer& c, Time now,
              const std::shared_ptr<deskBandwidthEstimator>& est) {
  deskRungSize size;
  int rung = 0;
  int32_t tier = 0;
  std::string codec;
  int64_t base_w = 0, base_h = 0;
  uint64_t seq = 0;
  double motion = 0;
  {
    MutexLock l(h->mu);
    rung = std::clamp(h->ladder.rung, 0, kDeskLadderRungs - 1);
    base_w = h->initialBaseWidth;
    base_h = h->initialBaseHeight;
    size = deskLadderRung(rung, base_w, base_h, h->qos.fps);
    tier = deskMostConservativeTier(deskTiersLocked(*h));
    codec = h->info.Codec;
    seq = h->captureSeq;
    motion = h->content.motion;
  }
  const deskAlrStats alr = est->alrStats();
  int64_t ask = deskAskForRung(target, rung, base_w, base_h,
                               {.proven = alr.proven,
                                .sustainedCap = est->sustainedCap(),
                                .held = alr.held,
                                .allDirect = h->allViewersDirect(),
                                .tierBest = tier == kDeskTierBest,
                                .motion = motion});
  if (tier == kDeskTierSpeed) {
    const int64_t ceiling = deskQualityCeilingBps(size.width, size.height, codec, kDeskTierSpeed);
    if (ceiling > 0 && ceiling < ask && ceiling >= kDeskRateFloor) ask = ceiling;
  }
  if (Error err = c.SetBitrate(int32_t(ask))) b.backendLogf("deskstream: native fallback set bitrate %d: %v", ask, err);
  deskSetPaceRate(*h, ask);
  broadcastDeskRate(b, *h, ask);
  {
    MutexLock l(h->mu);
    if (now.Before(h->nativeRetryAfter)) return;
  }
  Error err = c.SetResolution(int32_t(size.width), int32_t(size.height), int32_t(size.fps));
  {
    MutexLock l(h->mu);
    const bool same = h->capturing && h->captureSeq == seq && h->bwe == est;
    if (err) {
      if (same) {
        h->nativeRetryAfter = now.Add(kNativeRetry);
        h->nativeAboveSince = Time();
      }
    } else {
      if (!same || !h->nativeMode) return;
      h->baseWidth = base_w;
      h->baseHeight = base_h;
      h->info.Width = size.width;
      h->info.Height = size.height;
      h->nativeMode = false;
      ClearNativeTimersLocked(*h);
    }
  }
  if (err) {
    b.backendLogf("deskstream: native fallback resolution %dx%d@%d: %v", size.width, size.height, size.fps, err);
    return;
  }
  b.userLogf("deskstream: resolution %dx%d @%dfps (direct Best native off)", size.width, size.height, size.fps);
  broadcastDeskResized(b, *h, size.width, size.height, size.fps);
}

// Eligible at rung 0 on the initial size: native after 10 s of a proven
// rate above what the native size needs (or of application-limited sending).
void TryNative(Bridge& b, const std::shared_ptr<deskStreamHost>& h, DeskCapturer& c, Time now,
               const std::shared_ptr<deskBandwidthEstimator>& est, int64_t native_w, int64_t native_h) {
  const int64_t need = deskLadderNeed(0, native_w, native_h);
  const deskAlrStats alr = est->alrStats();
  int64_t fps = 0;
  uint64_t seq = 0;
  {
    MutexLock l(h->mu);
    h->nativeAboveSince = now;
    if (alr.held || double(alr.proven) > 1.05 * double(need)) {
      if (!h->nativeAboveLast.IsZero()) h->nativeAboveAccum += now.Sub(h->nativeAboveLast);
      h->nativeAboveLast = now;
    } else {
      h->nativeAboveAccum = Duration::zero();
      h->nativeAboveLast = Time();
    }
    if (h->nativeAboveAccum < kNativeAfter || now.Before(h->ladder.cooldownUntil) || now.Before(h->nativeRetryAfter)) {
      return;
    }
    fps = h->qos.fps >= 1 ? h->qos.fps : deskLadderRung(0, 1, 1, 0).fps;
    seq = h->captureSeq;
  }
  Error err = c.SetResolution(int32_t(native_w), int32_t(native_h), int32_t(fps));
  {
    MutexLock l(h->mu);
    const bool same = h->capturing && h->captureSeq == seq && h->bwe == est;
    if (err) {
      if (same) {
        h->nativeRetryAfter = now.Add(kNativeRetry);
        h->nativeAboveSince = Time();
      }
    } else {
      if (!same || h->nativeMode || h->ladder.rung != 0 || h->baseWidth != h->initialBaseWidth ||
          h->baseHeight != h->initialBaseHeight) {
        return;
      }
      h->baseWidth = h->info.Width = native_w;
      h->baseHeight = h->info.Height = native_h;
      h->nativeMode = true;
      ClearNativeTimersLocked(*h);
      h->ladder.aboveSince = h->ladder.belowSince = Time();
    }
  }
  if (err) {
    b.backendLogf("deskstream: native resolution %dx%d@%d: %v", native_w, native_h, fps, err);
    return;
  }
  b.userLogf("deskstream: resolution %dx%d @%dfps (direct Best native)", native_w, native_h, fps);
  broadcastDeskResized(b, *h, native_w, native_h, fps);
  double motion = 0;
  {
    MutexLock l(h->mu);
    motion = h->content.motion;
  }
  const int64_t ask = deskAskForRung(est->target(), 0, native_w, native_h,
                                     {.proven = alr.proven,
                                      .sustainedCap = est->sustainedCap(),
                                      .held = alr.held,
                                      .allDirect = true,
                                      .tierBest = true,
                                      .motion = motion});
  if (Error e = c.SetBitrate(int32_t(ask))) {
    b.backendLogf("deskstream: native set bitrate %d: %v", ask, e);
    return;
  }
  deskSetPaceRate(*h, ask);
  b.userLogf("deskstream: bitrate target %d kbps", ask / 1000);
  broadcastDeskRate(b, *h, ask);
}

}  // namespace

void applyDeskNativeBase(Bridge& b, const std::shared_ptr<deskStreamHost>& h, int64_t target, DeskCapturer& c,
                         Time now) {
  std::shared_ptr<deskBandwidthEstimator> est;
  bool fall_back = false, try_native = false;
  int64_t native_w = 0, native_h = 0;
  {
    MutexLock l(h->mu);
    if (!h->capturing || !h->bwe) return;
    est = h->bwe;
    const bool eligible = h->nativeQualityEligibleLocked();
    if (h->nativeMode) {
      if (eligible) return;
      fall_back = true;
    } else if (eligible && h->ladder.rung == 0 && h->baseWidth == h->initialBaseWidth &&
               h->baseHeight == h->initialBaseHeight) {
      try_native = true;
      native_w = h->info.NativeWidth;
      native_h = h->info.NativeHeight;
    } else {
      ClearNativeTimersLocked(*h);
    }
  }
  if (fall_back) FallBack(b, h, target, c, now, est);
  if (try_native) TryNative(b, h, c, now, est, native_w, native_h);
}

}  // namespace halvern::bridge
