// File: app/state/tunnel_controller.h
//
// `TunnelController`: the main window's one connection controller. It
// brings this device onto the corvnet through the window's `Halvern`
// client (with the service's connect key and host name when signed in),
// follows every status document, stops a start that hangs, reconnects
// after a drop with a growing delay, moves a stray registration of this
// device to the signed-in account, and after each connect hands the user's
// features and public tunnels to the engine again.
//
//   TunnelController tunnel(Halvern::instance(0), AppServices::of(0), prefs, clock);
//   tunnel.AddListener([&] { card.show(tunnel.status(), tunnel.friendlyError()); });
//   tunnel.connect();
//
// Operations never fail outward: a failure lands in lastError() (shown as
// friendlyError()). Everything runs on the GUI thread as continuations
// guarded on the controller, and timers run on the given clock; nothing
// runs once dispose() (or the destructor) has run. The status handling
// never waits. The auth key is never logged.
#pragma once

#include <QObject>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/bridge/halvern/halvern.h"
#include "app/bridge/halvern/network_records.h"
#include "app/bridge/halvern/records.h"
#include "app/services/app_services.h"
#include "app/services/auth_service.h"
#include "app/state/app_prefs.h"
#include "app/state/connection_seams.h"
#include "app/util/change_notifier.h"
#include "app/util/pending.h"
#include "app/util/ui_clock.h"

namespace velmora::state {

using bridge::BridgeError;
using bridge::PeerInfo;
using bridge::SelfStatus;
using bridge::TunnelState;
using bridge::TunnelStatus;

// The name of a state, as in logs: "TunnelState.running".
std::string TunnelStateText(TunnelState state);

// Test seams and the neighbours the controller drives; each left empty
// takes its default.
struct TunnelControllerSeams {
  std::optional<TunnelStatus> initialStatus;  // none: the stopped status
  std::unique_ptr<ForwardsReplay> forwards;   // none: nothing to replay
  std::unique_ptr<MessageFlow> messageFlow;   // none: no message upkeep
  MessagesStore* messages = nullptr;
  // none: the auth service's migrateNode and currentUser.
  std::function<util::Pending<services::ConnectParams>(const std::string& nodeId)> migrateNodeCall;
  std::function<util::Pending<std::optional<services::AuthUser>>()> currentUserLookup;
};

struct ConnectOptions {
  std::string authKey;                  // used when the service gives none
  std::optional<std::string> hostname;  // none: the custom or default name
};

class TunnelController final : public util::ChangeNotifier {
 public:
  static constexpr std::chrono::seconds kWatchdog{30};
  static constexpr std::chrono::seconds kPreConnectDownLimit{10};
  static constexpr std::chrono::seconds kMigrateLimit{30};
  static constexpr std::chrono::seconds kRepairCooldown{30};
  static constexpr int kMaxReconnectAttempts = 10;
  static constexpr std::chrono::seconds kMaxReconnectDelay{30};
  static constexpr std::chrono::seconds kPeersRefreshSpacing{3};
  static constexpr std::chrono::seconds kForwardsRefreshSpacing{5};
  static constexpr std::chrono::seconds kLanPingTimeout{2};

  TunnelController(bridge::Halvern& bridge, services::AppServices& services, AppPrefs& prefs, util::UiClock& clock,
                   TunnelControllerSeams seams = {});
  ~TunnelController() override;

  // Connection.
  util::Pending<util::Unit> connect(ConnectOptions options = {});
  util::Pending<util::Unit> disconnect();
  util::Pending<util::Unit> signOut();
  // The engine's logout error, or none.
  util::Pending<std::optional<std::string>> logout();
  // none clears the exit node.
  util::Pending<std::optional<BridgeError>> setExitNode(std::optional<std::string> peerId);
  // Stops every timer, subscription and continuation; ends notification.
  void dispose();

  // What the screens read.
  const TunnelStatus& status() const { return status_; }
  const SelfStatus& selfStatus() const { return selfStatus_; }
  const std::vector<PeerInfo>& peers() const { return peers_; }
  const std::optional<std::string>& lastError() const { return lastError_; }
  const std::string& hostname() const { return hostname_; }
  int reconnectAttempts() const { return reconnectAttempts_; }
  std::string effectiveExitNodeID() const;
  std::optional<std::string> exitNodeName() const;
  int onlinePeerCount() const;
  // The engine's live feature state may be shown only while this holds.
  bool featuresReapplied() const { return featuresReapplied_; }
  MessagesStore* messages() const { return messages_; }
  int unreadIncomingCount() const { return messageFlow_->unreadIncomingCount(); }
  void markIncomingSeen() { messageFlow_->markIncomingSeen(); }

  // Errors in plain words.
  std::optional<std::string> friendlyError() const;
  void clearError();

  // Node repair: moves this device's registration to the signed-in account.
  util::Pending<util::Unit> migrateCurrentNodeAfterSignIn();
  // Approves this device's exit routes at the service: an error text, or
  // none on success or when there is nothing to approve.
  util::Pending<std::optional<std::string>> approveOwnExitRoutes();

