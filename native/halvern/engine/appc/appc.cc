/*
 * Turns addresses seen in DNS answers into single-address routes, and keeps the per-domain address
 * lists, wildcards and fixed routes behind them. UpdateDomainsAndRoutes replaces the configuration
 * through the queue; ObserveDNSResponse matches answers against it and queues
 * scheduleAdvertisement for addresses not yet known. That job announces the routes first and
 * records them afterwards. Methods ending in Locked work on the shared state with mu_ held, and
 * the snapshots taken there are published after the lock is released. AppDNSRoutes stands apart:
 * it works from the node's capability values alone.
 */
#include "appc/appc.h"

#include <algorithm>
#include <mutex>
#include <set>

#include "base/ascii.h"
#include "base/check.h"
#include "base/sprintf.h"
#include "types/wire/record.h"
#include "corvcfg/capability.h"
#include "net/dnsmessage/parser.h"
#include "util/clientmetric/clientmetric.h"
#include "util/dnsname/dnsname.h"

namespace halvern::appc {

namespace {

std::string normalizeName(std::string_view name) {
  std::string out = ascii::Lower(name);
  if (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

netip::Prefix singleAddrPrefix(const netip::Addr& a) { return netip::Prefix(a, a.BitLen()); }

std::optional<netip::Addr> addrOfBody(const dnsmessage::ResourceBody& body) {
  if (const auto* a = std::get_if<dnsmessage::AResource>(&body)) return netip::Addr::From4(a->A);
  if (const auto* a = std::get_if<dnsmessage::AAAAResource>(&body)) return netip::Addr::From16(a->AAAA);
  return std::nullopt;
}

}  // namespace

int compareAddr(const netip::Addr& a, const netip::Addr& b) {
  if (a.Is4() != b.Is4()) return a.Is4() ? -1 : 1;
  return a.Compare(b);
}

std::vector<netip::Prefix> routesWithout(const std::vector<netip::Prefix>& a, const std::vector<netip::Prefix>& b) {
  std::vector<netip::Prefix> out;
  for (const netip::Prefix& p : a) {
    if (std::find(b.begin(), b.end(), p) == b.end()) out.push_back(p);
  }
  return out;
}

// ---- rate logger

rateLogger::rateLogger(std::function<Time()> now, Duration interval, Callback callback)
    : interval_(interval), now_(std::move(now)), callback_(std::move(callback)) {
  // Set in the body because start_ and periodStart_ are declared before now_; an initializer for
  // them would run before now_ exists.
  start_ = now_();
  periodStart_ = start_;
}

// The write that closes a period is not part of it: the old count is reported first, then this
// write becomes the first of the new period. The callback gets the route count of this later
// write.
void rateLogger::update(int64_t numRoutes) {
  const Time now = now_();
  // A write exactly one interval after the period start still belongs to that period.
  if (now.Sub(periodStart_) > interval_) {
    if (periodCount_ != 0) callback_(periodCount_, periodStart_, numRoutes);
    periodCount_ = 0;
    // Periods stay on a grid counted from start_, whatever the time of the write. With a
    // one-minute interval, a write at start+61s opens the period that began at start+60s.
    periodStart_ = currentIntervalStart(now);
  }
  ++periodCount_;
}

Time rateLogger::currentIntervalStart(Time now) const {
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.Sub(start_)).count();
  const int64_t interval_ms = std::chrono::duration_cast<std::chrono::milliseconds>(interval_).count();
  // An interval below one millisecond truncates to zero here, and the modulo below would then
  // divide by zero.
  if (interval_ms <= 0) return now;
  return now.Add(-std::chrono::milliseconds(ms % interval_ms));
}

// ---- write-rate counters

namespace {

struct storeRoutesMetrics {
  std::vector<clientmetric::Metric*> rate;
  std::vector<clientmetric::Metric*> routes;
};

const storeRoutesMetrics& initMetricStoreRoutes() {
  // A function-local static is initialized once even under concurrent first calls. The struct is
  // never freed, so the counter lists stay valid until the process ends.
  static const storeRoutesMetrics* m = [] {
    auto* out = new storeRoutesMetrics();
    for (int64_t b : kRateBuckets) {
      out->rate.push_back(clientmetric::NewCounter(Sprintf("appc_store_routes_rate_%d", b)));
    }
    // One more counter than there are buckets: recordMetric's index for a value above the last
    // bucket is the bucket count, which lands here.
    out->rate.push_back(clientmetric::NewCounter("appc_store_routes_rate_over"));
    for (int64_t b : kRoutesBuckets) {
      out->routes.push_back(clientmetric::NewCounter(Sprintf("appc_store_routes_n_routes_%d", b)));
    }
    out->routes.push_back(clientmetric::NewCounter("appc_store_routes_n_routes_over"));
    return out;
  }();
  return *m;
}

}  // namespace

void recordMetric(int64_t val, std::span<const int64_t> buckets, std::span<clientmetric::Metric* const> metrics) {
  // lower_bound finds the first bucket not below the value: 7 goes to bucket 10, 10 also to bucket
  // 10, and 1001 past the end of the rate buckets to the "over" counter.
  const size_t idx = static_cast<size_t>(std::lower_bound(buckets.begin(), buckets.end(), val) - buckets.begin());
  if (idx < metrics.size()) metrics[idx]->Add(1);
}

void metricStoreRoutes(int64_t rate, int64_t numRoutes) {
  const storeRoutesMetrics& m = initMetricStoreRoutes();
  recordMetric(rate, kRateBuckets, m.rate);
  recordMetric(numRoutes, kRoutesBuckets, m.routes);
}

// ---- connector

std::shared_ptr<AppConnector> AppConnector::NewAppConnector(Options opts) {
  if (!opts.logf) Fatal("missing logger");
  if (!opts.eventBus) Fatal("missing event bus");
  return std::shared_ptr<AppConnector>(new AppConnector(std::move(opts)));
}

AppConnector::AppConnector(Options opts)
    : logf_(logger::WithPrefix(opts.logf, "appc: ")),
      routeAdvertiser_(std::move(opts.routeAdvertiser)),
      hasStoredRoutes_(opts.hasStoredRoutes) {
  pubClient_ = opts.eventBus->Client("appc.AppConnector");
  updatePub_ = eventbus::Publish<appctype::RouteUpdate>(pubClient_);
  storePub_ = eventbus::Publish<appctype::RouteInfo>(pubClient_);

  std::shared_ptr<qvtime::Clock> clock = opts.clock;
  if (!clock) clock = std::make_shared<qvtime::StdClock>();
  // The lambda shares ownership of the clock, so the rate loggers can call it after opts is gone.
  auto now = [clock] { return clock->Now(); };

  MutexLock l(mu_);
  if (opts.routeInfo) {
    // The address lists are taken over as they come and must already be in compareAddr order,
    // since hasDomainAddrLocked searches them by halves.
    domains_ = std::move(opts.routeInfo->Domains);
    if (opts.routeInfo->Wildcards) wildcards_ = std::move(*opts.routeInfo->Wildcards);
    if (opts.routeInfo->Control) controlRoutes_ = std::move(*opts.routeInfo->Control);
  }
  // The callbacks capture this copy rather than the connector. They run inside storeRoutesLocked,
  // with mu_ held, so they must not call anything that takes mu_.
  const logger::Logf logf = logf_;
  writeRateMinute_ = std::make_unique<rateLogger>(now, std::chrono::minutes(1),
                                                  [logf](int64_t c, Time s, int64_t routes) {
                                                    logf("routeInfo write rate: %d in minute starting at %v (%d routes)",
                                                         c, s, routes);
                                                    // The minute logger alone feeds the counters; the
                                                    // daily one just logs.
                                                    metricStoreRoutes(c, routes);
                                                  });
  writeRateDay_ = std::make_unique<rateLogger>(now, std::chrono::hours(24),
                                               [logf](int64_t c, Time s, int64_t routes) {
                                                 logf("routeInfo write rate: %d in 24 hours starting at %v (%d routes)",
                                                      c, s, routes);
                                               });
}

AppConnector::~AppConnector() { Close(); }

void AppConnector::Close() {
  // Queued jobs publish through pubClient_, so the queue is told to stop before the client is
  // closed.
  queue_.Shutdown();
  pubClient_->Close();
}

void Close(const std::shared_ptr<AppConnector>& c) {
  if (c) c->Close();
}

void AppConnector::UpdateDomainsAndRoutes(std::vector<std::string> domains, std::vector<netip::Prefix> routes) {
  // Both steps share one job, so no other queued work runs between them. With routes first,
  // updateRoutes still sees the addresses of domains that updateDomains is about to drop, and can
  // withdraw those a new fixed route covers.
  queue_.Add([this, domains = std::move(domains), routes = std::move(routes)]() mutable {
    updateRoutes(std::move(routes));
    updateDomains(std::move(domains));
  });
}

AppConnector::DomainMap AppConnector::DomainRoutes() {
  MutexLock l(mu_);
  return domains_;
}

Error AppConnector::ClearRoutes() {
  std::optional<appctype::RouteInfo> snapshot;
  {
    MutexLock l(mu_);
    controlRoutes_.clear();
    domains_.clear();
    wildcards_.clear();
    snapshot = storeRoutesLocked();
  }
  if (snapshot) {
    // Published from the queue so that this state follows the publications of jobs queued earlier.
    queue_.Add([this, s = std::move(*snapshot)]() mutable { publishRouteInfo(std::move(s)); });
  }
  return Error();
}

void AppConnector::publishRouteInfo(std::optional<appctype::RouteInfo> ri) {
  if (ri) storePub_->Publish(std::move(*ri));
}

std::optional<appctype::RouteInfo> AppConnector::storeRoutesLocked() {
  // Without a subscriber nothing is copied, and the write is not counted in the rates either.
  if (!storePub_->ShouldPublish()) return std::nullopt;
  int64_t numRoutes = static_cast<int64_t>(controlRoutes_.size());
  for (const auto& [_, addrs] : domains_) numRoutes += static_cast<int64_t>(addrs.size());
  writeRateMinute_->update(numRoutes);
  writeRateDay_->update(numRoutes);

  appctype::RouteInfo ri;
  // Control and Wildcards stay absent when empty, while Domains is set even to an empty map.
  if (!controlRoutes_.empty()) ri.Control = controlRoutes_;
  ri.Domains = domains_;
  if (!wildcards_.empty()) ri.Wildcards = wildcards_;
  return ri;
}

// Rebuilds domains_ and wildcards_ from the new list while carrying over addresses already
// learned. Whatever is left in old at the end belongs to domains no longer configured.
void AppConnector::updateDomains(std::vector<std::string> domains) {
  std::vector<std::string> dropped;
  std::vector<netip::Prefix> toRemove;
  {
    MutexLock l(mu_);
    DomainMap old = std::move(domains_);
    // A moved-from map has an unspecified content, so it is cleared before being refilled.
    domains_.clear();
    wildcards_.clear();
    for (const std::string& entry : domains) {
      std::string d = ascii::Lower(entry);
      if (d.empty()) continue;
      if (d.starts_with("*.")) {
        wildcards_.push_back(d.substr(2));
        continue;
      }
      auto [it, inserted] = domains_.try_emplace(d);
      // Moves the learned addresses across and takes the name out of old. A duplicate entry finds
      // nothing in old the second time and leaves the list it already has.
      if (auto o = old.find(d); o != old.end()) {
        it->second = std::move(o->second);
        old.erase(o);
      }
    }
    // Names learned through a wildcard are not in the new list themselves. With "*.example.com"
    // configured, an old "a.example.com" is kept here along with its addresses.
    for (auto it = old.begin(); it != old.end();) {
      bool kept = false;
      for (const std::string& wc : wildcards_) {
        if (dnsname::HasSuffix(it->first, wc)) {
          domains_[it->first] = std::move(it->second);
          kept = true;
          break;
        }
      }
      it = kept ? old.erase(it) : std::next(it);
    }
    // Without stored routes, the addresses of dropped domains are forgotten but not withdrawn.
    if (hasStoredRoutes_) {
      for (const auto& [name, addrs] : old) {
        dropped.push_back(name);
        for (const netip::Addr& a : addrs) toRemove.push_back(singleAddrPrefix(a));
      }
    }
    std::vector<std::string> names;
    for (const auto& [name, _] : domains_) names.push_back(name);
    logf_("handling domains: %v and wildcards: %v", names, wildcards_);
  }
  if (toRemove.empty()) return;
  if (routeAdvertiser_) {
    // This runs as a job of its own, after the current one has ended, and holds copies of both
    // lists; the original can therefore be moved into the event below.
    queue_.Add([this, dropped, toRemove] {
      if (Error err = routeAdvertiser_->UnadvertiseRoute(toRemove)) {
        logf_("failed to unadvertise routes on domain removal: %v: %v: %v", dropped, toRemove, err);
      }
    });
  }
  updatePub_->Publish(appctype::RouteUpdate{.Unadvertise = std::move(toRemove)});
}

void AppConnector::updateRoutes(std::vector<netip::Prefix> routes) {
  std::vector<netip::Prefix> toRemove;
  std::optional<appctype::RouteInfo> snapshot;
  {
    MutexLock l(mu_);
    // The comparison is by order too: the same prefixes in another order count as a new list and
    // are announced again.
    if (routes == controlRoutes_) return;
    if (hasStoredRoutes_) toRemove = routesWithout(controlRoutes_, routes);
    std::set<netip::Addr> seen;
    for (const netip::Prefix& r : routes) {
      for (const auto& [_, addrs] : domains_) {
        for (const netip::Addr& a : addrs) {
          const netip::Prefix single = singleAddrPrefix(a);
          if (r.Contains(a) && single != r && seen.insert(a).second) toRemove.push_back(single);
        }
      }
    }
    controlRoutes_ = routes;
    snapshot = storeRoutesLocked();
  }
  if (routeAdvertiser_) {
    queue_.Add([this, routes, toRemove] {
      // Advertising comes before withdrawing, so a wider route is requested before the single
      // addresses it covers are given up.
      if (Error err = routeAdvertiser_->AdvertiseRoute(routes)) {
        logf_("failed to advertise routes: %v: %v", routes, err);
      }
      if (Error err = routeAdvertiser_->UnadvertiseRoute(toRemove)) {
        logf_("failed to unadvertise routes: %v: %v", toRemove, err);
      }
    });
  }
  updatePub_->Publish(appctype::RouteUpdate{.Advertise = std::move(routes), .Unadvertise = std::move(toRemove)});
  publishRouteInfo(std::move(snapshot));
}

// Works in two passes: the whole answer section is first parsed into local maps, and only then is
// mu_ taken and the state consulted. That is why an error halfway through leaves no trace.
Error AppConnector::ObserveDNSResponse(std::span<const uint8_t> res) {
  dnsmessage::Parser p;
  if (auto h = p.Start(res); !h.ok()) return h.error();
  if (Error err = p.SkipAllQuestions()) return err;

  std::map<std::string, std::string> cnameChain;  // target -> owner
  std::map<std::string, std::vector<netip::Addr>> addressRecords;
  for (;;) {
    auto h = p.AnswerHeader();
    if (!h.ok()) {
      // The end of the answer section is reported as an error value too; this one is the normal
      // way out of the loop.
      if (Is(h.error(), dnsmessage::ErrSectionDone())) break;
      return h.error();
    }
    if (h->Class != dnsmessage::Class::INET) continue;
    if (h->Type != dnsmessage::Type::A && h->Type != dnsmessage::Type::AAAA && h->Type != dnsmessage::Type::CNAME) {
      continue;
    }
    std::string owner = normalizeName(h->Name);
    if (owner.empty()) continue;
    auto body = p.Body();
    if (!body.ok()) return body.error();
    if (const auto* c = std::get_if<dnsmessage::CNAMEResource>(&*body)) {
      std::string target = normalizeName(c->CNAME);
      if (!target.empty()) cnameChain[std::move(target)] = std::move(owner);
      continue;
    }
    if (auto a = addrOfBody(*body)) addressRecords[std::move(owner)].push_back(*a);
  }

  MutexLock l(mu_);
  for (const auto& [owner, addrs] : addressRecords) {
    auto [domain, found] = findRoutedDomainLocked(owner, cnameChain);
    if (!found) continue;
    std::vector<netip::Prefix> toAdvertise;
    for (const netip::Addr& a : addrs) {
      // This check also records an address that a fixed route covers, so such an address needs no
      // job.
      if (isAddrKnownLocked(domain, a)) continue;
      toAdvertise.push_back(singleAddrPrefix(a));
    }
    if (toAdvertise.empty()) continue;
    logf_("[v2] observed new routes for %s: %s", domain, toAdvertise);
    // The address is recorded by the job, not here. Until that job has run, another response with
    // the same address queues it again.
    queue_.Add([this, d = domain, toAdvertise]() mutable { scheduleAdvertisement(d, std::move(toAdvertise)); });
  }
  return Error();
}

std::pair<std::string, bool> AppConnector::findRoutedDomainLocked(
    std::string domain, const std::map<std::string, std::string>& cnameChain) {
  std::set<std::string> visited;
  for (;;) {
    if (domains_.contains(domain)) return {domain, true};
    bool found = false;
    for (const std::string& wc : wildcards_) {
      if (dnsname::HasSuffix(domain, wc)) {
        // A wildcard match makes the concrete name a domain of its own, with an empty list until
        // an address is recorded.
        domains_.try_emplace(domain);
        found = true;
        break;
      }
    }
    auto it = cnameChain.find(domain);
    // Each name is followed once, so aliases that form a loop end the walk.
    if (it != cnameChain.end() && visited.insert(it->second).second) {
      domain = it->second;
      continue;
    }
    return {domain, found};
  }
}

bool AppConnector::isAddrKnownLocked(const std::string& domain, const netip::Addr& addr) {
  if (hasDomainAddrLocked(domain, addr)) return true;
  for (const netip::Prefix& r : controlRoutes_) {
    if (r.Contains(addr)) {
      // Recorded without advertising, because the fixed route already carries traffic for this
      // address.
      addDomainAddrLocked(domain, addr);
      return true;
    }
  }
  return false;
}

bool AppConnector::hasDomainAddrLocked(const std::string& domain, const netip::Addr& addr) {
  auto it = domains_.find(domain);
  if (it == domains_.end()) return false;
  const auto& v = it->second;
  // Binary search with the same comparison that addDomainAddrLocked sorts by; a different order in
  // either place would make known addresses look new.
  auto pos = std::lower_bound(v.begin(), v.end(), addr,
                              [](const netip::Addr& x, const netip::Addr& y) { return compareAddr(x, y) < 0; });
  return pos != v.end() && *pos == addr;
}

// Does not look for duplicates: callers check hasDomainAddrLocked first. An unknown domain gets an
// entry.
void AppConnector::addDomainAddrLocked(const std::string& domain, const netip::Addr& addr) {
  auto& v = domains_[domain];
  v.push_back(addr);
  std::sort(v.begin(), v.end(), [](const netip::Addr& x, const netip::Addr& y) { return compareAddr(x, y) < 0; });
}

void AppConnector::scheduleAdvertisement(const std::string& domain, std::vector<netip::Prefix> routes) {
  if (routeAdvertiser_) {
    if (Error err = routeAdvertiser_->AdvertiseRoute(routes)) {
      logf_("failed to advertise routes for %s: %v: %v", domain, routes, err);
      // Nothing is recorded after a failure, so the address stays unknown and a later response can
      // trigger another attempt.
      return;
    }
  }
  updatePub_->Publish(appctype::RouteUpdate{.Advertise = routes});
  std::optional<appctype::RouteInfo> snapshot;
  {
    MutexLock l(mu_);
    for (const netip::Prefix& r : routes) {
      if (!r.IsSingleIP()) continue;
      const netip::Addr& a = r.addr();
      // Checked again because the same address may have been queued twice before the first job
      // recorded it.
      if (hasDomainAddrLocked(domain, a)) continue;
      addDomainAddrLocked(domain, a);
      logf_("[v2] advertised route for %v: %v", domain, a);
    }
    snapshot = storeRoutesLocked();
  }
  publishRouteInfo(std::move(snapshot));
}

// ---- DNS routes for other nodes

const corvcfg::nodecap::Cap& AppConnectorsCap() {
  static const corvcfg::nodecap::Cap c(corvcfg::CapabilityOrigin() + "/app-connectors-experimental");
  return c;
}

wire::Map<std::string, wire::List<wire::Ref<dnstype::Resolver>>> AppDNSRoutes(
    const std::function<bool(const corvcfg::nodecap::Cap&)>& hasCap, const corvcfg::NodeView& self) {
  const corvcfg::nodecap::Cap& cap = AppConnectorsCap();
  // A missing hasCap function counts as lacking the capability.
  if (!hasCap || !hasCap(cap) || !self.Valid()) return std::nullopt;
  std::vector<appctype::AppConnectorAttr> attrs;
  if (self->CapMap) {
    if (auto it = self->CapMap->find(cap); it != self->CapMap->end() && it->second) {
      for (const corvcfg::RawMessage& raw : *it->second) {
        appctype::AppConnectorAttr attr;
        // One value that fails to decode discards the result for all of them. A node with no
        // values for the capability still gets a map, an empty one.
        if (wire::Unmarshal(raw.str(), &attr)) return std::nullopt;
        attrs.push_back(std::move(attr));
      }
    }
  }
  std::map<std::string, wire::List<wire::Ref<dnstype::Resolver>>> out;
  for (const auto& attr : attrs) {
    if (!attr.Domains) continue;
    for (std::string d : *attr.Domains) {
      if (d.size() > 1 && d.starts_with("*.")) d.erase(0, 2);
      // Keys are lowercase and without the wildcard prefix. When two apps name the same domain,
      // the later value replaces the earlier one.
      out[ascii::Lower(d)] = std::vector<wire::Ref<dnstype::Resolver>>{
          dnstype::Resolver{.Addr = Sprintf("%s:%s", "corvane-app", attr.Name), .UseWithExitNode = true}};
    }
  }
  return out;
}

}  // namespace halvern::appc
