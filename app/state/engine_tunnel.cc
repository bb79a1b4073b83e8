#include "app/state/engine_tunnel.h"

#include <utility>

#include "app/util/logger.h"

namespace velmora::state {

using util::Completer;
using util::Pending;
using util::Unit;

EngineTunnel::EngineTunnel(bridge::Halvern& halvern, bridge::TunnelStatus initial,
                           std::function<Pending<UpParams>()> params)
    : halvern_(halvern), status_(std::move(initial)), params_(std::move(params)) {
  statusSub_ = halvern_.statusStream([this](halvern::Result<bridge::TunnelStatus> s) {
    if (s.ok()) OnStatus(*std::move(s));
  });
  OnStatus(status_);
}

void EngineTunnel::OnStatus(bridge::TunnelStatus s) {
  status_ = std::move(s);
  NotifyListeners();
  if (status_.state != bridge::TunnelState::running || status_.eventSeq == refreshedSeq_) return;
  refreshedSeq_ = status_.eventSeq;
  halvern_.peers(&alive_, [this](halvern::Result<std::vector<bridge::PeerInfo>> p) {
    if (!p.ok()) return util::DebugLine("EngineTunnel", "peers failed: " + p.error().Message());
    peers_ = *std::move(p);
    NotifyListeners();
  });
  halvern_.selfStatus(&alive_, [this](halvern::Result<bridge::SelfStatus> s) {
    if (!s.ok()) return;
    self_ = *std::move(s);
    NotifyListeners();
  });
}

Pending<Unit> EngineTunnel::connect() {
  Completer<Unit> done;
  params_().Then(&alive_, [this, done](halvern::Result<UpParams> p) {
    if (!p.ok()) return done(p.error());
    halvern_.up(p->authKey, p->hostname, p->useSystemTun, &alive_, [done](halvern::Error err) {
      if (err) return done(err);
      done(Unit{});
    });
  });
  return done.pending();
}

Pending<Unit> EngineTunnel::disconnect() {
  return Pending<Unit>::Of(&alive_, [this](QObject* ctx, std::function<void(halvern::Result<Unit>)> done) {
    halvern_.down(ctx, [done](halvern::Error err) {
      if (err) return done(err);
      done(Unit{});
    });
  });
}

Pending<Unit> EngineTunnel::signOut() {
  Completer<Unit> done;
  disconnect().Then(&alive_, [this, done](const halvern::Result<Unit>&) {
    halvern_.clearRoutePrefs(&alive_, [done](halvern::Result<bridge::MaybeText>) { done(Unit{}); });
  });
  return done.pending();
}

}  // namespace velmora::state
