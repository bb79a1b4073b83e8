// File: halvern/bridge/punch_keepalive.h
//
// `PunchKeepalive` pings online peers that are reached through a relay,
// every 10 seconds, at most 8 per sweep and 4 at a time, so the engine keeps
// probing for a direct path; peers that do not answer back off from 10 s up
// to 300 s.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/time.h"
#include "ipn/ipnstate/ipnstate.h"
#include "net/netip/netip.h"
#include "runtime/context.h"

namespace halvern::bridge {

class Bridge;

class PunchKeepalive {
 public:
  void RecordTargets(const ipnstate::Status* st) HV_EXCLUDES(mu_);
  void Reset() HV_EXCLUDES(mu_);
  // Sweeps every 10 s on the bridge's clock until ctx ends.
  void Run(const Context& ctx, Bridge& b);
  void Sweep(const Context& ctx, Bridge& b);
  std::vector<netip::Addr> TargetsForTest() HV_EXCLUDES(mu_) {
    MutexLock l(mu_);
    return targets_;
  }
  // Sweeps `Run` has finished: a test waits for one before it looks.
  int64_t SweepsForTest() const { return sweeps_done_.load(); }

 private:
  Mutex mu_;
  std::vector<netip::Addr> targets_ HV_GUARDED_BY(mu_);
  std::map<netip::Addr, int> fail_count_ HV_GUARDED_BY(mu_);
  std::map<netip::Addr, Time> next_at_ HV_GUARDED_BY(mu_);
  std::atomic<int64_t> sweeps_done_{0};
};

}  // namespace halvern::bridge
