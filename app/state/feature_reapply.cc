// TunnelController's feature re-apply: each time the engine reaches the
// running state the user's choices (remote shell, exit node, routes, file
// sharing, local and system proxy, forwards, public tunnels, desk host) are
// handed to it again. Every step catches and logs its own failures, so one
// failing feature never keeps the others from coming back. Beside it, the
// peer snapshot, the one-time LAN kick and the forwards refresh gate that
// the running status documents drive.
#include <memory>
#include <utility>
#include <vector>

#include "app/bridge/halvern/network_ops.h"
#include "app/services/api_error.h"
#include "app/services/public_access_service.h"
#include "app/state/bridge_calls.h"
#include "app/state/tunnel_controller.h"
#include "app/util/logger.h"

namespace velmora::state {
namespace {

using halvern::Result;
using util::Log;
using util::Pending;
using util::Unit;

// Completes once every step has, whatever their outcomes.
Pending<Unit> AllSettled(const std::vector<Pending<Unit>>& steps) {
  util::Completer<Unit> all;
  auto left = std::make_shared<size_t>(steps.size());
  if (steps.empty()) all(Unit());
  for (const Pending<Unit>& step : steps) {
    step.Then([all, left](const Result<Unit>&) {
      if (--*left == 0) all(Unit());
    });
  }
  return all.pending();
}

std::string Join(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) out += (out.empty() ? "" : ", ") + item;
  return out;
}

}  // namespace

void TunnelController::runFeatureReapply() {
  featuresReapplied_ = false;
  // Each step runs up to its first wait before the next starts.
  const std::vector<Pending<Unit>> steps = {
      reapplyMeshExecPref(),           reapplyProxyPref(),    forwards_->reapplyRdpForwards(),
      forwards_->reapplyPortMappings(), reapplyPublicAccess(), reapplyDeskStreamPref(),
  };
  AllSettled(steps).Then(guard(), [this](const Result<Unit>&) {
    if (status_.state != TunnelState::running) return;
    featuresReapplied_ = true;
    notify();
  });
}

Pending<Unit> TunnelController::reapplyDeskStreamPref() {
  if (!prefs_.deskStreamEnabled()) return NothingToDo();
  return Ask<bridge::DeskStreamStatus>([&](auto done) { bridge_.setDeskStreamEnabled(true, nullptr, done); })
      .Then(guard(), [](const Result<bridge::DeskStreamStatus>& r) {
        if (!r.ok()) {
          Log().Warning("deskstream host re-enable threw: " + r.error().Message());
        } else if (r->supported && !r->running) {
          Log().Warning("deskstream host re-enable failed: " + r->error);
        }
      });
}

Pending<Unit> TunnelController::reapplyMeshExecPref() {
  // One sub-step after another; each failure ends only its own.
  auto meshExec = [this]() -> Pending<Unit> {
    if (!prefs_.meshExecEnabled()) return NothingToDo();
    return Ask<bridge::MeshExecStatus>([&](auto done) { bridge_.setMeshExecEnabled(true, nullptr, done); })
        .Then(guard(), [](const Result<bridge::MeshExecStatus>& r) {
          if (!r.ok()) {
            Log().Warning("mesh-exec re-enable threw: " + r.error().Message());
          } else if (!r->running) {
            Log().Warning("mesh-exec re-enable failed: " + r->error);
          }
        });
  };
  auto exitNode = [this](const Result<Unit>&) -> Pending<Unit> {
    if (!prefs_.exitNodeEnabled()) return NothingToDo();
    return Ask<std::optional<BridgeError>>([&](auto done) { bridge_.setAdvertiseExitNode(true, nullptr, done); })
        .Then(guard(), [this](const Result<std::optional<BridgeError>>& r) -> Pending<Unit> {
          if (!r.ok()) {
            Log().Warning("exit-node re-enable threw: " + r.error().Message());
            return NothingToDo();
          }
          if (*r) {
            Log().Warning("exit-node re-enable failed: " + (*r)->error +
                          ((*r)->errorCode.empty() ? "" : " (" + (*r)->errorCode + ")"));
            return NothingToDo();
          }
          return approveOwnExitRoutes().Then(guard(), [](const Result<std::optional<std::string>>&) {});
        });
  };
  auto acceptRoutes = [this](const Result<Unit>&) -> Pending<Unit> {
    if (!prefs_.acceptRoutesEnabled()) return NothingToDo();
    return Ask<bridge::MaybeText>([&](auto done) { bridge_.setAcceptRoutes(true, nullptr, done); })
        .Then(guard(), [](const Result<bridge::MaybeText>& r) {
          if (!r.ok()) {
            Log().Warning("accept-routes re-enable threw: " + r.error().Message());
          } else if (*r) {
            Log().Warning("accept-routes re-enable failed: " + **r);
          }
        });
  };
  auto meshFS = [this](const Result<Unit>&) -> Pending<Unit> {
    if (!prefs_.meshFSEnabled()) return NothingToDo();
    return Ask<bridge::MeshFSStatus>([&](auto done) {
             bridge_.setMeshFSEnabled(true, prefs_.meshFSWritable(), prefs_.meshFSRootDir(), nullptr, done);
           })
        .Then(guard(), [](const Result<bridge::MeshFSStatus>& r) {
          if (!r.ok()) {
            Log().Warning("mesh-fs auto-start threw: " + r.error().Message());
          } else if (!r->running) {
            Log().Warning("mesh-fs auto-start failed: " + r->error);
          }
        });
  };
  // Always, so that an empty list withdraws every advertised subnet route.
  auto localRoutes = [this](const Result<Unit>&) -> Pending<Unit> {
    return Ask<bridge::MaybeText>([&](auto done) {
             bridge_.setAdvertiseRoutes(Join(prefs_.shareLocalNetworkRoutes()), nullptr, done);
           })
        .Then(guard(), [](const Result<bridge::MaybeText>& r) {
          if (!r.ok()) {
            Log().Warning("share-local-network restore threw: " + r.error().Message());
          } else if (*r) {
            Log().Warning("share-local-network restore failed: " + **r);
          }
        });
  };
  return meshExec()
      .Then(guard(), exitNode)
      .Then(guard(), acceptRoutes)
      .Then(guard(), meshFS)
      .Then(guard(), localRoutes);
}

