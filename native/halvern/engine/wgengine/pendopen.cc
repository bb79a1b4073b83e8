// File: wgengine/pendopen.cc
#include "wgengine/pendopen.h"

#include <chrono>

#include "envknob/envknob.h"
#include "qvtime/duration.h"
#include "types/ipproto/ipproto.h"

namespace halvern::wgengine {
namespace {

// The reason names of connection-reject events.
std::string EventReason(packet::CorvaneRejectReason r) {
  switch (uint8_t(r)) {
    case 'A': return "acl";
    case 'F': return "host-ip-forwarding";
    case 'S': return "shields";
    case 'T': return "app-connector-transit-ip-unknown";
    case 'W': return "host-firewall";
    default: return "unknown";
  }
}

bool IsTCPSyn(const packet::Parsed& p) { return p.IPProto == ipproto::kTCP && p.IsTCPSyn(); }

}  // namespace

std::shared_ptr<PendingOpenTracker> PendingOpenTracker::New(Mutex& mu, logger::Logf logf,
                                                            std::shared_ptr<qvtime::Clock> clock,
                                                            PendOpenLookups lookups) {
  return std::shared_ptr<PendingOpenTracker>(
      new PendingOpenTracker(mu, std::move(logf), std::move(clock), std::move(lookups)));
}

PendingOpenTracker::PendingOpenTracker(Mutex& mu, logger::Logf logf, std::shared_ptr<qvtime::Clock> clock,
                                       PendOpenLookups lookups)
    : mu_(mu), logf_(std::move(logf)), clock_(std::move(clock)), lookups_(std::move(lookups)) {}

PendingOpenTracker::~PendingOpenTracker() {
  MutexLock lk(mu_);
  for (auto& [flow, pend] : pend_open_) pend.timer->Stop();
}

void PendingOpenTracker::InstallHooks(qvtun::Wrapper& w) {
  const auto [on, set] = envknob::LookupBool("QV_DEBUG_CONNECT_FAILURES");
  if (set && !on) return;
  std::weak_ptr<PendingOpenTracker> weak = weak_from_this();
  w.PreFilterPacketInboundFromWireGuard = [weak](packet::Parsed& p, qvtun::Wrapper&) {
    auto t = weak.lock();
    return t ? t->TrackOpenPreFilterIn(p) : filter::Response::kAccept;
  };
  w.PostFilterPacketOutboundToWireGuard = [weak](packet::Parsed& p, qvtun::Wrapper&) {
    auto t = weak.lock();
    return t ? t->TrackOpenPostFilterOut(p) : filter::Response::kAccept;
  };
}

qvtun::ConnRejectObserver PendingOpenTracker::SetConnRejectCallback(qvtun::ConnRejectObserver cb) {
  return conn_reject_.Swap(std::move(cb));
}

filter::Response PendingOpenTracker::TrackOpenPostFilterOut(const packet::Parsed& p) {
  if (!IsTCPSyn(p)) return filter::Response::kAccept;
  const flowtrack::Tuple flow = flowtrack::MakeTuple(p.IPProto, p.Src, p.Dst);
  MutexLock lk(mu_);
  if (pend_open_.contains(flow)) return filter::Response::kAccept;
  std::weak_ptr<PendingOpenTracker> weak = weak_from_this();
  pend_open_[flow] = Pending{clock_->AfterFunc(kOpenTimeout,
                                               [weak, flow] {
                                                 if (auto t = weak.lock()) t->OnOpenTimeout(flow);
                                               }),
                             {}};
  return filter::Response::kAccept;
}

filter::Response PendingOpenTracker::TrackOpenPreFilterIn(const packet::Parsed& p) {
  if (p.IPProto == ipproto::kQVMP) {
    auto [rh, ok] = p.AsCorvaneRejectedHeader();
    if (!ok) return filter::Response::kAccept;
    const flowtrack::Tuple flow = flowtrack::MakeTuple(rh.Proto, rh.Src, rh.Dst);
    if (rh.MaybeBroken) {
      NoteFlowProblemFromPeer(flow, rh.Reason);
    } else if (RemoveFlow(flow)) {
      logf_("open-conn-track: flow %v %v > %v rejected due to %v", rh.Proto, rh.Src, rh.Dst, rh.Reason);
    }
    qvtun::ConnRejectEvent e;
    e.Direction = "outgoing";
    e.Source = "qvmp_recv";
    e.Proto = rh.Proto;
    e.Src = rh.Src;
    e.Dst = rh.Dst;
    e.MaybeBroken = rh.MaybeBroken;
    e.Reason = EventReason(rh.Reason);
    Notify(std::move(e));
    return rh.Reason == packet::kRejectTransitIPUnknown ? filter::Response::kAccept
                                                         : filter::Response::kDropSilently;
  }
  if (p.IPProto == ipproto::kTCP && (p.TCPFlags & (packet::kTCPSyn | packet::kTCPRst)) != 0) {
    const flowtrack::Tuple flow = flowtrack::MakeTuple(p.IPProto, p.Dst, p.Src);
    if (RemoveFlow(flow) && (p.TCPFlags & packet::kTCPRst) != 0) {
      logf_("open-conn-track: flow TCP %v got RST by peer", flow);
    }
  }
  return filter::Response::kAccept;
}

bool PendingOpenTracker::RemoveFlow(const flowtrack::Tuple& f) {
  MutexLock lk(mu_);
  auto it = pend_open_.find(f);
  if (it == pend_open_.end()) return false;
  it->second.timer->Stop();
  pend_open_.erase(it);
  return true;
}

void PendingOpenTracker::NoteFlowProblemFromPeer(const flowtrack::Tuple& f, packet::CorvaneRejectReason r) {
  MutexLock lk(mu_);
  auto it = pend_open_.find(f);
  if (it != pend_open_.end()) it->second.problem = r;
}

void PendingOpenTracker::OnOpenTimeout(const flowtrack::Tuple& f) {
  packet::CorvaneRejectReason problem;
  {
    MutexLock lk(mu_);
    auto it = pend_open_.find(f);
    if (it == pend_open_.end()) return;
    problem = it->second.problem;
    pend_open_.erase(it);
  }
  NotifyOpenTimeout(f, problem, DiagnoseOpenTimeout(f, problem));
}

PendingOpenTracker::Class PendingOpenTracker::DiagnoseOpenTimeout(const flowtrack::Tuple& f,
                                                                  packet::CorvaneRejectReason problem) {
  if (!problem.IsZero()) logf_("open-conn-track: timeout opening %v; peer reported problem: %v", f, problem);
  const corvcfg::NodeView n = lookups_.peer_for_ip ? lookups_.peer_for_ip(f.DstAddr()) : corvcfg::NodeView();
  if (!n.Valid()) {
    logf_("open-conn-track: timeout opening %v; no associated peer node", f);
    return Class::kNoPeer;
  }
  const std::string node = n->Key.ShortString();
  if (!n->IsWireGuardOnly) {
    if (n->DiscoKey.IsZero()) {
      logf_("open-conn-track: timeout opening %v; peer node %v running pre-0.100", f, node);
      return Class::kUnreachable;
    }
    if (n->HomeZUZU.value() == 0) {
      logf_("open-conn-track: timeout opening %v; peer node %v not connected to any ZUZU relay", f, node);
      return Class::kUnreachable;
    }
  }
  if (lookups_.wg_has_peer && lookups_.wg_has_peer(n->Key)) {
    std::string online = "wg";
    if (!n->IsWireGuardOnly) {
      online = !n->Online ? "?" : *n->Online ? "yes" : "no";
      if (n->LastSeen && online != "yes") online += ", lastseen=" + DurFmt(*n->LastSeen);
    }
    const std::string last_recv = lookups_.last_recv_activity ? lookups_.last_recv_activity(n->Key) : "";
    logf_("open-conn-track: timeout opening %v to node %v; online=%v, lastRecv=%v", f, node, online, last_recv);
    return Class::kTimeout;
  }
  bool routed = false;
  if (n->AllowedIPs) {
    for (const netip::Prefix& pfx : *n->AllowedIPs) {
      if (pfx.bits() > 0 && pfx.Contains(f.DstAddr())) routed = true;
    }
  }
  // Found only through a default route: an exit node that may not be the
  // selected one.
  if (!routed) return Class::kSilent;
  logf_("open-conn-track: timeout opening %v; target node %v in netmap but unknown to WireGuard", f, node);
  return Class::kUnreachable;
}

void PendingOpenTracker::NotifyOpenTimeout(const flowtrack::Tuple& f, packet::CorvaneRejectReason problem, Class c) {
  if (c == Class::kSilent) return;
  qvtun::ConnRejectEvent e;
  e.Direction = "outgoing";
  e.Proto = f.Proto();
  e.Src = f.Src();
  e.Dst = f.Dst();
  if (!problem.IsZero()) {
    e.Source = "qvmp_recv";
    e.Reason = EventReason(problem);
  } else {
    e.Source = "pendopen_timeout";
    e.Reason = c == Class::kNoPeer ? "no-peer" : c == Class::kUnreachable ? "peer-unreachable" : "timeout";
  }
  Notify(std::move(e));
}

void PendingOpenTracker::Notify(qvtun::ConnRejectEvent e) {
  if (const qvtun::ConnRejectObserver o = conn_reject_.Load()) o(e);
}

std::string PendingOpenTracker::DurFmt(const Time& t) {
  if (t.IsZero()) return "never";
  const Duration d = std::chrono::round<std::chrono::seconds>(clock_->Since(t));
  if (d < 10 * kMinute) return "recent";
  return qvtime::GoDuration{d}.String();
}

}  // namespace halvern::wgengine
