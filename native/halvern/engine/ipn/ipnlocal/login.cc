// Interactive login, the login URLs the coordination server sends, which of
// them may be shown, and logout.
#include "base/sprintf.h"
#include "ipn/ipnlocal/local_backend.h"
#include "ipn/ipnlocal/watchers_internal.h"
#include "net/httpclient/url.h"
#include "qvd/system.h"

namespace halvern::ipnlocal {

namespace {

// How long a received login URL may be shown again.
constexpr Duration kAuthURLValidity = 167 * kHour;

// Takes a login from the request to the browser and undoes it at logout. An interactive request
// either shows a login URL that is still fresh or asks the control client for a new one, leaving
// the requester in authActor_ until that URL arrives. URLs are checked against the configured
// control server before they are sent to clients. Logout marks the prefs, tells the control
// server, deletes the profile and then rebuilds the per-profile state. The URL, its time and the
// waiting actor are guarded by mu_.
std::string actorName(const ipnauth::Actor* a) {
  if (a == nullptr) return {};
  auto n = a->Username();
  return n.ok() ? *n : std::string();
}

// The default service's domain: the host of its coordination URL without
// its first label.
std::string defaultServiceDomain() {
  // A host of login.example.com gives example.com; a host without a dot is returned whole, and an
  // unparsable URL gives the empty string.
  auto u = httpclient::ParseURL(ipn::DefaultControlURL());
  if (!u.ok()) return {};
  const std::string host = u->Hostname();
  const size_t dot = host.find('.');
  return dot == std::string::npos ? host : host.substr(dot + 1);
}

}  // namespace

Error LocalBackend::StartLoginInteractiveAs(const Context&, std::shared_ptr<const ipnauth::Actor> actor) {
  checkNotReentered("StartLoginInteractiveAs");
  if (health_.IsUnhealthy(ipn::StateStoreHealth())) return Errorf("cannot log in when state store is unhealthy");
  MutexLock l(mu_);
  if (!cc_) return Errorf("no control client");
  // The age counts from the first receipt, since a repeat of the same URL does not renew
  // authURLTime_. At exactly 167 hours the URL is no longer good.
  const bool urlGood = !authURL_.empty() && clock_->Now().Sub(authURLTime_) < kAuthURLValidity;
  // Only a request that must wait for a new URL leaves its actor behind; setAuthURLLocked collects
  // it.
  if (!urlGood) authActor_ = actor;
  logf_("StartLoginInteractiveAs(%q): url=%v", actorName(actor.get()), urlGood);
  if (urlGood) {
    popBrowserAuthNowLocked(authURL_, keyExpired_, actor);
  } else {
    cc_->Login(loginFlags_ | controlclient::LoginInteractive);
  }
  return Error();
}

void LocalBackend::setAuthURLLocked(const std::string& url) {
  if (url.empty()) {
    authURL_.clear();
    authURLTime_ = Time();
    authActor_.reset();
    return;
  }
  bool show;
  // A repeat of the known URL is shown only if someone is waiting for it; a different URL is shown
  // even when nobody is.
  if (url == authURL_) {
    show = authActor_ != nullptr;
  } else {
    authURL_ = url;
    authURLTime_ = clock_->Now();
    show = true;
  }
  // Taking the actor out makes each request count once: the next repeat of this URL finds nobody
  // waiting and stays quiet.
  auto actor = std::move(authActor_);
  authActor_.reset();
  if (show) popBrowserAuthNowLocked(url, keyExpired_, actor);
}

void LocalBackend::popBrowserAuthNowLocked(const std::string& url, bool keyExpired,
                                           std::shared_ptr<const ipnauth::Actor> r) {
  logf_("popBrowserAuthNow(%q): url=%v, key-expired=%v", actorName(r.get()), !url.empty(), keyExpired);
  // With an expired key, engine updates are blocked and the engine is stopped before the URL goes
  // out, and a Running backend drops back to Starting.
  if (keyExpired) {
    logf_("blockEngineUpdates(%v)", true);
    blocked_ = true;
    stopEngineAndWaitLocked();
    if (state_ == ipn::State::Running) enterStateLocked(ipn::State::Starting);
  }
  tellRecipientToBrowseToURLLocked(url, toNotificationTarget(r.get()));
}

void LocalBackend::tellRecipientToBrowseToURLLocked(const std::string& url, const notificationTarget& t) {
  if (!validPopBrowserURLLocked(url)) return;
  ipn::Notify n;
  n.BrowseToURL = url;
  sendToLocked(n, t);
}

void LocalBackend::tellClientToBrowseToURL(const std::string& url) {
  MutexLock l(mu_);
  tellRecipientToBrowseToURLLocked(url, allClients());
}

bool LocalBackend::validPopBrowserURLLocked(const std::string& url) {
  if (url.empty()) return false;
  auto u = httpclient::ParseURL(url);
  if (!u.ok()) return false;
  std::string server;
  if (auto p = currentPrefsLocked(); p.Valid()) {
    ipn::Prefs stripped = *p;
    stripped.Persist.reset();
    server = stripped.ControlURLOrDefault(*polc_);
  } else {
    server = ipn::NewPrefs().ControlURLOrDefault(*polc_);
  }
  // For the default service the URL's host must be the service's domain or lie below it. The added
  // dot matters: with example.com, a.example.com passes but badexample.com does not.
  if (ipn::IsLoginServerSynonym(server)) {
    const std::string domain = defaultServiceDomain();
    const std::string host = u->Hostname();
    if (host != domain && !host.ends_with("." + domain)) return false;
  }
  if (u->scheme == "https") return true;
  // Plain http is accepted only when the control server is itself reached over http; schemes other
  // than these two are refused.
  if (u->scheme == "http") return server.starts_with("http://");
  return false;
}

// Without a node key there is nothing to log out and the result is nil. The lock is released
// around the control client's Logout, so the client and the profile ID are captured first; the
// profile deleted is the one that was current at the start. If the server call fails, the profile
// stays, but its prefs already say logged out and not wanted running.
Error LocalBackend::Logout(const Context& ctx, std::shared_ptr<const ipnauth::Actor> actor) {
  checkNotReentered("Logout");
  std::shared_ptr<controlclient::Client> cc;
  ipn::ProfileID profileID;
  {
    MutexLock l(mu_);
    if (!hasNodeKeyLocked()) return Error();
    cc = cc_;
    profileID = pm_->CurrentProfile()->ID;
    ipn::MaskedPrefs mp;
    mp.Prefs.WantRunning = false;
    mp.WantRunningSet = true;
    mp.Prefs.LoggedOut = true;
    mp.LoggedOutSet = true;
    if (Error err = editPrefsLocked(actor.get(), mp)) return err;
  }
  resetDialPlan();
  if (!cc) return Errorf("no controlclient");
  if (Error err = cc->Logout(ctx)) return err;
  MutexLock l(mu_);
  if (Error err = pm_->DeleteProfile(profileID)) {
    logf_("error deleting profile: %v", err);
    return err;
  }
  return resetForProfileChangeLocked();
}

void LocalBackend::resetDialPlan() {
  if (dialPlan_->Reset()) logf_("resetDialPlan: did reset");
}

Error LocalBackend::resetForProfileChangeLocked() {
  if (shutdownCalled_) return Error();
  auto nb = std::make_shared<nodeBackend>(ctx_, logf_, sys_->Bus.Get());
  // The new node backend goes in before the resets below, so that they act on it and not on the
  // old profile's node.
  auto old = currentNodeAtomic_.Swap(nb);
  if (old) old->shutdown(Error::New("profile changed"));
  // Marks the new node backend ready on every way out of this function, including the early return
  // for qkaErr, and only after startLocked has returned.
  struct markReady {
    std::shared_ptr<nodeBackend> nb;
    ~markReady() { nb->ready(); }
  } ready{nb};

  setNetMapLocked(nullptr);
  updateFilterLocked(ipn::PrefsView());
  e_->SetSelfNode(corvcfg::NodeView());
  if (auto prev = resetControlClientLocked()) {
    // The lambda keeps the previous client alive until its Shutdown is done, and that work is
    // handed to goTracker_ instead of being called directly here under mu_.
    goTracker_.Start([prev] { prev->Shutdown(); });
  }
  Error qkaErr = qkaLocked().InitLocked();
  serve_->Clear();
  exitSuggester_->Reset();
  keyExpired_ = false;
  policyOverrides_.SetExitNodePolicyOverridden(false);
  resetAlwaysOnOverrideLocked();
  extHost_->NotifyProfileChange(pm_->CurrentProfile(), pm_->CurrentPrefs(), false);
  setAtomicValuesFromPrefsLocked(pm_->CurrentPrefs());
  enterStateLocked(ipn::State::NoState);
  health_.SetLocalLogConfigHealth(Error());
  // The error is held until here so that the rest of the state is reset even when InitLocked
  // fails; only the restart is skipped.
  if (qkaErr) return qkaErr;
  return startLocked("", nullptr, "");
}

}  // namespace halvern::ipnlocal
