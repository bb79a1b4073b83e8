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
// `newAppcConnector` (tests put a recording factory in its place).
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
#include "base/result.h"
#include "corvcfg/ids.h"
#include "feature/feature.h"
#include "net/netip/netip.h"
#include "qvtime/clock.h"
#include "types/appctype/appctype.h"
#include "types/logger/logger.h"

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
