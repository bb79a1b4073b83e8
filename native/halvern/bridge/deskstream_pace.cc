/*
 * Works out how long the caller should sleep before video batches, TCP frames or resends may
 * leave; nothing here sleeps itself. The step methods share one bucket routine and differ in fill,
 * burst and longest wait. That routine books the wait it returns as already slept, so the caller
 * has to sleep it before sending.
 */
#include "halvern/bridge/deskstream_pace.h"

#include <algorithm>
#include <cmath>

namespace halvern::bridge {
namespace {

int64_t RateOrFallback(int64_t bps) { return bps < 1 ? kDeskFallbackRateBps : bps; }
double FloatSeconds(Duration d) { return double(d.count()) / 1e9; }
Duration FromSeconds(double s) { return Duration(int64_t(std::llround(s * 1e9))); }

// A bucket of `burst` bytes filling at `fill` bytes a second, full at its
// first use: the sleep, at most `max_wait`, before `bytes` may leave; the
// state is as after it.
Duration BucketStep(double& credit, Time& last, Time now, size_t bytes, double fill, double burst,
                    Duration max_wait) {
  credit = last.IsZero() ? burst : std::min(burst, credit + FloatSeconds(now.Sub(last)) * fill);
  last = now;
  Duration wait = Duration::zero();
  if (double(bytes) > credit) {
    // A capped wait leaves the rest as debt: 9,280 B from an empty bucket at 84,375 B/s sleeps 20
    // ms, earns 1,687.5 B and leaves credit at -7,592.5.
    wait = std::min(FromSeconds((double(bytes) - credit) / fill), max_wait);
    credit += fill * FloatSeconds(wait);
    // The wait's fill is already credited above; with last left at now, the next step would count
    // that time twice.
    last = now.Add(wait);
  }
  credit -= double(bytes);
  return wait;
}

}  // namespace

Duration deskUDPPacer::step(Time now, size_t bytes, int64_t rate_bps, bool direct_confirmed) {
  const double rate = double(RateOrFallback(rate_bps));
  if (direct_confirmed) return BucketStep(credit, last, now, bytes, 6 * rate / 8, 18'560, 20 * kMillisecond);
  const double fill = rate / 0.8 / 8;
  return BucketStep(credit, last, now, bytes, fill, std::max(65'536.0, std::floor(250 * fill / 1000)),
                    20 * kMillisecond);
}

Duration deskTCPPacer::step(Time now, size_t bytes, int64_t rate_bps) {
  const double per_second = double(RateOrFallback(rate_bps)) / 8;
  return BucketStep(credit, last, now, bytes, per_second, std::max(131'072.0, per_second * 250 / 1000),
                    100 * kMillisecond);
}

Duration deskResendPacer::step(Time now, size_t bytes, int64_t rate_bps) {
  return BucketStep(credit, last, now, bytes, double(RateOrFallback(rate_bps)) / 0.8 / 8, kDeskPaceBatchBytes,
                    Duration::max());
}

Duration deskBatchTime(int64_t rate_bps) {
  return FromSeconds(74'240.0 / (double(RateOrFallback(rate_bps)) / 0.8));
}

}  // namespace halvern::bridge
