// File: ipn/ipnext/ipnext.h
//
// Extensions: optional features that plug into the local backend. A feature
// registers a named constructor at process start (`RegisterExtension`);
// every backend's extension host makes one extension of each definition, in
// registration order, initialises them on the backend's first start and
// shuts them down in reverse order with the backend.
//
// An extension sees the backend through three interfaces: `SafeBackend`
// (given to its constructor), `Host` (given to Init) and the services the
// host hands out (`ProfileServices`, `NodeBackend`). It reaches the
// backend's events through `Hooks`, filled during Init. Every hook an
// extension adds names the extension (`from_feature` of feature::Hooks::Add
// and feature::Hook::Set), so a failed Init can take its hooks back out.
//
// Registration runs on the start-up thread before any backend exists; the
// registry is read-only afterwards. Hooks are filled during Init, before the
// backend delivers events, and only read afterwards.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "control/controlclient/client.h"
#include "corvcfg/ids.h"
#include "corvcfg/node.h"
#include "corvcfg/zuzu.h"
#include "feature/feature.h"
#include "ipn/ipnauth/actor.h"
#include "ipn/ipnstate/ipnstate.h"
#include "ipn/login_profile.h"
#include "ipn/notify.h"
#include "ipn/prefs.h"
#include "net/netip/netip.h"
#include "qvtime/clock.h"
#include "types/key/node.h"
#include "types/logger/logger.h"
#include "types/netmap/netmap.h"
#include "types/views/views.h"
#include "wgengine/filter/filter.h"

namespace halvern::qvd {
class System;
}

namespace halvern::ipnext {

// "skipping extension": a constructor or Init that returns it opts out
// quietly. Compare with Is.
const Error& SkipExtension();

// What an extension's constructor may use of the backend.
class SafeBackend {
 public:
  virtual ~SafeBackend() = default;
  virtual std::shared_ptr<qvtime::Clock> Clock() = 0;
  virtual qvd::System* Sys() = 0;
  // The state root directory; empty when there is none.
  virtual std::string CorvaneVarRoot() = 0;
};

class Host;

class Extension {
 public:
  virtual ~Extension() = default;
  virtual Error Init(Host& host) = 0;
  virtual std::string Name() const = 0;
  virtual Error Shutdown() = 0;
  // An extension type that may exist twice in one host says so.
  virtual bool PermitDoubleRegister() const { return false; }
};

using NewExtensionFn = std::function<Result<std::shared_ptr<Extension>>(logger::Logf logf, SafeBackend& sb)>;

class Definition {
 public:
  Definition(std::string name, NewExtensionFn fn) : name_(std::move(name)), newFn_(std::move(fn)) {}
  const std::string& Name() const { return name_; }
  // The constructor's error unchanged; "extension name mismatch: registered
  // %q; actual %q" when the extension calls itself something else.
  Result<std::shared_ptr<Extension>> MakeExtension(logger::Logf logf, SafeBackend& sb) const;

 private:
  std::string name_;
  NewExtensionFn newFn_;
};

// Records the definition at the end of the order; nothing when the feature
// of that name is disabled. Aborts with "ipnext: newExt is nil: %q" and
// "ipnext: duplicate extension name %q".
void RegisterExtension(std::string name, NewExtensionFn newExt);
// The registered definitions, in registration order.
std::vector<Definition> Extensions();

// The current profile's state, for extensions.
class ProfileServices {
 public:
  virtual ~ProfileServices() = default;
  virtual ipn::PrefsView CurrentPrefs() = 0;
  virtual std::pair<ipn::LoginProfileView, ipn::PrefsView> CurrentProfileState() = 0;
  virtual void SwitchToBestProfileAsync(std::string reason) = 0;
};

// The current node as an extension sees it.
class NodeBackend {
 public:
  virtual ~NodeBackend() = default;
  using PeerPredicate = std::function<bool(const corvcfg::NodeView&)>;
  virtual std::vector<corvcfg::NodeView> AppendMatchingPeers(std::vector<corvcfg::NodeView> base,
                                                             const PeerPredicate& pred) = 0;
  virtual std::shared_ptr<const corvcfg::ZUZUMap> ZUZUMap() = 0;
  virtual std::string PeerAPIBase(const corvcfg::NodeView& peer) = 0;
  virtual std::optional<corvcfg::PeerCapMap> PeerCaps(const netip::Addr& src) = 0;
  virtual bool PeerHasCap(const corvcfg::NodeView& peer, const corvcfg::peercap::Cap& cap) = 0;
  virtual bool PeerHasPeerAPI(const corvcfg::NodeView& peer) = 0;
  virtual std::vector<corvcfg::NodeView> Peers() = 0;
  virtual corvcfg::NodeView Self() = 0;
};

// Gives a profile to switch to in the background; none when it has none.
using ProfileResolver = std::function<ipn::LoginProfileView()>;
// Yields (ID, key) of each peer until the visitor returns false.
using PeerIter = std::function<void(const std::function<bool(corvcfg::NodeID, const key::NodePublic&)>&)>;

struct FilterHooks {
  feature::Hooks<std::pair<bool, std::string>(packet::Parsed)> IngressAllowHooks;
  feature::Hooks<std::pair<bool, std::string>(packet::Parsed)> LinkLocalAllowHooks;
};

// The backend's events, one record per host.
struct Hooks {
  feature::Hooks<void(ipn::State)> BackendStateChange;
  feature::Hooks<void(const ipn::LoginProfileView&, const ipn::PrefsView&, bool same_node)> ProfileStateChange;
  feature::Hooks<void(ProfileResolver)> BackgroundProfileResolvers;
  feature::Hooks<ipnauth::AuditLogFunc()> AuditLoggers;
  // Returns an optional clean-up function.
  feature::Hooks<std::function<void()>(controlclient::Client&, const ipn::LoginProfileView&)> NewControlClient;
  feature::Hooks<void(std::shared_ptr<const netmap::NetworkMap>)> OnNetMapToggle;
  feature::Hooks<void(const corvcfg::NodeView&)> OnSelfChange;
  // Runs with the backend lock held; may change the notification.
  feature::Hooks<void(ipn::Notify&)> MutateNotifyLocked;
  feature::Hooks<void(ipnstate::PeerStatus&, const corvcfg::NodeView&, NodeBackend&)> SetPeerStatus;
  feature::Hook<bool()> ShouldUploadServices;
  FilterHooks Filter;
  feature::Hook<std::map<corvcfg::NodeID, std::vector<netip::Prefix>>(const PeerIter&)> ExtraWireGuardAllowedIPs;
  feature::Hook<views::Slice<netip::Prefix>()> ExtraRouterConfigRoutes;

  // Takes out every hook the named extension added.
  void RemoveAddedBy(std::string_view name);
};

// What an extension may use of its host from Init on.
class Host {
 public:
  virtual ~Host() = default;
  // Logs "auditlog: %v: %v" and calls every audit logger; their errors
  // joined.
  virtual ipnauth::AuditLogFunc AuditLogger() = 0;
  virtual void AuthReconfigAsync() = 0;
  // The extensions whose Init succeeded, in order.
  virtual std::vector<std::shared_ptr<Extension>> Extensions() = 0;
  virtual ipnext::Hooks& Hooks() = 0;
  virtual std::shared_ptr<ipnext::NodeBackend> NodeBackend() = 0;
  virtual ProfileServices& Profiles() = 0;
  // Sends a copy of n to every watcher, later, on the host's work queue.
  virtual void SendNotifyAsync(const ipn::Notify& n) = 0;
};

}  // namespace halvern::ipnext
