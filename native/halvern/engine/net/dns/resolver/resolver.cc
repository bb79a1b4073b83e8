/*
 * Decides for each query whether it is answered from memory or sent upstream. Query tries respond
 * first and forwards only when that fails with errNotOurName, which makes this error a signal and
 * not a failure. HandlePeerDNSQuery skips the local tables, applies the caller's name filter and
 * prefers the system's first name server. Both use forward, which turns the forwarder's channel
 * into a plain return value. SetConfig and snap share tables_ under mu_; the resolv.conf cache has
 * its own lock.
 */
#include "net/dns/resolver/resolver.h"

#include <sys/stat.h>

#include "base/check.h"
#include "base/sprintf.h"
#include "net/dns/resolvconffile/resolvconffile.h"
#include "net/dns/resolver/counters.h"
#include "net/dns/resolver/names.h"
#include "net/dns/resolver/parse.h"
#include "net/dns/resolver/wire_size.h"
#include "net/netio/conn.h"
#include "net/qvaddr/qvaddr.h"

namespace halvern::resolver {

namespace {

std::map<dnsname::FQDN, std::vector<dnstype::Resolver>> forwarderRoutes(const Routes& routes) {
  std::map<dnsname::FQDN, std::vector<dnstype::Resolver>> out;
  for (const auto& [suffix, list] : routes) {
    // The entry is created before the null check, so a suffix with a null list stays in the result
    // with no upstreams instead of vanishing.
    std::vector<dnstype::Resolver>& rs = out[suffix];
    if (!list) continue;
    for (const wire::Ref<dnstype::Resolver>& r : *list) {
      if (r) rs.push_back(*r);
    }
  }
  return out;
}

}  // namespace

const Error& errNotOurName() {
  static const Error e = Error::New("not a Corvane DNS name");
  return e;
}

const Error& errNoNameservers() {
  static const Error e = Error::New("resolv.conf has no nameservers");
  return e;
}

const ViaSuffixes& DefaultViaSuffixes() {
  static const ViaSuffixes s = {dnsname::FQDN("corvnet.net."), dnsname::FQDN("corvane.net.")};
  return s;
}

void Config::WriteToBufioWriter(std::string& w) const {
  w += "{Routes:";
  WriteRoutes(w, Routes);
  w += Sprintf(" Hosts:%v LocalDomains:", Hosts.size());
  WriteDomains(w, LocalDomains);
  w += '}';
}

std::shared_ptr<Resolver> Resolver::New(logger::Logf logf, std::shared_ptr<ForwardLinkSelector> linkSel,
                                        std::shared_ptr<const Dialer> dialer, health::Tracker health,
                                        TCPRetriesDisabled tcpRetriesDisabled, const ViaSuffixes& viaSuffixes) {
  if (!dialer) Fatal("nil Dialer");
  if (!health) Fatal("nil health");
  logf = logger::WithPrefix(std::move(logf), "resolver: ");
  if (!dialer->NetMon) logf("nil netMon");
  auto fwd = newForwarder(logf, dialer->NetMon, std::move(linkSel), dialer->Dial, std::move(health),
                          std::move(tcpRetriesDisabled));
  return std::make_shared<Resolver>(std::move(logf), std::move(fwd), viaSuffixes);
}

// An empty table set is installed at once, so tables_ is never null, even before the first
// SetConfig.
Resolver::Resolver(logger::Logf logf, std::shared_ptr<forwarder> fwd, const ViaSuffixes& viaSuffixes)
    : logf_(std::move(logf)),
      forwarder_(std::move(fwd)),
      viaSuffixes_(viaSuffixes),
      tables_(std::make_shared<const hostTables>()) {
  counters();
}

Error Resolver::SetConfig(Config cfg) {
  auto t = std::make_shared<hostTables>();
  for (const auto& [name, addrs] : cfg.Hosts) {
    // When two names share an address, the one visited last owns the reverse entry. This has to
    // run before Hosts is moved from below.
    for (const netip::Addr& a : addrs) t->ipToHost.insert_or_assign(a, name);
  }
  forwarder_->setRoutes(forwarderRoutes(cfg.Routes), cfg.AcceptDNS);
  t->localDomains = std::move(cfg.LocalDomains);
  t->hostToIP = std::move(cfg.Hosts);
  t->subdomainHosts = std::move(cfg.SubdomainHosts);
  MutexLock l(mu_);
  tables_ = std::move(t);
  return Error();
}

void Resolver::SetZividEZUHosts(std::shared_ptr<ZividEZUHosts> hosts) {
  MutexLock l(mu_);
  magicHosts_ = std::move(hosts);
}

Resolver::snapshot Resolver::snap() {
  MutexLock l(mu_);
  return snapshot{tables_, magicHosts_};
}

Result<std::vector<uint8_t>> Resolver::Query(const Context& ctx, std::span<const uint8_t> query,
                                             std::string_view family, const netip::AddrPort& from) {
  counters().dns_query_local.Add(1);
  if (closed_.load(std::memory_order_acquire)) {
    counters().dns_query_local_error_closed.Add(1);
    return netio::ErrClosed();
  }
  Result<std::vector<uint8_t>> out = respond(query);
  if (!out.ok()) {
    if (!Is(out.error(), errNotOurName())) return out.error();
    return forward(ctx, query, family, from, {}, forwardLimit_);
  }
  // Only local answers are checked here; forwarded ones have already returned above.
  checkResponseSizeAndSetTC(*out, query, family, logf_);
  return out;
}

Result<std::vector<uint8_t>> Resolver::forward(const Context& ctx, std::span<const uint8_t> query,
                                               std::string_view family, const netip::AddrPort& from,
                                               std::vector<resolverAndDelay> upstreams, Duration limit) {
  Context fctx = ctx;
  // A no-op by default, so the cancel call below works with or without a limit.
  CancelFunc cancel = [] {};
  if (limit > Duration(0)) std::tie(fctx, cancel) = WithTimeout(ctx, limit);
  // One slot lets the forwarder leave its answer while nobody is receiving, since the channel is
  // read only after the call returns.
  Chan<packet> out(1);
  Error err = forwarder_->forwardWithDestChan(
      fctx, packet{std::vector<uint8_t>(query.begin(), query.end()), std::string(family), from}, out,
      std::move(upstreams));
  cancel();
  if (err) return err;
  packet p;
  // Does not block: a success without a packet becomes an error instead of a hang.
  if (!out.TryRecv(&p)) return Error::New("forwarder gave no answer");
  return std::move(p.bs);
}

Result<std::vector<uint8_t>> Resolver::HandlePeerDNSQuery(const Context& ctx, std::span<const uint8_t> query,
                                                          const netip::AddrPort& from, const NameFilter& allowName) {
  counters().dns_exit_node_query.Add(1);
  response resp;
  {
    // The inner scope hands the parser back to the pool before the slow forwarding starts.
    pooledParser p;
    if (p->parseQuery(query)) return Error::New("bad query");
    resp.Header = p->Header;
    resp.Question = p->Question;
  }
  // The filter's rules are lower case; a name in other letter case must not
  // slip past them. The answer keeps the question as asked.
  if (!allowName(rawNameToLower(resp.Question.Name))) {
    counters().dns_exit_node_error_name.Add(1);
    resp.Header.RCode = dnsmessage::RCode::Refused;
    return marshalResponse(resp);
  }
  Result<netip::Addr> stub = stubResolverForOS();
  if (!stub.ok()) {
    logf_("stubResolverForOS: %v", stub.error());
    counters().dns_exit_node_error_resolvconf.Add(1);
    return stub.error();
  }
  std::vector<resolverAndDelay> upstreams;
  // A service address in the file means this resolver itself; naming it as upstream would send the
  // query round in a loop, so the list stays empty.
  if (*stub != qvaddr::CorvaneServiceIP() && *stub != qvaddr::CorvaneServiceIPv6()) {
    upstreams.push_back(resolverAndDelay{dnstype::Resolver{.Addr = netip::AddrPort(*stub, 53).String()}});
  }
  Result<std::vector<uint8_t>> out = forward(ctx, query, "tcp", from, std::move(upstreams), Duration(0));
  if (!out.ok()) counters().dns_exit_node_error_forward.Add(1);
  return out;
}

Result<netip::Addr> Resolver::stubResolverForOS() {
  struct stat st;
  if (::stat(resolvConfPath_.c_str(), &st) != 0) {
    return Error::New(Sprintf("stat %s: %s", resolvConfPath_, std::strerror(errno)));
  }
  const int64_t mtime = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  {
    // The lock is not held during parsing, so two callers may both read a changed file; the later
    // store wins.
    MutexLock l(stubMu_);
    if (stubCache_ && stubCache_->mtimeNs == mtime && stubCache_->size == st.st_size) return stubCache_->server;
  }
  Result<resolvconffile::Config> cfg = resolvconffile::ParseFile(resolvConfPath_);
  if (!cfg.ok()) return cfg.error();
  if (cfg->Nameservers.empty()) return errNoNameservers();
  MutexLock l(stubMu_);
  // Saves the time and size taken before the read, so a file whose time or size changed in between
  // fails the next comparison and is read again. Failures are not cached.
  stubCache_ = stubCache{mtime, int64_t(st.st_size), cfg->Nameservers.front()};
  return cfg->Nameservers.front();
}

void Resolver::Close() {
  // Only the first caller sees false and goes on to close the forwarder.
  if (closed_.exchange(true)) return;
  forwarder_->Close();
}

void Resolver::ProbeLocks() {
  { MutexLock l(mu_); }
  // mu_ is already released here, so this call never holds both locks together.
  forwarder_->probeLocks();
}

}  // namespace halvern::resolver
