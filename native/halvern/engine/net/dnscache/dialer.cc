/*
 * Dials a "host:port" address in up to two rounds. The first resolves the host through the
 * resolver and dials the one address directly or races several; if it fails, a second round may
 * race the addresses of the fallback lookup. Each call gets its own `DialCall`, which notes the
 * addresses that failed, while `DialerState` keeps the successes of all calls. Comparing the two
 * decides whether the fallback is worth asking.
 */
#include "net/dnscache/dialer.h"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/sprintf.h"
#include "net/dnscache/counters.h"
#include "net/dnscache/debug.h"
#include "net/netio/host_port.h"
#include "util/lru/lru.h"

namespace halvern::dnscache {
namespace {

using ConnResult = Result<std::shared_ptr<netio::Conn>>;
using Addrs = std::vector<netip::Addr>;

constexpr Duration kStagger = 300 * kMillisecond;

// IPv6 needs the brackets, or its own colons could not be told from the one before the port.
std::string JoinHostPort(const netip::Addr& ip, const std::string& port) {
  return ip.Is6() ? Sprintf("[%s]:%s", ip.String(), port) : Sprintf("%s:%s", ip.String(), port);
}

Result<uint16_t> ParsePort(const std::string& port) {
  if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos) {
    return Errorf("strconv.ParseUint: parsing %q: invalid syntax", port);
  }
  uint32_t v = 0;
  for (char c : port) {
    v = v * 10 + static_cast<uint32_t>(c - '0');
    // Checked after every digit, so `v` never passes 65535 * 10 + 9 and cannot wrap however long
    // the text is. "99999" fails at its fifth digit; leading zeros are accepted.
    if (v > 0xffff) return Errorf("strconv.ParseUint: parsing %q: value out of range", port);
  }
  return static_cast<uint16_t>(v);
}

// What one dial function shares between its dials.
struct DialerState {
  netx::DialFunc fwd;
  std::shared_ptr<Resolver> dns;
  Mutex mu;  // taken before any DialCall's
  // Address -> time of the last connection made through this dialer.
  lru::Cache<netip::Addr, Time> past_connect HV_GUARDED_BY(mu){kMaxPastConnects};
};

// One dial; shared with the race attempts, which may outlive it.
class DialCall : public std::enable_shared_from_this<DialCall> {
 public:
  DialCall(std::shared_ptr<DialerState> d, std::string network, std::string address, std::string host,
           std::string port)
      : d_(std::move(d)),
        network_(std::move(network)),
        address_(std::move(address)),
        host_(std::move(host)),
        port_(std::move(port)) {}

  ConnResult Dial(const Context& ctx) {
    ConnResult r = DialResolved(ctx);
    if (r.ok()) return r;
    return RetryWithFallback(ctx, r.error());
  }

 private:
  const logger::Logf& logf() const { return d_->dns->Logf; }

  ConnResult DialResolved(const Context& ctx) {
    Result<IPs> ips = d_->dns->LookupIP(ctx, host_);
    if (!ips.ok()) return Errorf("failed to resolve %q: %w", host_, ips.error());
    // A single address is dialled with the caller's network name and the port text as given; the
    // port is parsed only in `Race`.
    if (ips->all.size() == 1) {
      DebugLog(logf(), "dialing %s, %s for %s", network_, ips->ip, address_);
      ConnResult r = d_->fwd(ctx, network_, JoinHostPort(ips->ip, port_));
      Record(ips->ip, r);
      return r;
    }
    return Race(ctx, ips->all);
  }

