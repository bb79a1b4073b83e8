// File: ipn/ipnlocal/extension_host.h
//
// ExtensionHost: the extensions of one backend (ipn/ipnext). It makes one
// extension of each definition at construction, runs their Init once on the
// backend's first start, hands them hooks, profile and node views and a work
// queue, and shuts them down in reverse order with the backend.
//
// Operations extensions submit run one at a time on the host's ExecQueue,
// never on the caller's task; those submitted before Init has run wait and
// run first, in order, right after it. The host holds the backend weakly:
// an operation that finds the backend gone does nothing.
//
// Locks: the backend's mutex comes before the host's mu_. Hooks run without
// mu_. Every operation accepts a null host and then does nothing or answers
// neutral values.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "ipn/ipnext/ipnext.h"
#include "ipn/ipnlocal/profiles.h"
#include "syncs/map.h"
#include "util/execqueue/execqueue.h"

namespace halvern::ipnlocal {

// What the host uses of the backend.
class Backend : public ipnext::SafeBackend {
 public:
  virtual std::shared_ptr<ipnext::NodeBackend> NodeBackend() = 0;
  virtual void SendNotify(const ipn::Notify& n) = 0;
  virtual void SwitchToBestProfile(const std::string& reason) = 0;
  virtual void authReconfig() = 0;
};

using BackendOperation = std::function<void(Backend&)>;

class ExtensionHost final : public ipnext::Host,
                            public ipnext::ProfileServices,
                            public ProfileChangeListener,
                            public std::enable_shared_from_this<ExtensionHost> {
 public:
  // defs: used instead of the registry when given. Fails with the texts of
  // the duplicate and constructor checks; b must be alive for the call.
  static Result<std::shared_ptr<ExtensionHost>> New(logger::Logf logf, const std::shared_ptr<Backend>& b,
                                                    std::optional<std::vector<ipnext::Definition>> defs = {});
  ~ExtensionHost() override;

  // Once; a host shut down first never initialises.
  static void Init(ExtensionHost* h);
  // Once: stops the queue (waiting at most 5 s) and shuts the active
  // extensions down in reverse order.
  static void Shutdown(ExtensionHost* h);
  // A shared empty record for a null host.
  static ipnext::Hooks& HooksOf(ExtensionHost* h);
  static std::pair<ipn::LoginProfileView, ipn::PrefsView> CurrentProfileStateOf(ExtensionHost* h);
  static std::vector<std::function<void()>> NotifyNewControlClient(ExtensionHost* h, controlclient::Client& cc,
                                                                   const ipn::LoginProfileView& profile);
  static ipnauth::AuditLogFunc AuditLoggerOf(ExtensionHost* h);
  static void enqueueBackendOperation(ExtensionHost* h, BackendOperation op);

  // The extension of concrete type T; null when none.
  template <typename T>
  std::shared_ptr<T> GetExt() {
    auto [e, ok] = extByType_.Load(std::type_index(typeid(T)));
    return ok ? std::static_pointer_cast<T>(e) : nullptr;
  }
  bool initDone() const { return initDone_.load(); }

  // ipnext::Host
  ipnauth::AuditLogFunc AuditLogger() override;
  void AuthReconfigAsync() override;
  std::vector<std::shared_ptr<ipnext::Extension>> Extensions() override HV_EXCLUDES(mu_);
  ipnext::Hooks& Hooks() override { return hooks_; }
  std::shared_ptr<ipnext::NodeBackend> NodeBackend() override;
  ipnext::ProfileServices& Profiles() override { return *this; }
  void SendNotifyAsync(const ipn::Notify& n) override;

  // ipnext::ProfileServices
  ipn::PrefsView CurrentPrefs() override { return CurrentProfileState().second; }
  std::pair<ipn::LoginProfileView, ipn::PrefsView> CurrentProfileState() override HV_EXCLUDES(mu_);
  void SwitchToBestProfileAsync(std::string reason) override;

  // ProfileChangeListener
  void NotifyProfileChange(const ipn::LoginProfileView& profile, const ipn::PrefsView& prefs,
                           bool same_node) override HV_EXCLUDES(mu_);
  void NotifyProfilePrefsChanged(const ipn::LoginProfileView& profile, const ipn::PrefsView& old_prefs,
                                 const ipn::PrefsView& new_prefs) override HV_EXCLUDES(mu_);

 private:
  ExtensionHost(logger::Logf logf, std::weak_ptr<Backend> b);
  void init() HV_EXCLUDES(mu_);
  void shutdown() HV_EXCLUDES(mu_);
  void enqueue(BackendOperation op) HV_EXCLUDES(mu_);

  const std::weak_ptr<Backend> b_;
  ipnext::Hooks hooks_;
  const logger::Logf logf_;
  std::vector<std::shared_ptr<ipnext::Extension>> allExtensions_;  // set at construction only
  std::once_flag initOnce_;
  std::atomic<bool> initDone_{false};
  std::once_flag shutdownOnce_;
  execqueue::ExecQueue workQueue_;
  std::atomic<bool> shuttingDown_{false};
  std::atomic<bool> hasPendingAuthReconfig_{false};
  syncs::Map<std::type_index, std::shared_ptr<ipnext::Extension>> extByType_;

  Mutex mu_;
  std::atomic<bool> initialized_{false};
  std::vector<std::shared_ptr<ipnext::Extension>> activeExtensions_ HV_GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<ipnext::Extension>> extensionsByName_ HV_GUARDED_BY(mu_);
  std::vector<BackendOperation> postInitWorkQueue_ HV_GUARDED_BY(mu_);
  ipn::LoginProfileView currentProfile_ HV_GUARDED_BY(mu_);
  ipn::PrefsView currentPrefs_ HV_GUARDED_BY(mu_);
};

// The extension of type T of the backend's host; null without either.
template <typename T>
std::shared_ptr<T> GetExt(ExtensionHost* h) {
  return h ? h->GetExt<T>() : nullptr;
}

// A copy without the node key, old node key, network-lock key and
// attestation key; an invalid view stays invalid.
ipn::PrefsView stripKeysFromPrefs(const ipn::PrefsView& p);

// The preferences of a fresh profile: WantRunning off, LoggedOut on.
const ipn::PrefsView& defaultPrefs();

}  // namespace halvern::ipnlocal
