#include "halvern/bridge/deskstream_pace.h"

#include <algorithm>
#include <cmath>

namespace halvern::bridge {
namespace {

int64_t RateOrFallback(int64_t bps) { return bps < 1 ? kDeskFallbackRateBps : bps; }
double FloatSeconds(Duration d) { return double(d.count()) / 1e9; }
Duration FromSeconds(double s) { return Duration(int64_t(std::llround(s * 1e9))); }

}  // namespace

Duration deskUDPPacer::step(Time now, size_t bytes, int64_t rate_bps, bool direct_confirmed) {
  const double rate = double(RateOrFallback(rate_bps));
  double fill, burst;
  if (direct_confirmed) {
    fill = 6 * rate / 8;
    burst = 18'560;
  } else {
    fill = rate / 0.8 / 8;
    burst = std::max(65'536.0, std::floor(250 * fill / 1000));
  }
  if (last.IsZero()) {
    credit = burst;
    last = now;
  }
  credit = std::min(burst, credit + FloatSeconds(now.Sub(last)) * fill);
  last = now;
  Duration slept = Duration::zero();
  if (double(bytes) > credit) {
    slept = std::min(FromSeconds((double(bytes) - credit) / fill), 20 * kMillisecond);
    credit += fill * FloatSeconds(slept);
    last = now.Add(slept);
  }
  credit -= double(bytes);
  return slept;
}

Duration deskTCPPacer::step(Time now, size_t bytes, int64_t rate_bps) {
  const double per_second = double(RateOrFallback(rate_bps)) / 8;
  const double capacity = std::max(131'072.0, per_second * 250 / 1000);
  if (last.IsZero()) {
    last = now;
    credit = capacity;
  } else {
    credit = std::min(capacity, credit + FloatSeconds(now.Sub(last)) * per_second);
    last = now;
  }
  if (double(bytes) > credit) {
    const Duration wait = std::min(FromSeconds((double(bytes) - credit) / per_second), 100 * kMillisecond);
    if (wait > Duration::zero()) {
      credit += FloatSeconds(wait) * per_second;
      last = now.Add(wait);
      credit -= double(bytes);
      return wait;
    }
  }
  credit -= double(bytes);
  return Duration::zero();
}

Duration deskResendPacer::step(Time now, size_t bytes, int64_t rate_bps) {
  const double fill = double(RateOrFallback(rate_bps)) / 0.8 / 8;
  constexpr double kBurst = kDeskPaceBatchBytes;
  credit = last.IsZero() ? kBurst : std::min(kBurst, credit + FloatSeconds(now.Sub(last)) * fill);
  last = now;
  Duration wait = Duration::zero();
  if (double(bytes) > credit) {
    wait = FromSeconds((double(bytes) - credit) / fill);
    credit += fill * FloatSeconds(wait);
    last = now.Add(wait);
  }
  credit -= double(bytes);
  return wait;
}

Duration deskBatchTime(int64_t rate_bps) {
  return FromSeconds(74'240.0 / (double(RateOrFallback(rate_bps)) / 0.8));
}

}  // namespace halvern::bridge