Pending<Unit> TunnelController::reapplyProxyPref() {
  const bool wanted = prefs_.proxyEnabled() || prefs_.proxySystemProxyEnabled() || !status_.exitNodeID.empty();
  if (!wanted) return NothingToDo();
  const std::string mode = prefs_.proxyMode().empty() ? "both" : prefs_.proxyMode();
  return Ask<bridge::ProxyStatus>(
             [&](auto done) { bridge_.startProxy(mode, prefs_.proxyEffectiveListenAddr(), nullptr, done); })
      .Then(guard(), [this](const Result<bridge::ProxyStatus>& proxy) -> Pending<Unit> {
        if (!proxy.ok()) {
          Log().Warning("proxy re-enable threw: " + proxy.error().Message());
          return NothingToDo();
        }
        if (!proxy->running) Log().Warning("proxy re-enable failed: " + proxy->error);
        if (!prefs_.proxySystemProxyEnabled() && status_.exitNodeID.empty()) return NothingToDo();
        if (!proxy->running || proxy->addr.empty()) {
          Log().Warning("system proxy not applied because local proxy is unavailable: " + proxy->error);
          return NothingToDo();
        }
        return systemProxyOn(proxy->addr, "system proxy was not applied", "system proxy setup threw: ");
      });
}

Pending<Unit> TunnelController::reapplyPublicAccess() {
  return services_.publicAccess().reapplyAll().Then(guard(), [](const Result<Unit>& r) {
    if (!r.ok()) Log().Warning("public-access reapply failed: " + r.error().Message());
  });
}

Pending<std::optional<std::string>> TunnelController::approveOwnExitRoutes() {
  using Outcome = std::optional<std::string>;
  const std::string nodeId = selfStatus_.nodeID;
  const std::string ipv4 = selfStatus_.ipv4;
  // An ApiException shows the service's message; anything else its text.
  auto failed = [](const halvern::Error& err, const std::string& id) -> Outcome {
    if (const auto* api = halvern::As<services::ApiException>(err)) {
      Log().Warning("approve exit routes failed for node " + id + ": " + api->message);
      return api->message;
    }
    Log().Warning("approve exit routes threw for node " + id + ": " + err.Message());
    return err.Message();
  };
  return services_.api().getMyNodes().Then(
      guard(), [this, nodeId, ipv4, failed](const Result<std::vector<PeerInfo>>& nodes) -> Pending<Outcome> {
        if (!nodes.ok()) return Pending<Outcome>::Ready(failed(nodes.error(), ""));
        const std::optional<PeerInfo> own = bridge::findOwnedCurrentNode(*nodes, ipv4, nodeId);
        std::string id = own ? own->corvheadNodeId : "";
        if (id.empty() && bridge::isIntegerNumeral(nodeId)) id = nodeId;
        if (id.empty()) {
          util::DebugLine("TunnelController", "approve exit routes: this device is not among the account's devices");
          return Pending<Outcome>::Ready(Outcome());
        }
        return services_.api().approveMyNodeExitRoutes(id).Then(
            guard(), [id, failed](const Result<std::vector<std::string>>& routes) -> Outcome {
              if (!routes.ok()) return failed(routes.error(), id);
              Log().Info("exit routes approved for node " + id + ": " + Join(*routes));
              return std::nullopt;
            });
      });
}

