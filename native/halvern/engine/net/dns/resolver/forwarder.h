// File: net/dns/resolver/forwarder.h
//
// The upstream DNS forwarder: carries the queries the in-network resolver
// does not answer itself to upstream resolvers chosen by suffix route, all
// of a route's resolvers at once with staggered starts, and hands back the
// first answer or a SERVFAIL/REFUSED built by rule when all of them failed.
//
//   auto fwd = newForwarder(logf, netMon, nullptr, dialer, tracker, nullptr);
//   fwd->setRoutes({{root, {resolver}}}, /*acceptDNS=*/true);
//   Chan<packet> out(1);
//   Error err = fwd->forwardWithDestChan(ctx, query, out);
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/time.h"
#include "health/health.h"
#include "net/dns/resolver/errors.h"
#include "net/netio/conn.h"
#include "net/netip/netip.h"
#include "net/dnsmessage/message.h"
#include "net/httpclient/transport.h"
#include "net/netmon/monitor.h"
#include "net/netx/netx.h"
#include "runtime/chan.h"
#include "runtime/context.h"
#include "types/dnstype/dnstype.h"
#include "types/logger/logger.h"
#include "util/dnsname/dnsname.h"

namespace halvern::resolver {

// The warning raised when every upstream fails.
const health::Warnable* dnsForwarderFailing();

// What the forwarder needs of the engine's dialer.
struct ForwarderDialer {
  netx::DialFunc UserDial;    // through the mesh routes
  netx::DialFunc SystemDial;  // through the operating system
  // Whether an address is reached through the userspace network stack,
  // and its connected-UDP dial; both may be absent.
  std::function<bool(const netip::Addr&)> UseNetstackForIP;
  std::function<Result<std::shared_ptr<netio::Conn>>(const Context&, const netip::AddrPort&)> NetstackDialUDP;
  // The HTTP client of the peer API, for "http://" resolvers on peers.
  std::shared_ptr<httpclient::Transport> PeerAPIClient;
};

// The plain socket dials, for a forwarder outside an engine.
ForwarderDialer SystemForwarderDialer();

// Picks the interface for an address; kept, but sockets are not bound to it
// on this platform.
class ForwardLinkSelector {
 public:
  virtual ~ForwardLinkSelector() = default;
  virtual std::string PickLink(const netip::Addr& ip) = 0;
};

// The coordination server's switch that turns TCP retries of truncated
// answers off; absent means off.
using TCPRetriesDisabled = std::function<bool()>;

// The key of a resolver's DNS-over-HTTPS client: the URL, or for a URL of
// no known provider with bootstrap addresses, the URL, a zero byte and the
// addresses joined by ",".
std::string dohClientCacheKey(const std::string& url, const std::vector<netip::Addr>& bootstrap);

// One DNS-over-HTTPS exchange (POST); an upstream SERVFAIL or REFUSED
// answer fails like one over UDP or TCP.
Result<std::vector<uint8_t>> sendDoH(const Context& ctx, const std::string& url, httpclient::Transport& client,
                                     std::span<const uint8_t> query);

// Whether upstreams are dialed through the mesh routes: false only when
// QV_DEBUG_DNS_FORWARD_USE_ROUTES is set to false.
bool ShouldUseRoutes();
// QV_DNS_FORWARD_SKIP_TCP_RETRY.
bool tcpRetrySkippedByEnv();

struct resolverAndDelay {
  dnstype::Resolver name;
  Duration startDelay{0};
};

struct route {
  dnsname::FQDN Suffix;
  std::vector<resolverAndDelay> Resolvers;
};

// A query on its way in or an answer on its way out.
struct packet {
  std::vector<uint8_t> bs;
  std::string family;  // "udp", "tcp"; empty for answers built here
  netip::AddrPort addr;
};

// Closes every socket of one query when the query ends, including sockets
// opened after that.
class closePool {
 public:
  void Add(std::shared_ptr<netio::Conn> c) HV_EXCLUDES(mu_);
  void Add(std::shared_ptr<netio::PacketConn> c) HV_EXCLUDES(mu_);
  void Remove(const void* sock) HV_EXCLUDES(mu_);
  void Close() HV_EXCLUDES(mu_);

 private:
  void add(const void* key, std::function<void()> close) HV_EXCLUDES(mu_);

  Mutex mu_;
  std::map<const void*, std::function<void()>> m_ HV_GUARDED_BY(mu_);
  bool closed_ HV_GUARDED_BY(mu_) = false;
};

// One query as the transports see it; shared read-only by its attempts.
struct forwardQuery {
  uint16_t txid = 0;
  std::vector<uint8_t> packet;
  std::string family;
  netip::AddrPort src;
  std::shared_ptr<closePool> closeOnCtxDone;
};

// Upstream entries with start delays: a known provider's DNS-over-HTTPS
// endpoint first (once, no delay), then the configured resolvers, the
// provider's plain addresses 500 ms (first of a family) or 700 ms later, or
// left out when the provider answers DNS over HTTPS only.
std::vector<resolverAndDelay> resolversWithDelays(const std::vector<dnstype::Resolver>& resolvers);

// The internal resolver of `cloud` with its delays; empty for no cloud or a
// cloud without one.
std::vector<resolverAndDelay> cloudResolvers(std::string_view cloud);

// Routes sorted most specific first, and the fallback for names no route
// matches. On `cloud`, an empty root route and, on clouds with an internal
// TLD, a missing "internal." route go to the cloud's resolver.
struct routeTable {
  std::vector<route> routes;
  std::vector<resolverAndDelay> fallback;

