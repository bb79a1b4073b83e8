#include "net/netx/netx.h"

#include <utility>

#include "runtime/chan.h"
#include "runtime/task.h"

namespace halvern::netx {
namespace {

using ConnResult = Result<std::shared_ptr<netio::Conn>>;

// IPv6 #1, IPv4 #1, IPv6 #2, ...; the longer list's remainder follows.
std::vector<netip::AddrPort> Interleave(const std::vector<netip::AddrPort>& addrs) {
  std::vector<netip::AddrPort> v6, rest;
  for (const netip::AddrPort& a : addrs) (a.addr().Is6() ? v6 : rest).push_back(a);
  std::vector<netip::AddrPort> out;
  out.reserve(addrs.size());
  for (size_t i = 0; i < v6.size() || i < rest.size(); i++) {
    if (i < v6.size()) out.push_back(v6[i]);
    if (i < rest.size()) out.push_back(rest[i]);
  }
  return out;
}

// Dials one address and hands the outcome to the collector, or closes the
// connection when the race was decided without it.
void Attempt(const Context& ctx, const DialFunc& dial, const netip::AddrPort& addr, const Chan<Unit>& failed,
             const Chan<ConnResult>& results) {
  ConnResult r = dial(ctx, "tcp", addr.String());
  // Each failure releases at most one waiting start.
  if (!r.ok()) failed.TrySend(Unit{});
  std::shared_ptr<netio::Conn> conn = r.ok() ? *r : nullptr;
  if (Select(Send(results, std::move(r)), Recv(ctx.Done())) == 1 && conn) conn->Close();
}

}  // namespace

ConnResult RaceDial(const Context& ctx, const std::vector<netip::AddrPort>& addrs, DialFunc dial, Duration stagger,
                    std::shared_ptr<qvtime::Clock> clock) {
  auto [dctx, cancel] = WithCancel(ctx);
  const std::vector<netip::AddrPort> order = Interleave(addrs);
  Chan<Unit> failed(1);
  Chan<ConnResult> results(0);

  GoDetached("racedial-starter", [dctx = dctx, order, dial = std::make_shared<DialFunc>(std::move(dial)), stagger,
                                  clock = std::move(clock), failed, results] {
    qvtime::DefaultClock clk(clock);
    for (size_t i = 0; i < order.size(); i++) {
      if (i > 0) {
        qvtime::Timer timer = clk.NewTimer(stagger);
        Select(Recv(dctx.Done()), Recv(failed), Recv(timer.C));
        timer.ctl->Stop();
        if (dctx.IsDone()) return;
      }
      GoDetached("racedial-attempt",
                 [dctx, dial, addr = order[i], failed, results] { Attempt(dctx, *dial, addr, failed, results); });
    }
  });

  Error first_err;
  size_t failures = 0;
  ConnResult out;
  for (;;) {
    ConnResult r;
    if (Select(Recv(results, &r), Recv(dctx.Done())) == 1) {
      out = dctx.Err();
      break;
    }
    if (r.ok()) {
      out = std::move(r);
      break;
    }
    if (!first_err) first_err = r.error();
    if (++failures == order.size()) {
      out = first_err;
      break;
    }
  }
  cancel();
  return out;
}

}  // namespace halvern::netx
