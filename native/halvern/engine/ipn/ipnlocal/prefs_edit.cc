// Preference edits: who may make one, how an edit of the exit node is
// normalised, the validity rules, and the fixed order in which a stored
// change reaches the rest of the backend.
#include "base/check.h"
#include "base/sprintf.h"
#include "corvcfg/capability.h"
#include "envknob/envknob.h"
#include "feature/feature.h"
#include "feature/featureknob/featureknob.h"
#include "ipn/ipnlocal/local_backend.h"
#include "ipn/ipnlocal/watchers_internal.h"
#include "net/qvaddr/qvaddr.h"
#include "qvd/system.h"
#include "util/clientmetric/clientmetric.h"
#include "wgengine/magicsock/magicsock.h"

namespace halvern::ipnlocal {

namespace {

// The right to take the current profile offline.
constexpr ipnauth::ProfileAccess kDisconnectAccess = 1;

const corvcfg::StableNodeID& autoAnyExitNode() {
  static const corvcfg::StableNodeID id("auto:any");
  return id;
}

bool editSetsExitNode(const ipn::MaskedPrefs& mp) {
  return mp.ExitNodeIDSet || mp.ExitNodeIPSet || mp.AutoExitNodeSet;
}

// Clearing the exit node forgets the prior one; clearing automatic
// selection clears its unresolved placeholder; an explicit exit node ends
// automatic selection.
void adjustEditPrefs(const ipn::PrefsView& old, ipn::MaskedPrefs& mp) {
  // The order of the rules matters. This one looks at ExitNodeIDSet before the next rule may set
  // it, so clearing automatic selection drops the placeholder but keeps InternalExitNodePrior.
  if (mp.ExitNodeIDSet && mp.Prefs.ExitNodeID.empty() && !mp.InternalExitNodePriorSet) {
    mp.Prefs.InternalExitNodePrior = corvcfg::StableNodeID();
    mp.InternalExitNodePriorSet = true;
  }
  // With an old ExitNodeID of auto:any and an edit that sets AutoExitNode to nothing, ExitNodeID
  // becomes empty. Had a real node been picked already, say n5, the comparison fails and n5 stays
  // in ExitNodeID.
  if (mp.AutoExitNodeSet && !mp.Prefs.AutoExitNode.IsSet() && old.Valid() && old->ExitNodeID == autoAnyExitNode()) {
    mp.Prefs.ExitNodeID = corvcfg::StableNodeID();
    mp.ExitNodeIDSet = true;
  }
  // An edit that names both a node and an expression keeps both, because AutoExitNodeSet is then
  // already true.
  if ((mp.ExitNodeIDSet || mp.ExitNodeIPSet) && !mp.AutoExitNodeSet) {
    mp.Prefs.AutoExitNode = ipn::ExitNodeExpression();
    mp.AutoExitNodeSet = true;
  }
}

const corvcfg::nodecap::Cap& capSSH() {
  static const corvcfg::nodecap::Cap c(corvcfg::CapabilityName("ssh"));
  return c;
}
const corvcfg::nodecap::Cap& capAdmin() {
  static const corvcfg::nodecap::Cap c(corvcfg::CapabilityName("admin"));
  return c;
}

std::string sshHelpURL() { return corvcfg::CapabilityOrigin() + "/kb/ssh"; }
std::string sshPolicyHelpURL() { return corvcfg::CapabilityOrigin() + "/kb/ssh#policy"; }

clientmetric::Metric* editCounter(std::string_view name) {
  auto m = clientmetric::Default().GetOrCreate(name, clientmetric::Type::kCounter);
  HV_CHECK(m.ok(), "edit metric");
  return *m;
}

// The package registers these counters; looked up once.
struct editMetrics {
  clientmetric::Metric* wantRunningEnabled = editCounter("prefs_want_running_enabled");
  clientmetric::Metric* wantRunningDisabled = editCounter("prefs_want_running_disabled");
  clientmetric::Metric* exitNodeEnabled = editCounter("prefs_exit_node_enabled");
  clientmetric::Metric* exitNodeSuggested = editCounter("prefs_exit_node_enabled_suggested");
  clientmetric::Metric* exitNodeWireGuardOnly = editCounter("prefs_exit_node_enabled_mullvad");
};

const editMetrics& prefsEditMetrics() {
  static const editMetrics* m = new editMetrics();
  return *m;
}

// Carries one accepted edit to the counters. pNew is the edited result before setPrefsLocked
// reconciles it with the policy, so the counters follow what was asked for.
struct prefsMetricsEditEvent {
  const ipn::MaskedPrefs* change = nullptr;
  ipn::PrefsView pNew;
  ipn::PrefsView pOld;
  std::shared_ptr<nodeBackend> node;
  corvcfg::StableNodeID lastSuggestedExitNode;

