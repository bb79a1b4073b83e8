// File: ipn/ipnlocal/network_lock.h
//
// The backend's view of the network lock. The lock feature installs a
// builder in HookNewNetworkLock(); without it the backend uses
// NoNetworkLock: no authority, an empty head, nothing filtered.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"
#include "feature/feature.h"
#include "health/health.h"
#include "ipn/login_profile.h"
#include "ipn/prefs.h"
#include "net/httpclient/message.h"
#include "qvtime/clock.h"
#include "runtime/context.h"
#include "types/logger/logger.h"
#include "types/netmap/netmap.h"

namespace halvern::ipnlocal {

class LocalBackend;
class NetworkLock;

// What a network lock needs of its backend, and no more. The lock runs its
// ...Locked methods under the backend's lock and releases it around its
// requests, so it is handed that lock itself; everything else is the
// backend's shared equipment and two questions. Filled by the backend and
// valid while it lives (the backend owns its lock).
struct NetworkLockHost {
  // The backend's lock (LocalBackend's mu_).
  Mutex* mu = nullptr;
  health::Tracker* health = nullptr;
  logger::Logf logf;
  std::shared_ptr<qvtime::Clock> clock;
  // Cancelled by the backend's shutdown.
  Context ctx;
  // The state root; empty without one.
  std::function<std::string()> stateRoot;
  // The current profile's ID; mu held.
  std::function<ipn::ProfileID()> currentProfileIDLocked;
  // One request over the coordination server's Noise channel; mu not held.
  std::function<Result<httpclient::Response>(httpclient::Request)> doNoiseRequest;
  // Runs fn on the backend's network lock with mu held.
  std::function<void(const std::function<void(NetworkLock&)>&)> withNetworkLock;
};

class NetworkLock {
 public:
  virtual ~NetworkLock() = default;
  // Loads the current profile's authority when it is not loaded yet; the
  // caller holds the backend lock.
  virtual Error InitLocked() = 0;
  // The last update hash as unpadded base32; empty without an authority.
  virtual std::string HeadLocked() = 0;
  // Brings the authority in line with the head nm announces. Called without
  // the backend lock; takes its own lock, then the backend's.
  virtual Error SyncIfNeeded(const netmap::NetworkMap& nm, const ipn::PrefsView& prefs) = 0;
  // Drops peers whose node-key signatures fail.
  virtual void FilterNetmapLocked(netmap::NetworkMap& nm) = 0;
  virtual std::vector<netmap::NodeMutation> FilterDeltaMutsLocked(std::vector<netmap::NodeMutation> muts) = 0;
};

class NoNetworkLock final : public NetworkLock {
 public:
  Error InitLocked() override { return Error(); }
  std::string HeadLocked() override { return {}; }
  Error SyncIfNeeded(const netmap::NetworkMap&, const ipn::PrefsView&) override { return Error(); }
  void FilterNetmapLocked(netmap::NetworkMap&) override {}
  std::vector<netmap::NodeMutation> FilterDeltaMutsLocked(std::vector<netmap::NodeMutation> muts) override {
    return muts;
  }
};

// Builds the network lock of a backend; called once, with the backend lock held.
feature::Hook<std::unique_ptr<NetworkLock>(LocalBackend&)>& HookNewNetworkLock();

}  // namespace halvern::ipnlocal
