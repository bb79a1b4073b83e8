// File: halvern/bridge/deskstream_probe.h
//
// Delay probes of a host session on TCP video: one "ctl.ping" a second at
// most, one outstanding, and from each answer's round trip the queueing
// delay above a baseline that follows the lowest round trips.
#pragma once

#include <cstdint>
#include <deque>

#include "base/mutex.h"
#include "base/time.h"

namespace halvern::bridge {

inline constexpr Duration kDeskProbeTimeout = 2 * kSecond;

// When the probes of TCP video keep failing while the engine says the path
// to the viewer is relayed, the engine's relay connections are likely
// wedged: after 20 s they are broken and re-established, after 60 s the
// home relay region moves; breaks at least 90 s apart. Shared by the
// host's sessions; the first answered probe of any resets it.
enum class deskZuzuAction : int { none = 0, breakConns = 1, failover = 2 };
inline constexpr Duration kDeskZuzuBreakAfter = 20 * kSecond;
inline constexpr Duration kDeskZuzuFailoverAfter = 60 * kSecond;
class deskZuzuFailoverState {
 public:
  deskZuzuAction noteFailure(Time now) HV_EXCLUDES(mu_);
  void noteSuccess() HV_EXCLUDES(mu_);

 private:
  Mutex mu_;
  Time badSince_ HV_GUARDED_BY(mu_);
  int stage_ HV_GUARDED_BY(mu_) = 0;
  Time lastBreak_ HV_GUARDED_BY(mu_);
};

struct deskRTTEstimator {
  Duration histMin{0};         // lowest round trip ever, 0 before the first
  std::deque<Duration> window;  // the last 60, oldest first

  // Records a positive round trip; returns the baseline.
  Duration observe(Duration rtt);
};

class deskProbeState {
 public:
  // The id of a new probe; 0 while one younger than 2 s is pending.
  int64_t begin(Time now) HV_EXCLUDES(mu_);
  // The queueing delay of an answer to the pending probe; false for any
  // other id, 0, or a round trip that went backwards.
  bool complete(int64_t id, Time now, Duration* queue) HV_EXCLUDES(mu_);
  void abandon(int64_t id) HV_EXCLUDES(mu_);
  // Whether the pending probe timed out (it is then forgotten).
  bool expired(Time now) HV_EXCLUDES(mu_);

 private:
  Mutex mu_;
  int64_t nextID_ HV_GUARDED_BY(mu_) = 0;
  int64_t pendingID_ HV_GUARDED_BY(mu_) = 0;
  Time sentAt_ HV_GUARDED_BY(mu_);
  deskRTTEstimator rtt_ HV_GUARDED_BY(mu_);
};

}  // namespace halvern::bridge
