// Shared by the backend's sources: the watch session record, the
// notification targets and the exit node choice in prefs.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "corvcfg/node.h"
#include "ipn/ipnauth/actor.h"
#include "ipn/ipnlocal/local_backend.h"
#include "ipn/notify.h"
#include "runtime/chan.h"
#include "runtime/context.h"

namespace halvern::ipnlocal {

// Who a notification is for: a user (empty: any) and a client of that user
// (NoClientID: any).
struct LocalBackend::notificationTarget {
  ipn::WindowsUserID userID;
  ipnauth::ClientID clientID;

  bool match(const ipnauth::Actor* owner) const;
};

// Registers the watch metrics (once per process).
void registerWatchMetrics();

// Every session, also those without an owner.
const LocalBackend::notificationTarget& allClients();
LocalBackend::notificationTarget toNotificationTarget(const ipnauth::Actor* actor);

// One registered watcher. Every field but the queue, the context and the
// constants is guarded by the backend's mu_.
struct LocalBackend::watchSession {
  static constexpr size_t kQueueSize = 128;

  Chan<std::shared_ptr<const ipn::Notify>> ch{kQueueSize};
  Context ctx;
  CancelFunc cancel;
  std::shared_ptr<const ipnauth::Actor> owner;
  std::string sessionID;
  ipn::NotifyWatchOpt mask;
  std::map<corvcfg::UserID, corvcfg::UserProfileView> lastSentUserProfile;
  corvcfg::NodeView lastSentSelf;
  ipn::WindowsUserID policyUID;
  bool suspended = false;
};

// The exit node ID that asks for automatic selection before a peer is chosen.
const corvcfg::StableNodeID& unresolvedAutoExitNode();
// Makes id the exit node, by ID only (any exit node address is dropped); true
// when p changed.
bool setExitNodeByID(ipn::Prefs& p, const corvcfg::StableNodeID& id);

}  // namespace halvern::ipnlocal
