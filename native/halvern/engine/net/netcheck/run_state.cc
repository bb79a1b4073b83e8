/*
 * Holds what the probe timers and reply handlers of one run share. A scheduled probe fires on the
 * clock, must pass Enter, and counts as running until Leave; EndAll ends the sets and waits for
 * that count to reach zero. ReportState merges replies into a single report under its mutex, and
 * when enough regions have answered it arms a timer that signals the stop channel.
 */
#include "net/netcheck/run_state.h"

#include <algorithm>

namespace halvern::netcheck {

ProbeSets::ProbeSets(size_t n) : sets_(n), live_(n) {
  // Without sets EndLocked never runs to bring live_ to 0, so Done would otherwise stay open.
  if (n == 0) done_.Close();
}

void ProbeSets::Schedule(size_t i, qvtime::Clock& clock, Duration d, std::function<void()> f) {
  // The callback holds a weak pointer because the set owns the timer; a strong one would form a
  // cycle while the timer is pending.
  auto t = clock.AfterFunc(d, [weak = weak_from_this(), i, f = std::move(f)] {
    auto self = weak.lock();
    if (!self || !self->Enter(i)) return;
    f();
    self->Leave();
  });
  MutexLock lk(mu_);
  // The set may end after the timer was armed but before this lock. End has then already gone
  // through the list, so the timer is stopped here instead of stored.
  if (sets_[i].ended) {
    t->Stop();
    return;
  }
  sets_[i].timers.push_back(std::move(t));
}

bool ProbeSets::Enter(size_t i) {
  MutexLock lk(mu_);
  if (sets_[i].ended) return false;
  ++running_;
  return true;
}

void ProbeSets::Leave() {
  MutexLock lk(mu_);
  if (--running_ == 0) idle_cv_.SignalAll();
}

void ProbeSets::End(size_t i) {
  MutexLock lk(mu_);
  EndLocked(i);
}

void ProbeSets::EndAll() {
  MutexLock lk(mu_);
  for (size_t i = 0; i < sets_.size(); ++i) EndLocked(i);
  // A callback that Stop came too late for either entered before its set ended and is counted
  // here, or is refused by Enter. A probe calling this would wait for its own Leave.
  idle_cv_.Wait(mu_, [this]() HV_REQUIRES(mu_) { return running_ == 0; });
}

void ProbeSets::EndLocked(size_t i) {
  Set& s = sets_[i];
  // Returning on a second End keeps live_ from being decremented twice for one set.
  if (s.ended) return;
  s.ended = true;
  for (auto& t : s.timers) t->Stop();
  s.timers.clear();
  if (--live_ == 0) done_.Close();
}

ReportState::ReportState(std::shared_ptr<qvtime::Clock> clock, Time start, GetReportOpts opts, bool incremental,
                         int enough_regions)
    : clock_(std::move(clock)),
      start_(start),
      opts_(std::move(opts)),
      incremental_(incremental),
      enough_regions_(enough_regions) {}

bool ReportState::ProbeWouldHelp(const Probe& p, const corvcfg::ZUZUNode& n) {
  MutexLock lk(mu_);
  if (!report_.RegionLatency.contains(n.RegionID)) return true;
  if (p.proto == ProbeProto::kIPv6 && report_.RegionV6Latency.empty()) return true;
  // A second IPv4 answer from elsewhere tells whether the mapping varies.
  return p.proto == ProbeProto::kIPv4 && report_.MappingVariesByDestIP.String().empty();
}

void ReportState::AddNodeLatency(const corvcfg::ZUZUNode& n, const netip::AddrPort& addr, Duration d) {
  MutexLock lk(mu_);
  Report& r = report_;
  r.UDP = true;
  const size_t before = r.RegionLatency.size();
  UpdateLatency(r.RegionLatency, n.RegionID, d);
  // Only a reply that adds a region can arm the timer, not a repeat from a known one. With regions
  // at 10, 20 and 50 ms and a threshold of 3, the wait is 50 ms, or 100 ms in a full run.
  if (r.RegionLatency.size() != before && static_cast<int>(r.RegionLatency.size()) == enough_regions_) {
    Duration wait = std::max_element(r.RegionLatency.begin(), r.RegionLatency.end(), [](auto& a, auto& b) {
                      return a.second < b.second;
                    })->second;
    if (!incremental_) wait *= 2;
    timers_.push_back(clock_->AfterFunc(wait, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->StopProbes();
    }));
  }
  if (addr.addr().Is6()) {
    r.IPv6CanSend = r.IPv6 = true;
    UpdateLatency(r.RegionV6Latency, n.RegionID, d);
    r.GlobalV6 = addr;
    ++r.GlobalV6Counters[addr];
  } else if (addr.addr().Is4()) {
    r.IPv4CanSend = r.IPv4 = true;
    UpdateLatency(r.RegionV4Latency, n.RegionID, d);
    ++r.GlobalV4Counters[addr];
    // The first IPv4 address is the reference. A differing reply sets true, and a later matching
    // one cannot turn that back to false because the value is no longer empty.
    if (!got_ep4_.IsValid()) {
      got_ep4_ = r.GlobalV4 = addr;
    } else if (addr != got_ep4_) {
      r.MappingVariesByDestIP.Set(true);
    } else if (r.MappingVariesByDestIP.String().empty()) {
      r.MappingVariesByDestIP.Set(false);
    }
  }
}

void ReportState::AddInFlight(const stun::TxID& tx, Recorder r) {
  MutexLock lk(mu_);
  in_flight_[tx] = std::move(r);
}

ReportState::Recorder ReportState::TakeInFlight(const stun::TxID& tx) {
  MutexLock lk(mu_);
  auto node = in_flight_.extract(tx);
  return node ? std::move(node.mapped()) : Recorder();
}

void ReportState::Update(const std::function<void(Report&)>& f) {
  MutexLock lk(mu_);
  // f runs with mu_ held, so it must not call methods of this state that lock it.
  f(report_);
}

Report ReportState::Snapshot() {
  MutexLock lk(mu_);
  return report_;
}

void ReportState::StopTimers() {
  MutexLock lk(mu_);
  for (auto& t : timers_) t->Stop();
  timers_.clear();
}

}  // namespace halvern::netcheck