  std::vector<std::string> exitNodeType(const corvcfg::NodeView& peer) const {
    std::vector<std::string> props;
    if (peer->StableID == lastSuggestedExitNode) props.push_back("suggested");
    if (peer->IsWireGuardOnly) props.push_back("wireguard-only");
    return props;
  }

  Error record() const {
    if (change == nullptr || !node) return Errorf("prefsMetricsEditEvent: missing required fields");
    const editMetrics& m = prefsEditMetrics();
    if (change->WantRunningSet && pOld.Valid() && pNew.Valid() && pOld->WantRunning != pNew->WantRunning) {
      (pNew->WantRunning ? m.wantRunningEnabled : m.wantRunningDisabled)->Add(1);
    }
    if ((change->ExitNodeIDSet || change->ExitNodeIPSet) && pNew.Valid()) {
      // An id that finds no peer in the current node's map counts nothing, although the edit
      // itself goes through.
      const corvcfg::NodeView peer = node->PeerByStableID(pNew->ExitNodeID);
      if (peer.Valid()) {
        m.exitNodeEnabled->Add(1);
        for (const auto& p : exitNodeType(peer)) {
          if (p == "suggested") m.exitNodeSuggested->Add(1);
          if (p == "wireguard-only") m.exitNodeWireGuardOnly->Add(1);
        }
      }
    }
    return Error();
  }
};

}  // namespace

// A dry run of the validity rules on a full set of prefs: it stores nothing and asks neither an
// actor nor the exit node policy.
Error LocalBackend::CheckPrefs(const ipn::Prefs& p) {
  MutexLock l(mu_);
  return checkPrefsLocked(p);
}

#ifdef HALVERN_DEVELOPMENT
persist::PersistView LocalBackend::unsanitizedPersist() {
  MutexLock l(mu_);
  const ipn::PrefsView p = pm_->CurrentPrefs();
  return p.Valid() ? p.Persist() : persist::PersistView();
}
#endif

// The test for internal fields sits here and not in editPrefsLocked, because adjustEditPrefs sets
// InternalExitNodePrior itself and callers inside the backend go straight to editPrefsLocked.
Result<ipn::PrefsView> LocalBackend::EditPrefsAs(const ipn::MaskedPrefs& mp, const ipnauth::Actor& actor) {
  if (mp.SetsInternal()) return Errorf("can't set Internal fields");
  checkNotReentered("EditPrefsAs");
  MutexLock l(mu_);
  return editPrefsLocked(actor, mp);
}

Error LocalBackend::editPrefsLocked(const ipnauth::Actor* actor, const ipn::MaskedPrefs& mp) {
  auto r = editPrefsLocked(actor != nullptr ? *actor : ipnauth::Self(), mp);
  return r.ok() ? Error() : r.error();
}

Error LocalBackend::editPrefsAsSelfLocked(const ipn::MaskedPrefs& mp) { return editPrefsLocked(nullptr, mp); }

// Works in a fixed order: access check on the edit as the caller wrote it, adjustment, validity
// rules on the full result, comparison with the stored prefs, side effects, then setPrefsLocked.
// An error from either check returns before any prefs are stored. The prefs returned have their
// keys stripped.
Result<ipn::PrefsView> LocalBackend::editPrefsLocked(const ipnauth::Actor& actor, const ipn::MaskedPrefs& edit) {
  ipn::MaskedPrefs mp = edit;
  const ipn::PrefsView p0 = pm_->CurrentPrefs();
  if (Error err = checkEditPrefsAccessLocked(actor, p0, mp)) {
    logf_("EditPrefs(%v): %v", mp.Pretty(), err);
    return err;
  }
  adjustEditPrefs(p0, mp);
  if (mp.EggSet) {
    // The flag is used up here so that it takes no part in the comparison and storing below. mu_
    // is held, so the form of the update without the Locked suffix is handed to goTracked instead
    // of being called directly.
    mp.EggSet = false;
    egg_ = true;
    goTracked([](LocalBackend& b) { b.doSetHostinfoFilterServices(); });
  }
  ipn::Prefs p1 = p0.Valid() ? *p0 : ipn::NewPrefs();
  ipn::ApplyEdits(&p1, mp);
  if (Error err = checkPrefsLocked(p1)) {
    logf_("EditPrefs check error: %v", err);
    return err;
  }
  // An edit that changes nothing ends here: no log line, no override, no timer, no store and no
  // notification.
  if (p0.Valid() && p1.Equals(*p0)) return stripKeysFromPrefs(p0);
  logf_("EditPrefs: %v", mp.Pretty());
  // Has to run before setPrefsLocked: the reconciliation there reads the overrides recorded here,
  // and without them the policy could undo the user's change at once.
  onEditPrefsLocked(mp, p0, ipn::PrefsView(p1));
  return stripKeysFromPrefs(setPrefsLocked(std::move(p1)));
}

Error LocalBackend::checkEditPrefsAccessLocked(const ipnauth::Actor& actor, const ipn::PrefsView& prefs,
                                               const ipn::MaskedPrefs& mp) {
  std::vector<Error> errs;
  if (mp.RunSSHSet && mp.Prefs.RunSSH && envknob::boolOr("QV_DISABLE_SSH_SERVER", false)) {
    errs.push_back(Errorf("Corvane SSH server administratively disabled"));
  }
  // The actor is asked about the step from running to stopped. Starting the node, or stopping one
  // that is already stopped, needs no right here.
  if (mp.WantRunningSet && !mp.Prefs.WantRunning && prefs.Valid() && prefs->WantRunning) {
    if (Error err = actor.CheckProfileAccess(pm_->CurrentProfile(), kDisconnectAccess,
                                             ExtensionHost::AuditLoggerOf(extHost_.get()))) {
      errs.push_back(err);
    }
  }
  if (editSetsExitNode(mp)) {
    auto managed = polc_->HasAnyOf({pkey::ExitNodeID, pkey::ExitNodeIP});
    if (!managed.ok()) {
      // Failing to read the policy refuses the edit, just as a managed exit node without
      // permission to override does.
      errs.push_back(Errorf("policy check failed: %w", managed.error()));
    } else if (*managed) {
      auto allow = polc_->GetBoolean(pkey::AllowExitNodeOverride, false);
      const bool mayOverride = allow.ok() && *allow;
      // With AllowExitNodeOverride the user may swap the exit node but not drop it: going from n1
      // to n2 passes, clearing n1 is refused. A failed read of AllowExitNodeOverride counts as no
      // permission.
      if (!mayOverride || changeDisablesExitNodeLocked(prefs, mp)) {
        errs.push_back(Errorf("exit node cannot be changed: %w", Errorf("managed by policy")));
      }
    }
  }
  return Error::Join(std::move(errs));
}

// Plays the edit through on copies to see whether the exit node ends up empty. The raw edit can't
// tell, since it may give just an IP or an expression that still has to be resolved to an id. With
// no exit node in use there is none to lose, so the answer is false.
bool LocalBackend::changeDisablesExitNodeLocked(const ipn::PrefsView& prefs, const ipn::MaskedPrefs& mp) {
  if (!editSetsExitNode(mp) || !prefs.Valid() || prefs->ExitNodeID.empty()) return false;
  ipn::MaskedPrefs adjusted = mp;
  adjustEditPrefs(prefs, adjusted);
  ipn::Prefs tmp = *prefs;
  ipn::ApplyEdits(&tmp, adjusted);
  resolveExitNodeInPrefsLocked(tmp);
  return tmp.ExitNodeID.empty();
}

void LocalBackend::onEditPrefsLocked(const ipn::MaskedPrefs& mp, const ipn::PrefsView& oldPrefs,
                                     const ipn::PrefsView& newPrefs) {
  const bool oldWant = oldPrefs.Valid() && oldPrefs->WantRunning;
  // The override is marked whether or not the policy sets a delay; a failed read or a zero
  // ReconnectAfter starts no timer.
  if (mp.WantRunningSet && !mp.Prefs.WantRunning && oldWant) {
    policyOverrides_.OverrideAlwaysOn();
    auto d = polc_->GetDuration(pkey::ReconnectAfter, Duration(0));
    if (d.ok() && *d > Duration(0)) startReconnectTimerLocked(*d);
  }
  // A start or stop ends an earlier exit node override. This comes before the block below, so an
  // edit that changes WantRunning and the exit node together keeps the override it makes itself.
  if (oldWant != newPrefs->WantRunning) policyOverrides_.SetExitNodePolicyOverridden(false);
  if (editSetsExitNode(mp)) {
    auto allow = polc_->GetBoolean(pkey::AllowExitNodeOverride, false);
    if (allow.ok() && *allow) {
      // The policy is applied to a copy, which leaves the prefs about to be stored untouched; the
      // result becomes the override flag.
      ipn::Prefs copy = *newPrefs;
      policyOverrides_.SetExitNodePolicyOverridden(applyExitNodeSysPolicyLocked(copy));
    } else {
      policyOverrides_.SetExitNodePolicyOverridden(false);
    }
  }
  if (mp.AdvertiseServicesSet) {
    if (const auto netstack = sys_->Netstack.GetOK().first) {
      std::vector<std::string> svcs;
      if (newPrefs->AdvertiseServices) svcs = *newPrefs->AdvertiseServices;
      netstack->UpdateActiveVIPServices(svcs);
    }
  }
  prefsMetricsEditEvent ev{&mp, newPrefs, oldPrefs, currentNode(), exitSuggester_->Last()};
  (void)ev.record();
}

// Arms a callback that turns WantRunning back on through editPrefsLocked, acting as the backend
// itself. mu_ must be held throughout: a callback that fires early then waits for mu_, and by the
// time it gets the lock *self is set and the timer is recorded.
void LocalBackend::startReconnectTimerLocked(Duration d) {
  const ipn::ProfileID profileID = pm_->CurrentProfile()->ID;
  const std::string name = pm_->CurrentProfile()->Name;
  // The timer knows itself only weakly: it holds this callback.
  auto self = std::make_shared<std::weak_ptr<qvtime::TimerController>>();
  auto t = clock_->AfterFunc(d, [w = weak_from_this(), self, profileID, name, d] {
    // b is declared before the lock and so destroyed after it; if b is the last reference, the
    // backend and its mu_ still exist when the lock is released.
    auto b = w.lock();
    if (!b) return;
    MutexLock l(b->mu_);
    // Gives false for a timer that was replaced or stopped while its callback waited for mu_. On
    // true the record is already empty, so the edit below finds no timer to stop when it clears
    // the override.
    if (!b->policyOverrides_.TakeReconnectTimer(self->lock())) return;
    // The delay belongs to the profile that was turned off; another profile that is current by now
    // must not be started by it.
    if (b->pm_->CurrentProfile()->ID != profileID) return;
    ipn::MaskedPrefs mp;
    mp.Prefs.WantRunning = true;
    mp.WantRunningSet = true;
    auto r = b->editPrefsLocked(ipnauth::Self(), mp);
    if (!r.ok()) {
      b->logf_("failed to automatically reconnect as %q after %v: %v", name, d, r.error());
    } else {
      b->logf_("automatically reconnected as %q after %v", name, d);
    }
  });
  *self = t;
  policyOverrides_.SetReconnectTimer(t);
  logf_("reconnect for %q has been scheduled and will be performed in %v", name, d);
}

void LocalBackend::resetAlwaysOnOverrideLocked() { policyOverrides_.ClearAlwaysOnOverride(true); }

// Publishes the values that are read outside mu_. Without valid prefs they go to their off state:
// no SSH, no via address matched, no intercepted ports.
void LocalBackend::setAtomicValuesFromPrefsLocked(const ipn::PrefsView& p) {
  sshAtomicBool_.store(p.Valid() && p->RunSSH && !envknob::boolOr("QV_DISABLE_SSH_SERVER", false));
  webClient_->SetExposedToPeers(p.Valid() && p->RunWebClient);
  if (!p.Valid()) {
    containsViaIPFuncAtomic_.Store(
        std::make_shared<const std::function<bool(const netip::Addr&)>>([](const netip::Addr&) { return false; }));
    setTCPPortsInterceptedLocked({});
    return;
  }
  std::vector<netip::Prefix> via;
  if (p->AdvertiseRoutes) {
    for (const auto& r : *p->AdvertiseRoutes) {
      if (qvaddr::IsViaPrefix(r)) via.push_back(r);
    }
  }
  // The function owns its list and is swapped in whole, so changing the routes doesn't alter a
  // list that a reader is still walking.
  containsViaIPFuncAtomic_.Store(std::make_shared<const std::function<bool(const netip::Addr&)>>(
      [via = std::move(via)](const netip::Addr& ip) {
        for (const auto& r : via) {
          if (r.Contains(ip)) return true;
        }
        return false;
      }));
}

// Stores the prefs and carries the change through the backend: policy, host information, filter,
// SSH server, profile store, Login and state machine, and last the notification. It runs neither
// the access check nor checkPrefsLocked; editPrefsLocked does that before calling it.
ipn::PrefsView LocalBackend::setPrefsLocked(ipn::Prefs newp) {
  const auto nb = currentNode();
  const auto nm = nb->NetMap();
  const ipn::PrefsView oldp = pm_->CurrentPrefs();
  setAtomicValuesFromPrefsLocked(ipn::PrefsView(newp));
  // The stored Persist, which holds the keys and the login, replaces whatever the caller passed,
  // so prefs built from scratch can't lose the node key.
  if (oldp.Valid()) newp.Persist = oldp->Persist;
  reconcilePrefsLocked(newp);

  auto hi = hostinfo_ ? std::make_shared<corvcfg::Hostinfo>(*hostinfo_) : std::make_shared<corvcfg::Hostinfo>();
  applyPrefsToHostinfoLocked(*hi, ipn::PrefsView(newp));
  const bool hostInfoChanged = !hostinfo_ || !hostinfo_->Equal(*hi);
  hostinfo_ = hi;
  const auto cc = cc_;

  updateFilterLocked(ipn::PrefsView(newp));
  const bool oldRunsSSH = oldp.Valid() && oldp->WantRunning && oldp->RunSSH;
  // newp has been reconciled by now, so this compares effective values. Shutdown is handed to
  // goTracker_ rather than run here under mu_.
  if (oldRunsSSH && !(newp.WantRunning && newp.RunSSH)) {
    if (auto ssh = sshServer_.Take()) goTracker_.Start([ssh = std::move(ssh)] { ssh->Shutdown(); });
  }

  if (nm && nm->SelfNode.Valid()) {
    const corvcfg::UserProfileView up = nb->UserByID(nm->SelfNode->User);
    if (up.Valid() && !up->LoginName.empty()) {
      if (newp.Persist) {
        if (up->LoginName != newp.Persist->UserProfile.LoginName) {
          logf_("active login: %q (changed from %q)", up->LoginName, newp.Persist->UserProfile.LoginName);
        }
        newp.Persist->UserProfile = *up;
      } else {
        logf_("active login: %s", up->LoginName);
      }
    }
  }

  ipn::NetworkProfile np = nb->NetworkProfile();
  // When the node has none of the three names, those saved with the profile are used, so SetPrefs
  // doesn't overwrite them with blanks.
  if (np.ZividEZUName.empty() && np.DomainName.empty() && np.DisplayName.empty()) {
    np = pm_->CurrentProfile()->NetworkProfile;
  }
  const ipn::PrefsView stored(std::move(newp));
  // A failed save is logged and the remaining steps still use the new prefs, but the always-on
  // override and its timer stay. After a good save with WantRunning on, both are cleared.
  if (Error err = pm_->SetPrefs(stored, np)) {
    logf_("failed to save new controlclient state: %v", err);
  } else if (stored->WantRunning) {
    resetAlwaysOnOverrideLocked();
  }
  pauseOrResumeControlClientLocked();
  updateWarnSync(stored);
  updateNoSNATExitNodeWarning(stored);

  const bool oldShieldsUp = oldp.Valid() && oldp->ShieldsUp;
  if (oldShieldsUp != stored->ShieldsUp || hostInfoChanged) doSetHostinfoFilterServicesLocked();
  if (nm && nm->ZUZUMap) {
    if (const auto magic = sys_->MagicSock.GetOK().first) magic->SetZUZUMap(nm->ZUZUMap, true);
  }

  const bool oldWant = oldp.Valid() && oldp->WantRunning;
  // Login has to come before stateMachineLocked below, so that the state change happens with the
  // login already requested.
  if (!oldWant && stored->WantRunning && cc) {
    logf_("transitioning to running; doing Login...");
    cc->Login(loginFlags_);
  }
  if (oldWant == stored->WantRunning) {
    authReconfigLocked();
  } else {
    stateMachineLocked();
  }
  const bool oldCheck = oldp.Valid() && oldp->AutoUpdate.Check;
  if (!oldCheck && stored->AutoUpdate.Check) {
    if (auto v = watchers_->ClientVersion()) {
      ipn::Notify n;
      n.ClientVersion = std::move(*v);
      sendToLocked(n, allClients());
    }
  }
  ipn::Notify n;
  n.Prefs = stored;
  sendToLocked(n, allClients());
  return stored;
}

// A locked config file answers alone. The other rules are all tried and their errors joined, one
// per line; a rule that passes pushes an empty Error, which adds no line.
Error LocalBackend::checkPrefsLocked(const ipn::Prefs& p) {
  // Locked has three values: unset counts as locked, and it takes an explicit false to allow
  // changes.
  if (conf_ && !conf_->Parsed.Locked.EqualBool(false)) {
    return Errorf("can't reconfigure corvaned when using a config file; config file is locked");
  }
  std::vector<Error> errs;
  if (p.Hostname == "badhostname.corvane.") errs.push_back(Errorf("bad hostname [test]"));
  errs.push_back(checkProfileNameLocked(p));
  errs.push_back(checkSSHPrefsLocked(p));
  errs.push_back(checkExitNodePrefsLocked(p));
  if (p.ShieldsUp && serve_->Config().IsFunnelOn()) {
    errs.push_back(Errorf("Cannot enable shields-up when Revira is enabled."));
  }
  errs.push_back(checkAutoUpdatePrefsLocked(p));
  if (p.AdvertiseRoutes) {
    for (const auto& r : *p.AdvertiseRoutes) {
      const netip::Prefix masked = r.Masked();
      if (!(masked == r)) errs.push_back(Errorf("route %s has non-address bits set; expected %s", r, masked));
    }
  }
  return Error::Join(std::move(errs));
}

Error LocalBackend::checkProfileNameLocked(const ipn::Prefs& p) {
  if (p.ProfileName.empty()) return Error();
  const ipn::ProfileID id = pm_->ProfileIDForName(p.ProfileName);
  // An unknown name gives an empty id and is free; a profile may also keep the name it has.
  if (!id.empty() && id != pm_->CurrentProfile()->ID) return Errorf("profile name %q already in use", p.ProfileName);
  return Error();
}

// The feature check comes first, and the debug settings don't skip it; they bypass just the
// capability in the network map. Without a map there is nothing to ask yet, and SSH is allowed.
Error LocalBackend::checkSSHPrefsLocked(const ipn::Prefs& p) {
  if (!p.RunSSH) return Error();
  if (Error err = featureknob::CanRunCorvaneSSH()) return err;
  if (envknob::boolOr("QV_DEBUG_SSH_IGNORE_CORVNET_POLICY", false) ||
      !envknob::String("QV_DEBUG_SSH_POLICY_FILE").empty()) {
    return Error();
  }
  const auto nm = currentNode()->NetMap();
  if (nm && !nm->HasCap(capSSH())) {
    if (isDefaultServerLocked()) {
      return Errorf("Unable to enable local Corvane SSH server; not enabled on Corvnet. See %s", sshHelpURL());
    }
    return Errorf("Unable to enable local Corvane SSH server; not enabled on Corvnet.");
  }
  return Error();
}

Error LocalBackend::checkExitNodePrefsLocked(const ipn::Prefs& p) {
  if (!p.ExitNodeIP.IsValid() && p.ExitNodeID.empty()) return Error();
  if (Error err = featureknob::CanUseExitNode()) return err;
  if (p.AdvertisesExitNode()) return Errorf("Cannot advertise an exit node and use an exit node at the same time.");
  return Error();
}

Error LocalBackend::checkAutoUpdatePrefsLocked(const ipn::Prefs& p) {
  if (p.AutoUpdate.Apply.EqualBool(true) && !feature::CanAutoUpdate()) {
    return Errorf("Auto-updates are not supported on this platform.");
  }
  return Error();
}

bool LocalBackend::isDefaultServerLocked() {
  const ipn::PrefsView p = pm_->CurrentPrefs();
  if (!p.Valid()) return true;
  return p.ControlURLOrDefault(*polc_) == ipn::DefaultControlURL();
}

// An empty string means there is nothing to warn about. The advice depends on who can act: without
// the admin capability the user is sent to an admin, while an admin gets a help link on the
// default server and plain advice on another.
std::string LocalBackend::sshOnButUnusableHealthCheckMessageLocked() {
  const ipn::PrefsView p = pm_->CurrentPrefs();
  if (!p.Valid() || !p->RunSSH) return "";
  if (envknob::boolOr("QV_DEBUG_SSH_IGNORE_CORVNET_POLICY", false) ||
      !envknob::String("QV_DEBUG_SSH_POLICY_FILE").empty()) {
    return "development SSH policy in use";
  }
  const auto nm = currentNode()->NetMap();
  if (!nm) return "";
  if (nm->SSHPolicy && nm->SSHPolicy->Rules && !nm->SSHPolicy->Rules->empty()) return "";
  if (!nm->HasCap(capAdmin())) {
    return "Corvane SSH enabled, but access controls don't allow anyone to access this device. Ask your admin to "
           "update your corvnet's ACLs to allow access.";
  }
  if (isDefaultServerLocked()) {
    return "Corvane SSH enabled, but access controls don't allow anyone to access this device. See " +
           sshPolicyHelpURL();
  }
  return "Corvane SSH enabled, but access controls don't allow anyone to access this device. Update your "
         "corvnet's ACLs to allow access.";
}

}  // namespace halvern::ipnlocal
