#include "halvern/bridge/deskstream_probe.h"

#include <algorithm>

namespace halvern::bridge {
namespace {

constexpr size_t kRTTWindow = 60;

}  // namespace

Duration deskRTTEstimator::observe(Duration rtt) {
  if (rtt > Duration::zero()) {
    if (histMin == Duration::zero() || histMin > rtt) histMin = rtt;
    if (window.size() == kRTTWindow) window.pop_front();
    window.push_back(rtt);
  }
  if (histMin == Duration::zero()) return Duration::zero();
  const Duration w = window.empty() ? Duration::zero() : *std::min_element(window.begin(), window.end());
  if (w <= Duration::zero()) return histMin;
  return Duration((w.count() + histMin.count()) / 2);
}

int64_t deskProbeState::begin(Time now) {
  MutexLock l(mu_);
  if (pendingID_ != 0 && now.Sub(sentAt_) < kDeskProbeTimeout) return 0;
  pendingID_ = ++nextID_;
  sentAt_ = now;
  return pendingID_;
}

bool deskProbeState::complete(int64_t id, Time now, Duration* queue) {
  MutexLock l(mu_);
  if (id == 0 || id != pendingID_) return false;
  const Duration rtt = now.Sub(sentAt_);
  pendingID_ = 0;
  if (rtt < Duration::zero()) return false;
  const Duration base = rtt_.observe(rtt);
  *queue = rtt > base ? rtt - base : Duration::zero();
  return true;
}

void deskProbeState::abandon(int64_t id) {
  MutexLock l(mu_);
  if (id == pendingID_) pendingID_ = 0;
}

bool deskProbeState::expired(Time now) {
  MutexLock l(mu_);
  if (pendingID_ == 0 || now.Sub(sentAt_) < kDeskProbeTimeout) return false;
  pendingID_ = 0;
  return true;
}

}  // namespace halvern::bridge