 private:
  // Connection (tunnel_controller.cc).
  struct Resolved {
    std::string authKey;
    std::string hostname;
  };
  util::Pending<util::Unit> connectAttempt(ConnectOptions options, bool automatic);
  util::Pending<Resolved> resolveConnectParams(std::string authKey, std::string hostname);
  util::Pending<util::Unit> bringUp(Resolved params, uint64_t attempt);
  void adoptRunning(const TunnelStatus& running);
  void recordFailure(std::string text, uint64_t attempt);
  void onStatus(const TunnelStatus& next);
  void onWatchdog();
  void scheduleReconnect();
  void automaticAttemptFailed();
  void cancelReconnect();
  void cancelTimer(util::UiClock::TimerId& id);
  void runSelfStatusPrewarm();
  util::Pending<util::Unit> syncSystemProxyForExit(bool on);
  util::Pending<util::Unit> systemProxyOff(std::string failureLog);
  // Sets the system proxy to the local proxy's address; the texts begin
  // the log lines of its failures.
  util::Pending<util::Unit> systemProxyOn(std::string addr, std::string notAppliedLog, std::string failureLog);

  // Node repair (node_repair.cc).
  void maybeRepairDuplicateNode(SelfStatus self, std::vector<PeerInfo> peers);
  void maybeHealGuestNode(SelfStatus self);
  util::Pending<util::Unit> migrateAndReconnect(SelfStatus self, std::optional<std::string> targetEmail);
  util::Pending<util::Unit> runNodeMigration(SelfStatus self, std::optional<std::string> targetEmail);
  void migrationFailed(const std::string& why);
  // Completes once the engine has left its start (or at most 30 s on).
  util::Pending<util::Unit> untilSettled();
  void scheduleNodeRepairRetry();
  bool coolingDown() const;

  // Feature re-apply (feature_reapply.cc).
  void runFeatureReapply();
  util::Pending<util::Unit> reapplyDeskStreamPref();
  util::Pending<util::Unit> reapplyMeshExecPref();
  util::Pending<util::Unit> reapplyProxyPref();
  util::Pending<util::Unit> reapplyPublicAccess();
  void maybeRefreshPeersSnapshot(int64_t eventSeq, bool force);
  void refreshOwedPeers();
  void maybeKickLanDisco(const std::vector<PeerInfo>& peers);
  void maybeRefreshForwards(int64_t eventSeq);

  void notify() const;
  QObject* guard() const { return alive_.get(); }

  bridge::Halvern& bridge_;
  services::AppServices& services_;
  AppPrefs& prefs_;
  util::UiClock& clock_;
  std::unique_ptr<ForwardsReplay> forwards_;
  std::unique_ptr<MessageFlow> messageFlow_;
  MessagesStore* messages_;
  std::function<util::Pending<services::ConnectParams>(const std::string&)> migrateNodeCall_;
  std::function<util::Pending<std::optional<services::AuthUser>>()> currentUserLookup_;
  // Continuations are guarded on it; dispose() deletes it.
  std::unique_ptr<QObject> alive_;
  bridge::Subscription statusSubscription_;
  int authListener_ = 0;

  TunnelStatus status_;
  SelfStatus selfStatus_;
  std::vector<PeerInfo> peers_;
  std::optional<std::string> lastError_;
  std::string hostname_;
  bool statusSeen_ = false;

  // Reconnect: the automatic attempt that runs, if any, is attempt_ while
  // automaticAttempt_ holds; each connect takes a new attempt number, so a
  // late outcome of an older one is ignored.
  int reconnectAttempts_ = 0;
  util::UiClock::TimerId reconnectTimer_ = 0;
  util::UiClock::TimerId watchdogTimer_ = 0;
  uint64_t attempt_ = 0;
  bool automaticAttempt_ = false;
  // The automatic attempt has reached `up`: from now on a status short of
  // running ends it.
  bool awaitingOutcome_ = false;
  // This controller turned the system proxy on (for an exit node or by the
  // preference), so it turns it off again.
  bool systemProxySet_ = false;

  // Node repair.
  uint64_t migration_ = 0;  // the migration in flight; 0: none
  uint64_t lastMigrationId_ = 0;
  std::optional<std::chrono::milliseconds> lastMigrationAt_;
  std::optional<std::chrono::milliseconds> repairCooldownUntil_;
  util::UiClock::TimerId repairRetryTimer_ = 0;
  std::vector<util::Completer<util::Unit>> settleWaiters_;

  // Feature re-apply and the refresh gates.
  bool featuresReapplied_ = false;
  int64_t lastPeersSeq_ = -1;
  std::optional<std::chrono::milliseconds> lastPeersAt_;
  bool peersRefreshInFlight_ = false;
  // A status that came while a refresh ran or too soon after one: the
  // peers it may bring are fetched once that allows.
  std::optional<int64_t> owedPeersSeq_;
  util::UiClock::TimerId owedPeersTimer_ = 0;
  bool lanDiscoKicked_ = false;
  int64_t lastForwardsSeq_ = -1;
  std::optional<std::chrono::milliseconds> lastForwardsAt_;
  bool forwardsRefreshInFlight_ = false;
};

}  // namespace velmora::state