  // Every way out except a successful race returns `err`, the first round's error, so the caller
  // sees why the normal path failed and not what the fallback ran into.
  ConnResult RetryWithFallback(const Context& ctx, const Error& err) {
    const LookupFunc& fallback = d_->dns->LookupIPFallback;
    if (!fallback) {
      DebugLog(logf(), "not using bootstrap DNS: no fallback");
      return err;
    }
    if (Error cerr = ctx.Err()) {
      DebugLog(logf(), "not using bootstrap DNS: context error: %v", cerr);
      return err;
    }
    // If the lookup itself failed, no address has been tried, `fails_` is empty and the fallback
    // is still used.
    if (DNSWasTrustworthy()) {
      DebugLog(logf(), "not using bootstrap DNS: DNS was trustworthy");
      return err;
    }
    Result<Addrs> ips = fallback(ctx, host_);
    if (!ips.ok() || ips->empty()) return err;
    ConnResult r = Race(ctx, *ips);
    if (!r.ok()) return err;
    GetCounters().fallback_dial_ok->Add(1);
    return r;
  }

  ConnResult Race(const Context& ctx, const Addrs& ips) {
    Addrs todo;
    {
      MutexLock lk(mu_);
      for (const netip::Addr& ip : ips) {
        // Skips addresses that already failed in this dial as well as duplicates. If the fallback
        // only repeats failed addresses, nothing is left and the race ends with "no IPs".
        if (fails_.contains(ip) || std::find(todo.begin(), todo.end(), ip) != todo.end()) continue;
        todo.push_back(ip);
      }
    }
    if (todo.empty()) return Error::New("no IPs");
    Result<uint16_t> port = ParsePort(port_);
    if (!port.ok()) return Errorf("invalid port %q: %w", port_, port.error());
    std::vector<netip::AddrPort> aps;
    aps.reserve(todo.size());
    for (const netip::Addr& ip : todo) aps.emplace_back(ip, *port);
    // The attempt holds a reference to this call, because one still running after the race has
    // returned will write to `fails_` or `past_connect`.
    auto self = shared_from_this();
    netx::DialFunc attempt = [self](const Context& actx, const std::string& network,
                                    const std::string& address) -> ConnResult {
      ConnResult r = self->d_->fwd(actx, network, address);
      self->Record(netip::MustParseAddrPort(address).addr(), r);
      return r;
    };
    return netx::RaceDial(ctx, aps, std::move(attempt), kStagger, d_->dns->Clock);
  }

  // A failure counts for this dial only, a success for every later dial of the same dialer. The
  // two branches never hold both locks.
  void Record(const netip::Addr& ip, const ConnResult& r) {
    if (!r.ok()) {
      MutexLock lk(mu_);
      fails_[ip] = r.error();
      return;
    }
    const Time now = qvtime::DefaultClock(d_->dns->Clock).Now();
    MutexLock lk(d_->mu);
    d_->past_connect.Set(ip, now);
  }

  // Whether an address that failed in this dial connected before.
  bool DNSWasTrustworthy() {
    // Both locks are needed for the comparison, and are taken in the order that `DialerState`
    // prescribes.
    MutexLock dlk(d_->mu);
    MutexLock lk(mu_);
    for (const auto& [ip, err] : fails_) {
      if (d_->past_connect.Peek(ip) != nullptr) return true;
    }
    return false;
  }

  const std::shared_ptr<DialerState> d_;
  const std::string network_, address_, host_, port_;
  Mutex mu_;
  std::unordered_map<netip::Addr, Error> fails_ HV_GUARDED_BY(mu_);
};

}  // namespace

netx::DialFunc Dialer(netx::DialFunc fwd, std::shared_ptr<Resolver> dns_cache) {
  auto d = std::make_shared<DialerState>();
  d->fwd = std::move(fwd);
  d->dns = std::move(dns_cache);
  return [d](const Context& ctx, const std::string& network, const std::string& address) -> ConnResult {
    Result<std::pair<std::string, std::string>> hp = netio::SplitHostPort(address);
    // An address that does not split into host and port skips resolving, recording and the
    // fallback.
    if (!hp.ok()) return d->fwd(ctx, network, address);
    auto call = std::make_shared<DialCall>(d, network, address, hp->first, hp->second);
    return call->Dial(ctx);
  };
}

}  // namespace halvern::dnscache
