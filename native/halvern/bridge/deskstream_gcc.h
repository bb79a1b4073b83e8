// File: halvern/bridge/deskstream_gcc.h
//
// The host's congestion control for RTP video (`deskBandwidthEstimator`):
// one per host, shared by its sessions. Every video packet gets a
// transport-wide sequence number and is told to the platform estimator;
// the viewers' feedback drives its estimate, and on top of it this file
// decides the target the encoder follows: a hold while the sender is
// application-limited (a static screen), slow probing upwards, cuts on
// loss, overuse and outside congestion signals, the relay cap and the
// maximum of the streaming mode.
//
// Threads and locks: the per-packet path (`nextSeq`, `stampTWCC`,
// `onSent`) takes only the reader side of `writersMu`. `alrMu` and `mu`
// are never held together; `alrMu` is taken before `writersMu` (`fanOut`);
// the platform estimator's statistics are read before `alrMu`.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "base/time.h"
#include "platform/bwe/estimator.h"
#include "platform/rtp/packet.h"
#include "qvtime/clock.h"

namespace halvern::bridge {

inline constexpr int64_t kDeskDefaultStartRate = 3'110'400;
inline constexpr int64_t kDeskRateFloor = 540'000;
inline constexpr int64_t kDeskRateMax = 6'000'000;
inline constexpr int64_t kDeskRateMaxBest = 10'000'000;
inline constexpr Duration kDeskFeedbackInterval = 50 * kMillisecond;
// The viewer's feedback sender SSRC, "VL_F".
inline constexpr uint32_t kDeskFeedbackSSRC = 0x564C5F46;

// A stored packet given a new transport-wide sequence number.
struct deskRestamped {
  std::vector<uint8_t> wire;
  rtp::Packet packet;
  size_t payloadLen = 0;
};

// What the application-limited hold knows: the proven rate, whether the
// target is held at it, and the last measured per-stream send rate.
struct deskAlrStats {
  int64_t proven = 0;
  bool held = false;
  int64_t rate = 0;
};

class deskBandwidthEstimator {
 public:
  // start_bps ≤ 0 starts at kDeskDefaultStartRate; capSource gives the
  // host's relay cap (0: none). None when the platform estimator cannot be
  // made.
  static std::shared_ptr<deskBandwidthEstimator> Create(int64_t start_bps, std::function<int64_t()> capSource,
                                                        std::shared_ptr<qvtime::Clock> clock);
  ~deskBandwidthEstimator();

  // Set once by the caller before the estimator is shared; the host's
  // current maximum (10 Mbit/s while eligible for its best mode).
  std::function<int64_t()> maxTargetSource;

  // ---- caps ----
  int64_t sustainedCap() const;  // 7/10 of the relay cap, 0 without one
  int64_t maxTarget() const;     // 6..10 Mbit/s
  int64_t clampTarget(int64_t bps) const;

  // ---- streams and the packet path ----
  void addStream(uint32_t ssrc) HV_EXCLUDES(writersMu);
  void removeStream(uint32_t ssrc) HV_EXCLUDES(writersMu);
  int64_t fanOut() HV_EXCLUDES(writersMu);  // registered streams, at least 1
  uint16_t nextSeq() { return uint16_t(twccSeq.fetch_add(1)); }
  // Tells the platform estimator of a packet being sent; unregistered
  // streams are not counted.
  void onSent(const rtp::Header& header, size_t payloadLen) HV_EXCLUDES(writersMu);

  // ---- the target ----
  int64_t target() { return targetAt(clock_->Now()); }
  int64_t targetAt(Time now);
  int64_t rawTargetAt(Time now);
  int64_t holdIfAppLimited(int64_t estimate, const bwe::Stats* stats, Time now) HV_EXCLUDES(alrMu);
  void updateProbeState(const bwe::Stats& stats, Time now) HV_EXCLUDES(alrMu);
  // The target, when it moved enough since the last push and the last
  // decision is a second old; 0 otherwise.
  int64_t maybePushRate(Time now) HV_EXCLUDES(alrMu, mu);
  int64_t pushed() const { return pushedTarget.load(); }
  int64_t probeFloor() HV_EXCLUDES(alrMu) {
    MutexLock l(alrMu);
    return probeTarget;
  }

  // ---- outside events ----
  // The new target, or 0 when a signal was accepted less than 1 s ago.
  int64_t noteExternalCongestion(std::string_view reason) HV_EXCLUDES(alrMu, mu);
  int64_t resetForRoute() HV_EXCLUDES(alrMu, mu);
  void onCapChanged() HV_EXCLUDES(alrMu, mu);
  void onMaxTargetChanged() HV_EXCLUDES(alrMu, mu);

  // ---- reading ----
  deskAlrStats alrStats() HV_EXCLUDES(alrMu);
  bwe::Stats stats() { return bwe_->GetStats(); }
  Error onFeedback(std::span<const rtp::TransportFeedback> fb) { return bwe_->OnFeedback(fb); }
  uint64_t sent() const { return sentBytes.load(); }
  // Stops the platform estimator; the host replaced this one.
  void close() { bwe_->Close(); }

 private:
  deskBandwidthEstimator(std::unique_ptr<bwe::Estimator> est, std::function<int64_t()> capSource,
                         std::shared_ptr<qvtime::Clock> clock);
  void restartWindowLocked(Time now) HV_REQUIRES(alrMu);
  void setPushedLocked(Time now, int64_t r) HV_REQUIRES(mu);

  const std::unique_ptr<bwe::Estimator> bwe_;
  const std::function<int64_t()> capSource_;
  const std::shared_ptr<qvtime::Clock> clock_;

  std::atomic<uint32_t> twccSeq{0};
  std::atomic<uint64_t> sentBytes{0};
  std::atomic<int64_t> pushedTarget{0};

  RWMutex writersMu;
  std::map<uint32_t, std::shared_ptr<bwe::PacketWriter>> writers HV_GUARDED_BY(writersMu);

  Mutex mu;
  Time lastPush HV_GUARDED_BY(mu);
  int64_t lastTarget HV_GUARDED_BY(mu) = 0;

  Mutex alrMu HV_ACQUIRED_BEFORE(writersMu);
  Time alrWindowAt HV_GUARDED_BY(alrMu);
  uint64_t alrWindowBytes HV_GUARDED_BY(alrMu) = 0;
  int64_t alrProven HV_GUARDED_BY(alrMu) = 0;
  bool alrHeld HV_GUARDED_BY(alrMu) = false;
  int64_t alrRate HV_GUARDED_BY(alrMu) = 0;
  int64_t alrBusyRate HV_GUARDED_BY(alrMu) = 0;
  int64_t alrOveruseTarget HV_GUARDED_BY(alrMu) = 0;
  Time alrOveruseLastStep HV_GUARDED_BY(alrMu);
  Time alrLossLastStep HV_GUARDED_BY(alrMu);
  int64_t probeTarget HV_GUARDED_BY(alrMu) = 0;
  Time probeStableSince HV_GUARDED_BY(alrMu);
  Time probeLastBump HV_GUARDED_BY(alrMu);
  Time freezeUntil HV_GUARDED_BY(alrMu);
  Time lastExternalCongestion HV_GUARDED_BY(alrMu);
};

// The transport-wide sequence number as extension element 2.
Error stampTWCC(rtp::Packet& p, uint16_t seq);
// A stored packet with the estimator's next sequence number, re-marshalled.
Result<deskRestamped> restampTWCC(std::span<const uint8_t> stored, deskBandwidthEstimator& est);

}  // namespace halvern::bridge
