// Lifetime probing of an idle UDP path: the cycle state, its counters, and
// the endpoint's part, which the heartbeat starts and pongs drive on.
#include "wgengine/magicsock/lifetime_probe.h"

#include <atomic>
#include <iterator>

#include "base/sprintf.h"
#include "wgengine/magicsock/endpoint.h"
#include "wgengine/magicsock/magicsock.h"

namespace halvern::magicsock {
namespace {

// A cliff's probe is due once the path has been silent this much less.
constexpr Duration kLifetimeProbeSlack = 2 * kSecond;
// A timer firing this close to the wanted silence probes anyway.
constexpr Duration kLifetimeProbeTolerance = 250 * kMillisecond;
constexpr Duration kMinCliff = 4 * kSecond;

uint64_t NextTimerSeq() {
  static std::atomic<uint64_t> seq{0};
  return seq.fetch_add(1, std::memory_order_relaxed) + 1;
}

int64_t WholeSeconds(Duration d) { return d.count() / kSecond.count(); }

}  // namespace

bool ProbeUDPLifetimeConfig::Valid() const {
  if (cliffs.empty() || cycle_can_start_every <= Duration(0)) return false;
  for (size_t i = 0; i < cliffs.size(); i++) {
    if (cliffs[i] <= kMinCliff) return false;
    if (i > 0 && cliffs[i] <= cliffs[i - 1]) return false;
  }
  return true;
}

const ProbeUDPLifetimeConfig& DefaultProbeUDPLifetimeConfig() {
  static const ProbeUDPLifetimeConfig c{{10 * kSecond, 30 * kSecond, 60 * kSecond}, 24 * kHour};
  return c;
}

std::string UDPLifetimeCounterSuffix(const ProbeUDPLifetimeConfig& c) {
  std::string s;
  for (Duration d : c.cliffs) s += Sprintf("%ds", WholeSeconds(d));
  return s + Sprintf("_%ds", WholeSeconds(c.cycle_can_start_every));
}

const UDPLifetimeCounters& UDPLifetimeMetrics() {
  static const UDPLifetimeCounters* m = [] {
    const std::string suffix = "_" + UDPLifetimeCounterSuffix(DefaultProbeUDPLifetimeConfig());
    auto counter = [&](std::string_view base) { return clientmetric::NewCounter(std::string(base) + suffix); };
    return new UDPLifetimeCounters{
        counter("magicsock_udp_lifetime_cliffs_scheduled"),
        counter("magicsock_udp_lifetime_cliffs_rescheduled"),
        counter("magicsock_udp_lifetime_cliffs_completed"),
        counter("magicsock_udp_lifetime_cliffs_missed"),
        counter("magicsock_udp_lifetime_cycles_completed"),
        counter("magicsock_udp_lifetime_cycle_complete_no_cliff_reached"),
        {counter("magicsock_udp_lifetime_cycle_complete_at_10s_cliff"),
         counter("magicsock_udp_lifetime_cycle_complete_at_30s_cliff"),
         counter("magicsock_udp_lifetime_cycle_complete_at_60s_cliff")},
    };
  }();
  return *m;
}

std::string_view LifetimeProbeViaString(LifetimeProbeVia v) {
  switch (v) {
    case LifetimeProbeVia::kSessionInactive:
      return "session-inactive";
    case LifetimeProbeVia::kPongRx:
      return "pong-rx";
    case LifetimeProbeVia::kSelf:
      return "self";
  }
  return "";
}

void ProbeUDPLifetime::StopTimer() {
  if (timer) timer->Stop();
  timer.reset();
  timer_seq = 0;
}

void ProbeUDPLifetime::ResetCycle() {
  StopTimer();
  cycle_active = false;
  current_cliff = 0;
  best_addr = {};
}

void ProbeUDPLifetime::CountCycleComplete(int max_cliff) const {
  if (!(config == DefaultProbeUDPLifetimeConfig())) return;
  const UDPLifetimeCounters& m = UDPLifetimeMetrics();
  if (max_cliff < 0) {
    m.no_cliff_reached->Add(1);
  } else if (size_t(max_cliff) < std::size(m.at_cliff)) {
    m.at_cliff[max_cliff]->Add(1);
  }
}

// ---- the endpoint's part ----

void Endpoint::SetProbeUDPLifetimeOn(bool on) {
  MutexLock l(mu_);
  SetProbeUDPLifetimeConfigLocked(on ? &DefaultProbeUDPLifetimeConfig() : nullptr);
}

void Endpoint::SetProbeUDPLifetimeConfigForTesting(const ProbeUDPLifetimeConfig& c) {
  MutexLock l(mu_);
  SetProbeUDPLifetimeConfigLocked(&c);
}

void Endpoint::SetProbeUDPLifetimeConfigLocked(const ProbeUDPLifetimeConfig* c) {
  if (wireguard_only_) return;
  if (!c) {
    if (probe_udp_lifetime_) probe_udp_lifetime_->ResetCycle();
    probe_udp_lifetime_.reset();
    return;
  }
  if (!c->Valid()) return;
  if (!probe_udp_lifetime_) {
    probe_udp_lifetime_ = std::make_unique<ProbeUDPLifetime>();
  } else if (probe_udp_lifetime_->config == *c) {
    return;
  }
  probe_udp_lifetime_->config = *c;
  probe_udp_lifetime_->ResetCycle();
}

void Endpoint::NoteRecvUDP(mono::Time now) { last_recv_udp_any_.store(now.ns(), std::memory_order_relaxed); }

mono::Time Endpoint::LastUDPTrafficLocked() const {
  const mono::Time recv(last_recv_udp_any_.load(std::memory_order_relaxed));
  return recv.After(last_send_any_) ? recv : last_send_any_;
}

bool Endpoint::LifetimeBestAddrMovedLocked() const {
  const ProbeUDPLifetime* p = probe_udp_lifetime_.get();
  // A best path cleared by the probe's own time-out is the answer the probe
  // was after, not a move.
  return p && p->best_addr.IsValid() && best_addr_.addr.IsValid() && p->best_addr != best_addr_.addr;
}

std::pair<Duration, bool> Endpoint::MaybeProbeUDPLifetimeLocked() {
  const ProbeUDPLifetime* p = probe_udp_lifetime_.get();
  if (!p || !best_addr_.addr.IsValid()) return {Duration(0), false};
  EndpointDiscoPtr d = disco_.Load();
  auto c = conn_.lock();
  if (!d || d->Key().IsZero() || !c) return {Duration(0), false};
  // Only the side whose key sorts first probes, so a pair never doubles up.
  if (!(c->DiscoPublicKey() < d->Key())) return {Duration(0), false};
  if (!p->cycle_active && !p->cycle_started_at.IsZero() &&
      WallNow().Sub(p->cycle_started_at) < p->config.cycle_can_start_every) {
    return {Duration(0), false};
  }
  const Duration wanted = p->CurrentCliff() - kLifetimeProbeSlack;
  return {wanted, wanted >= Duration(0)};
}

void Endpoint::ScheduleHeartbeatForLifetimeLocked(Duration after, LifetimeProbeVia via) {
  ProbeUDPLifetime* p = probe_udp_lifetime_.get();
  auto clk = clock();
  if (!p || !clk) return;
  DLogf("[v1] magicsock: disco: scheduling UDP lifetime probe for cliff=%v via=%v to %v (%v)",
        FormatDuration(p->CurrentCliff()), LifetimeProbeViaString(via), public_key_.ShortString(), DiscoShort());
  p->best_addr = best_addr_.addr;
  p->StopTimer();
  const uint64_t seq = NextTimerSeq();
  p->timer_seq = seq;
  std::weak_ptr<Endpoint> weak = weak_from_this();
  p->timer = clk->AfterFunc(after, [weak, seq] {
    if (auto ep = weak.lock()) ep->HeartbeatForLifetime(seq);
  });
  const UDPLifetimeCounters& m = UDPLifetimeMetrics();
  (via == LifetimeProbeVia::kSelf ? m.cliffs_rescheduled : m.cliffs_scheduled)->Add(1);
}

void Endpoint::StopLifetimeProbeTimerLocked() {
  if (probe_udp_lifetime_) probe_udp_lifetime_->StopTimer();
}

void Endpoint::ResetLifetimeCycleLocked() {
  if (probe_udp_lifetime_) probe_udp_lifetime_->ResetCycle();
}

void Endpoint::MaybeScheduleLifetimeProbeLocked(mono::Time now) {
  if (LifetimeBestAddrMovedLocked()) ResetLifetimeCycleLocked();
  auto [wanted, due] = MaybeProbeUDPLifetimeLocked();
  if (!due) return;
  const Duration wait = wanted - now.Sub(LastUDPTrafficLocked());
  if (wait >= Duration(0)) ScheduleHeartbeatForLifetimeLocked(wait, LifetimeProbeVia::kSessionInactive);
}

void Endpoint::HeartbeatForLifetime(uint64_t seq) {
  MutexLock l(mu_);
  ProbeUDPLifetime* p = probe_udp_lifetime_.get();
  if (!p || !p->timer || p->timer_seq != seq) return;  // stopped or reset meanwhile
  p->timer.reset();
  p->timer_seq = 0;
  if (!p->best_addr.IsValid() || p->best_addr != best_addr_.addr) {
    p->ResetCycle();
    return;
  }
  auto [wanted, due] = MaybeProbeUDPLifetimeLocked();
  if (!due) {
    p->ResetCycle();
    return;
  }
  const mono::Time now = MonoNow();
  const Duration delta = wanted - now.Sub(LastUDPTrafficLocked());
  if (delta < -kLifetimeProbeTolerance) {
    // Silent too long already: the next idle heartbeat tries this cliff again.
    UDPLifetimeMetrics().cliffs_missed->Add(1);
    return;
  }
  if (delta > kLifetimeProbeTolerance) {
    // Traffic since scheduling: wait out the rest of the silence.
    ScheduleHeartbeatForLifetimeLocked(delta, LifetimeProbeVia::kSelf);
    return;
  }
  if (p->current_cliff == 0) {
    p->cycle_started_at = WallNow();
    p->cycle_active = true;
  }
  DLogf("[v1] magicsock: disco: sending disco ping for UDP lifetime probe cliff=%v to %v (%v)",
        FormatDuration(p->CurrentCliff()), public_key_.ShortString(), DiscoShort());
  StartDiscoPingLocked(best_addr_.addr, now, DiscoPingPurpose::kHeartbeatForUDPLifetime, 0, nullptr);
}

void Endpoint::ProbeUDPLifetimeCliffDoneLocked(PingOutcome outcome, const disco::TxID& tx) {
  ProbeUDPLifetime* p = probe_udp_lifetime_.get();
  if (!p || !p->cycle_active || p->timer || tx != p->last_tx_id) return;
  if (LifetimeBestAddrMovedLocked()) {
    p->ResetCycle();
    return;
  }
  const UDPLifetimeCounters& m = UDPLifetimeMetrics();
  m.cliffs_completed->Add(1);
  if (outcome == PingOutcome::kPongReceived && p->current_cliff + 1 < p->config.cliffs.size()) {
    p->current_cliff++;
    auto [wanted, due] = MaybeProbeUDPLifetimeLocked();
    if (due) ScheduleHeartbeatForLifetimeLocked(wanted, LifetimeProbeVia::kPongRx);
    return;
  }
  const int max_cliff = int(p->current_cliff) - (outcome == PingOutcome::kPongReceived ? 0 : 1);
  p->CountCycleComplete(max_cliff);
  DLogf("[v1] magicsock: disco: UDP lifetime probe cycle completed max cliff=%v for %v (%v)",
        FormatDuration(max_cliff < 0 ? Duration(0) : p->config.cliffs[size_t(max_cliff)]), public_key_.ShortString(),
        DiscoShort());
  m.cycles_completed->Add(1);
  p->ResetCycle();
}

void Conn::SetProbeUDPLifetime(bool on) {
  if (probe_udp_lifetime_on_.exchange(on) == on) return;
  MutexLock l(mu_);
  peer_map_.ForEachEndpoint([on](const std::shared_ptr<Endpoint>& ep) { ep->SetProbeUDPLifetimeOn(on); });
}

}  // namespace halvern::magicsock
