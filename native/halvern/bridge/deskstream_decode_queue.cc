// The viewer's decode queue and its frame-rate decision.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <utility>

#include "base/mutex.h"
#include "base/time.h"
#include "halvern/bridge/deskstream_viewer.h"

namespace halvern::bridge {
namespace {

constexpr int kDecodeRateSkip = 3;
constexpr int kDecodeRateEvery = 10;
constexpr int kDecodeRateRun = 30;
constexpr int kReliefBudget = 20;
constexpr Duration kReliefSpacing = 10 * kSecond;
constexpr int kMaxFPS = 60;
constexpr int kIndirectMaxFPS = 30;
constexpr int kInactiveTicks = 15;
constexpr int kIdleTicksToRaise = 4;
constexpr int kRaiseStep = 3;

// Sequence numbers wrap: 2 is newer than 4294967295.
bool olderSeq(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }

}  // namespace

bool deskViewerQueue::staleLocked(const deskFrameForDecode& f) const {
  return !f.keyframe && haveRecoverySeq_ && f.haveSeq && olderSeq(f.frameSeq, recoverySeq_);
}

bool deskViewerQueue::enqueue(deskFrameForDecode f) {
  MutexLock lock(mu_);
  if (closed_) return false;
  if (f.keyframe) {
    if (priority_.size() == kDeskPriorityLane) priority_.pop_front();
    if (f.haveSeq) {
      haveRecoverySeq_ = true;
      recoverySeq_ = f.frameSeq;
    }
    priority_.push_back(std::move(f));
    cond_.Signal();
    return false;
  }
  if (staleLocked(f)) {
    dropped_++;
    return false;
  }
  bool overflow = false;
  if (frames_.size() == kDeskDecodeLane) {
    dropped_++;
    frames_.pop_front();
    awaitingKeyframeAfterDrop_ = true;
    overflow = true;
  }
  frames_.push_back(std::move(f));
  cond_.Signal();
  return overflow;
}

deskDequeued deskViewerQueue::dequeue() {
  MutexLock lock(mu_);
  for (;;) {
    if (!priority_.empty()) {
      deskDequeued d{std::move(priority_.front()), awaitingKeyframeAfterDrop_};
      priority_.pop_front();
      return d;
    }
    while (!frames_.empty()) {
      deskFrameForDecode f = std::move(frames_.front());
      frames_.pop_front();
      if (staleLocked(f)) {
        dropped_++;
        continue;
      }
      return {std::move(f), awaitingKeyframeAfterDrop_};
    }
    if (closed_) return {};
    cond_.Wait(mu_);
  }
}

bool deskViewerQueue::needsRelief(Time now) {
  MutexLock lock(mu_);
  if (closed_ || frames_.empty()) return false;
  int allowed = kMaxFPS;
  if (decodeRate_ > 0 && decodeRate_ < kMaxFPS) allowed = std::max(static_cast<int>(decodeRate_), 1);
  if (frames_.size() <= static_cast<size_t>(allowed)) return false;
  if (reliefCount_ >= kReliefBudget) return false;
  if (reliefCount_ > 0 && now.Sub(lastRelief_) < kReliefSpacing) return false;
  reliefCount_++;
  lastRelief_ = now;
  return true;
}

void deskViewerQueue::clearDiscard() {
  MutexLock lock(mu_);
  awaitingKeyframeAfterDrop_ = false;
}

bool deskViewerQueue::isStale(const deskFrameForDecode& f) {
  MutexLock lock(mu_);
  return staleLocked(f);
}

void deskViewerQueue::noteDecodeDrop() {
  MutexLock lock(mu_);
  dropped_++;
  awaitingKeyframeAfterDrop_ = true;
}

bool deskViewerQueue::decodeDiscarding() {
  MutexLock lock(mu_);
  return awaitingKeyframeAfterDrop_;
}

void deskViewerQueue::flushForResync() {
  {
    MutexLock lock(mu_);
    frames_.clear();
    awaitingKeyframeAfterDrop_ = true;
  }
  cond_.SignalAll();
}

void deskViewerQueue::observeSubmit(Duration took, bool reset) {
  MutexLock lock(mu_);
  if (reset) {
    decodeRate_ = 0;
    samples_ = 0;
    elapsed_ = Duration{0};
    skip_ = 0;
  }
  // The first submits after a decoder rebuild carry its start-up cost.
  if (skip_ < kDecodeRateSkip) {
    skip_++;
    return;
  }
  samples_++;
  elapsed_ += took;
  if (samples_ % kDecodeRateEvery == 0 && elapsed_ > Duration{0}) {
    decodeRate_ = samples_ / std::chrono::duration<double>(elapsed_).count();
  }
  if (samples_ >= kDecodeRateRun) {
    samples_ = 0;
    elapsed_ = Duration{0};
  }
}

deskQueueSnapshot deskViewerQueue::snapshot() {
  MutexLock lock(mu_);
  return {frames_.size() + priority_.size(), dropped_, decodeRate_};
}

void deskViewerQueue::close() {
  {
    MutexLock lock(mu_);
    closed_ = true;
    frames_.clear();
    priority_.clear();
  }
  cond_.SignalAll();
}

deskControlSample deskViewerQueue::controlSample() {
  MutexLock lock(mu_);
  const size_t depth = frames_.size() + priority_.size();
  inactiveCounter_ = submitted_ > 0 ? 0 : inactiveCounter_ + 1;
  submitted_ = 0;
  idleCounter_ = depth > 1 ? 0 : idleCounter_ + 1;
  return {depth, decodeRate_, idleCounter_, inactiveCounter_};
}

void deskViewerQueue::noteSubmitted() {
  MutexLock lock(mu_);
  submitted_++;
}

void deskViewerQueue::resetIdle() {
  MutexLock lock(mu_);
  idleCounter_ = 0;
}

deskFPSStep deskFPSDecide(const deskControlSample& s, bool direct, int lastAutoFPS) {
  deskFPSStep step;
  if (s.decodeRate <= 0 || s.inactive > kInactiveTicks) {
    step.stop = true;
    return step;
  }
  const int rate = static_cast<int>(s.decodeRate);
  // Relay and TCP paths add their own queueing; leave the decoder headroom.
  const int ceiling = direct ? kMaxFPS : kIndirectMaxFPS;
  int fit = std::min(direct ? rate : rate * 4 / 5, ceiling);
  const int current = lastAutoFPS > 0 ? lastAutoFPS : ceiling;
  const auto depth = static_cast<int64_t>(s.depth);
  step.backlog = (depth > 1 && fit < current) || depth > std::max(rate / 2, 1);
  const bool raise = !step.backlog && s.idle >= kIdleTicksToRaise && fit >= current + kRaiseStep;
  if (lastAutoFPS <= 0 || step.backlog || raise) {
    if (step.backlog && depth > fit) fit /= 2;
    const int cap = std::max(fit, 1);
    if (cap != lastAutoFPS) step.cap = cap;
  }
  return step;
}

}  // namespace halvern::bridge
