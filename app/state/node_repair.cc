// TunnelController's node repair: a stray or duplicate registration of this
// device moves to the signed-in account through the service's migrate-node
// call, and the engine reconnects with the key it returns. One migration at
// a time; a failed one blocks reconnects and further migrations for 30
// seconds, after which both checks run again.
#include "app/state/node_repair.h"

#include <algorithm>
#include <cctype>

#include "app/state/tunnel_controller.h"
#include "app/util/logger.h"
#include "app/util/with_timeout.h"

namespace velmora::state {

using halvern::Result;
using util::Log;
using util::Pending;
using util::Unit;

bool hasConflictingSelfRegistration(const std::vector<PeerInfo>& peers, const SelfStatus& self) {
  if (self.nodeID.empty()) return false;
  return std::any_of(peers.begin(), peers.end(), [&](const PeerInfo& p) {
    return p.id == self.nodeID && (p.ipv4 != self.ipv4 || p.ipv6 != self.ipv6);
  });
}

bool isGuestOwnerName(std::string_view name) {
  constexpr std::string_view kSuffix = "-guest";
  if (name.size() < 1 + 1 + kSuffix.size() || name.front() != 'u' || !name.ends_with(kSuffix)) return false;
  const std::string_view digits = name.substr(1, name.size() - 1 - kSuffix.size());
  return std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

bool TunnelController::coolingDown() const { return repairCooldownUntil_ && clock_.Now() < *repairCooldownUntil_; }

void TunnelController::maybeRepairDuplicateNode(SelfStatus self, std::vector<PeerInfo> peers) {
  if (!alive_ || migration_ != 0 || status_.state != TunnelState::running ||
      !hasConflictingSelfRegistration(peers, self)) {
    return;
  }
  currentUserLookup_().Then(guard(), [this, self](const Result<std::optional<services::AuthUser>>& user) {
    if (!user.ok() || !*user || coolingDown()) return;
    if (lastMigrationAt_ && clock_.Now() - *lastMigrationAt_ < kRepairCooldown) return;
    migrateAndReconnect(self, std::nullopt);
  });
}

void TunnelController::maybeHealGuestNode(SelfStatus self) {
  if (!alive_ || migration_ != 0 || status_.state != TunnelState::running || self.nodeID.empty() ||
      !isGuestOwnerName(self.userName)) {
    return;
  }
  currentUserLookup_().Then(guard(), [this, self](const Result<std::optional<services::AuthUser>>& user) {
    if (!user.ok() || !*user || (*user)->isGuest) return;
    migrateAndReconnect(self, (*user)->email);
  });
}

Pending<Unit> TunnelController::migrateCurrentNodeAfterSignIn() {
  if (!alive_ || selfStatus_.nodeID.empty() || migration_ != 0 || status_.state != TunnelState::running) {
    return Pending<Unit>::Ready(Unit());
  }
  return migrateAndReconnect(selfStatus_, std::nullopt);
}

Pending<Unit> TunnelController::migrateAndReconnect(SelfStatus self, std::optional<std::string> targetEmail) {
  if (migration_ != 0) return Pending<Unit>::Ready(Unit());
  const uint64_t id = ++lastMigrationId_;
  migration_ = id;
  return runNodeMigration(std::move(self), std::move(targetEmail)).Then(guard(), [this, id](const Result<Unit>& r) {
    if (migration_ == id) migration_ = 0;
    return r;
  });
}

Pending<Unit> TunnelController::runNodeMigration(SelfStatus self, std::optional<std::string> targetEmail) {
  return currentUserLookup_().Then(
      guard(), [this, self, targetEmail](const Result<std::optional<services::AuthUser>>& user) -> Pending<Unit> {
        const std::chrono::milliseconds now = clock_.Now();
        if (!user.ok() || !*user || (repairCooldownUntil_ && now < *repairCooldownUntil_)) {
          scheduleNodeRepairRetry();
          return Pending<Unit>::Ready(Unit());
        }
        lastMigrationAt_ = now;
        cancelTimer(repairRetryTimer_);
        Log().Warning("node-repair: migrating node " + self.nodeID + " at " + self.ipv4 +
                      (targetEmail ? " to " + *targetEmail : " to remove duplicate registration"));
        return util::WithTimeout(clock_, migrateNodeCall_(self.nodeID), kMigrateLimit)
            .Then(guard(), [this](const Result<services::ConnectParams>& params) -> Pending<Unit> {
              if (!params.ok()) {
                migrationFailed(params.error().Message());
                return Pending<Unit>::Ready(Unit());
              }
              const std::string key = params->authKey;
              return disconnect()
                  .Then(guard(), [this, key](const Result<Unit>&) { return connect({.authKey = key}); })
                  .Then(guard(), [this](const Result<Unit>&) -> Pending<Unit> {
                    if (lastError_) {
                      migrationFailed(*lastError_);
                      return Pending<Unit>::Ready(Unit());
                    }
                    // The engine reports its progress after up has returned.
                    return untilSettled().Then(guard(), [this](const Result<Unit>&) {
                      if (status_.state != TunnelState::running) {
                        migrationFailed(lastError_.value_or("device did not reconnect"));
                        return;
                      }
                      lastError_.reset();
                      repairCooldownUntil_.reset();
                      scheduleNodeRepairRetry();
                    });
                  });
            });
      });
}

Pending<Unit> TunnelController::untilSettled() {
  if (status_.state != TunnelState::starting && status_.state != TunnelState::stopped) {
    return Pending<Unit>::Ready(Unit());
  }
  util::Completer<Unit> settled;
  settleWaiters_.push_back(settled);
  return util::WithTimeout(clock_, settled.pending(), kWatchdog);
}

void TunnelController::migrationFailed(const std::string& why) {
  repairCooldownUntil_ = clock_.Now() + kRepairCooldown;
  lastError_ = "device_recovery_failed";
  Log().Warning("node-repair: automatic migration failed: " + why);
  notify();
  scheduleNodeRepairRetry();
}

void TunnelController::scheduleNodeRepairRetry() {
  cancelTimer(repairRetryTimer_);
  if (!repairCooldownUntil_) return;
  const std::chrono::milliseconds left = std::max(*repairCooldownUntil_ - clock_.Now(), std::chrono::milliseconds(1));
  repairRetryTimer_ = clock_.After(left, [this] {
    repairRetryTimer_ = 0;
    maybeRepairDuplicateNode(selfStatus_, peers_);
    maybeHealGuestNode(selfStatus_);
  });
}

}  // namespace velmora::state
