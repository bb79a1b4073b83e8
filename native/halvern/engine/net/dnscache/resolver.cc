/*
 * Resolves host names through a cache, a shared query and an optional fallback. LookupIP answers
 * static results, IP literals and unexpired entries directly; otherwise it joins or starts a
 * flight for the host, whose body, lookupIP, asks the system, then the fallback, and stores the
 * result. The lock mu_ guards ip_cache_ and is not held during a query. After a failed flight each
 * caller looks for the last good answer itself.
 */
#include "net/dnscache/resolver.h"

#include <utility>

#include "base/sprintf.h"
#include "net/dnscache/counters.h"
#include "net/dnscache/debug.h"

namespace halvern::dnscache {
namespace {

using Addrs = std::vector<netip::Addr>;

constexpr Duration kDefaultTTL = 10 * kMinute;
constexpr Duration kLookupLimit = 10 * kSecond;
constexpr Duration kLastGoodLookupLimit = 3 * kSecond;
constexpr Duration kFallbackLimit = 30 * kSecond;

// `ip`: the first IPv4 address, else the last address; `ip6`: the last IPv6
// address when there is an IPv4 one.
IPs Pick(Addrs all) {
  IPs r;
  bool seen4 = false;
  for (const netip::Addr& a : all) {
    if (a.Is4()) {
      if (!seen4) {
        r.ip6 = r.ip;
        r.ip = a;
        seen4 = true;
      }
    } else if (seen4) {
      r.ip6 = a;
    } else {
      r.ip = a;
    }
  }
  r.all = std::move(all);
  return r;
}

}  // namespace

Resolver::Resolver() { GetCounters(); }

Result<IPs> Resolver::LookupIP(const Context& ctx, const std::string& host) {
  // Static mode comes before literal parsing, so even an IP literal is refused unless it equals
  // SingleHost.
  if (!SingleHostStaticResult.empty()) return LookupStatic(host);
  if (Result<netip::Addr> ip = netip::ParseAddr(host); ip.ok()) {
    DebugLog(Logf, "%q is an IP", host);
    const netip::Addr a = ip->Unmap();
    return IPs{a, netip::Addr(), {a}};
  }
  if (std::optional<IPs> hit = Fresh(host)) {
    DebugLog(Logf, "%q = %v (cached)", host, hit->ip);
    return *std::move(hit);
  }
  // The flight runs on a task of its own; its last waiter waits for it to
  // end, so it never outlives the calls on this resolver.
  singleflight::Result<IPs> r =
      sf_.DoChanContext(ctx, host, [this, host](const Context& fctx) { return lookupIP(fctx, host); }).Recv();
  // Checked before the result: a caller whose context has ended gets that error, not the last good
  // answer.
  if (Error err = ctx.Err()) {
    DebugLog(Logf, "context done while resolving %q: %v", host, err);
    return err;
  }
  if (!r.Err) return std::move(r.Val);
  if (UseLastGood) {
    if (std::optional<IPs> last = Any(host)) {
      DebugLog(Logf, "%q using %v after error", host, last->ip);
      return *std::move(last);
    }
  }
  DebugLog(Logf, "error resolving %q: %v", host, r.Err);
  return r.Err;
}

Result<IPs> Resolver::LookupStatic(const std::string& host) {
  if (host != SingleHost) {
    return Errorf("dnscache: unexpected hostname %q doesn't match expected %q", host, SingleHost);
  }
  DebugLog(Logf, "returning %d static results", SingleHostStaticResult.size());
  IPs r;
  for (const netip::Addr& a : SingleHostStaticResult) {
    // Takes the first address of each family, where Pick takes the last IPv6 one. With IPv6
    // addresses only, ip and ip6 both end up as the first.
    if (a.Is4() && !r.ip.IsValid()) r.ip = a;
    if (a.Is6() && !r.ip6.IsValid()) r.ip6 = a;
  }
  if (!r.ip.IsValid()) r.ip = r.ip6;
  r.all = SingleHostStaticResult;
  return r;
}

Result<IPs> Resolver::lookupIP(const Context& ctx, const std::string& host) {
  // Checked again because another flight may have filled the cache between the caller's miss and
  // the start of this one.
  if (std::optional<IPs> hit = Fresh(host)) {
    DebugLog(Logf, "%q found in cache as %v", host, hit->ip);
    return *std::move(hit);
  }
  const Duration limit = UseLastGood && Any(host) ? kLastGoodLookupLimit : kLookupLimit;
  Result<Addrs> ips = AskSystem(ctx, host, limit);
  if ((!ips.ok() || ips->empty()) && LookupIPFallback) {
    if (!ips.ok()) {
      DebugLog(Logf, "resolving %q using fallback resolver due to error", host);
    } else {
      DebugLog(Logf, "resolving %q using fallback resolver due to no returned IPs", host);
    }
    qvtime::DefaultClock clk = clock();
    auto [fctx, cancel] = WithTimeout(ctx, kFallbackLimit, clk);
    ips = LookupIPFallback(fctx, host);
    cancel();
    if (ips.ok() && !ips->empty()) GetCounters().fallback_ok->Add(1);
  }
  if (!ips.ok()) return ips.error();
  if (ips->empty()) return Errorf("no IPs for %q found", host);
  for (netip::Addr& a : *ips) a = a.Unmap();
  IPs r = Pick(*std::move(ips));
  Store(host, r);
  return r;
}

Result<Addrs> Resolver::AskSystem(const Context& ctx, const std::string& host, Duration limit) {
  qvtime::DefaultClock clk = clock();
  auto [lctx, cancel] = WithTimeout(ctx, limit, clk);
  // Fetched for each query, so a changed default takes effect; the shared pointer keeps the
  // resolver alive through the call.
  const std::shared_ptr<netio::SystemResolver> fwd = Forward ? Forward : netio::DefaultSystemResolver();
  Result<Addrs> r = fwd->LookupNetIP(lctx, host);
  cancel();
  return r;
}

void Resolver::Store(const std::string& host, const IPs& ips) {
  // The preferred address alone decides. An answer left out here can't serve later as a last good
  // one either.
  if (ips.ip.IsPrivate()) {
    DebugLog(Logf, "%q resolved to private IP %v; using but not caching", host, ips.ip);
    return;
  }
  DebugLog(Logf, "%q resolved to IP %v; caching", host, ips.ip);
  const Duration ttl = TTL > Duration::zero() ? TTL : kDefaultTTL;
  const Time expires = clock().Now().Add(ttl);
  MutexLock lk(mu_);
  ip_cache_.Set(host, Entry{ips, expires});
}

std::optional<IPs> Resolver::Fresh(const std::string& host) {
  const Time now = clock().Now();
  MutexLock lk(mu_);
  const Entry* e = ip_cache_.Get(host);
  // An entry stored at t with a 60-second TTL misses from t+60 on. It is left in place for Any.
  // The copy is made under the lock because e points into the cache.
  if (e == nullptr || !e->expires.After(now)) return std::nullopt;
  return e->ips;
}

std::optional<IPs> Resolver::Any(const std::string& host) {
  MutexLock lk(mu_);
  const Entry* e = ip_cache_.Peek(host);
  if (e == nullptr) return std::nullopt;
  return e->ips;
}

std::shared_ptr<Resolver> Single() {
  static const std::shared_ptr<Resolver> r = [] {
    auto s = std::make_shared<Resolver>();
    s->LookupIPFallback = [](const Context&, const std::string&) -> Result<Addrs> { return Addrs{}; };
    return s;
  }();
  return r;
}

}  // namespace halvern::dnscache
