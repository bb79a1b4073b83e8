// File: wgengine/magicsock/lifetime_probe.h
//
// How long an idle direct UDP path to a peer survives NAT: once the path has
// been silent for each "cliff" in turn, one disco ping goes out over it, and
// the longest silence that a pong still answered is counted. The endpoint
// runs the cycles (lifetime_probe.cc); this header holds their state.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "disco/disco.h"
#include "qvtime/clock.h"
#include "util/clientmetric/clientmetric.h"
#include "wgengine/magicsock/ep_addr.h"

namespace halvern::magicsock {

struct ProbeUDPLifetimeConfig {
  std::vector<Duration> cliffs;  // strictly increasing, each above 4 s
  Duration cycle_can_start_every{0};

  bool Valid() const;
  friend bool operator==(const ProbeUDPLifetimeConfig&, const ProbeUDPLifetimeConfig&) = default;
};

// Cliffs of 10, 30 and 60 s, one cycle a day: the only one installed.
const ProbeUDPLifetimeConfig& DefaultProbeUDPLifetimeConfig();

// "10s30s60s_86400s" for the default: the counters' name suffix.
std::string UDPLifetimeCounterSuffix(const ProbeUDPLifetimeConfig& c);

// Process-wide, named after the default configuration; published on the
// first call.
struct UDPLifetimeCounters {
  clientmetric::Metric* cliffs_scheduled;
  clientmetric::Metric* cliffs_rescheduled;
  clientmetric::Metric* cliffs_completed;
  clientmetric::Metric* cliffs_missed;
  clientmetric::Metric* cycles_completed;
  clientmetric::Metric* no_cliff_reached;
  clientmetric::Metric* at_cliff[3];  // the 10 s, 30 s and 60 s cliffs
};
const UDPLifetimeCounters& UDPLifetimeMetrics();

// Why a probe was scheduled.
enum class LifetimeProbeVia { kSessionInactive, kPongRx, kSelf };
std::string_view LifetimeProbeViaString(LifetimeProbeVia v);

// How an outstanding disco ping left the endpoint's table.
enum class PingOutcome { kPongReceived, kTimedOut, kSendFailed, kReset };

// One endpoint's probing state, guarded by the endpoint's mutex.
struct ProbeUDPLifetime {
  ProbeUDPLifetimeConfig config;
  std::shared_ptr<qvtime::TimerController> timer;  // the pending probe
  uint64_t timer_seq = 0;  // a timer that fires after a stop finds another
  EpAddr best_addr;        // the path the pending probe is meant for
  Time cycle_started_at;
  bool cycle_active = false;
  size_t current_cliff = 0;
  disco::TxID last_tx_id{};

  Duration CurrentCliff() const { return config.cliffs[current_cliff]; }
  // Drops the pending probe; the cycle starts over at the first cliff.
  void ResetCycle();
  void StopTimer();
  // Counts a finished cycle whose highest answered cliff is `max_cliff`
  // (-1: none), for the default configuration only.
  void CountCycleComplete(int max_cliff) const;
};

}  // namespace halvern::magicsock
