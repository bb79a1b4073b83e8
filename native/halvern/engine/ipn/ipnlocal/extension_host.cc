#include "ipn/ipnlocal/extension_host.h"

#include <cxxabi.h>

#include <cstdlib>
#include <typeinfo>

#include "base/check.h"
#include "base/sprintf.h"
#include "qvtime/clock.h"
#include "runtime/context.h"

namespace halvern::ipnlocal {

namespace {
std::string demangledName(const std::type_index& t) {
  int status = 0;
  char* d = abi::__cxa_demangle(t.name(), nullptr, nullptr, &status);
  std::string out = status == 0 && d != nullptr ? d : t.name();
  std::free(d);
  return out;
}
}  // namespace

ipn::PrefsView stripKeysFromPrefs(const ipn::PrefsView& p) {
  if (!p.Valid() || !(*p).Persist) return p;
  ipn::Prefs c = *p.AsStruct();
  c.Persist->PrivateNodeKey = key::NodePrivate();
  c.Persist->OldPrivateNodeKey = key::NodePrivate();
  c.Persist->NetworkLockKey = key::NLPrivate();
  c.Persist->AttestationKey = persist::OwnedAttestationKey();
  return ipn::PrefsView(std::move(c));
}

const ipn::PrefsView& defaultPrefs() {
  static const ipn::PrefsView& p = *new ipn::PrefsView([] {
    ipn::Prefs prefs = ipn::NewPrefs();
    prefs.WantRunning = false;
    prefs.LoggedOut = true;
    return prefs;
  }());
  return p;
}

ExtensionHost::ExtensionHost(logger::Logf logf, std::weak_ptr<Backend> b)
    : b_(std::move(b)), logf_(logger::WithPrefix(std::move(logf), "ipnext: ")) {
  MutexLock l(mu_);
  currentProfile_ = ipn::LoginProfileView(ipn::LoginProfile{});
  currentPrefs_ = defaultPrefs();
}

ExtensionHost::~ExtensionHost() { workQueue_.Shutdown(); }

Result<std::shared_ptr<ExtensionHost>> ExtensionHost::New(logger::Logf logf, const std::shared_ptr<Backend>& b,
                                                          std::optional<std::vector<ipnext::Definition>> defs) {
  std::shared_ptr<ExtensionHost> h(new ExtensionHost(logf, b));
  const std::vector<ipnext::Definition> list = defs ? std::move(*defs) : ipnext::Extensions();
  MutexLock l(h->mu_);
  for (const auto& d : list) {
    auto ext = d.MakeExtension(logf, *b);
    if (!ext.ok()) {
      if (Is(ext.error(), ipnext::SkipExtension())) {
        h->logf_("%q: %v", d.Name(), ext.error());
        continue;
      }
      return Errorf("failed to create %q extension: %v", d.Name(), ext.error());
    }
    std::shared_ptr<ipnext::Extension> e = *ext;
    h->allExtensions_.push_back(e);
    if (e->Name() != d.Name()) {
      return Errorf("extension name %q does not match the registered name %q", e->Name(), d.Name());
    }
    if (h->extensionsByName_.count(e->Name()) != 0) return Errorf("duplicate extension name %q", e->Name());
    h->extensionsByName_[e->Name()] = e;
    const ipnext::Extension& extRef = *e;
    const std::type_index t(typeid(extRef));
    if (h->extByType_.Load(t).second && !e->PermitDoubleRegister()) {
      return Errorf("duplicate extension type *%s", demangledName(t));
    }
    h->extByType_.Store(t, e);
  }
  return h;
}

void ExtensionHost::Init(ExtensionHost* h) {
  if (h == nullptr) return;
  std::call_once(h->initOnce_, [h] { h->init(); });
}

void ExtensionHost::init() {
  struct markDone {
    std::atomic<bool>& f;
    ~markDone() { f.store(true); }
  } done{initDone_};
  std::vector<std::string> names;
  for (const auto& e : allExtensions_) {
    Error err = e->Init(*this);
    if (!err) {
      MutexLock l(mu_);
      activeExtensions_.push_back(e);
      names.push_back(e->Name());
      continue;
    }
    // A half-initialised extension must not keep receiving events.
    hooks_.RemoveAddedBy(e->Name());
    if (Is(err, ipnext::SkipExtension())) {
      logf_("%q: %v", e->Name(), err);
    } else {
      logf_("%q init failed: %v; its hooks removed", e->Name(), err);
    }
  }
  std::string joined;
  for (size_t i = 0; i < names.size(); i++) joined += (i ? ", " : "") + names[i];
  logf_("active extensions: %v", joined);
  std::vector<BackendOperation> early;
  {
    MutexLock l(mu_);
    early.swap(postInitWorkQueue_);
    initialized_.store(true);
  }
  auto ops = std::make_shared<std::vector<BackendOperation>>(std::move(early));
  enqueue([ops](Backend& b) {
    for (auto& op : *ops) op(b);
  });
}

void ExtensionHost::Shutdown(ExtensionHost* h) {
  if (h == nullptr) return;
  // A host shut down before its first start never initialises.
  std::call_once(h->initOnce_, [h] { h->initDone_.store(true); });
  std::call_once(h->shutdownOnce_, [h] { h->shutdown(); });
}

void ExtensionHost::shutdown() {
  shuttingDown_.store(true);
  qvtime::StdClock clock;
  auto [ctx, cancel] = WithTimeout(Background(), 5 * kSecond, clock);
  if (Error err = workQueue_.ShutdownAndWait(ctx)) logf_("work queue shutdown failed: %v", err);
  cancel();
  std::vector<std::shared_ptr<ipnext::Extension>> active;
  {
    MutexLock l(mu_);
    active = activeExtensions_;
  }
  for (auto it = active.rbegin(); it != active.rend(); ++it) {
    if (Error err = (*it)->Shutdown()) logf_("%q: shutdown callback failed: %v", (*it)->Name(), err);
  }
}

ipnext::Hooks& ExtensionHost::HooksOf(ExtensionHost* h) {
  if (h != nullptr) return h->hooks_;
  // Nothing is ever added to it.
  static ipnext::Hooks& empty = *new ipnext::Hooks();
  return empty;
}

std::pair<ipn::LoginProfileView, ipn::PrefsView> ExtensionHost::CurrentProfileStateOf(ExtensionHost* h) {
  if (h == nullptr) return {ipn::LoginProfileView(ipn::LoginProfile{}), defaultPrefs()};
  return h->CurrentProfileState();
}

std::pair<ipn::LoginProfileView, ipn::PrefsView> ExtensionHost::CurrentProfileState() {
  MutexLock l(mu_);
  return {currentProfile_, currentPrefs_};
}

std::vector<std::shared_ptr<ipnext::Extension>> ExtensionHost::Extensions() {
  MutexLock l(mu_);
  return activeExtensions_;
}

std::shared_ptr<ipnext::NodeBackend> ExtensionHost::NodeBackend() {
  auto b = b_.lock();
  return b ? b->NodeBackend() : nullptr;
}

void ExtensionHost::SendNotifyAsync(const ipn::Notify& n) {
  auto copy = std::make_shared<const ipn::Notify>(n);
  enqueue([copy](Backend& b) { b.SendNotify(*copy); });
}

void ExtensionHost::AuthReconfigAsync() {
  if (hasPendingAuthReconfig_.exchange(true)) return;
  enqueue([self = weak_from_this()](Backend& b) {
    if (auto h = self.lock()) h->hasPendingAuthReconfig_.store(false);
    b.authReconfig();
  });
}

void ExtensionHost::SwitchToBestProfileAsync(std::string reason) {
  enqueue([reason = std::move(reason)](Backend& b) { b.SwitchToBestProfile(reason); });
}

void ExtensionHost::NotifyProfileChange(const ipn::LoginProfileView& profile, const ipn::PrefsView& prefs,
                                        bool same_node) {
  if (shuttingDown_.load()) return;
  const ipn::PrefsView stripped = stripKeysFromPrefs(prefs);
  {
    MutexLock l(mu_);
    currentProfile_ = profile;
    currentPrefs_ = stripped;
  }
  for (const auto& f : hooks_.ProfileStateChange) f(profile, stripped, same_node);
}

void ExtensionHost::NotifyProfilePrefsChanged(const ipn::LoginProfileView& profile, const ipn::PrefsView&,
                                              const ipn::PrefsView& new_prefs) {
  NotifyProfileChange(profile, new_prefs, true);
}

std::vector<std::function<void()>> ExtensionHost::NotifyNewControlClient(ExtensionHost* h,
                                                                         controlclient::Client& cc,
                                                                         const ipn::LoginProfileView& profile) {
  std::vector<std::function<void()>> out;
  if (h == nullptr || h->shuttingDown_.load()) return out;
  for (const auto& f : h->hooks_.NewControlClient) {
    if (auto cleanup = f(cc, profile)) out.push_back(std::move(cleanup));
  }
  return out;
}

ipnauth::AuditLogFunc ExtensionHost::AuditLoggerOf(ExtensionHost* h) {
  if (h == nullptr) return [](std::string_view, std::string_view) { return Error(); };
  return h->AuditLogger();
}

ipnauth::AuditLogFunc ExtensionHost::AuditLogger() {
  if (shuttingDown_.load()) return [](std::string_view, std::string_view) { return Error(); };
  std::vector<ipnauth::AuditLogFunc> loggers;
  for (const auto& provider : hooks_.AuditLoggers) loggers.push_back(provider());
  return [logf = logf_, loggers = std::move(loggers)](std::string_view action, std::string_view details) {
    logf("auditlog: %v: %v", action, details);
    std::vector<Error> errs;
    for (const auto& l : loggers) errs.push_back(l(action, details));
    return Error::Join(std::move(errs));
  };
}

void ExtensionHost::enqueueBackendOperation(ExtensionHost* h, BackendOperation op) {
  if (h == nullptr) return;
  h->enqueue(std::move(op));
}

void ExtensionHost::enqueue(BackendOperation op) {
  if (!op) Fatal("nil backend operation");
  MutexLock l(mu_);
  if (!initialized_.load()) {
    postInitWorkQueue_.push_back(std::move(op));
    return;
  }
  workQueue_.Add([b = b_, op = std::move(op)] {
    if (auto backend = b.lock()) op(*backend);
  });
}

}  // namespace halvern::ipnlocal