void TunnelController::maybeRefreshPeersSnapshot(int64_t eventSeq, bool force) {
  if (eventSeq == lastPeersSeq_) return;
  const std::chrono::milliseconds now = clock_.Now();
  const bool tooSoon = !force && lastPeersAt_ && now - *lastPeersAt_ < kPeersRefreshSpacing;
  if (peersRefreshInFlight_ || tooSoon) {
    // Skipped for good, the snapshot would miss what this status brought
    // (a peer that came just after the connect) until some later status.
    owedPeersSeq_ = eventSeq;
    if (tooSoon && !peersRefreshInFlight_ && owedPeersTimer_ == 0) {
      owedPeersTimer_ = clock_.After(kPeersRefreshSpacing - (now - *lastPeersAt_), [this] {
        owedPeersTimer_ = 0;
        refreshOwedPeers();
      });
    }
    return;
  }
  owedPeersSeq_.reset();
  peersRefreshInFlight_ = true;
  lastPeersSeq_ = eventSeq;
  lastPeersAt_ = now;
  Ask<std::vector<PeerInfo>>([&](auto done) { bridge_.peers(nullptr, done); })
      .Then(guard(), [this](const Result<std::vector<PeerInfo>>& peers) -> Pending<Unit> {
        if (!peers.ok()) {
          peersRefreshInFlight_ = false;
          refreshOwedPeers();
          return NothingToDo();
        }
        const std::vector<PeerInfo> list = *peers;
        return Ask<SelfStatus>([&](auto done) { bridge_.selfStatus(nullptr, done); })
            .Then(guard(), [this, list](const Result<SelfStatus>& self) {
              peersRefreshInFlight_ = false;
              refreshOwedPeers();
              if (!self.ok()) return;
              peers_ = list;
              // A self status without node id never replaces one with an id.
              if (!self->nodeID.empty() || selfStatus_.nodeID.empty()) selfStatus_ = *self;
              if (!self->nodeID.empty()) prefs_.setSelfNodeID(self->nodeID);
              maybeHealGuestNode(*self);
              maybeRepairDuplicateNode(*self, list);
              notify();
              maybeKickLanDisco(list);
            });
      });
}

void TunnelController::refreshOwedPeers() {
  const std::optional<int64_t> owed = std::exchange(owedPeersSeq_, std::nullopt);
  if (owed && status_.state == bridge::TunnelState::running) maybeRefreshPeersSnapshot(*owed, false);
}

void TunnelController::maybeKickLanDisco(const std::vector<PeerInfo>& peers) {
  if (lanDiscoKicked_) return;
  std::vector<std::string> addresses;
  for (const PeerInfo& peer : peers) {
    if (peer.online && !peer.primaryAddress().empty()) addresses.push_back(peer.primaryAddress());
  }
  // The next refresh tries again.
  if (addresses.empty()) return;
  lanDiscoKicked_ = true;
  Log().Info("lan disco: kicking " + std::to_string(addresses.size()) + " peer(s) for direct path");
  for (const std::string& address : addresses) {
    bridge_.ping(address, bridge::Timeout(kLanPingTimeout), guard(), [address](const Result<bridge::PingResult>& r) {
      if (!r.ok()) Log().Warning("lan disco: ping to " + address + " failed: " + r.error().Message());
    });
  }
}

void TunnelController::maybeRefreshForwards(int64_t eventSeq) {
  if (forwardsRefreshInFlight_) return;
  const std::chrono::milliseconds now = clock_.Now();
  if (eventSeq == lastForwardsSeq_ && lastForwardsAt_ && now - *lastForwardsAt_ < kForwardsRefreshSpacing) return;
  lastForwardsSeq_ = eventSeq;
  lastForwardsAt_ = now;
  forwardsRefreshInFlight_ = true;
  forwards_->refreshForwardsNow().Then(guard(), [this](const Result<Unit>&) { forwardsRefreshInFlight_ = false; });
}

}  // namespace velmora::state