  // The first matching route's upstreams (even an empty list), else the
  // fallback.
  std::vector<resolverAndDelay> resolvers(const dnsname::FQDN& domain) const;
};
routeTable makeRoutes(const std::map<dnsname::FQDN, std::vector<dnstype::Resolver>>& routesBySuffix,
                      std::string_view cloud);

// The question name (lower-cased, fully qualified) and type of a query.
struct queryName {
  dnsname::FQDN name;
  dnsmessage::Type type{};
};
Result<queryName> nameFromQuery(std::span<const uint8_t> query);

// Answers built here: NXDOMAIN and SERVFAIL for the query's first question.
Result<packet> nxDomainResponse(const packet& req);
Result<packet> servfailResponse(const packet& req);

class forwarder : public std::enable_shared_from_this<forwarder> {
 public:
  forwarder(logger::Logf logf, std::shared_ptr<netmon::Monitor> netMon, std::shared_ptr<ForwardLinkSelector> linkSel,
            ForwarderDialer dialer, health::Tracker health, TCPRetriesDisabled tcpRetriesDisabled);

  void setRoutes(const std::map<dnsname::FQDN, std::vector<dnstype::Resolver>>& routesBySuffix, bool acceptDNS)
      HV_EXCLUDES(mu_);
  // The upstreams for a fully qualified name, by the installed routes.
  std::vector<resolverAndDelay> resolvers(const dnsname::FQDN& domain) HV_EXCLUDES(mu_);
  std::vector<dnstype::Resolver> GetUpstreamResolvers(const dnsname::FQDN& name) HV_EXCLUDES(mu_);

  // Forwards one query; on success exactly one packet goes into
  // `responseChan`, which must have room for it. No resolvers means the
  // route table chooses.
  Error forwardWithDestChan(const Context& ctx, packet query, const Chan<packet>& responseChan,
                            std::vector<resolverAndDelay> rr = {});

  // One query to one upstream whose start delay has passed.
  Result<std::vector<uint8_t>> send(const Context& ctx, const std::shared_ptr<const forwardQuery>& fq,
                                    const resolverAndDelay& rr);

  void probeLocks() HV_EXCLUDES(mu_);
  // Ends the forwarder's own context; queries in flight run on.
  Error Close();

 private:
  Result<std::vector<uint8_t>> sendUDP(const Context& ctx, const forwardQuery& fq, const resolverAndDelay& rr);
  Result<std::vector<uint8_t>> sendTCP(const Context& ctx, const forwardQuery& fq, const resolverAndDelay& rr);
  Result<std::vector<uint8_t>> sendDispatch(const Context& ctx, const std::shared_ptr<const forwardQuery>& fq,
                                            const resolverAndDelay& rr);
  Result<std::vector<uint8_t>> sendDoHResolver(const Context& ctx, const forwardQuery& fq, const resolverAndDelay& rr);
  Result<std::vector<uint8_t>> sendUDPThenTCP(const Context& ctx, const std::shared_ptr<const forwardQuery>& fq,
                                              const resolverAndDelay& rr);
  std::shared_ptr<httpclient::Transport> getDoHClientForResolver(const dnstype::Resolver& r) HV_EXCLUDES(mu_);
  std::shared_ptr<httpclient::Transport> newDoHClientLocked(const std::string& key, const std::string& url,
                                                            std::vector<netip::Addr> addrs) HV_REQUIRES(mu_);
  Result<std::shared_ptr<netio::PacketConn>> dialUDP(const Context& ctx, const netip::AddrPort& ipp);
  const netx::DialFunc& tcpDial() const;
  bool tcpRetriesOff() const;
  Error allFailed(const Context& ctx, const packet& query, const queryName& qn, const Chan<packet>& responseChan, const Error& firstErr,
                  bool nonRefused, const std::vector<resolverAndDelay>& rr);
  void raiseFailing(const std::vector<resolverAndDelay>& rr) HV_EXCLUDES(mu_);

  logger::Logf logf_;
  std::shared_ptr<netmon::Monitor> netMon_;
  std::shared_ptr<ForwardLinkSelector> linkSel_;
  ForwarderDialer dialer_;
  health::Tracker health_;
  bool verboseFwd_;
  TCPRetriesDisabled tcpRetriesDisabled_;
  Context ctx_;
  CancelFunc ctxCancel_;

  Mutex mu_;
  routeTable routes_ HV_GUARDED_BY(mu_);
  bool acceptDNS_ HV_GUARDED_BY(mu_) = false;
  std::map<std::string, std::shared_ptr<httpclient::Transport>> dohClient_ HV_GUARDED_BY(mu_);
};

// Stops the process with "nil netMon" when the monitor is missing; the link
// selector and the switch may be absent.
std::shared_ptr<forwarder> newForwarder(logger::Logf logf, std::shared_ptr<netmon::Monitor> netMon,
                                        std::shared_ptr<ForwardLinkSelector> linkSel, ForwarderDialer dialer,
                                        health::Tracker health, TCPRetriesDisabled tcpRetriesDisabled);

}  // namespace halvern::resolver
