// File: net/dns/resolver/resolver.h
//
// The in-network resolver at 100.100.100.100 and fd7a:115c:a1e0::53: answers
// the mesh's names (hosts, their subdomains, via names, reverse lookups of
// mesh addresses, its own name) from memory and hands every other query to
// the upstream forwarder. It also resolves DNS queries that peers send when
// this node is their exit node.
//
//   auto r = Resolver::New(logf, nullptr, dialer, tracker, nullptr);
//   r->SetConfig(cfg);
//   Result<std::vector<uint8_t>> answer = r->Query(ctx, query, "udp", from);
//
// Concurrency: every method may be called from any task. The host tables,
// local domains and subdomain set are one immutable snapshot swapped whole
// by SetConfig; a query holds a reference to the snapshot it started with,
// so it never waits on a reconfiguration and never sees half of one. Lock
// order: the resolver's `mu_`, then the forwarder's.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <atomic>
#include <map>
#include <optional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"
#include "health/health.h"
#include "net/dns/resolver/debug_text.h"
#include "net/dns/resolver/forwarder.h"
#include "net/dns/resolver/host_tables.h"
#include "net/dns/resolver/marshal.h"
#include "net/netip/netip.h"
#include "net/netmon/monitor.h"
#include "runtime/context.h"
#include "types/logger/logger.h"
#include "util/dnsname/dnsname.h"
#include "util/set/set.h"

namespace halvern::resolver {

// The mesh host table that the local backend installs; called without the
// resolver's lock except for LookupPTR (see Concurrency above).
class ZividEZUHosts {
 public:
  virtual ~ZividEZUHosts() = default;
  // The addresses of a mesh name; false when the name is unknown.
  virtual std::pair<std::vector<netip::Addr>, bool> LookupHost(const dnsname::FQDN& name) = 0;
  // The mesh name owning an address; false when none does.
  virtual std::pair<dnsname::FQDN, bool> LookupPTR(const netip::Addr& ip) = 0;
  // Whether subdomains of this name resolve to its own addresses.
  virtual bool SubdomainHost(const dnsname::FQDN& name) = 0;
};

// What the resolver takes of the engine's dialer.
struct Dialer {
  std::shared_ptr<netmon::Monitor> NetMon;
  ForwarderDialer Dial;
};

// What the DNS manager compiles for the resolver. Names are lower-case
// FQDNs.
struct Config {
  bool AcceptDNS = false;  // passed to the forwarder
  resolver::Routes Routes;  // suffix -> upstreams, for the forwarder
  HostMap Hosts;
  std::vector<dnsname::FQDN> LocalDomains;  // in the order given
  set::Set<dnsname::FQDN> SubdomainHosts;

  // "{Routes:{..} Hosts:<n> LocalDomains:[a. b.]+<n>arpa}" with the reverse
  // zones only counted.
  void WriteToBufioWriter(std::string& w) const;
};

// The two service suffixes below which via names are accepted.
using ViaSuffixes = std::array<dnsname::FQDN, 2>;
const ViaSuffixes& DefaultViaSuffixes();

// The resolver's own name, answering to both service addresses.
inline constexpr std::string_view kResolverName = "zividezu.localhost-corvane-daemon.";

// Decides whether a peer may resolve a name (the question name, lower-cased).
using NameFilter = std::function<bool(std::string_view name)>;

// "not a Corvane DNS name": the local answer's mark for "forward this".
const Error& errNotOurName();
// "resolv.conf has no nameservers"
const Error& errNoNameservers();

class Resolver : public std::enable_shared_from_this<Resolver> {
 public:
  // Stops the process with "nil Dialer" or "nil health" when either is
  // missing, and with "nil netMon" when the dialer has no monitor.
  static std::shared_ptr<Resolver> New(logger::Logf logf, std::shared_ptr<ForwardLinkSelector> linkSel,
                                       std::shared_ptr<const Dialer> dialer, health::Tracker health,
                                       TCPRetriesDisabled tcpRetriesDisabled,
                                       const ViaSuffixes& viaSuffixes = DefaultViaSuffixes());

