/*
 * Runs one network measurement at a time. GetReport claims the client by setting cur_state_,
 * settles whether the run is full or incremental, and hands over to Measure, which sends the STUN
 * probes, waits for them, falls back to other methods if no UDP reply came, and stores the report
 * in the history. Replies come in from the side: ReceiveSTUNPacket looks up cur_state_ and calls
 * the callback waiting for that transaction ID. mu_ guards what outlasts a run and is not held
 * while Measure waits.
 */
#include "net/netcheck/netcheck.h"

#include <cstdio>

#include "base/on_exit.h"
#include "base/sprintf.h"
#include "envknob/envknob.h"
#include "net/netcheck/concise.h"
#include "net/netcheck/counters.h"
#include "net/netns/netns.h"
#include "runtime/task.h"

namespace halvern::netcheck {

namespace {

// A STUN phase that runs to its limit leaves at most about 2 of the run's 5 seconds for
// MeasureFallback.
constexpr Duration kRunLimit = 5 * kSecond;
constexpr Duration kSTUNPhaseLimit = 3 * kSecond;
constexpr Duration kFullRunInterval = 5 * kMinute;
constexpr int kVerboseEnoughRegions = 100;

bool DebugKnob() {
  static const auto knob = envknob::RegisterBool("QV_DEBUG_NETCHECK");
  return knob();
}

}  // namespace

feature::Hook<StartCaptivePortalDetectionFunc> HookStartCaptivePortalDetection;

const std::shared_ptr<qvtime::Clock>& Client::clock() const {
  // Static because the function returns a reference, which must outlive the call.
  static const std::shared_ptr<qvtime::Clock> std_clock = std::make_shared<qvtime::StdClock>();
  return Clock ? Clock : std_clock;
}

logger::Logf Client::log() const {
  if (Logf) return Logf;
  return logger::FromLines([](std::string_view l) { fprintf(stderr, "%.*s\n", static_cast<int>(l.size()), l.data()); });
}

bool Client::VerboseLogs() const { return Verbose || DebugKnob(); }

// FinishAndStoreReport reads the value at the end of a run, so a call made while a run is
// measuring still counts for that run.
void Client::SetForcePreferredZUZU(RegionID id) {
  MutexLock lk(mu_);
  force_preferred_ = id;
}

RegionLatency Client::RecentRegionLatency() {
  MutexLock lk(mu_);
  return history_.RecentRegionLatency();
}

Result<ReportPtr> Client::GetReport(const Context& parent, const MapPtr& map, const GetReportOpts* opts_in) {
  const GetReportOpts opts = opts_in ? *opts_in : GetReportOpts{};
  // Refused before MetricReport counts the call, so a bad pair of options moves neither counter.
  if (opts.OnlySTUN && opts.OnlyTCP443) {
    return Error::New("netcheck: only one of OnlySTUN or OnlyTCP443 may be set in opts");
  }
  MetricReport().Add(1);
  auto fail = [](std::string text) {
    MetricReportError().Add(1);
    return Error::New(std::move(text));
  };
  auto [ctx, cancel] = WithTimeout(parent, kRunLimit, *clock());
  OnExit cancel_on_exit(cancel);
  if (!map) return fail("netcheck: GetReport: ZUZU map is nil");
  if (!NetMon) return fail("netcheck: GetReport: Client.NetMon is nil");

  std::shared_ptr<ReportState> rs;
  ReportPtr last;
  {
    MutexLock lk(mu_);
    if (cur_state_) return fail("invalid concurrent call to GetReport");
    const Time now = clock()->Now();
    last = history_.last();
    // A full run is due the first time, more than 5 minutes after the last full one (at exactly 5
    // minutes it is not), or when the last report had no UDP and found a captive portal.
    const bool full_due = last_full_.IsZero() || now.Sub(last_full_) > kFullRunInterval ||
                          (last && !last->UDP && last->CaptivePortal.EqualBool(true));
    if (full_due) {
      last_full_ = now;
      MetricReportFull().Add(1);
    }
    const int enough = TestEnoughRegions > 0 ? TestEnoughRegions : Verbose ? kVerboseEnoughRegions : kEnoughRegions;
    rs = std::make_shared<ReportState>(clock(), now, opts, last && !full_due, enough);
    cur_state_ = rs;
  }
  // Set up only after the concurrency check, so that a refused second call does not clear the
  // state of the run it collided with.
  OnExit clear_run([this] {
    MutexLock lk(mu_);
    cur_state_.reset();
  });
  const RegionID preferred = last ? last->PreferredZUZU : RegionID();
  return Measure(ctx, map, rs, rs->incremental() ? last : nullptr, preferred);
}

Result<ReportPtr> Client::Measure(const Context& ctx, const MapPtr& map, const std::shared_ptr<ReportState>& rs,
                                  const ReportPtr& last, RegionID preferred) {
  netmon::StatePtr ifs = NetMon->InterfaceState();
  if (!ifs) ifs = std::make_shared<netmon::State>();

  // Binding to the IPv6 loopback tells whether the system has IPv6 at all, not whether IPv6
  // reaches the network.
  if (auto pc = netns::Listener(log(), NetMon).ListenPacket(ctx, "udp6", "[::1]:0"); pc.ok()) {
    rs->Update([](Report& r) { r.OSHasIPv6 = true; });
    (void)(*pc)->Close();
  }

  Task port_map;
  if (!SkipExternalNetwork && PortMapper) {
    port_map = Go("netcheck-portmap", [this, rs] { ProbePortMapServices(rs); });
  }

  ProbePlan plan;
  // With OnlyTCP443 the plan stays empty, so there are no probe sets to wait for.
  if (!rs->opts().OnlyTCP443) plan = MakeProbePlan(*map, *ifs, last.get(), preferred);
  auto [portal_done, stop_portal] = StartCaptivePortalDetection(ctx, map, rs, preferred);
  auto sets = std::make_shared<ProbeSets>(plan.size());
  OnExit end_sets([&sets] { sets->EndAll(); });
  StartProbes(ctx, map, plan, rs, sets);

  qvtime::Timer limit = clock()->NewTimer(kSTUNPhaseLimit);
  // When ctx or the limit ends the wait, the portal detector is left to finish, and Measure still
  // waits for it below.
  switch (Select(Recv(rs->StopChan()), Recv(sets->Done()), Recv(ctx.Done()), Recv(limit.C))) {
    case 0:
      vlogf("saw enough regions; not waiting for rest");
      stop_portal();
      break;
    case 1:
      // UDP gets out, so there is no portal in the way.
      if (rs->Snapshot().UDP) stop_portal();
      break;
    default: break;
  }
  limit.ctl->Stop();

  // Joined before the snapshot, so the findings are in the report and the task is done with
  // `this`.
  if (port_map.Joinable()) {
    port_map.Join();
    vlogf("portMap done");
  }
  rs->StopTimers();

  if (!rs->Snapshot().UDP && !ctx.IsDone() && !rs->opts().OnlySTUN) MeasureFallback(ctx, map, rs);
  // The signal must come before the snapshot, or a late finding would miss the report.
  portal_done.Recv(nullptr);
  return FinishAndStoreReport(map, rs);
}

std::pair<DoneChan, std::function<void()>> Client::StartCaptivePortalDetection(const Context& ctx, const MapPtr& map,
                                                                               const std::shared_ptr<ReportState>& rs,
                                                                               RegionID preferred) {
  auto [detect, ok] = HookStartCaptivePortalDetection.GetOk();
  if (!ok || rs->incremental() || rs->opts().OnlySTUN) return {ClosedChan(), [] {}};
  return detect(ctx, *this, map, preferred,
                [rs](bool found) { rs->Update([found](Report& r) { r.CaptivePortal.Set(found); }); });
}

void Client::ProbePortMapServices(const std::shared_ptr<ReportState>& rs) {
  // False first: a failed probe then reads as "false" instead of unset.
  rs->Update([](Report& r) {
    r.UPnP.Set(false);
    r.PMP.Set(false);
    r.PCP.Set(false);
  });
  const auto probe = PortMapper->Probe(Background());
  const portmappertype::ProbeResult& res = probe.first;
  const Error& err = probe.second;
  if (err) {
    // Not a home router's address: nothing worth a line.
    if (!Is(err, portmappertype::ErrGatewayRange())) log()("probePortMapServices: %v", err);
    return;
  }
  rs->Update([&found = res](Report& r) {
    r.UPnP.Set(found.UPnP);
    r.PMP.Set(found.PMP);
    r.PCP.Set(found.PCP);
  });
}

ReportPtr Client::FinishAndStoreReport(const MapPtr& map, const std::shared_ptr<ReportState>& rs) {
  auto r = std::make_shared<Report>(rs->Snapshot());
  RegionID force;
  {
    // The home is chosen while r is still private to this call; once returned it is shared as
    // const. The forced region is copied under the same lock, so the log line gets the value the
    // choice used.
    MutexLock lk(mu_);
    force = force_preferred_;
    const HomeChoice choice{map.get(), rs->start(), rs->opts().GetLastZUZUActivity, force};
    history_.AddAndChooseHome(clock()->Now(), r, choice);
  }
  log()("[v1] report: %s", ConciseReport(*r, *map, force));
  return r;
}

void Client::ReceiveSTUNPacket(std::span<const uint8_t> pkt, const netip::AddrPort& src) {
  vlogf("received STUN packet from %s", src);
  (src.addr().Unmap().Is4() ? MetricSTUNRecv4() : MetricSTUNRecv6()).Add(1);
  // The shared_ptr copy keeps the state alive if GetReport clears cur_state_ meanwhile, and lets
  // parsing and the callback go on without mu_.
  std::shared_ptr<ReportState> rs;
  {
    MutexLock lk(mu_);
    rs = cur_state_;
  }
  if (!rs) return;
  stun::ParsedResponse res = stun::ParseResponse(pkt);
  if (res.err) {
    // One of our own requests come back, say through a hairpinning NAT.
    if (stun::ParseBindingRequest(pkt).ok()) return;
    log()("netcheck: received unexpected STUN message response from %v: %v", src, res.err);
    return;
  }
  if (auto record = rs->TakeInFlight(res.tx)) record(res.addr);
}

}  // namespace halvern::netcheck
