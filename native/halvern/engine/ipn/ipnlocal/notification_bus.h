// File: ipn/ipnlocal/notification_bus.h
//
// notificationBus: the sessions that watch the backend's notifications
// (local API clients and in-process watchers), and what the bus keeps for a
// watcher that joins later: the last client version. The backend builds
// each notification, and each session's initial one, from its own state;
// the bus registers the sessions, fits a notification to each (its mask,
// the user profiles and self node it was already sent, peer patches it did
// not ask for), and deals with a session that falls behind: it suspends it,
// holds the sender for a bounded time, or closes it, as the session asked.
//
// Thread safety. Any method may be called from any task. mu_ guards the
// registry, the changing part of every session (what it was last sent,
// whether it is suspended) and the client version. Lock order: the
// backend's mu_, then mu_, then the node backend's lock: the backend sends
// with its mu_ held, so that every watcher sees notifications in one order,
// and a peer patch is fitted to a session through the Host's node lookup.
// While holding mu_ the bus calls nothing of its Host but that lookup, the
// log function and the clock. A blocking in-process watcher holds the
// sender at most 10 seconds.
//
// Lifetime. A member of the backend. A session is shared with the watch
// call that made it, which leaves the bus when it ends.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/mutex.h"
#include "corvcfg/map.h"
#include "corvcfg/node.h"
#include "ipn/ipnauth/actor.h"
#include "ipn/login_profile.h"
#include "ipn/notify.h"
#include "qvtime/clock.h"
#include "runtime/chan.h"
#include "runtime/context.h"
#include "types/logger/logger.h"

namespace halvern::ipnlocal {

// Who a notification is for: a user (empty: any) and a client of that user
// (NoClientID: any).
struct notificationTarget {
  ipn::WindowsUserID userID;
  ipnauth::ClientID clientID;

  bool match(const ipnauth::Actor* owner) const;
};

// Every session, also those without an owner.
const notificationTarget& allClients();
notificationTarget toNotificationTarget(const ipnauth::Actor* actor);

// Registers the watch metrics (once per process).
void registerWatchMetrics();

// Whether a watch asks for peer changes in any form.
bool watchWantsPeers(ipn::NotifyWatchOpt m);

// One watch. The queue synchronises itself; the fields above the line are
// set before the session is registered and only read afterwards; those
// below are the bus's, guarded by its mu_.
struct watchSession {
  static constexpr size_t kQueueSize = 128;

  Chan<std::shared_ptr<const ipn::Notify>> ch{kQueueSize};
  Context ctx;
  CancelFunc cancel;
  std::shared_ptr<const ipnauth::Actor> owner;
  std::string sessionID;
  ipn::NotifyWatchOpt mask;
  ipn::WindowsUserID policyUID;
  // ----
  std::map<corvcfg::UserID, corvcfg::UserProfileView> lastSentUserProfile;
  corvcfg::NodeView lastSentSelf;
  bool suspended = false;
};

class notificationBus {
 public:
  // What the bus needs of the backend; set once, then only read.
  struct Host {
    logger::Logf logf;
    std::shared_ptr<qvtime::Clock> clock;
    // A peer of the current map; invalid when there is none.
    std::function<corvcfg::NodeView(corvcfg::NodeID)> nodeByID;
  };

  explicit notificationBus(Host host) : host_(std::move(host)) {}
  notificationBus(const notificationBus&) = delete;
  notificationBus& operator=(const notificationBus&) = delete;

  // Registers sess under its ID; the watch gauge counts it until Leave.
  void Add(std::shared_ptr<watchSession> sess) HV_EXCLUDES(mu_);
  // The watch of sess ended: forgets sess unless the bus already closed it.
  void Leave(const std::shared_ptr<watchSession>& sess) HV_EXCLUDES(mu_);
  // Null when no session has the ID.
  std::shared_ptr<watchSession> Find(const std::string& id) const HV_EXCLUDES(mu_);
  bool Has(const std::string& id) const HV_EXCLUDES(mu_);
  size_t Size() const HV_EXCLUDES(mu_);
  // Whether some session asks for peer changes.
  bool AnyWantsPeers() const HV_EXCLUDES(mu_);
  // Ends the watch of the session with the ID, if there is one.
  void Cancel(const std::string& id) HV_EXCLUDES(mu_);

  // Sends n, fitted to each, to every session t matches that is not
  // suspended.
  void Send(const std::shared_ptr<const ipn::Notify>& n, const notificationTarget& t) HV_EXCLUDES(mu_);
  // Sends n, fitted, to sess alone unless it is suspended; never waits.
  void SendTo(watchSession& sess, const std::shared_ptr<const ipn::Notify>& n) HV_EXCLUDES(mu_);
  // Starts sess afresh: forgets what it was sent, ends its suspension and
  // empties its queue; false when sess is no longer registered.
  bool Restart(const std::shared_ptr<watchSession>& sess) HV_EXCLUDES(mu_);

  // The last client version the coordination server announced.
  void SetClientVersion(const corvcfg::ClientVersion& v) HV_EXCLUDES(mu_);
  std::optional<corvcfg::ClientVersion> ClientVersion() const HV_EXCLUDES(mu_);

 private:
  std::shared_ptr<const ipn::Notify> fitLocked(watchSession& sess, const std::shared_ptr<const ipn::Notify>& n)
      HV_REQUIRES(mu_);
  void suspendLocked(watchSession& sess) HV_REQUIRES(mu_);
  void closeLocked(const std::shared_ptr<watchSession>& sess) HV_REQUIRES(mu_);

  const Host host_;
  mutable Mutex mu_;
  std::map<std::string, std::shared_ptr<watchSession>> sessions_ HV_GUARDED_BY(mu_);
  std::optional<corvcfg::ClientVersion> clientVersion_ HV_GUARDED_BY(mu_);
};

}  // namespace halvern::ipnlocal