  // Replaces routes, host tables and local domains at once. Never fails.
  Error SetConfig(Config cfg) HV_EXCLUDES(mu_);
  // Installs the mesh host table; null removes it.
  void SetZividEZUHosts(std::shared_ptr<ZividEZUHosts> hosts) HV_EXCLUDES(mu_);

  // Answers one query: locally for the mesh's names, else through the
  // forwarder within 10 seconds. Fails with the closed-connection error
  // after Close, the forwarder's errors, or an encoding error.
  Result<std::vector<uint8_t>> Query(const Context& ctx, std::span<const uint8_t> query, std::string_view family,
                                     const netip::AddrPort& from) HV_EXCLUDES(mu_);

  // Resolves a peer's query through the system's first name server (or the
  // forwarder's routes when that is this resolver). A name the filter
  // refuses gets REFUSED with its question. Fails with "bad query", the
  // resolver file's errors or the forwarder's.
  Result<std::vector<uint8_t>> HandlePeerDNSQuery(const Context& ctx, std::span<const uint8_t> query,
                                                  const netip::AddrPort& from, const NameFilter& allowName);

  // The upstreams the forwarder would ask for name, by its routes.
  std::vector<dnstype::Resolver> GetUpstreamResolvers(const dnsname::FQDN& name) {
    return forwarder_->GetUpstreamResolvers(name);
  }

  // Final; later queries fail at once. Idempotent.
  void Close();
  // Returns once the resolver's and then the forwarder's locks were free.
  void ProbeLocks() HV_EXCLUDES(mu_);

  // The system resolver file read by HandlePeerDNSQuery.
  void SetResolvConfPathForTest(std::string path) { resolvConfPath_ = std::move(path); }
  // The time limit of a forwarded query (10 seconds).
  void SetForwardLimitForTest(Duration d) { forwardLimit_ = d; }

  Resolver(logger::Logf logf, std::shared_ptr<forwarder> fwd, const ViaSuffixes& viaSuffixes);

 private:
  // What a query reads, taken together under the lock.
  struct snapshot {
    std::shared_ptr<const hostTables> tables;
    std::shared_ptr<ZividEZUHosts> magicHosts;
  };
  // A local answer before encoding: the address (possibly none) and code.
  struct localAnswer {
    netip::Addr ip;
    dnsmessage::RCode rcode = dnsmessage::RCode::Success;
  };

  snapshot snap() HV_EXCLUDES(mu_);
  Result<std::vector<uint8_t>> respond(std::span<const uint8_t> query) HV_EXCLUDES(mu_);
  Result<std::vector<uint8_t>> respondReverse(const response& base, const dnsname::FQDN& name) HV_EXCLUDES(mu_);
  localAnswer resolveLocal(const dnsname::FQDN& name, dnsmessage::Type qtype) HV_EXCLUDES(mu_);
  // Whether name is a via name; *ip is then its address for the type.
  bool resolveViaDomain(std::string_view name, dnsmessage::Type qtype, netip::Addr* ip) const;
  // Forwards through the forwarder; a zero limit adds none to ctx's.
  Result<std::vector<uint8_t>> forward(const Context& ctx, std::span<const uint8_t> query, std::string_view family,
                                       const netip::AddrPort& from, std::vector<resolverAndDelay> upstreams,
                                       Duration limit);
  // The first name server of the resolver file, cached by its time and size.
  Result<netip::Addr> stubResolverForOS() HV_EXCLUDES(stubMu_);

  const logger::Logf logf_;
  const std::shared_ptr<forwarder> forwarder_;
  const ViaSuffixes viaSuffixes_;
  std::string resolvConfPath_ = "/etc/resolv.conf";
  Duration forwardLimit_ = 10 * kSecond;
  std::atomic<bool> closed_{false};

  Mutex mu_;
  std::shared_ptr<const hostTables> tables_ HV_GUARDED_BY(mu_);
  std::shared_ptr<ZividEZUHosts> magicHosts_ HV_GUARDED_BY(mu_);

  struct stubCache {
    int64_t mtimeNs = 0;
    int64_t size = -1;
    netip::Addr server;
  };
  Mutex stubMu_;
  std::optional<stubCache> stubCache_ HV_GUARDED_BY(stubMu_);
};

}  // namespace halvern::resolver
