// The viewer's frame timing: relative delay floor, jitter allowance,
// playout targets and the timing report.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/time.h"
#include "halvern/bridge/deskstream_viewer.h"

namespace halvern::bridge {
namespace {

constexpr Duration kJitterWindow = 8 * kSecond;
constexpr double kQueueGrowthUs = 1000;
constexpr double kFloorDrift = 0.001;
constexpr double kNeedSmoothing = 0.02;
constexpr double kRenderLateDecay = 0.02;
constexpr double kRenderLateAttack = 0.25;
constexpr int64_t kRenderLateBigUs = 150000;
constexpr double kRenderLateBigStepUs = 15000;
constexpr Duration kInputBoost = 2500 * kMillisecond;
constexpr double kInputNeedMinUs = 80000;
constexpr double kInputNeedMaxUs = 200000;
constexpr int64_t kCaptureRestartUs = 1000000;
// Compared with >, so 16,000 us and up count as significantly late.
constexpr int64_t kSignificantLateUs = 15999;

int64_t micros(Duration d) { return std::chrono::duration_cast<std::chrono::microseconds>(d).count(); }

double capAllowance(double v) { return std::min(v, static_cast<double>(kDeskMaxAllowanceUs)); }

}  // namespace

void deskTimingRing::push(int64_t v) {
  if (values_.size() == kDeskTimingRing) values_.pop_front();
  values_.push_back(v);
}

deskPercentiles deskPercentilesMs(const deskTimingRing& ring) {
  if (ring.size() == 0) return {};
  std::vector<int64_t> v(ring.values().begin(), ring.values().end());
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  // Takes the lower rank: with 10 samples p95 is index floor(0.95 * 9) = 8, the second largest.
  // The division drops part milliseconds.
  auto at = [&](double p) { return v[static_cast<size_t>(std::floor(p * static_cast<double>(n - 1)))] / 1000; };
  return {at(0.5), at(0.95), v.back() / 1000};
}

std::vector<deskQDepthSample> appendQDepthWindow(std::vector<deskQDepthSample> window, Time at, double depthUs) {
  window.push_back({at, depthUs});
  const Time oldest = at.Add(-kJitterWindow);
  // Needs the window in time order. A sample exactly 8 s old stays, and so does the one just
  // pushed, so the result is never empty.
  auto keep = std::find_if(window.begin(), window.end(), [&](const deskQDepthSample& s) { return !s.at.Before(oldest); });
  window.erase(window.begin(), keep);
  return window;
}

void deskFrameTiming::decayRenderLateLocked() {
  if (renderLateUs_ <= 0) return;
  renderLateUs_ -= kRenderLateDecay * renderLateUs_;
  // Steps of 2% alone would take very long to reach zero, so the last microsecond is dropped.
  if (renderLateUs_ < 1) renderLateUs_ = 0;
}

void deskFrameTiming::dropJitterLocked() {
  playoutNeedUs_ = 0;
  qDepthWindow_.clear();
  haveLastQ_ = false;
}

// Takes one frame's arrival, updates the delay floor and the jitter need, and returns the frame's
// queueing delay in whole ms, or -1 when it has no capture time.
int64_t deskFrameTiming::observe(int64_t captureUs, Time now) {
  MutexLock lock(mu_);
  int64_t gap = 0;
  if (lastArrival_) {
    gap = micros(now.Sub(*lastArrival_));
    arrivalGap_.push(gap);
  }
  lastArrival_ = now;
  if (!arrivalEpoch_) arrivalEpoch_ = now;

  // Without a capture time the nominal frame interval stands in for the capture gap. The need
  // jumps up to a larger excess at once and comes down by 2% of the difference per frame.
  if (captureUs <= 0) {
    if (gap != 0) {
      const double x = static_cast<double>(std::max<int64_t>(gap - kDeskNominalFrameUs, 0));
      if (!haveNeed_ || x > playoutNeedUs_) {
        playoutNeedUs_ = x;
        haveNeed_ = true;
      } else {
        playoutNeedUs_ += kNeedSmoothing * (x - playoutNeedUs_);
      }
      if (x == 0) decayRenderLateLocked();
      playoutNeedUs_ = capAllowance(playoutNeedUs_);
    }
    return -1;
  }

  const int64_t prev = lastCapture_;
  int64_t capGap = 0;
  if (prev > 0 && prev < captureUs) {
    capGap = captureUs - prev;
    captureGap_.push(capGap);
  }
  // A jump back of more than a second is taken as a new capture clock, for which the old floor
  // means nothing; a smaller one does not reset it.
  if (prev > 0 && captureUs < prev - kCaptureRestartUs) {
    haveFloor_ = false;
    dropJitterLocked();
  }
  lastCapture_ = captureUs;

  // The two clocks share no zero, so only the distance from the floor has meaning. A first frame
  // captured at 5,000,000 sets the floor to -5,000,000; one captured at 5,016,000 and arriving
  // 20,000 later gives -4,996,000, the floor creeps to -4,999,996, and q is 3,996, returned as 3
  // ms.
  const double owd = static_cast<double>(micros(now.Sub(*arrivalEpoch_)) - captureUs);
  if (!haveFloor_ || owd < owdFloor_) {
    owdFloor_ = owd;
    haveFloor_ = true;
  } else {
    // The slow rise lets the floor follow a lasting change in delay, which a pure minimum would go
    // on reporting as queueing.
    owdFloor_ += kFloorDrift * (owd - owdFloor_);
  }
  const double q = std::max(owd - owdFloor_, 0.0);

  if (gap != 0) {
    const bool paced = prev <= 0 || capGap <= kDeskNominalFrameUs || capGap < gap;
    if (paced) {
      // A queue more than 1 ms longer than last time is sampled whole; otherwise the sample is the
      // arrival gap beyond the capture gap: 30,000 against 16,000 gives 14,000.
      const bool grew = haveLastQ_ && q > lastQUs_ + kQueueGrowthUs;
      const double sample =
          grew ? q : static_cast<double>(std::max<int64_t>(gap - (prev > 0 ? capGap : kDeskNominalFrameUs), 0));
      qDepthWindow_ = appendQDepthWindow(std::move(qDepthWindow_), now, sample);
      // The largest sample rules, so one spike holds the need up until it leaves the 8 s window.
      double need = 0;
      for (const deskQDepthSample& s : qDepthWindow_) need = std::max(need, s.depthUs);
      playoutNeedUs_ = need;
      haveNeed_ = true;
      if (!grew) decayRenderLateLocked();
      playoutNeedUs_ = capAllowance(playoutNeedUs_);
      lastQUs_ = q;
      haveLastQ_ = true;
    } else {
      // The host left a capture gap longer than a frame and than the
      // arrival gap (an idle screen): what came before says nothing about
      // the jitter from now on.
      dropJitterLocked();
      haveNeed_ = true;
    }
  }
  const auto qUs = static_cast<int64_t>(q);
  queueUs_.push(qUs);
  return qUs / 1000;
}

double deskFrameTiming::effectiveNeedUsLocked(Time now) const {
  if (lastInputAt_ && now.Sub(*lastInputAt_) < kInputBoost) {
    // For 2.5 s after input the need is held between 80 and 200 ms, which can raise or lower it.
    return std::clamp(playoutNeedUs_, kInputNeedMinUs, kInputNeedMaxUs);
  }
  return playoutNeedUs_;
}

int64_t deskFrameTiming::bufferUsLocked(Time now) const {
  const double buffer = capAllowance(static_cast<double>(kDeskNominalFrameUs) + effectiveNeedUsLocked(now) + renderLateUs_);
  return static_cast<int64_t>(buffer);
}

std::optional<Time> deskFrameTiming::playoutAt(int64_t captureUs, Time now) {
  MutexLock lock(mu_);
  if (!haveFloor_ || captureUs <= 0 || !arrivalEpoch_) return std::nullopt;
  // Undoes the subtraction in observe: capture time plus floor is the earliest expected arrival,
  // counted from the epoch. The floor is often negative, where a bare cast would round up instead
  // of down.
  const int64_t offsetUs = captureUs + static_cast<int64_t>(std::floor(owdFloor_)) + bufferUsLocked(now);
  return arrivalEpoch_->Add(offsetUs * kMicrosecond);
}

int64_t deskFrameTiming::playoutBufferUs(Time now) {
  MutexLock lock(mu_);
  return haveFloor_ ? bufferUsLocked(now) : -1;
}

void deskFrameTiming::noteWake(int64_t lateUs) {
  MutexLock lock(mu_);
  wakeLateUs_.push(std::max<int64_t>(lateUs, 0));
}

void deskFrameTiming::notePlayout(int64_t lateUs) {
  MutexLock lock(mu_);
  // Frames on time go in as 0, so the percentiles cover them too, while the count below takes late
  // ones only.
  playoutLateUs_.push(std::max<int64_t>(lateUs, 0));
  if (lateUs <= 0) return;
  playoutLateCount_++;
  const auto late = static_cast<double>(lateUs);
  if (late > renderLateUs_) {
    // A single very late frame (a stall) moves the allowance a little, not
    // all the way, so one hiccup does not add latency for seconds.
    if (lateUs > kRenderLateBigUs) {
      // From 10,000 a frame 400,000 late moves it to 25,000, before the cap.
      renderLateUs_ = std::min(renderLateUs_ + kRenderLateBigStepUs, late);
    } else {
      // From 0 a frame 20,000 late moves it to 5,000; the way back down is decayRenderLateLocked.
      renderLateUs_ += kRenderLateAttack * (late - renderLateUs_);
    }
    renderLateUs_ = capAllowance(renderLateUs_);
  }
}

void deskFrameTiming::noteSubmit(int64_t ns) {
  MutexLock lock(mu_);
  submitUs_.push(ns / 1000);
}

void deskFrameTiming::noteUserInput(Time now) {
  MutexLock lock(mu_);
  lastInputAt_ = now;
}

// Empties the rings, so each report covers the samples since the last drain; floor, need and
// allowance stay. The lock is let go while the samples are sorted, so the other methods are not
// held up, and taken again for the buffer and last_.
deskTimingReport deskFrameTiming::drain(Time now) {
  deskTimingRing queue, arrival, capture, submit, playout, wake;
  int64_t lateCount = 0;
  {
    MutexLock lock(mu_);
    queue = std::exchange(queueUs_, {});
    arrival = std::exchange(arrivalGap_, {});
    capture = std::exchange(captureGap_, {});
    submit = std::exchange(submitUs_, {});
    playout = std::exchange(playoutLateUs_, {});
    wake = std::exchange(wakeLateUs_, {});
    lateCount = std::exchange(playoutLateCount_, 0);
  }
  deskTimingReport r;
  const deskPercentiles qp = deskPercentilesMs(queue), ap = deskPercentilesMs(arrival),
                        cp = deskPercentilesMs(capture), sp = deskPercentilesMs(submit),
                        pp = deskPercentilesMs(playout), wp = deskPercentilesMs(wake);
  r.QueueP50 = qp.p50, r.QueueP95 = qp.p95, r.QueueMax = qp.max;
  r.ArrivalP50 = ap.p50, r.ArrivalP95 = ap.p95, r.ArrivalMax = ap.max;
  r.CaptureP50 = cp.p50, r.CaptureP95 = cp.p95, r.CaptureMax = cp.max;
  r.SubmitP50 = sp.p50, r.SubmitP95 = sp.p95, r.SubmitMax = sp.max;
  r.Samples = static_cast<int64_t>(arrival.size());
  r.QueueSamples = static_cast<int64_t>(queue.size());
  r.PlayoutLateMs = pp.max;
  r.PlayoutLateP50 = pp.p50;
  r.PlayoutLateCount = lateCount;
  r.PlayoutLateSignificant = std::count_if(playout.values().begin(), playout.values().end(),
                                           [](int64_t v) { return v > kSignificantLateUs; });
  r.WakeP50 = wp.p50, r.WakeP95 = wp.p95, r.WakeMax = wp.max;
  MutexLock lock(mu_);
  if (haveFloor_) r.PlayoutBufferMs = bufferUsLocked(now) / 1000;
  last_ = r;
  return r;
}

deskTimingReport deskFrameTiming::report() {
  MutexLock lock(mu_);
  return last_;
}

}  // namespace halvern::bridge
