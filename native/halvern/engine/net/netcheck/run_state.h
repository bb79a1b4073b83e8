// File: net/netcheck/run_state.h
//
// The state of one NAT report run: the report being filled, the STUN
// requests awaiting their replies, and the probe sets with their timers.
// Every probe is a timer on the run's clock, so a full run's 72 probes cost
// no thread each.
//
// Lock order: the client's mutex and `ReportState::mu_` are never held
// together; the recorder of a reply runs outside both.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "base/mutex.h"
#include "base/time.h"
#include "corvcfg/zuzu.h"
#include "net/netcheck/history.h"
#include "net/netcheck/plan.h"
#include "net/netcheck/report.h"
#include "net/stun/stun.h"
#include "qvtime/clock.h"
#include "runtime/chan.h"

namespace halvern::netcheck {

struct GetReportOpts {
  LastActivityFunc GetLastZUZUActivity;  // may be absent
  bool OnlyTCP443 = false;               // measure over HTTPS only
  bool OnlySTUN = false;                 // no fallback
};

// The number of answering regions after which a run stops soon.
inline constexpr int kEnoughRegions = 3;

// The probe sets of a run. A set ends at its first reply, when probing it
// would not help, or with the run; its pending probes then never fire.
class ProbeSets : public std::enable_shared_from_this<ProbeSets> {
 public:
  explicit ProbeSets(size_t n);

  // Runs f on the clock after d unless set i has ended by then.
  void Schedule(size_t i, qvtime::Clock& clock, Duration d, std::function<void()> f) HV_EXCLUDES(mu_);
  // Idempotent.
  void End(size_t i) HV_EXCLUDES(mu_);
  // Ends every set and waits for probes already running, so that nothing
  // they touch is used after this returns. Not from a probe.
  void EndAll() HV_EXCLUDES(mu_);
  // Closes once every set has ended (at once without sets).
  DoneChan Done() const { return done_; }

 private:
  struct Set {
    bool ended = false;
    std::vector<std::shared_ptr<qvtime::TimerController>> timers;
  };
  // Marks a probe of set i running; false once the set has ended.
  bool Enter(size_t i) HV_EXCLUDES(mu_);
  void Leave() HV_EXCLUDES(mu_);
  void EndLocked(size_t i) HV_REQUIRES(mu_);

  Mutex mu_;
  CondVar idle_cv_;  // running_ fell to 0
  size_t running_ HV_GUARDED_BY(mu_) = 0;
  std::vector<Set> sets_ HV_GUARDED_BY(mu_);
  size_t live_ HV_GUARDED_BY(mu_);
  DoneChan done_{0};
};

class ReportState : public std::enable_shared_from_this<ReportState> {
 public:
  using Recorder = std::function<void(const netip::AddrPort&)>;

  ReportState(std::shared_ptr<qvtime::Clock> clock, Time start, GetReportOpts opts, bool incremental,
              int enough_regions);

  Time start() const { return start_; }
  const GetReportOpts& opts() const { return opts_; }
  bool incremental() const { return incremental_; }
  qvtime::Clock& clock() const { return *clock_; }

  // Whether sending p to n could still teach this run something.
  bool ProbeWouldHelp(const Probe& p, const corvcfg::ZUZUNode& n) HV_EXCLUDES(mu_);
  // Records a STUN reply from n naming our public address.
  void AddNodeLatency(const corvcfg::ZUZUNode& n, const netip::AddrPort& addr, Duration d) HV_EXCLUDES(mu_);

  void AddInFlight(const stun::TxID& tx, Recorder r) HV_EXCLUDES(mu_);
  // Removes and returns the recorder of tx; empty when unknown.
  Recorder TakeInFlight(const stun::TxID& tx) HV_EXCLUDES(mu_);

  // Changes the report under the run's lock.
  void Update(const std::function<void(Report&)>& f) HV_EXCLUDES(mu_);
  Report Snapshot() HV_EXCLUDES(mu_);

  // Ends the STUN phase soon: signals StopChan without waiting.
  void StopProbes() { stop_.TrySend(Unit{}); }
  Chan<Unit> StopChan() const { return stop_; }
  // Disarms the enough-regions timer.
  void StopTimers() HV_EXCLUDES(mu_);

 private:
  const std::shared_ptr<qvtime::Clock> clock_;
  const Time start_;
  const GetReportOpts opts_;
  const bool incremental_;
  const int enough_regions_;
  const Chan<Unit> stop_{1};

  Mutex mu_;
  Report report_ HV_GUARDED_BY(mu_);
  std::map<stun::TxID, Recorder> in_flight_ HV_GUARDED_BY(mu_);
  netip::AddrPort got_ep4_ HV_GUARDED_BY(mu_);
  std::vector<std::shared_ptr<qvtime::TimerController>> timers_ HV_GUARDED_BY(mu_);
};

}  // namespace halvern::netcheck
