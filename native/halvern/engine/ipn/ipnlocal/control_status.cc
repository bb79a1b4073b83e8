// Applying what the coordination client reports: errors, key expiry and the
// expiry timer, login completion, persisted state, the network lock, the
// network map and login URLs.
#include "base/sprintf.h"
#include "ipn/ipnlocal/local_backend.h"
#include "control/controlknobs/controlknobs.h"
#include "corvcfg/capability.h"
#include "envknob/envknob.h"
#include "ipn/ipnlocal/watchers_internal.h"
#include "net/dnsfallback/dnsfallback.h"
#include "net/netcheck/report.h"
#include "net/netio/conn.h"
#include "qvd/system.h"
#include "util/vizerror/vizerror.h"
#include "wgengine/magicsock/magicsock.h"

namespace halvern::ipnlocal {

namespace {

// The peers' node-key signature checks are skipped only in development
// builds, and only when the knob asks for it.
bool skipNodeKeySignatureChecks(const logger::Logf& logf) {
#ifdef HALVERN_DEVELOPMENT
  if (envknob::boolOr("QV_UNSAFE_SKIP_NKS_VERIFICATION", false)) {
    logf("skipping node-key signature checks (QV_UNSAFE_SKIP_NKS_VERIFICATION)");
    return true;
  }
#else
  if (envknob::boolOr("QV_UNSAFE_SKIP_NKS_VERIFICATION", false)) {
    // The check runs for each network map applied, so the notice is limited to one per process.
    static std::once_flag once;
    std::call_once(once, [&] { logf("ignoring QV_UNSAFE_SKIP_NKS_VERIFICATION in this build"); });
  }
#endif
  return false;
}

}  // namespace

void LocalBackend::SetControlClientStatus(controlclient::Client& c, controlclient::Status st) {
  const localapi::DeadlockCheckDone check = CheckDeadlocks();
  // Tested before mu_ is taken, so a client that is being shut down is turned away without waiting
  // for the lock.
  if (ignoreControlClientUpdates_.load()) {
    logf_("ignoring SetControlClientStatus during controlclient shutdown");
    return;
  }
  MutexLock l(mu_);
  setControlClientStatusLocked(&c, st);
}

// Runs with mu_ held, but the network-lock sync may release it for a while, so backend state read
// before that point can be stale after it. False means the status was dropped, as coming from an
// old client or as superseded; a reported error counts as handled and gives true.
bool LocalBackend::setControlClientStatusLocked(controlclient::Client* c, const controlclient::Status& st) {
  // A null c passes when there is no current client, which is how a map replayed from the disk
  // cache gets in.
  if (c != cc_.get()) {
    logf_("Ignoring SetControlClientStatus from old client");
    return false;
  }
  if (st.Err) {
    // EOF gets only a verbose log line. Other errors are logged in full, but watchers are notified
    // only of those that carry a vizerror. Errors return before the counter below moves, so a
    // pending expiry timer stays valid.
    if (Is(st.Err, netio::ErrEOF())) {
      logf_("[v1] Received error: EOF");
      return true;
    }
    logf_("Received error: %v", st.Err);
    if (vizerror::As(st.Err) != nullptr) {
      ipn::Notify n;
      n.ErrMessage = st.Err.Message();
      sendToLocked(n, allClients());
    }
    return true;
  }
  // Numbers this status so that later work can tell whether a newer one has arrived. fetch_add
  // returns the old value, hence the + 1: a counter at 4 makes this status 5.
  const uint32_t epoch = numClientStatusCalls_.fetch_add(1) + 1;

  std::shared_ptr<netmap::NetworkMap> m;
  // A copy of the map, because the steps below adjust it while st keeps the one that was reported.
  if (st.NetMap) m = std::make_shared<netmap::NetworkMap>(*st.NetMap);
  const Time now = clock_->Now();
  if (m) {
    em_->flagExpiredPeers(*m, now);
    // The old timer goes even if the new map has no peer expiry ahead; it belonged to the previous
    // map.
    if (nmExpiryTimer_) {
      nmExpiryTimer_->Stop();
      nmExpiryTimer_.reset();
    }
    const Time next = em_->nextPeerExpiry(m.get(), now);
    if (!next.IsZero()) {
      // The margin makes sure the peer is past its expiry when the timer runs: a key expiring in
      // 60s arms it for 70s.
      const Duration d = next.Sub(now) + 10 * kSecond;
      nmExpiryTimer_ = clock_->AfterFunc(d, [w = weak_from_this(), c, epoch, d, st] {
        if (auto b = w.lock()) b->handleNetmapExpiry(c, epoch, d, st);
      });
    }
  }

  // Both are remembered now because the steps below clear blocked_ and authURL_. A key extension
  // may already have lifted the block, and the login branch still has to know that there was one.
  const bool wasBlocked = blocked_;
  const bool authWasInProgress = !authURL_.empty();

  if (m) {
    const Time ke = m->SelfKeyExpiry();
    // A zero expiry means the key does not expire, so it must not be compared with the clock.
    const bool isExpired = !ke.IsZero() && ke.Before(now);
    const bool extended = keyExpired_ && !isExpired;
    keyExpired_ = isExpired;
    if (extended && wasBlocked) {
      logf_("blockEngineUpdates(%v)", false);
      blocked_ = false;
    }
  }

  if (st.LoggedIn && (wasBlocked || authWasInProgress)) {
    if (wasBlocked) {
      logf_("blockEngineUpdates(%v)", false);
      blocked_ = false;
    }
    authReconfigLocked();
    ipn::Notify n;
    n.LoginFinished.emplace();
    sendToLocked(n, allClients());
  }

  auto nb = currentNode();
  const auto oldNM = nb->NetMap();
  const auto cur = pm_->CurrentPrefs();
  // Edits gather in this copy, and changed records whether there are any, so the preferences are
  // saved and announced once at most.
  ipn::Prefs p = cur.Valid() ? *cur : ipn::NewPrefs();
  // A status without a map falls back to the node's present one, so that saving the preferences
  // does not blank the profile's names.
  std::shared_ptr<const netmap::NetworkMap> n = m ? std::shared_ptr<const netmap::NetworkMap>(m) : oldNM;
  bool changed = false;
  if (p.ControlURL.empty()) {
    p.ControlURL = p.ControlURLOrDefault(*polc_);
    changed = true;
  }
  if (st.Persist.Valid()) {
    const persist::Persist* have = p.Persist ? &*p.Persist : nullptr;
    persist::Persist next = *st.Persist;
    // The control client never learns of locks this node refused locally;
    // its copy must not bring them back.
    if (have && have->DisallowedQKAStateIDs && !have->DisallowedQKAStateIDs->empty()) {
      next.DisallowedQKAStateIDs = have->DisallowedQKAStateIDs;
    }
    if (have == nullptr || !next.Equals(*have)) {
      p.Persist = std::move(next);
      changed = true;
    }
  }
  if (st.LoggedIn) {
    if (authWasInProgress) {
      authURL_.clear();
      authURLTime_ = Time();
      authActor_.reset();
      // Only a login that was waiting on a URL turns the node on. An ordinary logged-in status
      // leaves a node that the user stopped as it is.
      if (!p.WantRunning) {
        p.WantRunning = true;
        changed = true;
      }
    }
    if (p.LoggedOut) {
      p.LoggedOut = false;
      changed = true;
    }
  }
  if (reconcilePrefsLocked(p)) changed = true;
  const ipn::NetworkProfile& curNP = pm_->CurrentProfile()->NetworkProfile;
  if (curNP.ZividEZUName.empty() && curNP.DomainName.empty() && curNP.DisplayName.empty() && m &&
      !m->Domain.empty()) {
    changed = true;
  }
  // The names are saved along with the preferences, so a renamed network forces a save even when
  // no preference differs.
  if (m && m->CorvnetDisplayName() != curNP.DisplayName) changed = true;
  const ipn::PrefsView pv(std::move(p));
  if (changed) {
    ipn::NetworkProfile np;
    if (n) {
      np.ZividEZUName = n->ZividEZUSuffix();
      np.DomainName = n->Domain;
      np.DisplayName = n->CorvnetDisplayName();
    }
    if (Error err = pm_->SetPrefs(pv, np)) logf_("Failed to save new controlclient state: %v", err);
    ipn::Notify note;
    note.Prefs = pv;
    sendToLocked(note, allClients());
  }

  NetworkLock& qka = qkaLocked();
  if (Error err = qka.InitLocked()) logf_("initQKALocked: %v", err);

  bool wantPeerChanges = false;
  std::vector<corvcfg::NodeView> oldPeers;
  if (m) {
    capCorvnetLock_ = m->HasCap(corvcfg::nodecap::Cap(corvcfg::CapabilityName("corvnet-lock")));
    // A map replayed from the disk cache comes with no client: the lock's
    // requests would have no server to go to, and the start replaying it
    // must not let other calls in halfway. The next map from the server
    // syncs.
    if (c != nullptr && !syncNetworkLockLocked(qka, c, epoch, nb, *m, pv)) return false;
    if (cc_) cc_->SetQKAHead(qka.HeadLocked());
    // The filter has to run before setNetMapLocked, so that the node receives the map as the lock
    // leaves it.
    if (!skipNodeKeySignatureChecks(logf_)) qka.FilterNetmapLocked(*m);
    wantPeerChanges = watchers_->AnyWantsPeers();
    // Taken before the new map replaces the old peers; the list of removed peers is worked out
    // from it below.
    if (wantPeerChanges) oldPeers = nb->Peers();
    setNetMapLocked(m);
    setWebClientAtomicBoolLocked(m->AllCaps);
    // The preferences as they are now: the sync may have let an edit in.
    updateFilterLocked(currentPrefsLocked());
  }

  if (m && envknob::boolOr("QV_NO_LOGS_NO_SUPPORT", false) &&
      m->HasCap(corvcfg::nodecap::Cap(corvcfg::CapabilityName("data-plane-audit-logs")))) {
    const std::string msg =
        "corvnet requires logging to be enabled. Remove --no-logs-no-support from corvaned command line.";
    health_.SetLocalLogConfigHealth(Error::New(msg));
    // Read again instead of reusing pv, since an edit may have been saved while the sync had the
    // mutex released.
    auto cp = pm_->CurrentPrefs();
    ipn::Prefs off = cp.Valid() ? *cp : ipn::NewPrefs();
    off.WantRunning = false;
    ipn::PrefsView offv(std::move(off));
    ipn::NetworkProfile np;
    np.ZividEZUName = m->ZividEZUSuffix();
    np.DomainName = m->Domain;
    np.DisplayName = m->CorvnetDisplayName();
    if (Error err = pm_->SetPrefs(offv, np)) logf_("Failed to save new controlclient state: %v", err);
    ipn::Notify note;
    note.ErrMessage = msg;
    note.Prefs = offv;
    sendToLocked(note, allClients());
    return true;
  }

  if (m) {
    if (oldNM) {
      const std::string diff = m->ConciseDiffFrom(*oldNM);
      if (diff.find_first_not_of(" \t\r\n") == std::string::npos) {
        logf_("[v1] netmap diff: (none)");
      } else {
        logf_("[v1] netmap diff:\n%v", diff);
      }
    }
    e_->SetSelfNode(m->SelfNode);
    const auto magic = sys_->MagicSock.GetOK().first;
    const int home = m->SelfNode.Valid() ? int(m->SelfNode->HomeZUZU.value()) : 0;
    if (magic) {
      // A cached map arrives without a client, so its own home value stands in for a measurement:
      // a home of 7 becomes a report that prefers 7. Zero means no home is known, and such a map
      // takes the other branch.
      if (c == nullptr && m->Cached && home != 0) {
        magic->SetZUZUMap(m->ZUZUMap, false);
        health_.SetOutOfPollNetMap();
        netcheck::Report rep;
        rep.PreferredZUZU = home;
        magic->MaybeSetNearestZUZU(rep, false);
      } else {
        magic->SetZUZUMap(m->ZUZUMap, true);
      }
      magic->SetOnlyTCP443(m->HasCap(corvcfg::nodecap::Cap("only-tcp-443")));
    }
    dnsfallback::UpdateCache(m->ZUZUMap ? std::optional<corvcfg::ZUZUMap>(*m->ZUZUMap) : std::nullopt, logf_);
    {
      std::map<int, std::string> names;
      if (m->ZUZUMap && m->ZUZUMap->Regions) {
        for (const auto& [id, r] : *m->ZUZUMap->Regions) {
          // Region entries can be null, and those get no name.
          if (r) names[int(id.value())] = r->RegionName;
        }
      }
      health_.SetZUZUMap(std::move(names));
    }
    ipn::Notify note;
    note.SelfChange = m->SelfNode;
    if (wantPeerChanges) {
      note.UserProfiles = m->UserProfiles ? *m->UserProfiles : std::map<corvcfg::UserID, corvcfg::UserProfileView>{};
      std::vector<corvcfg::NodeView> changedPeers;
      std::set<corvcfg::NodeID> now_ids;
      if (m->Peers) {
        for (const auto& peer : *m->Peers) {
          changedPeers.push_back(peer);
          now_ids.insert(peer->ID);
        }
      }
      // This carries every peer of the new map, not just those that differ. With old peers 1, 2, 3
      // and new peers 2, 3, 4, it holds 2, 3 and 4, and the removed list holds 1.
      note.PeersChanged = std::move(changedPeers);
      std::vector<corvcfg::NodeID> removed;
      for (const auto& op : oldPeers) {
        if (!now_ids.contains(op->ID)) removed.push_back(op->ID);
      }
      if (!removed.empty()) note.PeersRemoved = std::move(removed);
    }
    sendToLocked(note, allClients());
  }

  if (!st.URL.empty()) {
    // The precision cuts the logged text to 20 characters, which keeps the full login URL out of
    // the log.
    logf_("Received auth URL: %.20v...", st.URL);
    setAuthURLLocked(st.URL);
  }
  // These come last because they act on the preferences, map and login URL put in place above.
  stateMachineLocked();
  authReconfigLocked();
  return true;
}

// The sync takes the lock's own mutex before ours, so ours is released
// around it; the analysis cannot follow a lock the caller holds being
// released and taken back.
bool LocalBackend::syncNetworkLockLocked(NetworkLock& qka, controlclient::Client* c, uint32_t epoch,
                                         const std::shared_ptr<nodeBackend>& nb, const netmap::NetworkMap& nm,
                                         const ipn::PrefsView& prefs) HV_NO_THREAD_SAFETY_ANALYSIS {
  // Noted before the unlock, as the current profile may be switched while the mutex is free.
  const ipn::ProfileID profile = pm_->CurrentProfile()->ID;
  mu_.unlock();
  const Error err = qka.SyncIfNeeded(nm, prefs);
  mu_.lock();
  // A failed sync does not reject the status; only the comparison below decides that.
  if (err) logf_("[v1] QKA sync error: %v", err);
  // Client, node, profile and counter must all be unchanged. If status 5 started the sync and
  // status 6 came in meanwhile, the counter reads 6 and the older one is abandoned rather than
  // applied over the newer.
  if (c == cc_.get() && nb == currentNode() && profile == pm_->CurrentProfile()->ID &&
      epoch == numClientStatusCalls_.load()) {
    return true;
  }
  logf_("control status superseded during the network-lock sync; not applied");
  return false;
}

void LocalBackend::handleNetmapExpiry(controlclient::Client* c, uint32_t epoch, Duration d,
                                      const controlclient::Status& st) {
  const localapi::DeadlockCheckDone check = CheckDeadlocks();
  if (ignoreControlClientUpdates_.load()) {
    logf_("ignoring netmap expiry during controlclient shutdown");
    return;
  }
  MutexLock l(mu_);
  // Stopping a timer cannot recall a callback that is already waiting for mu_, so one armed by an
  // earlier status is recognised by its number and ignored.
  if (numClientStatusCalls_.load() != epoch) return;
  logf_("setClientStatus: netmap expiry timer triggered after %v", d);
  controlclient::Status s = st;
  // The saved status may hold an outdated map, so the node's present map and peers are used.
  // Applying it again flags the peers whose keys have expired since and arms a timer for the next
  // expiry, if there is one.
  s.NetMap = currentNode()->netMapWithPeers();
  if (setControlClientStatusLocked(c, s)) setControlClientStatusLocked(c, s);
}

}  // namespace halvern::ipnlocal
