#include "app/state/tunnel_controller.h"

#include <algorithm>
#include <utility>

#include "app/bridge/halvern/errors.h"
#include "app/bridge/halvern/network_ops.h"
#include "app/services/api_error.h"
#include "app/state/bridge_calls.h"
#include "app/state/friendly_error.h"
#include "app/state/prefs_records.h"
#include "app/util/hostnames.h"
#include "app/util/logger.h"
#include "app/util/with_timeout.h"
#include "base/error.h"

namespace velmora::state {
namespace {

using halvern::Result;
using util::Log;
using util::Pending;
using util::Unit;

const char* StateName(TunnelState state) {
  switch (state) {
    case TunnelState::stopped: return "stopped";
    case TunnelState::starting: return "starting";
    case TunnelState::running: return "running";
    case TunnelState::needsLogin: return "needsLogin";
    case TunnelState::error: return "error";
    case TunnelState::unknown: return "unknown";
  }
  return "unknown";
}

// The service refused connect parameters and the form gave no key.
class ConnectBackendError final : public halvern::ErrorImpl {
 public:
  explicit ConnectBackendError(const services::ApiException& e)
      : status(e.statusCode), code(e.code), message(e.message), hint(e.hint) {}
  std::string Message() const override {
    std::string text = "ConnectBackendError(" + std::to_string(status) + ", " + code + "): " + message;
    if (hint) text += " \u2014 " + *hint;
    return text;
  }

