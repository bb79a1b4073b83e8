// File: ipn/ipnlocal/appc_glue.h
//
// What the backend needs of an app connector, and how it makes one. The
// connector learns routes from DNS answers for configured domains and
// publishes route updates and route information on the engine's event bus;
// the backend turns those into advertised routes and stored records
// (appc_glue.cc; the backend side in appc_backend.cc and
// route_learning.cc).
//
// The backend holds the connector only through `appcConnector`, made by
// `newAppcConnector` (tests put a recording factory in its place), and keeps
// it in an `appcHolder`.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"
#include "corvcfg/ids.h"
#include "feature/feature.h"
#include "net/netip/netip.h"
#include "qvtime/clock.h"
#include "runtime/context.h"
#include "types/appctype/appctype.h"
#include "types/logger/logger.h"
#include "util/execqueue/execqueue.h"

namespace halvern::eventbus {
class Bus;
}

namespace halvern::ipnlocal {

class appcConnector {
 public:
  virtual ~appcConnector() = default;
  // Stops the connector's queue and bus client; idempotent.
  virtual void Close() = 0;
  // Whether the connector was made to store its learned routes.
  virtual bool hasStoredRoutes() const = 0;
  // Queues the new configuration on the connector's own queue and returns.
  virtual void UpdateDomainsAndRoutes(std::vector<std::string> domains, std::vector<netip::Prefix> routes) = 0;
  // The addresses learned per domain; nullopt when none are known.
  virtual std::optional<std::map<std::string, std::vector<netip::Addr>>> DomainRoutes() = 0;
  virtual Error ObserveDNSResponse(std::span<const uint8_t> res) = 0;
  // Forgets every learned and configured route; always succeeds.
  virtual Error ClearRoutes() = 0;
};

struct appcConnectorConfig {
  logger::Logf logf;
  std::shared_ptr<eventbus::Bus> bus;
  // What was stored for the profile; nullopt when nothing.
  std::optional<appctype::RouteInfo> routeInfo;
  bool hasStoredRoutes = false;
  std::shared_ptr<qvtime::Clock> clock;
};

using appcConnectorFactory = std::function<std::shared_ptr<appcConnector>(appcConnectorConfig)>;

// An appc connector behind the backend's interface.
std::shared_ptr<appcConnector> newAppcConnector(appcConnectorConfig cfg);

// The backend's app connector: the current one, the factory that makes the
// next, and the queue on which route updates become preference edits.
//
// Thread safety. Any method may be called from any task. mu_ guards the
// connector and the factory. Lock order: the backend's mu_, then mu_ (the
// backend reconfigures with its lock held); with mu_ held the holder calls
// only the factory and the connector's Close, never the backend. The queue
// runs its work without mu_.
//
// Lifetime. A member of the backend; Shutdown stops the queue and waits for
// it. The backend closes the connector when it shuts down.
class appcHolder {
 public:
  explicit appcHolder(appcConnectorFactory factory) : factory_(std::move(factory)) {}
  appcHolder(const appcHolder&) = delete;
  appcHolder& operator=(const appcHolder&) = delete;

  // Null when the node is no app connector.
  std::shared_ptr<appcConnector> Current() const HV_EXCLUDES(mu_);
  void SetFactory(appcConnectorFactory f) HV_EXCLUDES(mu_);
  // Whether a new connector is due: none yet, or one made with the other
  // stored-routes setting.
  bool NeedsNew(bool storeRoutes) const HV_EXCLUDES(mu_);
  // Closes the current connector and makes one with cfg (none without a
  // factory).
  void Replace(appcConnectorConfig cfg) HV_EXCLUDES(mu_);
  // Closes and drops the current connector.
  void Close() HV_EXCLUDES(mu_);

  // Runs fn on the holder's queue, in order.
  void Enqueue(std::function<void()> fn) { queue_.Add(std::move(fn)); }
  // Waits until the queue is idle or ctx ends.
  Error WaitQueue(const Context& ctx) { return queue_.Wait(ctx); }
  void Shutdown() { (void)queue_.ShutdownAndWait(Background()); }

 private:
  mutable Mutex mu_;
  std::shared_ptr<appcConnector> connector_ HV_GUARDED_BY(mu_);
  appcConnectorFactory factory_ HV_GUARDED_BY(mu_);
  execqueue::ExecQueue queue_;
};

// The app-connector attributes in the capability values, in order; the
// first value that does not decode fails the whole list.
Result<std::vector<appctype::AppConnectorAttr>> decodeAppConnectorAttrs(
    std::span<const corvcfg::RawMessage> values);

// The stored form of a profile's route information.
Result<appctype::RouteInfo> decodeRouteInfo(std::string_view stored);

// Whether a route may be advertised on the app connector's behalf: never
// loopback, multicast or the unspecified addresses.
bool allowedAutoRoute(const netip::Prefix& ipp);
// Whether a route other than the two default routes covers ipp.
bool coveredRouteRangeNoDefault(std::span<const netip::Prefix> routes, const netip::Prefix& ipp);

}  // namespace halvern::ipnlocal
