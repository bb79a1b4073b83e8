#include "halvern/bridge/deskstream_gcc.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <limits>
#include <utility>

#include "platform/rtp/wire.h"

namespace halvern::bridge {
namespace {

constexpr Duration kAlrWindow = 500 * kMillisecond;
constexpr Duration kOveruseStepEvery = 500 * kMillisecond;
constexpr Duration kLossStepEvery = kSecond;
constexpr Duration kProbeCalm = 2 * kSecond;
constexpr Duration kPushEvery = kSecond;
constexpr Duration kExternalEvery = kSecond;
constexpr Duration kExternalFreeze = 10 * kSecond;
constexpr Duration kRouteFreeze = 5 * kSecond;
constexpr double kPushChange = 0.05;
constexpr double kBusyShare = 0.65;

int64_t Floor(double v) { return int64_t(std::floor(v)); }
double Seconds(Duration d) { return std::chrono::duration<double>(d).count(); }
bool Older(Time at, Time now, Duration d) { return at.IsZero() || now.Sub(at) >= d; }

}  // namespace

std::shared_ptr<deskBandwidthEstimator> deskBandwidthEstimator::Create(int64_t start_bps,
                                                                       std::function<int64_t()> capSource,
                                                                       std::shared_ptr<qvtime::Clock> clock) {
  const int64_t start = start_bps > 0 ? start_bps : kDeskDefaultStartRate;
  Result<std::unique_ptr<bwe::Estimator>> est = bwe::Estimator::Create(
      {.start_bps = std::clamp(start, kDeskRateFloor, kDeskRateMax), .min_bps = kDeskRateFloor, .max_bps = kDeskRateMax},
      clock);
  if (!est.ok()) return nullptr;
  std::shared_ptr<deskBandwidthEstimator> e(
      new deskBandwidthEstimator(std::move(*est), std::move(capSource), std::move(clock)));
  int64_t first = start;
  if (const int64_t s = e->sustainedCap(); s > 0 && s < first) first = s;
  {
    MutexLock l(e->mu);
    e->lastTarget = first;
  }
  {
    MutexLock l(e->alrMu);
    e->probeTarget = e->alrProven = first;
  }
  e->pushedTarget = first;
  return e;
}

deskBandwidthEstimator::deskBandwidthEstimator(std::unique_ptr<bwe::Estimator> est, std::function<int64_t()> capSource,
                                               std::shared_ptr<qvtime::Clock> clock)
    : bwe_(std::move(est)), capSource_(std::move(capSource)), clock_(std::move(clock)) {}

deskBandwidthEstimator::~deskBandwidthEstimator() {
  // The writers point into the platform estimator; they go first.
  WriterLock l(writersMu);
  writers.clear();
}

// ---- caps ----

int64_t deskBandwidthEstimator::sustainedCap() const {
  const int64_t cap = capSource_ ? capSource_() : 0;
  return cap > 0 ? cap * 7 / 10 : 0;
}

int64_t deskBandwidthEstimator::maxTarget() const {
  if (!maxTargetSource) return kDeskRateMax;
  return std::clamp(maxTargetSource(), kDeskRateMax, kDeskRateMaxBest);
}

int64_t deskBandwidthEstimator::clampTarget(int64_t bps) const {
  int64_t r = std::min(std::max(bps, kDeskRateFloor), maxTarget());
  if (const int64_t cap = capSource_ ? capSource_() : 0; cap > 0 && cap < r) r = cap;
  return r;
}

// ---- streams and the packet path ----

void deskBandwidthEstimator::addStream(uint32_t ssrc) {
  // The pacer passes packets through: the sender paces its own sends.
  std::shared_ptr<bwe::PacketWriter> w =
      bwe_->AddStream(ssrc, rtp::kExtTransportSeq,
                      [](const rtp::Header& h, rtp::ByteView payload) { return rtp::HeaderSize(h) + payload.size(); });
  WriterLock l(writersMu);
  writers[ssrc] = std::move(w);
}

void deskBandwidthEstimator::removeStream(uint32_t ssrc) {
  WriterLock l(writersMu);
  writers.erase(ssrc);
}

int64_t deskBandwidthEstimator::fanOut() {
  ReaderLock l(writersMu);
  return std::max<int64_t>(1, int64_t(writers.size()));
}

void deskBandwidthEstimator::onSent(const rtp::Header& header, size_t payloadLen) {
  // The estimator records sizes, not content: it gets zeros of the payload's length.
  static const std::array<uint8_t, 65536> kZeros{};
  ReaderLock l(writersMu);
  auto it = writers.find(header.ssrc);
  if (it == writers.end()) return;
  it->second->Write(header, rtp::ByteView(kZeros.data(), std::min(payloadLen, kZeros.size())));
  sentBytes.fetch_add(rtp::HeaderSize(header) + payloadLen);
}

// ---- the target ----

int64_t deskBandwidthEstimator::rawTargetAt(Time now) {
  const bwe::Stats st = bwe_->GetStats();
  // The loss-based bound counts too: a tail-drop queue that stays full
  // shows no delay trend, and the delay-based estimate then holds above
  // the link while most of what is sent is lost.
  const int64_t start = bwe_->Target();
  return holdIfAppLimited(start, &st, now);
}

int64_t deskBandwidthEstimator::targetAt(Time now) {
  const int64_t raw = rawTargetAt(now);
  if (raw <= 0) return 0;
  int64_t probe = 0;
  {
    MutexLock l(alrMu);
    probe = probeTarget;
  }
  return clampTarget(std::max(raw, probe));
}

void deskBandwidthEstimator::restartWindowLocked(Time now) {
  alrWindowAt = now;
  alrWindowBytes = sentBytes.load();
}

int64_t deskBandwidthEstimator::holdIfAppLimited(int64_t estimate, const bwe::Stats* st, Time now) {
  if (estimate <= 0) return estimate;
  const int64_t pushed = pushedTarget.load();
  const uint64_t sent = sentBytes.load();
  const int64_t delay_target = st ? st->delay_based_bps : 0;
  const bool overusing = st && st->usage == bwe::Usage::kOveruse && delay_target > 0;
  const double loss = st ? st->average_loss : 0;
  const int64_t loss_target = st ? st->loss_based_bps : 0;
  const int64_t sustained = sustainedCap();
  const int64_t max_target = maxTarget();

  MutexLock l(alrMu);
  // Overuse and loss step the proven rate down while the sender is held
  // too: what an application-limited sender does send still has to fit the
  // link, and a held target ignoring them would fill its queues.
  if (!overusing) {
    alrOveruseTarget = 0;
  } else {
    if (delay_target != alrOveruseTarget && Older(alrOveruseLastStep, now, kOveruseStepEvery)) {
      const int64_t cut = std::max(Floor(0.85 * double(alrProven)), kDeskRateFloor);
      // A relay with room above the cut keeps the proven rate while loss is low.
      if (!(sustained > 0 && loss < 0.02 && sustained > cut)) {
        alrProven = cut;
        restartWindowLocked(now);
      }
      alrOveruseTarget = delay_target;
      alrOveruseLastStep = now;
    }
    return std::max(estimate, alrProven);
  }

  const bool loss_cut = loss_target > 500'000 && loss >= 0.02 && alrProven > Floor(1.5 * double(loss_target));
  if (loss >= 0.1 || loss_cut) {
    if (alrLossLastStep.IsZero()) {
      alrLossLastStep = now;
    } else if (now.Sub(alrLossLastStep) >= kLossStepEvery) {
      alrLossLastStep = now;
      const double factor = loss >= 0.1 ? 1 - 0.5 * loss : 0.85;
      alrProven = probeTarget = std::max(Floor(factor * double(alrProven)), kDeskRateFloor);
      restartWindowLocked(now);
      return std::max(estimate, alrProven);
    }
  } else {
    alrLossLastStep = Time();
  }

  if (alrWindowAt.IsZero()) {
    restartWindowLocked(now);
    alrProven = estimate;
    return estimate;
  }
  if (const Duration elapsed = now.Sub(alrWindowAt); elapsed >= kAlrWindow) {
    // Each viewer gets its own copy of the one encoded stream.
    alrRate = Floor(8.0 * double(sent - alrWindowBytes) / Seconds(elapsed) / double(fanOut()));
    restartWindowLocked(now);
    if (pushed < 1 || double(alrRate) >= kBusyShare * double(pushed)) {
      alrHeld = false;
      if (loss < 0.02) {
        alrBusyRate = alrRate;
        if (alrProven < alrRate) {
          alrProven = std::min(alrRate, max_target);
          if (sustained > 0) alrProven = std::min(alrProven, sustained);
        }
      } else {
        alrBusyRate = 0;
      }
    } else {
      alrHeld = true;
    }
  }

  if (alrHeld) return alrProven;
  if (alrBusyRate <= 0) return estimate;
  const int64_t ceiling = Floor(1.3 * double(alrBusyRate));
  if (estimate > ceiling) return alrProven > ceiling ? alrProven : std::max(ceiling, kDeskRateFloor);
  return std::max(estimate, alrBusyRate);
}

void deskBandwidthEstimator::updateProbeState(const bwe::Stats& st, Time now) {
  const bool calm = st.average_loss <= 0.005 && st.usage != bwe::Usage::kOveruse;
  const int64_t max_target = maxTarget();
  const int64_t sustained = sustainedCap();
  MutexLock l(alrMu);
  if (!calm) {
    probeTarget = alrProven;
    probeStableSince = Time();
    return;
  }
  if (now.Before(freezeUntil)) {
    probeStableSince = Time();
    return;
  }
  if (probeStableSince.IsZero()) probeStableSince = now;
  if (now.Sub(probeStableSince) < kProbeCalm || !Older(probeLastBump, now, kProbeCalm)) return;
  int64_t next = std::min(Floor(1.1 * double(probeTarget)), max_target);
  if (sustained > 0 && sustained < next) next = sustained;
  // An application-limited sender is probed no further than 1.5 times what
  // it sends (the bound of the delay-based controller): a floor above that
  // is a rate nothing has tried, and the hold would mean nothing.
  if (alrHeld) next = std::min(next, std::max(probeTarget, Floor(1.5 * double(alrRate))));
  // Below the current value only when a cap came down: the cap holds.
  probeTarget = next;
  probeLastBump = now;
}

void deskBandwidthEstimator::setPushedLocked(Time now, int64_t r) {
  lastPush = now;
  lastTarget = r;
  pushedTarget = r;
}

int64_t deskBandwidthEstimator::maybePushRate(Time now) {
  updateProbeState(bwe_->GetStats(), now);
  const int64_t t = targetAt(now);
  if (t <= 0) return 0;
  const int64_t b = clampTarget(t);
  MutexLock l(mu);
  if (!lastPush.IsZero() && now.Sub(lastPush) < kPushEvery) return 0;
  if (lastTarget <= 0 || std::abs(double(b - lastTarget)) / double(lastTarget) >= kPushChange) {
    setPushedLocked(now, b);
    return b;
  }
  lastPush = now;
  return 0;
}

// ---- outside events ----

int64_t deskBandwidthEstimator::noteExternalCongestion(std::string_view) {
  const Time now = clock_->Now();
  int64_t proven = 0;
  {
    MutexLock l(alrMu);
    if (!lastExternalCongestion.IsZero() && now.Sub(lastExternalCongestion) < kExternalEvery) return 0;
    lastExternalCongestion = now;
    alrProven = probeTarget = std::max(Floor(0.8 * double(alrProven)), kDeskRateFloor);
    freezeUntil = now.Add(kExternalFreeze);
    proven = alrProven;
  }
  const int64_t r = clampTarget(proven);
  MutexLock l(mu);
  setPushedLocked(now, r);
  return r;
}

int64_t deskBandwidthEstimator::resetForRoute() {
  const Time now = clock_->Now();
  const int64_t sustained = sustainedCap();
  int64_t proven = 0;
  {
    MutexLock l(alrMu);
    const int64_t base = sustained > 0 ? Floor(0.6 * double(sustained)) : Floor(0.7 * double(alrProven));
    alrProven = probeTarget = std::max(base, kDeskRateFloor);
    alrHeld = true;
    restartWindowLocked(now);
    alrRate = alrBusyRate = alrOveruseTarget = 0;
    alrLossLastStep = Time();
    freezeUntil = now.Add(kRouteFreeze);
    proven = alrProven;
  }
  const int64_t r = clampTarget(proven);
  MutexLock l(mu);
  setPushedLocked(now, r);
  return r;
}

void deskBandwidthEstimator::onCapChanged() {
  if (const int64_t s = sustainedCap(); s > 0) {
    MutexLock l(alrMu);
    alrProven = std::min(alrProven, s);
    probeTarget = std::min(probeTarget, s);
  }
  MutexLock l(mu);
  lastPush = Time();
}

void deskBandwidthEstimator::onMaxTargetChanged() {
  const int64_t m = maxTarget();
  {
    MutexLock l(alrMu);
    for (int64_t* v : {&alrProven, &probeTarget, &alrBusyRate, &alrRate}) *v = std::min(*v, m);
    probeStableSince = probeLastBump = Time();
  }
  MutexLock l(mu);
  lastTarget = std::min(lastTarget, m);
  pushedTarget = std::min(pushedTarget.load(), m);
  lastPush = Time();
}

deskAlrStats deskBandwidthEstimator::alrStats() {
  MutexLock l(alrMu);
  return {.proven = alrProven, .held = alrHeld, .rate = alrRate};
}

// ---- packets ----

Error stampTWCC(rtp::Packet& p, uint16_t seq) {
  const uint8_t be[2] = {uint8_t(seq >> 8), uint8_t(seq)};
  return p.SetExtension(rtp::kExtTransportSeq, be);
}

Result<deskRestamped> restampTWCC(std::span<const uint8_t> stored, deskBandwidthEstimator& est) {
  deskRestamped out;
  if (rtp::DropReason why = rtp::Parse(stored, &out.packet); why != rtp::DropReason::kNone) {
    return Errorf("parse stored packet: %s", std::string(rtp::DropReasonText(why)));
  }
  HV_RETURN_IF_ERROR(stampTWCC(out.packet, est.nextSeq()));
  out.wire = out.packet.Marshal();
  out.payloadLen = out.packet.payload.size();
  return out;
}

}  // namespace halvern::bridge
