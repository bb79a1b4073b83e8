// Start: settles the preferences, the auth key, the host description and the
// machine key, and attaches a fresh coordination client. Also the client's
// attachment, its pausing, the machine key and the configuration file.
#include <cxxabi.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/ascii.h"
#include "base/on_exit.h"
#include "base/sprintf.h"
#include "control/controlclient/auto.h"
#include "ipn/ipnlocal/local_backend.h"
#include "control/controlknobs/controlknobs.h"
#include "envknob/envknob.h"
#include "hostinfo/hostinfo.h"
#include "ipn/ipnlocal/backend_package.h"
#include "ipn/ipnlocal/watchers_internal.h"
#include "qvd/system.h"
#include "types/logger/adapters.h"
#include "util/testenv/testenv.h"
#include "wgengine/magicsock/magicsock.h"

namespace halvern::ipnlocal {

namespace {

// The store entry that holds the machine's identity. Under another name the stored key would not
// be found and the node would get a new one.
const ipn::StateKey kMachineKeyStateKey("_machinekey");

// Reads a whole file and drops the white space around it, so the newline at the end of a key file
// does not become part of the key. An empty file gives an empty string, not an error.
Result<std::string> readFileTrimmed(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return Errorf("open %s: %s", path, std::strerror(errno));
  std::ostringstream ss;
  ss << f.rdbuf();
  if (f.bad()) return Errorf("read %s: %s", path, std::strerror(errno));
  return std::string(ascii::TrimSpace(ss.str()));
}

// The store as errors name it: its type.
std::string storeName(const ipn::StateStore& s) {
  int status = 0;
  const char* mangled = typeid(s).name();
  // The result is allocated with malloc and has to be freed below. When demangling fails it is
  // null, the mangled name is used and free does nothing.
  char* d = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string out = "*" + std::string(status == 0 && d != nullptr ? d : mangled);
  std::free(d);
  return out;
}

// The host description in its wire JSON form, for the structured log.
struct hostinfoJSON {
  // Only a reference, so the description must outlive the log call that uses this.
  const corvcfg::Hostinfo& hi;
  Result<std::string> MarshalJSON() const { return wire::Marshal(hi); }
};

}  // namespace

// DisconnectControl comes before the lock because it takes mu_ itself and shuts the old client
// down without it.
Error LocalBackend::Start(const ipn::Options& opts) {
  checkNotReentered("Start");
  const localapi::DeadlockCheckDone check = CheckDeadlocks();
  DisconnectControl();
  MutexLock l(mu_);
  return startLocked(opts.FrontendLogID, opts.UpdatePrefs ? &*opts.UpdatePrefs : nullptr, opts.AuthKey);
}

// Needs mu_ held. Bad preferences or an unreadable auth key file return before the old client is
// detached. A later error, from the machine key or from making the client, leaves the backend
// without a client.
Error LocalBackend::startLocked(const std::string& frontendLogID, const ipn::Prefs* updatePrefs,
                                std::string authKey) {
  logf_("Start");
  const logger::Logf logf = logger::WithPrefix(logf_, "Start: ");
  // The host runs its extensions' Init on the first start only.
  ExtensionHost::Init(extHost_.get());
  // Declared before the guard below, which uses it on every way out: locals are destroyed in
  // reverse order. It stays null until the old client is detached.
  std::shared_ptr<controlclient::Client> prevCC;
  // The replaced client may call back into the backend while shutting down.
  OnExit shutdownPrev([this, &prevCC] {
    if (!prevCC) return;
    goTracker_.Start([cc = std::move(prevCC)] { cc->Shutdown(); });
  });

  if (updatePrefs) {
    if (Error err = checkPrefsLocked(*updatePrefs)) return err;
  }
  // A start is the user's wish to run: a pending reconnect has no purpose.
  resetAlwaysOnOverrideLocked();

  // The configuration file's key counts only when the caller gave none and the backend is not yet
  // running. A value such as "file:/etc/key" names a file: the first five characters are cut off
  // and the key is read from /etc/key.
  if (state_ != ipn::State::Running && conf_ && conf_->Parsed.AuthKey && authKey.empty()) {
    std::string v = *conf_->Parsed.AuthKey;
    if (v.starts_with("file:")) {
      auto r = readFileTrimmed(v.substr(5));
      if (!r.ok()) return Errorf("error reading config file authKey: %w", r.error());
      v = *r;
    }
    authKey = v;
  }
  // The policy's key is the last choice, used only without a configuration file and a caller's
  // key. A failed policy read counts as no key.
  if (state_ != ipn::State::Running && !conf_ && authKey.empty()) {
    auto v = polc_->GetString(pkey::Key("AuthKey"), "");
    const std::string sysak = v.ok() ? *v : std::string();
    if (!sysak.empty()) {
      // When the user already has profiles, the key is taken only if a login is needed. The log
      // gets its length, never the key.
      if (!pm_->AllProfilesFor(pm_->CurrentUserID()).empty() && state_ != ipn::State::NeedsLogin) {
        logf("not setting opts.AuthKey from syspolicy; login profiles exist, state=%v", state_);
      } else {
        logf("setting opts.AuthKey by syspolicy, len=%v", sysak.size());
        authKey = std::string(ascii::TrimSpace(sysak));
      }
    }
  }

  auto hi = std::make_shared<corvcfg::Hostinfo>(hostinfo::New());
  if (conf_ && conf_->Parsed.Hostname) hi->Hostname = *conf_->Parsed.Hostname;
  hi->BackendLogID = backendLogID_.String();
  hi->FrontendLogID = frontendLogID;
  hi->Userspace.Set(sys_->IsNetstack());
  hi->UserspaceRouter.Set(sys_->IsNetstackRouter());
  // No app connector in this build.
  hi->AppConnector.Set(false);
  hi->StateEncrypted = opt::Bool(stateEncrypted());
  logf_.JSON(1, "Hostinfo", hostinfoJSON{*hi});
  // From here the guard has a client to shut down, in a task of its own since mu_ is held here.
  prevCC = resetControlClientLocked();
  // Carries the known services over to the new description before the old one is replaced.
  if (hostinfo_) hi->Services = hostinfo_->Services;
  hostinfo_ = hi;

  // A start begins from no state; the state machine works out the real one at the end.
  setStateLocked(ipn::State::NoState);
  auto nb = currentNode();

  // Collects why the preferences changed. If it stays empty and the caller gave none, nothing is
  // saved.
  std::vector<std::string> reasons;
  ipn::Prefs prefs;
  if (updatePrefs) {
    prefs = *updatePrefs;
    reasons.push_back("opts.UpdatePrefs");
  } else if (auto cur = pm_->CurrentPrefs(); cur.Valid()) {
    prefs = *cur;
  } else {
    prefs = ipn::NewPrefs();
  }
  if (reconcilePrefsLocked(prefs)) reasons.push_back("reconcilePrefsLocked");
  {
    // The persisted identity comes from the current profile and never from the caller's
    // preferences, so an update cannot replace the node's keys. Without a stored one it is
    // dropped.
    auto cur = pm_->CurrentPrefs();
    if (cur.Valid() && cur->Persist) {
      prefs.Persist = *cur->Persist;
    } else {
      prefs.Persist.reset();
    }
  }
  // Hardware attestation is never enabled here, so a stored key is dropped.
  if (prefs.Persist && !prefs.Persist->AttestationKey.IsZero()) {
    prefs.Persist->AttestationKey.reset();
    reasons.push_back("removeAttestationKey");
  }
  if (updatePrefs || !reasons.empty()) {
    logf("updated prefs: %v, reason: %v", prefs.Pretty(), reasons);
    // A failed save is only logged: the start goes on with the preferences in memory.
    if (Error err = pm_->SetPrefs(ipn::PrefsView(prefs), nb->NetworkProfile())) {
      logf("failed to save updated and reconciled prefs (but still using updated prefs in memory): %v", err);
    }
  }
  const ipn::PrefsView pv(prefs);
  setAtomicValuesFromPrefsLocked(pv);
  updateNoSNATExitNodeWarning(pv);

  // A node that does not want to run gets no key here; the client's callback makes one if it is
  // asked for.
  if (prefs.WantRunning) {
    if (Error err = initMachineKeyLocked()) return Errorf("initMachineKeyLocked: %w", err);
  }

  const bool loggedOut = prefs.LoggedOut;
  const std::string serverURL = prefs.ControlURLOrDefault(*polc_);
  if (prefs.ForceDaemon) logf("serverMode=%v", true);
  // hostinfo_ is the description made above, so the client's options further down include these
  // changes.
  applyPrefsToHostinfoLocked(*hostinfo_, pv);
  updateWarnSync(pv);
  persist::Persist persistv = prefs.Persist ? *prefs.Persist : persist::Persist();

  if (envknob::boolOr("QV_USE_CACHED_NETMAP", true)) {
    // With a cached map the node knows its peers before the server has answered. The map goes in
    // as a logged-in status with a null client, since the new client is not made yet.
    if (auto nm = diskCacheLocked().Load(ctx_, cacheProfileLocked())) {
      logf("loaded netmap from disk cache; %d peers", nm->Peers ? nm->Peers->size() : 0);
      // Has to read the map before it is moved into the status below.
      if (nm->SelfNode.Valid()) controlknobs::UpdateFromNodeAttributes(sys_->ControlKnobs().get(), nm->SelfNode->CapMap);
      controlclient::Status st;
      st.LoggedIn = true;
      st.NetMap = std::make_shared<netmap::NetworkMap>(std::move(*nm));
      setControlClientStatusLocked(nullptr, st);
    }
  }

  const auto magic = sys_->MagicSock.GetOK().first;
  const key::DiscoPublic discoPublic = magic ? magic->DiscoPublicKey() : key::DiscoPublic();
  // Sets the default maker only when none was installed, so one set earlier, as tests do, is kept.
  if (!ccGen_) {
    ccGen_ = [](const controlclient::Options& o) -> Result<std::shared_ptr<controlclient::Client>> {
      auto a = controlclient::New(o);
      if (!a.ok()) return a.error();
      return std::shared_ptr<controlclient::Client>(*a);
    };
  }
  controlclient::Options o;
  o.Persist = persistv;
  o.GetMachinePrivateKey = createGetMachinePrivateKeyFunc();
  o.ServerURL = serverURL;
  o.AuthKey = authKey;
  o.Clock = clock_;
  o.Hostinfo = hostInfoWithServicesLocked();
  o.DiscoPublicKey = discoPublic;
  if (auto pc = sys_->PolicyClient.GetOK(); pc.second && pc.first) o.PolicyClient = pc.first;
  o.Logf = logger::WithPrefix(logf_, "control: ");
  o.DebugFlags = getControlDebugFlags();
  if (sys_->IsNetstackRouter()) o.DebugFlags.insert(o.DebugFlags.begin(), "netstack");
  o.HealthTracker = health_;
  o.ExtraRootCAs = sys_->ExtraRootCAs;
  // The client is owned by the backend, so its callbacks hold the backend weakly. A strong pointer
  // would form a cycle, and a late call after the backend is gone does nothing.
  o.PopBrowserURL = [w = weak_from_this()](const std::string& url) {
    if (auto b = w.lock()) b->tellClientToBrowseToURL(url);
  };
  o.Dialer = dialer_;
  o.ControlKnobs = sys_->ControlKnobs();
  o.Bus = sys_->Bus.Get();
  o.StartPaused = shouldPauseControlClientLocked(pv);
  o.Observer = controlObserver();
  o.Pinger = controlPinger();
  o.C2NHandler = [w = weak_from_this()](httpapi::ResponseWriter& rw, const httpapi::Request& r) {
    if (auto b = w.lock()) return b->handleC2N(rw, r);
    httpapi::Error(rw, "backend gone", 503);
  };
  o.DialPlan = dialPlan_;
  // The options need the shutdown callback before the client exists, but the extensions can name
  // their functions only once they see the client. The shared list joins the two: it is empty now
  // and filled after the client is made.
  auto shutdownFns = std::make_shared<std::vector<std::function<void()>>>();
  o.Shutdown = [shutdownFns] {
    for (const auto& f : *shutdownFns) f();
  };
  auto cc = ccGen_(o);
  if (!cc.ok()) return cc.error();

  *shutdownFns = ExtensionHost::NotifyNewControlClient(extHost_.get(), **cc, pm_->CurrentProfile());
  // Also ends the ignoring of client updates that began when the old client was detached.
  setControlClientLocked(*cc);
  const auto endpoints = endpoints_;
  // A failure here does not stop the start. The head is read after this step, so the client learns
  // the loaded head before it logs in.
  if (Error err = qkaLocked().InitLocked()) logf("initQKALocked: %v", err);
  const std::string head = qkaLocked().HeadLocked();
  // Sent only when endpoints are already known; an empty list is not reported in their place.
  if (haveEndpoints_) cc_->UpdateEndpoints(endpoints);
  cc_->SetQKAHead(head);
  logf("Backend: logs: be:%v fe:%v", backendLogID_.String(), frontendLogID);
  {
    ipn::Notify n;
    n.Prefs = pv;
    sendToLocked(n, allClients());
  }
  // No remote drive file system in this build.
  if (!loggedOut && (hasNodeKeyLocked() || (conf_ && prefs.WantRunning) || !authKey.empty())) {
    // Reached when the user is not logged out and there is something to log in with: a node key, a
    // configuration file that wants to run, or an auth key.
    cc_->Login(loginFlags_);
  }
  stateMachineLocked();
  return Error();
}

// Needs mu_ held. A null client detaches the current one and makes the backend ignore client
// updates until another is set. The old client is not shut down here.
void LocalBackend::setControlClientLocked(std::shared_ptr<controlclient::Client> cc) {
  cc_ = std::move(cc);
  ignoreControlClientUpdates_.store(cc_ == nullptr);
  if (auto magic = sys_->MagicSock.GetOK().first) magic->ResetNetInfoLast();
}

// Detaches the client together with its pending login URL and expiry timer, and returns it still
// running. The caller must shut it down, and not under mu_. With no client it returns null and
// changes nothing.
std::shared_ptr<controlclient::Client> LocalBackend::resetControlClientLocked() {
  if (!cc_) return nullptr;
  authURL_.clear();
  authURLTime_ = Time();
  authActor_.reset();
  if (nmExpiryTimer_) {
    nmExpiryTimer_->Stop();
    nmExpiryTimer_.reset();
    numClientStatusCalls_.fetch_add(1);
  }
  auto prev = cc_;
  setControlClientLocked(nullptr);
  return prev;
}

void LocalBackend::DisconnectControl() {
  checkNotReentered("DisconnectControl");
  std::shared_ptr<controlclient::Client> prev;
  {
    MutexLock l(mu_);
    prev = resetControlClientLocked();
  }
  // Outside the lock, because the client may call into the backend while it stops and would then
  // wait for mu_.
  if (prev) prev->Shutdown();
}

void LocalBackend::pauseOrResumeControlClientLocked() {
  if (!cc_) return;
  cc_->SetPaused(shouldPauseControlClientLocked(currentPrefsLocked()));
}

// The first rule that matches decides. Sync set to false pauses even with a working network. A
// stopped node pauses only once it has a map, so one without a map can still fetch it. Otherwise
// any IPv4 or IPv6 connectivity keeps the client running, and an unknown interface state counts as
// no network, except in tests.
bool LocalBackend::shouldPauseControlClientLocked(const ipn::PrefsView& prefs) {
  if (prefs.Valid() && prefs->Sync.EqualBool(false)) return true;
  if (state_ == ipn::State::Stopped && currentNode()->NetMap()) return true;
  if (interfaceState_ && (interfaceState_->HaveV4 || interfaceState_->HaveV6)) return false;
  if (testenv::InTest() || envknob::boolOr("QV_ASSUME_NETWORK_UP_FOR_TEST", false)) return false;
  return true;
}

// The returned function takes mu_ when the key is not cached yet, so it must not be called by a
// task that holds mu_, such as from inside ccGen_. After the backend is gone it returns an error.
std::function<Result<key::MachinePrivate>()> LocalBackend::createGetMachinePrivateKeyFunc() {
  return [w = weak_from_this()]() -> Result<key::MachinePrivate> {
    if (envknob::boolOr("QV_DEBUG_PANIC_MACHINE_KEY", false)) Fatal("machine key generated");
    auto b = w.lock();
    if (!b) return Errorf("shutting down");
    if (auto k = b->machineKeyCache_.Load()) return *k;
    MutexLock l(b->mu_);
    // Looks again under the lock: another caller may have filled the cache while this one waited.
    if (auto k = b->machineKeyCache_.Load()) return *k;
    if (Error err = b->initMachineKeyLocked()) return err;
    auto k = std::make_shared<const key::MachinePrivate>(b->machinePrivKey_);
    b->machineKeyCache_.Store(k);
    return *k;
  };
}

// Needs mu_ held. Does nothing when a key is loaded. Only a missing or empty entry leads to a new
// key; any other read error is returned, because a new key would overwrite an identity that may
// still be in the store.
Error LocalBackend::initMachineKeyLocked() {
  if (!machinePrivKey_.IsZero()) return Error();
  auto v = store_->ReadState(kMachineKeyStateKey);
  // ResetAuth leaves an empty value: that too means a new machine.
  if ((!v.ok() && Is(v.error(), ipn::ErrStateNotExist())) || (v.ok() && v->empty())) {
    logf_("generating new machine key");
    machinePrivKey_ = key::NewMachine();
    if (Error err = ipn::WriteState(*store_, kMachineKeyStateKey, machinePrivKey_.MarshalText())) {
      logf_("error writing machine key to store: %v", err);
      return err;
    }
    logf_("machine key written to store");
    return Error();
  }
  if (!v.ok()) return Errorf("error reading %v key of %v: %w", kMachineKeyStateKey, storeName(*store_), v.error());
  // Parsed into a local, so an invalid or zero key never reaches machinePrivKey_.
  key::MachinePrivate k;
  if (Error err = k.UnmarshalText(*v)) {
    return Errorf("invalid key in %s key of %v: %w", kMachineKeyStateKey, storeName(*store_), err);
  }
  if (k.IsZero()) return Errorf("invalid zero key stored in %v key of %v", kMachineKeyStateKey, storeName(*store_));
  machinePrivKey_ = k;
  return Error();
}

// Writes an empty value, which initMachineKeyLocked reads as a wish for a new key. The store goes
// first: if the write fails, the key in memory and the cache stay as they were.
Error LocalBackend::clearMachineKeyLocked() {
  if (Error err = store_->WriteState(kMachineKeyStateKey, std::string_view())) return err;
  machinePrivKey_ = key::MachinePrivate();
  // Without this the client's callback would go on handing out the old key.
  machineKeyCache_.Store(nullptr);
  logf_("machine key cleared");
  return Error();
}

// Saves the preferences straight to the profile manager, without setPrefsLocked and what it does
// for a live backend. setConfigLocked is the variant that goes through it.
Error LocalBackend::initPrefsFromConfigLocked(const conffile::Config& conf) {
  auto edit = conf.Parsed.ToPrefs();
  if (!edit.ok()) return Errorf("error parsing config to prefs: %w", edit.error());
  auto cur = pm_->CurrentPrefs();
  ipn::Prefs p = cur.Valid() ? *cur : ipn::NewPrefs();
  // The edits are laid over the current preferences, so settings the file does not name keep their
  // values.
  ipn::ApplyEdits(&p, *edit);
  if (Error err = pm_->SetPrefs(ipn::PrefsView(std::move(p)), ipn::NetworkProfile{})) return err;
  updateWarnSync(pm_->CurrentPrefs());
  // Must run before conf_ is replaced, since it compares the new endpoints with those in conf_.
  setStaticEndpointsFromConfigLocked(conf);
  conf_ = std::make_shared<const conffile::Config>(conf);
  return Error();
}

// A file that does not convert to preferences returns before anything is changed, so the old
// configuration stays in force.
Error LocalBackend::setConfigLocked(const conffile::Config& conf) {
  auto edit = conf.Parsed.ToPrefs();
  if (!edit.ok()) return Errorf("error parsing config to prefs: %w", edit.error());
  auto cur = pm_->CurrentPrefs();
  ipn::Prefs p = cur.Valid() ? *cur : ipn::NewPrefs();
  ipn::ApplyEdits(&p, *edit);
  // Again before conf_ is replaced: afterwards old and new would be equal and no change would be
  // seen.
  setStaticEndpointsFromConfigLocked(conf);
  setPrefsLocked(std::move(p));
  conf_ = std::make_shared<const conffile::Config>(conf);
  return Error();
}

// The bool is true only when a file was loaded and applied. Without a configuration file the
// answer is false with no error, and a failed load keeps the old configuration.
std::pair<bool, Error> LocalBackend::ReloadConfig() {
  MutexLock l(mu_);
  if (!conf_) return {false, Error()};
  auto c = conffile::Load(conf_->Path);
  if (!c.ok()) return {false, c.error()};
  if (Error err = setConfigLocked(*c)) return {false, Errorf("error setting config: %w", err)};
  return {true, Error()};
}

// Passes the endpoints on only when they changed. A missing list and an empty one both mean none,
// so going from one to the other does nothing. Going from one address to no list counts as a
// change and clears it.
void LocalBackend::setStaticEndpointsFromConfigLocked(const conffile::Config& conf) {
  const auto& next = conf.Parsed.StaticEndpoints;
  const bool haveNext = next && !next->empty();
  bool differ;
  if (!conf_) {
    differ = haveNext;
  } else {
    const auto& cur = conf_->Parsed.StaticEndpoints;
    const bool haveCur = cur && !cur->empty();
    if (!haveNext && !haveCur) return;
    // The lists are compared only when both are present, so neither optional is read while empty.
    differ = !(cur.has_value() == next.has_value() && (!cur || *cur == *next));
  }
  if (!differ) return;
  if (auto magic = sys_->MagicSock.GetOK().first) {
    // A list that was removed is passed on as an empty one, which replaces the earlier endpoints.
    magic->SetStaticEndpoints(next ? *next : std::vector<netip::AddrPort>{});
  } else {
    logf_("[unexpected] ReloadConfig: MagicSock not set");
  }
}

// Neither an application-store nor a system-extension build exists here.
std::string LocalBackend::stateEncrypted() { return "false"; }

NetworkLock& LocalBackend::qkaLocked() {
  if (!qka_) {
    if (auto [f, ok] = HookNewNetworkLock().GetOk(); ok) qka_ = f(*this);
    if (!qka_) qka_ = std::make_unique<NoNetworkLock>();
  }
  return *qka_;
}

// The lock is owned by the backend, so its host may refer to it plainly.
NetworkLockHost LocalBackend::networkLockHost() {
  NetworkLockHost h;
  h.mu = &mu_;
  h.health = &health_;
  h.logf = logf_;
  h.clock = clock_;
  h.ctx = ctx_;
  h.stateRoot = [this] { return stateRoot(); };
  h.currentProfileIDLocked = [this] {
    // This callback expects mu_ to be held by its caller, while withNetworkLock below takes mu_
    // itself and must be called without it.
    mu_.AssertHeld();
    return pm_->CurrentProfile()->ID;
  };
  h.doNoiseRequest = [this](httpclient::Request req) { return DoNoiseRequest(std::move(req)); };
  h.withNetworkLock = [this](const std::function<void(NetworkLock&)>& fn) {
    MutexLock l(mu_);
    fn(qkaLocked());
  };
  return h;
}

feature::Hook<std::unique_ptr<NetworkLock>(LocalBackend&)>& HookNewNetworkLock() {
  // Made on first use and never destroyed, so it can be set during static initialisation in any
  // order and read until the process ends.
  static auto* h = new feature::Hook<std::unique_ptr<NetworkLock>(LocalBackend&)>();
  return *h;
}

CacheProfile LocalBackend::cacheProfileLocked() {
  CacheProfile p;
  p.var_root = varRoot_;
  p.profile_id = std::string(pm_->CurrentProfile()->ID);
  // Without magicsock the home region keeps its default value.
  if (auto magic = sys_->MagicSock.GetOK().first) p.home_zuzu = corvcfg::ZUZURegionID(magic->HomeZUZU());
  return p;
}

// Needs mu_ held. Made on first use and kept in the backend, so later loads and discards work on
// the same object.
QueuedDiskCache& LocalBackend::diskCacheLocked() {
  if (diskCache_ == nullptr) diskCache_ = std::make_unique<QueuedDiskCache>(logf_);
  return *diskCache_;
}

void LocalBackend::discardDiskCacheLocked() {
  if (diskCache_) diskCache_->Discard(ctx_);
}

}  // namespace halvern::ipnlocal