  const int status;
  const std::string code, message;
  const std::optional<std::string> hint;
};

}  // namespace

std::string TunnelStateText(TunnelState state) { return std::string("TunnelState.") + StateName(state); }

TunnelController::TunnelController(bridge::Halvern& bridge, services::AppServices& services, AppPrefs& prefs,
                                   util::UiClock& clock, TunnelControllerSeams seams)
    : bridge_(bridge),
      services_(services),
      prefs_(prefs),
      clock_(clock),
      forwards_(seams.forwards ? std::move(seams.forwards) : std::make_unique<ForwardsReplay>()),
      messageFlow_(seams.messageFlow ? std::move(seams.messageFlow) : std::make_unique<MessageFlow>()),
      messages_(seams.messages),
      migrateNodeCall_(seams.migrateNodeCall ? std::move(seams.migrateNodeCall)
                                             : [&services](const std::string& id) { return services.auth().migrateNode(id); }),
      currentUserLookup_(seams.currentUserLookup ? std::move(seams.currentUserLookup)
                                                 : [&services] { return services.auth().currentUser(); }),
      alive_(std::make_unique<QObject>()),
      status_(seams.initialStatus.value_or(TunnelStatus{})) {
  messageFlow_->setCountsChanged([this] { notify(); });
  statusSubscription_ = bridge_.statusStream([this](Result<TunnelStatus> next) {
    if (!alive_) return;
    if (next.ok()) {
      onStatus(*next);
      return;
    }
    Log().Warning("status stream error: " + next.error().Message());
    lastError_ = next.error().Message();
    notify();
  });
  authListener_ = services_.auth().listen([this](services::AuthEvent event) {
    if (!alive_) return;
    if (event == services::AuthEvent::signedIn) maybeRepairDuplicateNode(selfStatus_, peers_);
    notify();
  });
}

TunnelController::~TunnelController() { dispose(); }

void TunnelController::dispose() {
  if (!alive_) return;
  cancelReconnect();
  cancelTimer(repairRetryTimer_);
  cancelTimer(watchdogTimer_);
  cancelTimer(owedPeersTimer_);
  statusSubscription_.reset();
  services_.auth().unlisten(authListener_);
  alive_.reset();
}

void TunnelController::notify() const {
  if (alive_) NotifyListeners();
}

void TunnelController::cancelTimer(util::UiClock::TimerId& id) {
  if (id != 0) clock_.Cancel(id);
  id = 0;
}

void TunnelController::cancelReconnect() { cancelTimer(reconnectTimer_); }

// --- connect ---------------------------------------------------------------

Pending<Unit> TunnelController::connect(ConnectOptions options) { return connectAttempt(std::move(options), false); }

Pending<Unit> TunnelController::connectAttempt(ConnectOptions options, bool automatic) {
  if (!alive_) return NothingToDo();
  const std::optional<std::string>& custom = prefs_.customDeviceName();
  const std::string name = options.hostname             ? *options.hostname
                           : custom && !custom->empty() ? *custom
                                                        : util::defaultDeviceName();
  Log().Info("connect() controlURL=" + bridge_.controlUrl() + " hostname=" + name);
  cancelReconnect();
  cancelTimer(watchdogTimer_);
  if (!automatic) reconnectAttempts_ = 0;
  automaticAttempt_ = automatic;
  awaitingOutcome_ = false;
  hostname_ = name;
  lastError_.reset();
  const uint64_t attempt = ++attempt_;
  return resolveConnectParams(std::move(options.authKey), name)
      .Then(guard(), [this, attempt](const Result<Resolved>& params) -> Pending<Unit> {
        if (params.ok()) return bringUp(*params, attempt);
        Log().Warning("connect: " + params.error().Message());
        if (const auto* refused = halvern::As<ConnectBackendError>(params.error())) {
          std::string text = refused->message;
          if (refused->hint && !refused->hint->empty()) text += " " + *refused->hint;
          recordFailure(std::move(text), attempt);
        } else {
          recordFailure(params.error().Message(), attempt);
        }
        return NothingToDo();
      });
}

Pending<TunnelController::Resolved> TunnelController::resolveConnectParams(std::string authKey, std::string hostname) {
  return services_.auth().isAuthenticated().Then(
      guard(), [this, authKey, hostname](const Result<bool>& signedIn) -> Pending<Resolved> {
        if (!signedIn.ok() || !*signedIn) return Pending<Resolved>::Ready(Resolved{authKey, hostname});
        return services_.auth().meConnect().Then(
            guard(), [authKey, hostname](const Result<services::ConnectParams>& p) -> Result<Resolved> {
              if (p.ok()) {
                // The service's values win.
                return Resolved{p->authKey.empty() ? authKey : p->authKey,
                                p->hostname.empty() ? hostname : p->hostname};
              }
              const std::string why = p.error().Message();
              if (const auto* api = halvern::As<services::ApiException>(p.error())) {
                if (!authKey.empty()) {
                  Log().Warning("meConnect failed, falling back to form values: " + why);
                  return Resolved{authKey, hostname};
                }
                Log().Warning("meConnect failed, no form fallback available: " + why);
                return halvern::MakeError<ConnectBackendError>(*api);
              }
              if (authKey.empty()) {
                Log().Warning("meConnect failed, no form fallback available: " + why);
                return p.error();
              }
              Log().Warning("meConnect fallback to form values: " + why);
              return Resolved{authKey, hostname};
            });
      });
}

Pending<Unit> TunnelController::bringUp(Resolved params, uint64_t attempt) {
  Pending<Unit> before = NothingToDo();
  // The state after the parameters arrived decides.
  if (status_.state != TunnelState::stopped) {
    before = util::WithTimeout(clock_, AskDone([&](auto done) { bridge_.down(nullptr, done); }), kPreConnectDownLimit)
                 .Then(guard(), [](const Result<Unit>& r) {
                   if (r.ok()) return;
                   if (r.error().Message() == util::ErrTimedOut().Message()) {
                     Log().Warning("pre-connect down timed out after 10s; starting anyway");
                   } else {
                     Log().Warning("pre-connect down failed: " + r.error().Message());
                   }
                 });
  }
  return before.Then(guard(), [this, params = std::move(params), attempt](const Result<Unit>&) {
    if (attempt == attempt_ && automaticAttempt_) awaitingOutcome_ = true;
    return AskDone([&](auto done) {
             bridge_.up(params.authKey, params.hostname, prefs_.useSystemTun(), nullptr, done);
           })
        .Then(guard(), [this, attempt](const Result<Unit>& up) -> Pending<Unit> {
          if (up.ok()) return NothingToDo();
          const auto* channel = halvern::As<bridge::ChannelError>(up.error());
          if (!channel) {
            Log().Warning("up failed: " + up.error().Message());
            recordFailure(up.error().Message(), attempt);
            return NothingToDo();
          }
          const std::string text = channel->message.empty() ? channel->code : channel->message;
          if (channel->code != "embedded_error" || channel->message.find("already running") == std::string::npos) {
            Log().Warning("up failed: " + up.error().Message());
            recordFailure(text, attempt);
            return NothingToDo();
          }
          Log().Warning("up: the engine is already running; reading its status");
          return Ask<TunnelStatus>([&](auto done) { bridge_.status(nullptr, done); })
              .Then(guard(), [this, attempt, text](const Result<TunnelStatus>& now) {
                if (now.ok() && now->state == TunnelState::running) {
                  adoptRunning(*now);
                  return;
                }
                if (!now.ok()) Log().Warning("status sync after already-running failed: " + now.error().Message());
                recordFailure(text, attempt);
              });
        });
  });
}

void TunnelController::adoptRunning(const TunnelStatus& running) {
  status_ = running;
  lastError_.reset();
  reconnectAttempts_ = 0;
  automaticAttempt_ = false;
  cancelReconnect();
  runSelfStatusPrewarm();
  maybeRefreshPeersSnapshot(running.eventSeq, false);
  runFeatureReapply();
  notify();
}

void TunnelController::recordFailure(std::string text, uint64_t attempt) {
  lastError_ = std::move(text);
  notify();
  if (attempt == attempt_ && automaticAttempt_) automaticAttemptFailed();
}

// --- status ----------------------------------------------------------------

void TunnelController::onStatus(const TunnelStatus& next) {
  statusSeen_ = true;
  const TunnelStatus old = status_;
  const bool wasRunning = old.state == TunnelState::running;
  const bool isRunning = next.state == TunnelState::running;
  if (old.state != next.state || old.ipv4 != next.ipv4 || old.ipv6 != next.ipv6 || old.loginURL != next.loginURL ||
      old.error != next.error) {
    Log().Info(std::string("status: state=") + StateName(next.state) + " ip4=" + next.ipv4 +
               " loginURL=" + next.loginURL + " err=" + next.error);
  }
  status_ = next;
  lastError_.reset();
  if (wasRunning && !isRunning) featuresReapplied_ = false;
  if (isRunning && !next.ipv4.empty()) {
    const CachedSelfInfo info{next.ipv4, next.ipv6, next.dnsSuffix};
    if (!(info == prefs_.cachedSelfInfo())) {
      util::DebugLine("TunnelController", "caching self info: ipv4=" + info.ipv4 + " ipv6=" + info.ipv6 +
                                              " suffix=" + info.dnsSuffix);
      prefs_.saveCachedSelfInfo(info);
    }
  }
  // Every "starting" report gives the engine another 30 seconds.
  cancelTimer(watchdogTimer_);
  if (next.state == TunnelState::starting) {
    watchdogTimer_ = clock_.After(kWatchdog, [this] {
      watchdogTimer_ = 0;
      onWatchdog();
    });
  }
  const bool dropped = next.state == TunnelState::error || next.state == TunnelState::needsLogin;
  if (isRunning || dropped) {
    for (const util::Completer<util::Unit>& settled : std::exchange(settleWaiters_, {})) settled(util::Unit());
  }
  if (isRunning) {
    reconnectAttempts_ = 0;
    automaticAttempt_ = false;
    cancelReconnect();
  } else if (wasRunning && dropped) {
    scheduleReconnect();
  } else if (awaitingOutcome_ && automaticAttempt_ && (dropped || next.state == TunnelState::stopped)) {
    automaticAttemptFailed();
  }
  if (isRunning && !old.exitNodeID.empty() && next.exitNodeID.empty()) {
    util::DebugLine("TunnelController", "exit-node auto-cleared from " + old.exitNodeID + ", triggering platform reset");
    setExitNode(std::nullopt);
  }
  if (isRunning) {
    if (!wasRunning) runSelfStatusPrewarm();
    messageFlow_->refreshIncomingCount(next.eventSeq);
    maybeRefreshPeersSnapshot(next.eventSeq, old.exitNodeID != next.exitNodeID);
    messageFlow_->drain(next.eventSeq);
    maybeRefreshForwards(next.eventSeq);
    messageFlow_->resendPending();
    if (!wasRunning) {
      runFeatureReapply();
      messageFlow_->pruneOldMessages();
      messageFlow_->drainPendingPeerDeletes();
    }
  } else if (messageFlow_->forgetIncoming()) {
    lanDiscoKicked_ = false;
  }
  notify();
}

void TunnelController::onWatchdog() {
  if (status_.state != TunnelState::starting) return;
  Log().Warning("start watchdog: still starting after 30s; stopping the engine");
  TunnelStatus timedOut;
  timedOut.state = TunnelState::error;
  timedOut.controlURL = status_.controlURL;
  timedOut.hostname = status_.hostname;
  timedOut.version = status_.version;
  timedOut.loginURL = status_.loginURL;
  timedOut.ipv4 = status_.ipv4;
  timedOut.ipv6 = status_.ipv6;
  timedOut.error = "Connect timed out after 30s \u2014 try reconnecting.";
  status_ = std::move(timedOut);
  notify();
  // Scheduled before the engine's "Stopped" arrives, which then ends nothing.
  if (automaticAttempt_) automaticAttemptFailed();
  AskDone([&](auto done) { bridge_.down(nullptr, done); }).Then(guard(), [](const Result<Unit>& r) {
    if (!r.ok()) Log().Warning("watchdog down failed: " + r.error().Message());
  });
}

// --- reconnect -------------------------------------------------------------

void TunnelController::automaticAttemptFailed() {
  automaticAttempt_ = false;
  awaitingOutcome_ = false;
  scheduleReconnect();
}

void TunnelController::scheduleReconnect() {
  // A migration drops and restores the connection itself.
  if (migration_ != 0) return;
  if (reconnectAttempts_ >= kMaxReconnectAttempts) {
    Log().Warning("reconnect: giving up after " + std::to_string(reconnectAttempts_) + " attempts");
    return;
  }
  reconnectAttempts_ += 1;
  std::chrono::milliseconds delay =
      std::min(std::chrono::seconds(int64_t{1} << reconnectAttempts_), kMaxReconnectDelay);
  // After a failed migration the attempt waits for the cool-down to end.
  if (coolingDown()) delay = std::max(delay, *repairCooldownUntil_ - clock_.Now());
  Log().Info("scheduling reconnect #" + std::to_string(reconnectAttempts_) + " in " +
             std::to_string(std::chrono::duration_cast<std::chrono::seconds>(delay).count()) + "s");
  cancelReconnect();
  reconnectTimer_ = clock_.After(delay, [this] {
    reconnectTimer_ = 0;
    if (status_.state == TunnelState::running || status_.state == TunnelState::starting) return;
    Log().Info("auto-reconnect attempt #" + std::to_string(reconnectAttempts_));
    connectAttempt({.hostname = hostname_}, true);
  });
}

void TunnelController::runSelfStatusPrewarm() {
  Ask<SelfStatus>([&](auto done) { bridge_.selfStatus(nullptr, done); })
      .Then(guard(), [this](const Result<SelfStatus>& self) {
        // A self status already known is the peer refresh's to replace.
        if (!self.ok() || !(selfStatus_ == SelfStatus{})) return;
        selfStatus_ = *self;
        prefs_.setSelfNodeID(self->nodeID);
        notify();
      });
}

// --- disconnect, sign-out, logout ------------------------------------------

Pending<Unit> TunnelController::disconnect() {
  if (!alive_) return NothingToDo();
  cancelReconnect();
  automaticAttempt_ = false;
  cancelTimer(watchdogTimer_);
  lanDiscoKicked_ = false;
  if (status_.state != TunnelState::stopped) {
    status_ = TunnelStatus{};
    notify();
  }
  const Pending<Unit> proxyOff = prefs_.proxySystemProxyEnabled() || systemProxySet_
                                     ? systemProxyOff("proxy system-off on disconnect threw: ")
                                     : NothingToDo();
  return proxyOff.Then(guard(), [this](const Result<Unit>&) {
    return AskDone([&](auto done) { bridge_.down(nullptr, done); }).Then(guard(), [this](const Result<Unit>& r) {
      if (r.ok()) return;
      Log().Warning("down failed: " + r.error().Message());
      lastError_ = r.error().Message();
      notify();
    });
  });
}

Pending<Unit> TunnelController::signOut() {
  return disconnect().Then(guard(), [this](const Result<Unit>&) {
    return Ask<bridge::MaybeText>([&](auto done) { bridge_.clearRoutePrefs(nullptr, done); })
        .Then(guard(), [this](const Result<bridge::MaybeText>& r) {
          if (!r.ok()) {
            Log().Warning("clearRoutePrefs on signOut threw: " + r.error().Message());
          } else if (*r) {
            Log().Warning("clearRoutePrefs on signOut: " + **r);
          }
          prefs_.clearConnectCredentials();
          peers_.clear();
          messageFlow_->forgetIncoming();
          notify();
        });
  });
}

Pending<std::optional<std::string>> TunnelController::logout() {
  using MaybeText = std::optional<std::string>;
  if (!alive_) return Pending<MaybeText>::Ready(MaybeText());
  cancelReconnect();
  const std::string nodeId = selfStatus_.nodeID.empty() ? prefs_.selfNodeID() : selfStatus_.nodeID;
  // The service's record of this device, by identity only: a numeric id is
  // the service's own; the engine's stable id is the record's "id".
  Pending<std::string> serviceId = Pending<std::string>::Ready(bridge::isIntegerNumeral(nodeId) ? nodeId : "");
  if (!nodeId.empty() && !bridge::isIntegerNumeral(nodeId)) {
    serviceId = services_.api().getMyNodes().Then(
        guard(), [nodeId](const Result<std::vector<PeerInfo>>& nodes) -> std::string {
          if (!nodes.ok()) {
            Log().Warning("logout: resolve current corvhead node failed: " + nodes.error().Message());
            return "";
          }
          for (const PeerInfo& node : *nodes) {
            if (!node.isShared && node.id == nodeId) return node.corvheadNodeId;
          }
          Log().Info("logout: no device of the account is node " + nodeId + "; none deleted");
          return "";
        });
  }
  return serviceId.Then(guard(), [this](const Result<std::string>& id) {
    const std::string sid = id.ok() ? *id : "";
    return Ask<MaybeText>([&](auto done) { bridge_.logout(nullptr, done); })
        .Then(guard(), [this, sid](const Result<MaybeText>& out) -> Pending<MaybeText> {
          const MaybeText result = out.ok() ? *out : MaybeText(out.error().Message());
          if (sid.empty()) return Pending<MaybeText>::Ready(result);
          return services_.api().deleteMyNode(sid).Then(guard(), [sid, result](const Result<Unit>& deleted) {
            if (deleted.ok()) {
              Log().Info("logout: deleted corvhead node " + sid);
            } else {
              Log().Warning("logout: delete corvhead node " + sid + " failed: " + deleted.error().Message());
            }
            return result;
          });
        });
  });
}

// --- exit node and system proxy --------------------------------------------

Pending<std::optional<BridgeError>> TunnelController::setExitNode(std::optional<std::string> peerId) {
  using Outcome = std::optional<BridgeError>;
  if (!alive_) return Pending<Outcome>::Ready(Outcome());
  const std::string id = peerId.value_or("");
  return Ask<Outcome>([&](auto done) { bridge_.setExitNode(id, nullptr, done); })
      .Then(guard(), [this, id](const Result<Outcome>& r) -> Pending<Outcome> {
        if (!r.ok()) {
          const auto* channel = halvern::As<bridge::ChannelError>(r.error());
          return Pending<Outcome>::Ready(
              BridgeError{channel ? channel->code : "", channel ? channel->message : r.error().Message()});
        }
        if (*r) return Pending<Outcome>::Ready(*r);
        if (status_.exitNodeID != id) status_ = status_.copyWith(id);
        if (selfStatus_.exitNode != id) selfStatus_ = selfStatus_.copyWith(id);
        notify();
        return syncSystemProxyForExit(!id.empty()).Then(guard(), [](const Result<Unit>&) { return Outcome(); });
      });
}

Pending<Unit> TunnelController::syncSystemProxyForExit(bool on) {
  if (!on) return systemProxyOff("exit-node proxy restore threw: ");
  if (status_.state != TunnelState::running) return NothingToDo();
  const std::string mode = prefs_.proxyMode().empty() ? "both" : prefs_.proxyMode();
  return Ask<bridge::ProxyStatus>(
             [&](auto done) { bridge_.startProxy(mode, prefs_.proxyEffectiveListenAddr(), nullptr, done); })
      .Then(guard(), [this](const Result<bridge::ProxyStatus>& proxy) -> Pending<Unit> {
        if (!proxy.ok()) {
          Log().Warning("exit-node proxy setup threw: " + proxy.error().Message());
          return NothingToDo();
        }
        if (!proxy->running || proxy->addr.empty()) {
          Log().Warning("exit-node proxy unavailable: " + proxy->error);
          return NothingToDo();
        }
        return systemProxyOn(proxy->addr, "exit-node system proxy was not applied", "exit-node proxy setup threw: ");
      });
}

Pending<Unit> TunnelController::systemProxyOn(std::string addr, std::string notAppliedLog, std::string failureLog) {
  return Ask<bridge::ProxySystemProxyResult>([&](auto done) { bridge_.setSystemProxy(true, addr, nullptr, done); })
      .Then(guard(), [this, notAppliedLog, failureLog](const Result<bridge::ProxySystemProxyResult>& r) {
        if (!r.ok()) {
          Log().Warning(failureLog + r.error().Message());
          return;
        }
        if (r->applied) {
          systemProxySet_ = true;
          return;
        }
        Log().Warning(notAppliedLog + " (available=" + (r->available ? "true" : "false") +
                      "): " + (r->error.empty() ? "unknown error" : r->error));
      });
}

Pending<Unit> TunnelController::systemProxyOff(std::string failureLog) {
  return Ask<bridge::ProxySystemProxyResult>([&](auto done) { bridge_.setSystemProxy(false, "", nullptr, done); })
      .Then(guard(), [this, failureLog](const Result<bridge::ProxySystemProxyResult>& r) {
        if (r.ok()) {
          systemProxySet_ = false;
        } else {
          Log().Warning(failureLog + r.error().Message());
        }
      });
}

// --- getters ---------------------------------------------------------------

std::string TunnelController::effectiveExitNodeID() const {
  if (statusSeen_ || !status_.exitNodeID.empty()) return status_.exitNodeID;
  return selfStatus_.exitNode;
}

std::optional<std::string> TunnelController::exitNodeName() const {
  const std::string id = effectiveExitNodeID();
  if (id.empty()) return std::nullopt;
  for (const PeerInfo& peer : peers_) {
    if (peer.id != id) continue;
    return peer.displayName().empty() ? peer.hostname : peer.displayName();
  }
  return id;
}

int TunnelController::onlinePeerCount() const {
  if (status_.state != TunnelState::running) return 0;
  return static_cast<int>(std::count_if(peers_.begin(), peers_.end(), [](const PeerInfo& p) { return p.online; }));
}

std::optional<std::string> TunnelController::friendlyError() const {
  return state::friendlyError(lastError_, status_.error);
}

void TunnelController::clearError() {
  if (!lastError_) return;
  lastError_.reset();
  notify();
}

}  // namespace velmora::state
