#include "halvern/bridge/punch_keepalive.h"

#include <algorithm>

#include "halvern/bridge/bridge.h"
#include "halvern/bridge/bridge_internal.h"
#include "runtime/chan.h"
#include "runtime/task.h"

namespace halvern::bridge {
namespace {

constexpr Duration kSweepEvery = std::chrono::seconds(10);
constexpr size_t kPerSweep = 8;
constexpr int kAtOnce = 4;
constexpr Duration kPingLimit = std::chrono::seconds(3);
constexpr Duration kMaxBackoff = std::chrono::seconds(300);

}  // namespace

void PunchKeepalive::RecordTargets(const ipnstate::Status* st) {
  std::vector<netip::Addr> out;
  if (st != nullptr && st->Peer) {
    for (const auto& [key, ref] : *st->Peer) {
      if (!ref || !ref->Online || !ref->CurAddr.empty() || !ref->CorvaneIPs) continue;
      netip::Addr pick;
      for (const netip::Addr& a : *ref->CorvaneIPs) {
        if (a.Is4()) {
          pick = a;
          break;
        }
      }
      if (!pick.IsValid()) {
        for (const netip::Addr& a : *ref->CorvaneIPs) {
          if (a.IsValid()) {
            pick = a;
            break;
          }
        }
      }
      if (pick.IsValid()) out.push_back(pick);
    }
  }
  MutexLock l(mu_);
  targets_ = std::move(out);
}

void PunchKeepalive::Reset() {
  MutexLock l(mu_);
  targets_.clear();
  fail_count_.clear();
  next_at_.clear();
}

void PunchKeepalive::Run(const Context& ctx, Bridge& b) {
  qvtime::Ticker t = b.clock_->NewTicker(kSweepEvery);
  for (;;) {
    if (Select(Recv(t.C), Recv(ctx.Done())) == 1) break;
    Sweep(ctx, b);
    sweeps_done_.fetch_add(1);
  }
  t.ctl->Stop();
}

void PunchKeepalive::Sweep(const Context& ctx, Bridge& b) {
  const Time now = b.clock_->Now();
  std::vector<netip::Addr> due;
  {
    MutexLock l(mu_);
    for (const netip::Addr& a : targets_) {
      auto it = next_at_.find(a);
      if (it == next_at_.end() || !it->second.After(now)) due.push_back(a);
      if (due.size() == kPerSweep) break;
    }
  }
  if (due.empty()) return;
  std::shared_ptr<MeshServer> srv;
  {
    MutexLock l(b.mu_);
    if (!b.run_ || b.state_ != "Running") return;
    srv = b.run_->srv;
  }
  if (srv->Start()) return;
  Mutex slots_mu;
  CondVar slots_cv;
  int running = 0;
  TaskGroup pings;
  for (const netip::Addr& a : due) {
    if (ctx.IsDone()) break;
    {
      MutexLock l(slots_mu);
      while (running >= kAtOnce) slots_cv.Wait(slots_mu);
      ++running;
    }
    pings.Go("punch-ping", [&, a] {
      auto [pctx, cancel] = WithTimeout(ctx, kPingLimit);
      Result<ipnstate::PingResult> r = srv->Ping(pctx, a, "disco");
      cancel();
      {
        MutexLock l(mu_);
        if (!r.ok() && !ctx.IsDone()) {
          const int n = fail_count_[a];
          fail_count_[a] = n + 1;
          Duration wait = kSweepEvery * (int64_t{1} << std::min(n, 6));
          // Counted from the sweep that sent it, not from when the answer
          // came: the schedule keeps to the sweeps' beat.
          next_at_[a] = now.Add(std::min(wait, kMaxBackoff));
        } else {
          fail_count_.erase(a);
          next_at_.erase(a);
        }
      }
      MutexLock l(slots_mu);
      --running;
      slots_cv.Signal();
    });
  }
  pings.Wait();
}

}  // namespace halvern::bridge
