// File: appc/appc.h
//
// An app connector routes named applications rather than fixed subnets: the
// coordination service gives it domains (and optional fixed routes), and
// every address that a DNS answer relayed by this node gives for one of those
// domains becomes a single-address route. The connector publishes the routes
// to advertise and withdraw (`RouteUpdate`) and its route state (`RouteInfo`)
// on the engine's event bus; a `RouteAdvertiser`, when given, is called too.
//
// Locking: `mu_` guards the domains, fixed routes and wildcards. Route work,
// advertiser calls and bus publications run on `queue_`, one at a time in
// the order queued, never under `mu_`: a publish can wait for a busy router.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/time.h"
#include "corvcfg/node.h"
#include "net/netip/netip.h"
#include "qvtime/clock.h"
#include "runtime/context.h"
#include "types/appctype/appctype.h"
#include "types/dnstype/dnstype.h"
#include "types/logger/logger.h"
#include "types/wire/codec.h"
#include "util/eventbus/eventbus.h"
#include "util/execqueue/execqueue.h"

namespace halvern::clientmetric {
class Metric;
}

namespace halvern::appc {

class RouteAdvertiser {
 public:
  virtual ~RouteAdvertiser() = default;
  virtual Error AdvertiseRoute(std::vector<netip::Prefix> routes) = 0;
  virtual Error UnadvertiseRoute(std::vector<netip::Prefix> routes) = 0;
};

// Counts writes per period and reports a finished period at the first write
// after it.
class rateLogger {
 public:
  using Callback = std::function<void(int64_t count, Time periodStart, int64_t routes)>;
  rateLogger(std::function<Time()> now, Duration interval, Callback callback);
  void update(int64_t numRoutes);
  Time currentIntervalStart(Time now) const;

 private:
  Duration interval_;
  Time start_;
  Time periodStart_;
  int64_t periodCount_ = 0;
  std::function<Time()> now_;
  Callback callback_;
};

struct Options {
  logger::Logf logf;
  std::shared_ptr<eventbus::Bus> eventBus;
  // Optional; without one only the bus events carry the routes.
  std::shared_ptr<RouteAdvertiser> routeAdvertiser;
  // The stored route state to start from.
  std::optional<appctype::RouteInfo> routeInfo;
  bool hasStoredRoutes = false;
  // The system clock when absent.
  std::shared_ptr<qvtime::Clock> clock;
};

class AppConnector {
 public:
  using DomainMap = std::map<std::string, std::vector<netip::Addr>>;

  // A missing logger or bus aborts ("missing logger", "missing event bus").
  static std::shared_ptr<AppConnector> NewAppConnector(Options opts);
  ~AppConnector();
  AppConnector(const AppConnector&) = delete;
  AppConnector& operator=(const AppConnector&) = delete;

  bool hasStoredRoutes() const { return hasStoredRoutes_; }

  // Queues the new configuration: routes first, then domains.
  void UpdateDomainsAndRoutes(std::vector<std::string> domains, std::vector<netip::Prefix> routes);
  // Learns the addresses of configured domains from a DNS response; a parse
  // error is returned and nothing of that response is learned.
  Error ObserveDNSResponse(std::span<const uint8_t> res) HV_EXCLUDES(mu_);
  // A deep copy of the learned addresses per domain.
  DomainMap DomainRoutes() HV_EXCLUDES(mu_);
  // Forgets everything (withdrawing nothing) and publishes the empty state.
  Error ClearRoutes() HV_EXCLUDES(mu_);
  // Stops the queue and closes the bus client.
  void Close();
  // Waits until the queued work has run.
  Error Wait(const Context& ctx) { return queue_.Wait(ctx); }

 private:
  explicit AppConnector(Options opts);

  void updateDomains(std::vector<std::string> domains) HV_EXCLUDES(mu_);
  void updateRoutes(std::vector<netip::Prefix> routes) HV_EXCLUDES(mu_);
  void scheduleAdvertisement(const std::string& domain, std::vector<netip::Prefix> routes) HV_EXCLUDES(mu_);
  // The snapshot to publish, or nullopt when nothing subscribes to it.
  std::optional<appctype::RouteInfo> storeRoutesLocked() HV_REQUIRES(mu_);
  void publishRouteInfo(std::optional<appctype::RouteInfo> ri);
  std::pair<std::string, bool> findRoutedDomainLocked(std::string domain,
                                                      const std::map<std::string, std::string>& cnameChain)
      HV_REQUIRES(mu_);
  bool isAddrKnownLocked(const std::string& domain, const netip::Addr& addr) HV_REQUIRES(mu_);
  bool hasDomainAddrLocked(const std::string& domain, const netip::Addr& addr) HV_REQUIRES(mu_);
  void addDomainAddrLocked(const std::string& domain, const netip::Addr& addr) HV_REQUIRES(mu_);

  const logger::Logf logf_;
  const std::shared_ptr<RouteAdvertiser> routeAdvertiser_;
  const bool hasStoredRoutes_;
  std::shared_ptr<eventbus::Client> pubClient_;
  std::shared_ptr<eventbus::Publisher<appctype::RouteUpdate>> updatePub_;
  std::shared_ptr<eventbus::Publisher<appctype::RouteInfo>> storePub_;

  Mutex mu_;
  DomainMap domains_ HV_GUARDED_BY(mu_);
  std::vector<netip::Prefix> controlRoutes_ HV_GUARDED_BY(mu_);
  std::vector<std::string> wildcards_ HV_GUARDED_BY(mu_);
  std::unique_ptr<rateLogger> writeRateMinute_ HV_GUARDED_BY(mu_);
  std::unique_ptr<rateLogger> writeRateDay_ HV_GUARDED_BY(mu_);

  // Last, so it is destroyed (and its worker joined) first.
  execqueue::ExecQueue queue_;
};

// Close of a connector that may be absent.
void Close(const std::shared_ptr<AppConnector>& c);

// Address order: IPv4 before IPv6, then by value.
int compareAddr(const netip::Addr& a, const netip::Addr& b);
// The prefixes of a that are not in b.
std::vector<netip::Prefix> routesWithout(const std::vector<netip::Prefix>& a, const std::vector<netip::Prefix>& b);

// Bucket counting of route-state writes; counters are made once per process.
inline constexpr int64_t kRateBuckets[] = {1, 2, 3, 4, 5, 10, 100, 1000};
inline constexpr int64_t kRoutesBuckets[] = {1, 2, 3, 4, 5, 10, 100, 1000, 10000};
void metricStoreRoutes(int64_t rate, int64_t numRoutes);
// The counter a value lands in: the first bucket at least the value, else
// the "over" counter at the end.
void recordMetric(int64_t val, std::span<const int64_t> buckets, std::span<clientmetric::Metric* const> metrics);

// The DNS routes for names of app-connector domains on a node that is not
// itself the connector: "corvane-app:<app name>" used with exit nodes.
// Nothing when the self node lacks the capability or it does not decode.
wire::Map<std::string, wire::List<wire::Ref<dnstype::Resolver>>> AppDNSRoutes(
    const std::function<bool(const corvcfg::nodecap::Cap&)>& hasCap, const corvcfg::NodeView& self);

// The app-connector capability's name.
const corvcfg::nodecap::Cap& AppConnectorsCap();

}  // namespace halvern::appc
