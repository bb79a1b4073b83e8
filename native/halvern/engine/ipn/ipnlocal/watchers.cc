// The notification bus's backend side: watching, the initial notification
// of a session, the one sending path and the two bus events that end in
// notifications. The sessions are notification_bus.h's.
#include "base/sprintf.h"
#include "feature/feature.h"
#include "ipn/ipnlocal/local_backend.h"
#include "ipn/ipnlocal/watchers_internal.h"
#include "qvd/system.h"
#include "util/rands/rands.h"
#include "version/version.h"

namespace halvern::ipnlocal {

namespace {

// Measured on clock_, so a backend given a test clock polls only when that clock is advanced.
constexpr Duration kEngineStatusPollInterval = 2 * kSecond;

using Receiver = LocalBackend::NotifyReceiver;

// Folds each warning's primary action into its text.
Receiver appendHealthActions(Receiver fn) {
  // One notification object can be shared by several sessions, so it is never changed here. The
  // folding works on copies, and a notification without warnings is passed on as the same object.
  // For example, the text "Update available" with an action labelled "Update" becomes "Update
  // available Update: " followed by the action's URL, and the action itself is removed.
  return [fn = std::move(fn)](const std::shared_ptr<const ipn::Notify>& n) {
    if (!n->Health || !n->Health->Warnings || n->Health->Warnings->empty()) return fn(n);
    auto st = std::make_shared<health::State>();
    st->Warnings.emplace();
    for (const auto& [code, w] : *n->Health->Warnings) {
      health::UnhealthyState c = w;
      if (c.PrimaryAction) {
        c.Text = Sprintf("%s %s: %s", c.Text, c.PrimaryAction->Label, c.PrimaryAction->URL);
        c.PrimaryAction.reset();
      }
      (*st->Warnings)[code] = std::move(c);
    }
    auto copy = std::make_shared<ipn::Notify>(*n);
    copy->Health = std::move(st);
    return fn(copy);
  };
}

}  // namespace

void LocalBackend::WatchNotifications(const Context& ctx, ipn::NotifyWatchOpt mask,
                                      const std::function<void()>& onWatchAdded, const NotifyReceiver& fn) {
  WatchNotificationsAs(ctx, nullptr, mask, onWatchAdded, fn);
}

// Blocks the calling task for as long as the watch lasts and runs receiver on that task without
// holding mu_. It returns when ctx ends, when receiver returns false or when the session's channel
// is closed. An unusable mask gets one notification with ErrMessage set and returns before a
// session exists, so onWatchAdded is not called.
void LocalBackend::WatchNotificationsAs(const Context& ctx, std::shared_ptr<const ipnauth::Actor> actor,
                                        ipn::NotifyWatchOpt mask, const std::function<void()>& onWatchAdded,
                                        const NotifyReceiver& receiver) {
  checkNotReentered("WatchNotificationsAs");
  auto refuse = [&](const char* text) {
    auto n = std::make_shared<ipn::Notify>();
    n->Version = version::Long();
    n->ErrMessage = text;
    receiver(n);
  };
  if (mask.Has(ipn::ObsoleteNotifyRateLimit)) {
    return refuse("the NotifyRateLimit IPN bus subscription bit is no longer supported");
  }
  if (mask.Has(ipn::ObsoleteNotifyInitialNetMap)) {
    return refuse(
        "the NotifyInitialNetMap IPN bus subscription bit is no longer supported; seed from NotifyInitialStatus "
        "instead");
  }
  // A suspended session is resumed by its ID, and buildInitialNotifyLocked hands out the ID only
  // under NotifyInitialState. Without that bit the client could not name the session to
  // ResumeWatchNotifications.
  if (mask.Has(ipn::NotifySuspendWhenBehind) && !mask.Has(ipn::NotifyInitialState)) {
    return refuse("NotifySuspendWhenBehind requires NotifyInitialState");
  }
  if (mask.Has(ipn::NotifySuspendWhenBehind) && mask.Has(ipn::NotifyInProcessNoDisconnect)) {
    return refuse("NotifySuspendWhenBehind is incompatible with NotifyInProcessNoDisconnect");
  }

  auto sess = std::make_shared<watchSession>();
  sess->sessionID = rands::HexString(16);
  sess->mask = mask;
  sess->owner = actor;
  const NotifyReceiver fn = mask.Has(ipn::NotifyHealthActions) ? receiver : appendHealthActions(receiver);

  // The engine fills its part of the status before mu_ is taken. buildInitialNotifyLocked later
  // adds the backend's part to the same builder under the lock.
  std::shared_ptr<ipnstate::StatusBuilder> sb;
  if (mask.Has(ipn::NotifyInitialStatus)) {
    sb = std::make_shared<ipnstate::StatusBuilder>();
    sb->WantPeers = watchWantsPeers(mask);
    e_->UpdateStatus(*sb);
  }
  // Waits for the queue so that the peer states read below are up to date. The result is dropped
  // because an ended ctx also ends sess->ctx, which the receive loop watches.
  if (mask.Has(ipn::NotifyPeerWireGuardState)) (void)peerWGStateQueue_.Wait(ctx);

  std::shared_ptr<ipn::Notify> ini;
  {
    // Only the registration: a check held for the watch's life would look
    // like a stuck lock.
    const localapi::DeadlockCheckDone check = CheckDeadlocks();
    // The snapshot and the registration share one hold of mu_, the lock sendToLocked runs under. A
    // notification sent that way therefore comes either before the snapshot or after the session
    // is registered, and cannot fall between the two.
    MutexLock l(mu_);
    // A child context lets the cleanup end the session's own work without touching the caller's
    // context.
    std::tie(sess->ctx, sess->cancel) = WithCancel(ctx);
    // Must be set before buildInitialNotifyLocked, which reads the policy snapshot for this user.
    if (mask.Has(ipn::NotifySysPolicyChanges) && actor) sess->policyUID = actor->UserID();
    ini = buildInitialNotifyLocked(sb, *sess);
    watchers_->Add(sess);
  }

  std::function<void()> unregisterPolicy;
  if (mask.Has(ipn::NotifySysPolicyChanges)) {
    // The callback holds weak pointers, so the registration keeps neither the backend nor the
    // session alive, and a late call finds nothing to do. A failed registration is only logged and
    // the watch goes on without policy updates.
    auto r = polc_->RegisterChangeCallback(
        sess->policyUID, [w = weak_from_this(), ws = std::weak_ptr<watchSession>(sess)](const policyclient::PolicyChange&) {
          auto b = w.lock();
          auto s = ws.lock();
          if (b && s) b->sysPolicyChangedForSession(s);
        });
    if (!r.ok()) {
      logf_("syspolicy: RegisterChangeCallback(%q): %v", sess->policyUID, r.error());
    } else {
      unregisterPolicy = *r;
    }
  }

  // Runs on each return from here on, also when the receiver turns down the initial notification.
  // The session leaves the watchers first, and its context is cancelled after that, which stops
  // the status poller. unregisterPolicy is held by reference, so it must stay declared before this
  // object.
  struct cleanup {
    LocalBackend* b;
    std::shared_ptr<watchSession> s;
    const std::function<void()>& unregisterPolicy;
    ~cleanup() {
      b->watchers_->Leave(s);
      if (unregisterPolicy) unregisterPolicy();
      s->cancel();
      (void)b->DeleteForegroundSession(s->sessionID);
    }
  } done{this, sess, unregisterPolicy};

  // Called after registration and outside mu_, so a caller that waits for it can send at once and
  // reach this session.
  if (onWatchAdded) onWatchAdded();
  // The initial notification goes straight to the receiver and not through the channel. It comes
  // ahead of anything queued meanwhile and takes up no queue slot.
  if (ini && !fn(ini)) return;
  if (mask.Has(ipn::NotifyWatchEngineUpdates)) {
    goTracked([ctx = sess->ctx](LocalBackend& b) { b.pollRequestEngineStatus(ctx); });
  }
  for (;;) {
    std::shared_ptr<const ipn::Notify> n;
    bool ok = true;
    if (Select(Recv(sess->ctx.Done()), Recv(sess->ch, &n, &ok)) == 0) return;
    // Not ok means that the channel was closed from the bus side, which is how a watch that fell
    // behind ends.
    if (!ok) return;
    if (!fn(n)) return;
  }
}

// The first request comes one full interval after the start, not at once. The task ends when the
// session's context is cancelled.
void LocalBackend::pollRequestEngineStatus(const Context& ctx) {
  qvtime::Ticker t = clock_->NewTicker(kEngineStatusPollInterval);
  for (;;) {
    if (Select(Recv(ctx.Done()), Recv(t.C)) == 0) break;
    e_->RequestStatus();
  }
  t.ctl->Stop();
}

std::shared_ptr<ipn::Notify> LocalBackend::buildInitialNotifyLocked(std::shared_ptr<ipnstate::StatusBuilder> sb,
                                                                    watchSession& sess) {
  const auto m = sess.mask;
  constexpr ipn::NotifyWatchOpt kInitial = ipn::NotifyInitialState | ipn::NotifyInitialPrefs |
                                           ipn::NotifyInitialDriveShares | ipn::NotifyInitialSuggestedExitNode |
                                           ipn::NotifyInitialClientVersion | ipn::NotifyInitialStatus |
                                           ipn::NotifySysPolicyChanges | ipn::NotifyPeerWireGuardState;
  // NotifyInitialHealthState is not in kInitial. Asked for alone it yields null, but together with
  // NotifyInitialState the health is filled in below.
  if ((m.bits() & kInitial.bits()) == 0) {
    return nullptr;
  }
  auto n = std::make_shared<ipn::Notify>();
  n->Version = version::Long();
  const ipn::PrefsView prefs = currentPrefsLocked();
  if (m.Has(ipn::NotifyInitialState)) {
    n->SessionID = sess.sessionID;
    n->State = state_;
    // A stored login URL is sent only while a login is needed. In Starting, for example, it is
    // left out even if authURL_ is still set.
    if (state_ == ipn::State::NeedsLogin && !authURL_.empty()) n->BrowseToURL = authURL_;
  }
  if (m.Has(ipn::NotifyInitialPrefs)) n->Prefs = stripKeysFromPrefs(prefs);
  if (m.Has(ipn::NotifyInitialStatus) && sb) {
    updateStatusLocked(*sb);
    n->InitialStatus = sb->Status();
  }
  if (m.Has(ipn::NotifyInitialDriveShares) && DriveSharingEnabled()) {
    auto list = std::make_shared<std::vector<wire::Ref<drive::Share>>>();
    for (const drive::Share& s : driveSharesLocked()) list->push_back(s);
    n->DriveShares = views::Slice<wire::Ref<drive::Share>>(std::move(list));
  }
  if (m.Has(ipn::NotifyInitialHealthState)) n->Health = std::make_shared<health::State>(health_.CurrentState());
  if (m.Has(ipn::NotifyInitialSuggestedExitNode)) {
    if (auto s = suggestExitNodeLocked(); s.ok()) n->SuggestedExitNode = s->ID;
  }
  // The same condition as in onClientVersion, so a new session learns no version that a running
  // one would not be told.
  if (m.Has(ipn::NotifyInitialClientVersion) && prefs.Valid() && prefs->AutoUpdate.Check) {
    n->ClientVersion = watchers_->ClientVersion();
  }
  if (m.Has(ipn::NotifySysPolicyChanges)) {
    auto snap = polc_->GetPolicySnapshot(sess.policyUID);
    if (!snap.ok()) {
      logf_("syspolicy: GetPolicySnapshot(%q): %v", sess.policyUID, snap.error());
    } else {
      n->Policy = *snap;
    }
  }
  if (m.Has(ipn::NotifyPeerWireGuardState)) {
    if (auto states = peerWG_.All(); !states.empty()) n->PeerState = std::move(states);
  }
  return n;
}

void LocalBackend::SendNotify(const ipn::Notify& n) { sendTo(n, allClients()); }

// Takes mu_ itself. Code that already holds the lock, such as onClientVersion, calls sendToLocked
// instead.
void LocalBackend::sendTo(const ipn::Notify& n, const notificationTarget& t) {
  checkNotReentered("sendTo");
  MutexLock l(mu_);
  sendToLocked(n, t);
}

// Works on a copy, so the caller's notification stays as it was while keys are stripped and hooks
// edit it. Hooks run with mu_ held and before Send, because afterwards the object may be shared by
// several receivers.
void LocalBackend::sendToLocked(const ipn::Notify& n, const notificationTarget& t) {
  auto copy = std::make_shared<ipn::Notify>(n);
  if (copy->Prefs.Valid()) copy->Prefs = stripKeysFromPrefs(copy->Prefs);
  if (copy->Version.empty()) copy->Version = version::Long();
  for (const auto& hook : ExtensionHost::HooksOf(extHost_.get()).MutateNotifyLocked) hook(*copy);
  watchers_->Send(std::move(copy), t);
}

Error LocalBackend::ResumeWatchNotifications(const Context& ctx, const std::string& sessionID) {
  checkNotReentered("ResumeWatchNotifications");
  const std::shared_ptr<watchSession> sess = watchers_->Find(sessionID);
  if (!sess) return Errorf("no IPN bus watch session %q", sessionID);
  std::shared_ptr<ipnstate::StatusBuilder> sb;
  if (sess->mask.Has(ipn::NotifyInitialStatus)) {
    sb = std::make_shared<ipnstate::StatusBuilder>();
    sb->WantPeers = watchWantsPeers(sess->mask);
    e_->UpdateStatus(*sb);
  }
  if (sess->mask.Has(ipn::NotifyPeerWireGuardState)) (void)peerWGStateQueue_.Wait(ctx);
  MutexLock l(mu_);
  // Find ran without mu_, so the session may have closed since, and Restart checks again under the
  // lock. The fresh initial notification is queued under that same hold, ahead of anything
  // sendToLocked sends later. The loop in WatchNotificationsAs then delivers it.
  if (!watchers_->Restart(sess)) return Errorf("IPN bus watch session %q closed", sessionID);
  if (auto ini = buildInitialNotifyLocked(sb, *sess)) sess->ch.TrySend(std::move(ini));
  return Error();
}

void LocalBackend::onClientVersion(const corvcfg::ClientVersion& v) {
  MutexLock l(mu_);
  // Stored even when update checks are off, so that a session started after they are turned on can
  // still get it. Only the broadcast depends on the preference.
  watchers_->SetClientVersion(v);
  health_.SetLatestVersion(health::ClientVersion{v.RunningLatest, v.LatestVersion, v.UrgentSecurityUpdate});
  const ipn::PrefsView p = currentPrefsLocked();
  if (p.Valid() && p->AutoUpdate.Check) {
    ipn::Notify n;
    n.ClientVersion = v;
    sendToLocked(n, allClients());
  }
}

void LocalBackend::onCorvnetDefaultAutoUpdate(bool value) {
  MutexLock l(mu_);
  const ipn::PrefsView p = currentPrefsLocked();
  if (!p.Valid()) {
    logf_("[unexpected]: received corvnet default auto-update callback but current prefs are nil");
    return;
  }
  // The corvnet's value is only a default, so a choice that is already set wins. Applying a
  // default sets the choice too: after true has been applied, a later false returns here.
  if (p->AutoUpdate.Apply.Get().second) return;
  // In a container only turning updates on is refused. A default of false goes on and is stored.
  if (value && hostinfo_ && hostinfo_->Container.EqualBool(true)) return;
  if (!feature::CanAutoUpdate()) return;
  logf_("using corvnet default auto-update setting: %v", value);
  ipn::MaskedPrefs mp;
  mp.Prefs.AutoUpdate.Apply.Set(value);
  mp.AutoUpdateSet.ApplySet = true;
  if (Error err = editPrefsAsSelfLocked(mp)) {
    logf_("failed to apply corvnet-wide default for auto-updates (%v): %v", value, err);
  }
}

}  // namespace halvern::ipnlocal
