// File: net/dnscache/resolver.h
//
// `Resolver`: the engine's own host-name cache for its outbound connections
// (coordination server, relays, log server). Concurrent lookups of one host
// share one system query; a successful answer is cached for `TTL`; with
// `UseLastGood` a failed lookup falls back to the last answer, however old;
// `LookupIPFallback` (the bootstrap lookup) is asked when the system
// resolver fails or finds nothing.
//
//   dnscache::Resolver r;
//   r.UseLastGood = true;
//   auto ips = r.LookupIP(ctx, "login.example.com");
//
// Configure the public fields before the first lookup and leave them alone
// afterwards; `LookupIP` may then be called from any task. The cache holds at
// most kMaxCacheEntries hosts, forgetting the least recently used; expired
// entries stay (for `UseLastGood`) until pushed out. A resolver must outlive
// every `LookupIP` call on it.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "base/time.h"
#include "net/netio/system_resolver.h"
#include "net/netip/netip.h"
#include "qvtime/clock.h"
#include "runtime/context.h"
#include "types/logger/logger.h"
#include "util/lru/lru.h"
#include "util/singleflight/singleflight.h"

namespace halvern::dnscache {

// What a lookup found: `ip` is the first IPv4 address (the last address
// when there is none), `ip6` the last IPv6 address when there is an IPv4 one
// (invalid otherwise), `all` every address in answer order.
struct IPs {
  netip::Addr ip;
  netip::Addr ip6;
  std::vector<netip::Addr> all;
};

using LookupFunc = std::function<Result<std::vector<netip::Addr>>(const Context&, const std::string& host)>;

class Resolver {
 public:
  static constexpr size_t kMaxCacheEntries = 1024;

  Resolver();
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  // The system resolver to ask; nullptr means netio::DefaultSystemResolver().
  std::shared_ptr<netio::SystemResolver> Forward;
  // Asked when the system resolver fails or finds nothing; its answer and
  // error replace the system's. Unset means none.
  LookupFunc LookupIPFallback;
  // How long an answer is cached; zero or negative means 10 minutes.
  Duration TTL{0};
  // Serve the last answer, however old, when a lookup fails; such hosts get
  // a 3-second lookup limit instead of 10.
  bool UseLastGood = false;
  // When not empty, the resolver never resolves: it answers for SingleHost
  // only, always with these addresses.
  std::vector<netip::Addr> SingleHostStaticResult;
  std::string SingleHost;
  // Debug lines; unset means standard error.
  logger::Logf Logf;
  // Cache lifetimes, lookup limits and the dial stagger of dialers built on
  // this resolver; nullptr means the system clock.
  std::shared_ptr<qvtime::Clock> Clock;

  // The addresses of host (an IP literal is returned as is). ctx bounds only
  // this caller's wait: a lookup it started goes on for the other callers
  // and still fills the cache.
  Result<IPs> LookupIP(const Context& ctx, const std::string& host);

 private:
  struct Entry {
    IPs ips;
    Time expires;
  };

  Result<IPs> LookupStatic(const std::string& host);
  // The body of one shared lookup.
  Result<IPs> lookupIP(const Context& ctx, const std::string& host);
  Result<std::vector<netip::Addr>> AskSystem(const Context& ctx, const std::string& host, Duration limit);
  void Store(const std::string& host, const IPs& ips);
  // The entry for host if it has not expired.
  std::optional<IPs> Fresh(const std::string& host) HV_EXCLUDES(mu_);
  std::optional<IPs> Any(const std::string& host) HV_EXCLUDES(mu_);

  qvtime::DefaultClock clock() const { return qvtime::DefaultClock(Clock); }

  singleflight::Group<std::string, IPs> sf_;
  Mutex mu_;
  lru::Cache<std::string, Entry> ip_cache_ HV_GUARDED_BY(mu_){kMaxCacheEntries};
};

// The process-wide resolver handed to relay clients: the process's default
// system resolver as of each lookup, and a fallback lookup that answers
// nothing without error.
std::shared_ptr<Resolver> Single();

}  // namespace halvern::dnscache
