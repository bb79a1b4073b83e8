/*
 * Fans each notification out to the registered sessions through bounded queues. Send copies the
 * list of sessions, skips suspended or unmatched ones, has fitLocked tailor the shared
 * notification, and tries to queue the result without waiting. When the queue is full, the
 * session's mask decides between a timed wait, suspendLocked and closeLocked. Restart brings a
 * suspended session back.
 */
#include "ipn/ipnlocal/notification_bus.h"

#include <vector>

#include "util/clientmetric/clientmetric.h"
#include "version/version.h"

namespace halvern::ipnlocal {

namespace {

struct watchMetrics {
  clientmetric::Metric* current = clientmetric::NewGauge("localbackend_current_watch_ipn_bus");
  clientmetric::Metric* behindBlocked = clientmetric::NewCounter("localbackend_watch_ipn_bus_behind_blocked");
  clientmetric::Metric* behindSuspended = clientmetric::NewCounter("localbackend_watch_ipn_bus_behind_suspended");
  clientmetric::Metric* behindClosed = clientmetric::NewCounter("localbackend_watch_ipn_bus_behind_closed");
};

// The metrics are created on the first call and never freed, so they stay usable while the process
// shuts down.
const watchMetrics& wmetrics() {
  static const watchMetrics& m = *new watchMetrics();
  return m;
}

// How long a blocking (in-process) watcher may hold the sender.
constexpr Duration kBlockedSenderLimit = 10 * kSecond;

template <typename T>
void drain(const Chan<T>& ch) {
  T v;
  while (ch.TryRecv(&v)) {
  }
}

}  // namespace

void registerWatchMetrics() { (void)wmetrics(); }

// Patches alone count as wanting peers, so such a session also keeps PeersChanged, PeersRemoved
// and user profiles in fitLocked.
bool watchWantsPeers(ipn::NotifyWatchOpt m) {
  return m.Has(ipn::NotifyPeerChanges) || m.Has(ipn::NotifyPeerPatches);
}

const notificationTarget& allClients() {
  static const notificationTarget& t = *new notificationTarget();
  return t;
}

notificationTarget toNotificationTarget(const ipnauth::Actor* actor) {
  if (actor == nullptr) return allClients();
  return {actor->UserID(), actor->Client().first};
}

// A target without user and client matches even a session that has no owner; any narrower target
// needs one. With userID "u1" and NoClientID, every session of u1 matches; with a client ID set as
// well, the owner must also report exactly that client.
bool notificationTarget::match(const ipnauth::Actor* owner) const {
  if (userID.empty() && clientID == ipnauth::NoClientID) return true;
  if (owner == nullptr) return false;
  if (!userID.empty() && userID != owner->UserID()) return false;
  if (clientID == ipnauth::NoClientID) return true;
  auto [cid, ok] = owner->Client();
  return ok && cid == clientID;
}

void notificationBus::Add(std::shared_ptr<watchSession> sess) {
  {
    MutexLock l(mu_);
    const std::string id = sess->sessionID;
    sessions_[id] = std::move(sess);
  }
  wmetrics().current->Add(1);
}

void notificationBus::Leave(const std::shared_ptr<watchSession>& sess) {
  {
    MutexLock l(mu_);
    auto it = sessions_.find(sess->sessionID);
    // The pointer is compared as well as the ID, so a different session registered under the same
    // ID is not removed by mistake. The gauge drops below in either case, because closeLocked does
    // not touch it.
    if (it != sessions_.end() && it->second == sess) sessions_.erase(it);
  }
  wmetrics().current->Add(-1);
}

std::shared_ptr<watchSession> notificationBus::Find(const std::string& id) const {
  MutexLock l(mu_);
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second;
}

bool notificationBus::Has(const std::string& id) const {
  MutexLock l(mu_);
  return sessions_.contains(id);
}

size_t notificationBus::Size() const {
  MutexLock l(mu_);
  return sessions_.size();
}

bool notificationBus::AnyWantsPeers() const {
  MutexLock l(mu_);
  for (const auto& [id, sess] : sessions_) {
    if (watchWantsPeers(sess->mask)) return true;
  }
  return false;
}

void notificationBus::Cancel(const std::string& id) {
  MutexLock l(mu_);
  auto it = sessions_.find(id);
  // Runs with mu_ held, so the cancel function must not call back into the bus. The session stays
  // registered until its watch calls Leave.
  if (it != sessions_.end() && it->second->cancel) it->second->cancel();
}

void notificationBus::Send(const std::shared_ptr<const ipn::Notify>& n, const notificationTarget& t) {
  MutexLock l(mu_);
  // Closing a session removes it from the registry.
  std::vector<std::shared_ptr<watchSession>> sessions;
  sessions.reserve(sessions_.size());
  for (const auto& [id, s] : sessions_) sessions.push_back(s);
  for (const auto& sess : sessions) {
    if (sess->suspended || !t.match(sess->owner.get())) continue;
    // Fitting records profiles and self node as sent before the queue has accepted them. A session
    // that then misses the notification is suspended or closed, unless its watch has ended, and
    // Restart wipes the record.
    auto sn = fitLocked(*sess, n);
    if (sess->ch.TrySend(sn)) continue;
    if (sess->mask.Has(ipn::NotifyInProcessNoDisconnect)) {
      wmetrics().behindBlocked->Add(1);
      // The sender holds the backend's lock while a stuck consumer sleeps,
      // so the wait is bounded.
      qvtime::Timer timer = host_.clock->NewTimer(kBlockedSenderLimit);
      const int r = Select(halvern::Send(sess->ch, sn), Recv(sess->ctx.Done()), Recv(timer.C));
      timer.ctl->Stop();
      // Result 0 means the notification was queued and 1 that the watch's context ended, which
      // leaves the removal to Leave. Only 2, the timer, closes the session here.
      if (r == 2) {
        wmetrics().behindClosed->Add(1);
        host_.logf("IPN bus watcher %s blocked the sender for 10s; closing the watch", sess->sessionID);
        closeLocked(sess);
      }
    } else if (sess->mask.Has(ipn::NotifySuspendWhenBehind)) {
      wmetrics().behindSuspended->Add(1);
      host_.logf("IPN bus watcher %s fell behind; suspending it", sess->sessionID);
      suspendLocked(*sess);
    } else {
      wmetrics().behindClosed->Add(1);
      host_.logf("IPN bus watcher %s fell behind; closing the watch", sess->sessionID);
      closeLocked(sess);
    }
  }
}

void notificationBus::SendTo(watchSession& sess, const std::shared_ptr<const ipn::Notify>& n) {
  MutexLock l(mu_);
  if (sess.suspended) return;
  (void)sess.ch.TrySend(fitLocked(sess, n));
}

// All of this happens under one hold of mu_, so no Send can slip a notification in between
// forgetting the record and emptying the queue. The drain also discards a suspension notice that
// was not yet read.
bool notificationBus::Restart(const std::shared_ptr<watchSession>& sess) {
  MutexLock l(mu_);
  auto it = sessions_.find(sess->sessionID);
  if (it == sessions_.end() || it->second != sess) return false;
  sess->lastSentUserProfile.clear();
  sess->lastSentSelf = corvcfg::NodeView();
  sess->suspended = false;
  drain(sess->ch);
  return true;
}

void notificationBus::SetClientVersion(const corvcfg::ClientVersion& v) {
  MutexLock l(mu_);
  clientVersion_ = v;
}

std::optional<corvcfg::ClientVersion> notificationBus::ClientVersion() const {
  MutexLock l(mu_);
  return clientVersion_;
}

void notificationBus::suspendLocked(watchSession& sess) {
  sess.suspended = true;
  // The queue was full, so it is emptied first to make room for the notice. Senders in the bus
  // hold mu_, so none of them can refill it in between.
  drain(sess.ch);
  auto n = std::make_shared<ipn::Notify>();
  n->Version = version::Long();
  n->Suspended = true;
  sess.ch.TrySend(std::move(n));
}

void notificationBus::closeLocked(const std::shared_ptr<watchSession>& sess) {
  // Erased first so that later Sends no longer find the session. The drain makes room for the
  // error message, which must be queued before the channel is closed.
  sessions_.erase(sess->sessionID);
  drain(sess->ch);
  auto n = std::make_shared<ipn::Notify>();
  n->Version = version::Long();
  n->ErrMessage = "IPN bus consumer fell behind; closing watch";
  sess->ch.TrySend(std::move(n));
  sess->ch.Close();
}

std::shared_ptr<const ipn::Notify> notificationBus::fitLocked(watchSession& sess,
                                                              const std::shared_ptr<const ipn::Notify>& n) {
  const bool wantPeers = watchWantsPeers(sess.mask);
  const bool wantPatches = sess.mask.Has(ipn::NotifyPeerPatches);
  std::shared_ptr<ipn::Notify> c;
  // Copies on first write: n is shared by all receiving sessions and must not be changed. A
  // session that needs no change gets n itself.
  auto mut = [&]() -> ipn::Notify& {
    if (!c) c = std::make_shared<ipn::Notify>(*n);
    return *c;
  };
  if (n->SelfChange.Valid()) {
    const auto& s = n->SelfChange;
    const auto& last = sess.lastSentSelf;
    // A different self node or user makes the profile record stale. This must come before the
    // profiles are handled, so that those in the same notification are compared with an empty
    // record and go out in full.
    if (!last.Valid() || last->ID != s->ID || last->StableID != s->StableID || last->User != s->User) {
      sess.lastSentUserProfile.clear();
    }
    sess.lastSentSelf = s;
  }
  if (n->UserProfiles) {
    if (!wantPeers) {
      mut().UserProfiles = std::nullopt;
    } else {
      std::map<corvcfg::UserID, corvcfg::UserProfileView> changed;
      for (const auto& [id, up] : *n->UserProfiles) {
        auto it = sess.lastSentUserProfile.find(id);
        if (it != sess.lastSentUserProfile.end() && it->second.Equal(up)) continue;
        sess.lastSentUserProfile[id] = up;
        changed[id] = up;
      }
      // With profiles for users 1 and 2 where 1 is unchanged, only 2 is sent. If none changed the
      // field is dropped, and if all changed the original map is kept without a copy.
      if (changed.empty()) {
        mut().UserProfiles = std::nullopt;
      } else if (changed.size() != n->UserProfiles->size()) {
        mut().UserProfiles = std::move(changed);
      }
    }
  }
  if (!wantPeers) {
    if (n->PeersChanged) mut().PeersChanged = std::nullopt;
    if (n->PeersRemoved) mut().PeersRemoved = std::nullopt;
  }
  if (n->PeerChangedPatch && !wantPatches) {
    ipn::Notify& m = mut();
    if (wantPeers) {
      // Turns patches into whole peers for a session that takes peer changes but not patches.
      // Given patches for nodes 7 and 8 where 8 is no longer known, only node 7 is appended, after
      // any peers already in PeersChanged.
      for (const auto& p : *n->PeerChangedPatch) {
        const corvcfg::NodeView node = host_.nodeByID(p.NodeID);
        if (!node.Valid()) continue;
        if (!m.PeersChanged) m.PeersChanged.emplace();
        m.PeersChanged->push_back(corvcfg::NodeView(*node.AsStruct()));
      }
    }
    m.PeerChangedPatch = std::nullopt;
  }
  if (n->PeerState && !n->PeerState->empty() && !sess.mask.Has(ipn::NotifyPeerWireGuardState)) {
    mut().PeerState = std::nullopt;
  }
  if (c) return c;
  return n;
}

}  // namespace halvern::ipnlocal
