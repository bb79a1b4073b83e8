// System policy applied to the preferences: settings that pin fields, the
// user's overrides where a policy allows them, and re-application whenever
// the policy changes.
#include "base/sprintf.h"
#include "ipn/ipnlocal/local_backend.h"
#include "ipn/ipnlocal/watchers_internal.h"
#include "util/syspolicy/pkey/pkey.h"
#include "version/version.h"

namespace halvern::ipnlocal {

namespace {

// One preference-option setting: how it reads and writes its prefs field.
struct preferencePolicyInfo {
  const pkey::Key* key;
  bool (*get)(const ipn::Prefs&);
  void (*set)(ipn::Prefs&, bool);
};

const std::vector<preferencePolicyInfo>& preferencePolicies() {
  static const auto* rows = new std::vector<preferencePolicyInfo>{
      {&pkey::EnableIncomingConnections, [](const ipn::Prefs& p) { return !p.ShieldsUp; },
       [](ipn::Prefs& p, bool v) { p.ShieldsUp = !v; }},
      {&pkey::EnableServerMode, [](const ipn::Prefs& p) { return p.ForceDaemon; },
       [](ipn::Prefs& p, bool v) { p.ForceDaemon = v; }},
      {&pkey::ExitNodeAllowLANAccess, [](const ipn::Prefs& p) { return p.ExitNodeAllowLANAccess; },
       [](ipn::Prefs& p, bool v) { p.ExitNodeAllowLANAccess = v; }},
      {&pkey::EnableCorvaneDNS, [](const ipn::Prefs& p) { return p.CorpDNS; },
       [](ipn::Prefs& p, bool v) { p.CorpDNS = v; }},
      {&pkey::EnableCorvaneSubnets, [](const ipn::Prefs& p) { return p.RouteAll; },
       [](ipn::Prefs& p, bool v) { p.RouteAll = v; }},
      {&pkey::CheckUpdates, [](const ipn::Prefs& p) { return p.AutoUpdate.Check; },
       [](ipn::Prefs& p, bool v) { p.AutoUpdate.Check = v; }},
      {&pkey::ApplyUpdates, [](const ipn::Prefs& p) { return p.AutoUpdate.Apply.EqualBool(true); },
       [](ipn::Prefs& p, bool v) { p.AutoUpdate.Apply.Set(v); }},
      {&pkey::EnableRunExitNode, [](const ipn::Prefs& p) { return p.AdvertisesExitNode(); },
       [](ipn::Prefs& p, bool v) { p.SetAdvertiseExitNode(v); }},
  };
  return *rows;
}

}  // namespace

bool LocalBackend::applySysPolicyLocked(ipn::Prefs& p) {
  bool changed = false;
  if (auto url = polc_->GetString(pkey::LoginURL, p.ControlURL); url.ok() && *url != p.ControlURL) {
    p.ControlURL = *url;
    changed = true;
  }
  auto host = polc_->GetString(pkey::Hostname, "HostnameDefaultValue");
  const std::string hostname = host.ok() ? *host : std::string("HostnameDefaultValue");
  if (hostname.empty()) {
    p.Hostname.clear();
    changed = true;
  } else if (hostname != "HostnameDefaultValue" && hostname != p.Hostname) {
    p.Hostname = hostname;
    changed = true;
  }
  if (!policyOverrides_.ExitNodePolicyOverridden() && applyExitNodeSysPolicyLocked(p)) changed = true;
  auto alwaysOn = polc_->GetBoolean(pkey::AlwaysOn, false);
  if (alwaysOn.ok() && *alwaysOn && !policyOverrides_.AlwaysOnOverridden() && !p.WantRunning) {
    p.WantRunning = true;
    changed = true;
  }
  for (const auto& row : preferencePolicies()) {
    auto opt = polc_->GetPreferenceOption(*row.key, ptype::kShowChoiceByPolicy);
    if (!opt.ok()) continue;
    const bool cur = row.get(p);
    bool want = cur;
    if (*opt == ptype::kNeverByPolicy) want = false;
    if (*opt == ptype::kAlwaysByPolicy) want = true;
    if (want != cur) {
      row.set(p, want);
      changed = true;
    }
  }
  return changed;
}

bool LocalBackend::applyExitNodeSysPolicyLocked(ipn::Prefs& p) {
  auto idText = polc_->GetString(pkey::ExitNodeID, "");
  const std::string exitNodeID = idText.ok() ? *idText : std::string();
  if (!exitNodeID.empty()) {
    bool changed = false;
    std::string expr;
    if (exitNodeID.starts_with("auto:") && exitNodeID.size() > 5) expr = exitNodeID.substr(5);
    const bool useAuto = !expr.empty();
    if (p.AutoExitNode != ipn::ExitNodeExpression(expr)) {
      p.AutoExitNode = ipn::ExitNodeExpression(expr);
      changed = true;
    }
    // An automatic choice already resolved to an allowed peer stays.
    corvcfg::StableNodeID want = useAuto ? unresolvedAutoExitNode() : corvcfg::StableNodeID(exitNodeID);
    if (useAuto && p.ExitNodeID != want && isAllowedAutoExitNodeID(*polc_, p.ExitNodeID)) {
      want = p.ExitNodeID;
    }
    if (setExitNodeByID(p, want)) changed = true;
    return changed;
  }
  auto ipText = polc_->GetString(pkey::ExitNodeIP, "");
  const std::string exitNodeIP = ipText.ok() ? *ipText : std::string();
  if (exitNodeIP.empty()) return false;
  bool autoCleared = false;
  if (p.AutoExitNode.IsSet()) {
    p.AutoExitNode = ipn::ExitNodeExpression();
    autoCleared = true;
  }
  auto ip = netip::ParseAddr(exitNodeIP);
  if (!ip.ok()) return autoCleared;
  const bool changed = !p.ExitNodeID.empty() || !(*ip == p.ExitNodeIP) || autoCleared;
  p.ExitNodeID = corvcfg::StableNodeID();
  p.ExitNodeIP = *ip;
  return changed;
}

bool LocalBackend::reconcilePrefsLocked(ipn::Prefs& p) {
  const bool sysChanged = applySysPolicyLocked(p);
  const bool exitChanged = resolveExitNodeInPrefsLocked(p);
  const bool changed = sysChanged || exitChanged;
  if (changed) logf_("prefs reconciled: %v", p.Pretty());
  return changed;
}

std::pair<ipn::PrefsView, bool> LocalBackend::reconcilePrefs() {
  MutexLock l(mu_);
  const ipn::PrefsView cur = pm_->CurrentPrefs();
  ipn::Prefs p = cur.Valid() ? *cur : ipn::NewPrefs();
  if (!reconcilePrefsLocked(p)) return {cur, false};
  return {setPrefsLocked(std::move(p)), true};
}

Result<std::function<void()>> LocalBackend::registerSysPolicyWatch() {
  auto unregister = polc_->RegisterChangeCallback("", [w = weak_from_this()](const policyclient::PolicyChange& c) {
    if (auto b = w.lock()) b->sysPolicyChanged(c);
  });
  if (!unregister.ok()) {
    return Errorf("syspolicy: LocalBackend failed to register policy change callback: %v", unregister.error());
  }
  if (auto [prefs, changed] = reconcilePrefs(); changed) {
    logf_("syspolicy: changed initial profile prefs: %v", prefs.Pretty());
  }
  exitSuggester_->RefreshAllowed(*polc_);
  return *unregister;
}

void LocalBackend::sysPolicyChanged(const policyclient::PolicyChange& change) {
  const localapi::DeadlockCheckDone check = CheckDeadlocks();
  if (change.HasChangedAnyOf({pkey::AlwaysOn, pkey::AlwaysOnOverrideWithReason})) {
    MutexLock l(mu_);
    policyOverrides_.ClearAlwaysOnOverride(false);
  }
  if (change.HasChangedAnyOf({pkey::ExitNodeID, pkey::ExitNodeIP, pkey::AllowExitNodeOverride})) {
    MutexLock l(mu_);
    policyOverrides_.SetExitNodePolicyOverridden(false);
  }
  if (change.HasChanged(pkey::AllowedSuggestedExitNodes)) {
    exitSuggester_->RefreshAllowed(*polc_);
    if (auto r = SuggestExitNode(); !r.ok() && r.error().Message() != kErrNoPreferredZUZU) {
      logf_("failed to select auto exit node: %v", r.error());
    }
  }
  if (auto [prefs, changed] = reconcilePrefs(); changed) logf_("syspolicy: changed profile prefs: %v", prefs.Pretty());
}

void LocalBackend::sysPolicyChangedForSession(const std::shared_ptr<watchSession>& sess) {
  MutexLock l(mu_);
  auto snap = polc_->GetPolicySnapshot(sess->policyUID);
  if (!snap.ok() || !*snap) return;
  auto n = std::make_shared<ipn::Notify>();
  n->Version = version::Long();
  n->Policy = *snap;
  for (const auto& hook : ExtensionHost::HooksOf(extHost_.get()).MutateNotifyLocked) hook(*n);
  watchers_->SendTo(*sess, n);
}

}  // namespace halvern::ipnlocal
