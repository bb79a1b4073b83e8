#include "net/dns/resolver/forwarder.h"

#include <openssl/sha.h>

#include <algorithm>
#include <set>
#include <utility>

#include "base/check.h"
#include "base/sprintf.h"
#include "envknob/envknob.h"
#include "health/warnings.h"
#include "net/dns/publicdns/publicdns.h"
#include "net/dns/resolver/counters.h"
#include "net/dns/resolver/fwd_log.h"
#include "net/dns/resolver/names.h"
#include "net/dns/resolver/parse.h"
#include "net/dns/resolver/wire_size.h"
#include "net/dnsmessage/builder.h"
#include "runtime/task.h"
#include "util/cloudenv/cloudenv.h"

namespace halvern::resolver {
namespace {

constexpr Duration kFirstPlainDelay = 500 * kMillisecond;
constexpr Duration kLaterPlainDelay = 700 * kMillisecond;

int dotsInSuffix(const dnsname::FQDN& s) {
  if (s.String() == ".") return 0;
  return static_cast<int>(std::count(s.String().begin(), s.String().end(), '.'));
}

bool routeMatches(const dnsname::FQDN& suffix, const dnsname::FQDN& name) {
  const std::string& s = suffix.String();
  const std::string& n = name.String();
  if (s == "." || s == n) return true;
  return n.size() > s.size() && n.ends_with(s) && n[n.size() - s.size() - 1] == '.';
}

std::string addrList(const std::vector<resolverAndDelay>& rr, std::string_view sep) {
  std::string out;
  for (const auto& r : rr) {
    if (!out.empty()) out += sep;
    out += r.name.Addr;
  }
  return out;
}

// Tells the name apart in verbose lines without printing it.
std::string nameTag(const dnsname::FQDN& name) {
  // First 3 bytes of SHA-256, unpadded standard Base64: 4 characters.
  uint8_t sum[32];
  SHA256(reinterpret_cast<const uint8_t*>(name.String().data()), name.String().size(), sum);
  static constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const uint32_t v = uint32_t{sum[0]} << 16 | uint32_t{sum[1]} << 8 | sum[2];
  return {kB64[v >> 18 & 63], kB64[v >> 12 & 63], kB64[v >> 6 & 63], kB64[v & 63]};
}

Result<packet> answerFor(const packet& req, dnsmessage::RCode rcode, bool authoritative, bool raFromRD) {
  std::unique_ptr<dnsParser> p = dnsParserPool().Get();
  Error err = p->parseQuery(req.bs);
  dnsmessage::Header h = p->Header;
  dnsmessage::Question q = p->Question;
  dnsParserPool().Put(std::move(p));
  if (err) return err;
  h.Response = true;
  h.RCode = rcode;
  if (authoritative) h.Authoritative = true;
  if (raFromRD) h.RecursionAvailable = h.RecursionDesired;
  dnsmessage::Builder b(h);
  HV_RETURN_IF_ERROR(b.StartQuestions());
  HV_RETURN_IF_ERROR(b.Question(q));
  HV_ASSIGN_OR_RETURN(std::vector<uint8_t> bs, b.Finish());
  return packet{std::move(bs), "", req.addr};
}

template <typename T>
bool sendOrDone(const Chan<T>& ch, T v, const Context& ctx) {
  return Select(Send(ch, std::move(v)), Recv(ctx.Done())) == 0;
}

struct Knobs {
  std::function<bool()> debugSend = envknob::RegisterBool("QV_DEBUG_DNS_FORWARD_SEND");
  std::function<bool()> skipTCPRetry = envknob::RegisterBool("QV_DNS_FORWARD_SKIP_TCP_RETRY");
  std::function<opt::Bool()> useRoutes = envknob::RegisterOptBool("QV_DEBUG_DNS_FORWARD_USE_ROUTES");
  // Registered for the exit node's DNS service; nothing reads it.
  std::function<bool()> exitNodeNetPkg = envknob::RegisterBool("QV_DEBUG_EXIT_NODE_DNS_NET_PKG");
};

const Knobs& knobs() {
  static const Knobs* k = new Knobs();
  return *k;
}

}  // namespace

bool tcpRetrySkippedByEnv() { return knobs().skipTCPRetry(); }

const health::Warnable* dnsForwarderFailing() {
  static const health::Warnable* w = health::Register(health::Warnable{
      .Code = "dns-forward-failing",
      .Title = "DNS unavailable",
      .Text = health::StaticMessage(
          "Corvane can't reach the configured DNS servers. Internet connectivity may be affected."),
      .Severity = std::string(health::kSeverityMedium),
      .DependsOn = {health::NetworkStatusWarnable()},
      .ImpactsConnectivity = true,
      .TimeToVisible = 15 * kSecond,
  });
  return w;
}

bool ShouldUseRoutes() { return !knobs().useRoutes().EqualBool(false); }

// ---- closePool ----

void closePool::add(const void* key, std::function<void()> close) {
  {
    MutexLock l(mu_);
    if (!closed_) {
      m_.emplace(key, std::move(close));
      return;
    }
  }
  close();
}

void closePool::Add(std::shared_ptr<netio::Conn> c) {
  const void* key = c.get();
  add(key, [c = std::move(c)] { c->Close(); });
}

void closePool::Add(std::shared_ptr<netio::PacketConn> c) {
  const void* key = c.get();
  add(key, [c = std::move(c)] { c->Close(); });
}

void closePool::Remove(const void* sock) {
  MutexLock l(mu_);
  if (!closed_) m_.erase(sock);
}

void closePool::Close() {
  std::map<const void*, std::function<void()>> m;
  {
    MutexLock l(mu_);
    if (closed_) return;
    closed_ = true;
    m.swap(m_);
  }
  for (auto& [_, close] : m) close();
}

// ---- routes and delays ----

std::vector<resolverAndDelay> resolversWithDelays(const std::vector<dnstype::Resolver>& resolvers) {
  std::vector<resolverAndDelay> rr;
  rr.reserve(resolvers.size() + 2);
  std::map<std::string, bool> barredByBase;  // base URL added -> plain addresses barred
  for (const dnstype::Resolver& r : resolvers) {
    auto [ipp, ok] = r.IPPort();
    if (!ok) continue;
    std::optional<publicdns::Endpoint> ep = publicdns::DoHEndpointFromIP(ipp.addr());
    if (!ep || barredByBase.contains(ep->base)) continue;
    barredByBase[ep->base] = ep->dohOnly;
    rr.push_back({dnstype::Resolver{.Addr = ep->base}, Duration{0}});
  }
  std::set<std::pair<std::string, bool>> seenFamily;  // (base URL, IPv4)
  for (const dnstype::Resolver& r : resolvers) {
    auto [ipp, ok] = r.IPPort();
    Duration delay{0};
    if (ok) {
      if (std::optional<publicdns::Endpoint> ep = publicdns::DoHEndpointFromIP(ipp.addr())) {
        if (barredByBase[ep->base]) continue;
        delay = seenFamily.insert({ep->base, ipp.addr().Is4()}).second ? kFirstPlainDelay : kLaterPlainDelay;
      }
    }
    rr.push_back({r, delay});
  }
  return rr;
}

std::vector<resolverAndDelay> cloudResolvers(std::string_view cloud) {
  std::string ip = cloudenv::ResolverIP(cloud);
  if (ip.empty()) return {};
  return resolversWithDelays({dnstype::Resolver{.Addr = std::move(ip)}});
}

routeTable makeRoutes(const std::map<dnsname::FQDN, std::vector<dnstype::Resolver>>& routesBySuffix,
                      std::string_view cloud) {
  routeTable t{.fallback = cloudResolvers(cloud)};
  t.routes.reserve(routesBySuffix.size() + 1);
  for (const auto& [suffix, rs] : routesBySuffix) {
    if (suffix.String() == "." && rs.empty() && !t.fallback.empty()) {
      t.routes.push_back({suffix, t.fallback});
    } else {
      t.routes.push_back({suffix, resolversWithDelays(rs)});
    }
  }
  const dnsname::FQDN internal("internal.");
  if (cloudenv::HasInternalTLD(cloud) && !t.fallback.empty() && !routesBySuffix.contains(internal)) {
    t.routes.push_back({internal, t.fallback});
  }
  std::stable_sort(t.routes.begin(), t.routes.end(),
                   [](const route& a, const route& b) { return dotsInSuffix(a.Suffix) > dotsInSuffix(b.Suffix); });
  return t;
}

std::vector<resolverAndDelay> routeTable::resolvers(const dnsname::FQDN& domain) const {
  for (const route& r : routes) {
    if (routeMatches(r.Suffix, domain)) return r.Resolvers;
  }
  return fallback;
}

Result<queryName> nameFromQuery(std::span<const uint8_t> query) {
  std::unique_ptr<dnsParser> p = dnsParserPool().Get();
  Error err = p->parseQuery(query);
  dnsmessage::Question q = p->Question;
  dnsParserPool().Put(std::move(p));
  if (err) return err;
  HV_ASSIGN_OR_RETURN(dnsname::FQDN name, dnsname::ToFQDN(rawNameToLower(q.Name)));
  return queryName{std::move(name), q.Type};
}

Result<packet> nxDomainResponse(const packet& req) {
  return answerFor(req, dnsmessage::RCode::NameError, /*authoritative=*/false, /*raFromRD=*/true);
}

Result<packet> servfailResponse(const packet& req) {
  return answerFor(req, dnsmessage::RCode::ServerFailure, /*authoritative=*/true, /*raFromRD=*/false);
}

// ---- forwarder ----

forwarder::forwarder(logger::Logf logf, std::shared_ptr<netmon::Monitor> netMon,
                     std::shared_ptr<ForwardLinkSelector> linkSel, ForwarderDialer dialer, health::Tracker health,
                     TCPRetriesDisabled tcpRetriesDisabled)
    : logf_(logger::WithPrefix(std::move(logf), "forward: ")),
      netMon_(std::move(netMon)),
      linkSel_(std::move(linkSel)),
      dialer_(std::move(dialer)),
      health_(std::move(health)),
      verboseFwd_(knobs().debugSend()),
      tcpRetriesDisabled_(std::move(tcpRetriesDisabled)) {
  std::tie(ctx_, ctxCancel_) = WithCancel(Background());
}

std::shared_ptr<forwarder> newForwarder(logger::Logf logf, std::shared_ptr<netmon::Monitor> netMon,
                                        std::shared_ptr<ForwardLinkSelector> linkSel, ForwarderDialer dialer,
                                        health::Tracker health, TCPRetriesDisabled tcpRetriesDisabled) {
  if (!netMon) Fatal("nil netMon");
  counters();
  dnsForwarderFailing();
  registerFwdLogPage();
  return std::make_shared<forwarder>(std::move(logf), std::move(netMon), std::move(linkSel), std::move(dialer),
                                     std::move(health), std::move(tcpRetriesDisabled));
}

Error forwarder::Close() {
  ctxCancel_();
  return Error();
}

void forwarder::probeLocks() { MutexLock l(mu_); }

void forwarder::setRoutes(const std::map<dnsname::FQDN, std::vector<dnstype::Resolver>>& routesBySuffix,
                          bool acceptDNS) {
  // Detection runs once per process; the cloud does not change under us.
  static const auto* cloud = new cloudenv::Cloud(cloudenv::Get());
  routeTable t = makeRoutes(routesBySuffix, *cloud);
  MutexLock l(mu_);
  acceptDNS_ = acceptDNS;
  routes_ = std::move(t);
}

std::vector<resolverAndDelay> forwarder::resolvers(const dnsname::FQDN& domain) {
  MutexLock l(mu_);
  return routes_.resolvers(domain);
}

std::vector<dnstype::Resolver> forwarder::GetUpstreamResolvers(const dnsname::FQDN& name) {
  std::vector<dnstype::Resolver> out;
  for (auto& r : resolvers(name)) out.push_back(std::move(r.name));
  return out;
}

void forwarder::raiseFailing(const std::vector<resolverAndDelay>& rr) {
  bool accept;
  {
    MutexLock l(mu_);
    accept = acceptDNS_;
  }
  if (accept && health_) health_.SetUnhealthy(dnsForwarderFailing(), {{"dns-servers", addrList(rr, ",")}});
}

Error forwarder::forwardWithDestChan(const Context& ctx, packet query, const Chan<packet>& responseChan,
                                     std::vector<resolverAndDelay> rr) {
  Counters& m = counters();
  m.dns_query_fwd.Add(1);
  Result<queryName> qn = nameFromQuery(query.bs);
  if (!qn.ok()) {
    m.dns_query_fwd_error_name.Add(1);
    return qn.error();
  }
  const dnsname::FQDN& domain = qn->name;

  auto [fctx, cancel] = WithCancel(ctx);
  struct CancelOnReturn {
    CancelFunc& f;
    ~CancelOnReturn() { f(); }
  } cancelOnReturn{cancel};

  if (hasRDNSBonjourPrefix(domain.String())) {
    m.dns_query_fwd_drop_bonjour.Add(1);
    HV_ASSIGN_OR_RETURN(packet res, nxDomainResponse(query));
    if (!sendOrDone(responseChan, std::move(res), fctx)) return Errorf("waiting to send NXDOMAIN: %w", ctx.Err());
    return Error();
  }

  if (std::shared_ptr<fwdLog> log = currentFwdLog()) log->addName(domain.String());

  clampEDNSSize(query.bs, kMaxResponseBytes);

  if (rr.empty()) {
    rr = resolvers(domain);
    if (rr.empty()) {
      m.dns_query_fwd_error_no_upstream.Add(1);
      logf_("no upstream resolvers set, returning SERVFAIL");
      HV_ASSIGN_OR_RETURN(packet res, servfailResponse(query));
      if (!sendOrDone(responseChan, std::move(res), fctx)) return Errorf("waiting to send SERVFAIL: %w", ctx.Err());
      return Error();
    }
    if (health_) health_.SetHealthy(dnsForwarderFailing());
  }

  auto pool = std::make_shared<closePool>();
  struct CloseOnReturn {
    std::shared_ptr<closePool>& p;
    ~CloseOnReturn() { p->Close(); }
  } closeOnReturn{pool};
  auto fq = std::make_shared<const forwardQuery>(
      forwardQuery{getTxID(query.bs), query.bs, query.family, query.addr, pool});

  if (verboseFwd_) {
    logf_("request(%d, %v, %d, %s) %d...", fq->txid, static_cast<int>(qn->type), domain.String().size(),
          nameTag(domain), query.bs.size());
  }

  Chan<std::vector<uint8_t>> resc(1);
  Chan<Error> errc(1);
  const Context c = fctx;
  Error firstErr;
  size_t numErrs = 0;
  bool nonRefused = false;
  for (const resolverAndDelay& r : rr) {
    // An upstream whose task cannot start counts as one that failed.
    Error err = TryGoDetached("dns-forward", [self = shared_from_this(), c, fq, r, resc, errc] {
      if (r.startDelay > Duration::zero()) {
        qvtime::DefaultClock clock(nullptr);
        qvtime::Timer timer = clock.NewTimer(r.startDelay);
        const int which = Select(Recv(timer.C), Recv(c.Done()));
        timer.ctl->Stop();
        if (which == 1) return;
      }
      Result<std::vector<uint8_t>> res = self->send(c, fq, r);
      if (res.ok()) {
        sendOrDone(resc, std::move(*res), c);
      } else {
        sendOrDone(errc, Errorf("resolving using %q: %w", r.name.Addr, res.error()), c);
      }
    });
    if (err) {
      if (!firstErr) firstErr = err;
      nonRefused = true;
      numErrs++;
    }
  }
  if (numErrs == rr.size()) return allFailed(fctx, query, *qn, responseChan, firstErr, nonRefused, rr);
  for (;;) {
    std::vector<uint8_t> res;
    Error err;
    switch (Select(Recv(fctx.Done()), Recv(errc, &err), Recv(resc, &res))) {
      case 0:
        m.dns_query_fwd_error_context.Add(1);
        if (firstErr) {
          m.dns_query_fwd_error_context_got_error.Add(1);
          return firstErr;
        }
        raiseFailing(rr);
        return Errorf("waiting for response or error from %s: %w", "[" + addrList(rr, " ") + "]", ctx.Err());
      case 1:
        if (!firstErr) firstErr = err;
        if (!Is(err, errRefused())) nonRefused = true;
        if (++numErrs == rr.size()) return allFailed(fctx, query, *qn, responseChan, firstErr, nonRefused, rr);
        break;
      default: {
        const size_t n = res.size();
        if (!sendOrDone(responseChan, packet{std::move(res), query.family, query.addr}, fctx)) {
          m.dns_query_fwd_error_context.Add(1);
          return Errorf("waiting to send response: %w", ctx.Err());
        }
        if (verboseFwd_) {
          logf_("response(%d, %v, %d) = %d, nil", fq->txid, static_cast<int>(qn->type), domain.String().size(), n);
        }
        m.dns_query_fwd_success.Add(1);
        if (health_) health_.SetHealthy(dnsForwarderFailing());
        return Error();
      }
    }
  }
}

Error forwarder::allFailed(const Context& ctx, const packet& query, const queryName& qn, const Chan<packet>& responseChan,
                           const Error& firstErr, bool nonRefused, const std::vector<resolverAndDelay>& rr) {
  const rcodeResponseError* upstream = As<rcodeResponseError>(firstErr);
  packet answer;
  if (nonRefused) {
    if (upstream && upstream->rcode == static_cast<uint8_t>(dnsmessage::RCode::ServerFailure)) {
      answer.bs = upstream->res;
    } else {
      Result<packet> sf = servfailResponse(query);
      if (!sf.ok()) {
        logf_("building servfail response: %v", sf.error());
        return firstErr;
      }
      answer = std::move(*sf);
    }
  } else {
    if (!upstream) {
      logf_("unexpected: all errors were REFUSED but firstErr is not rcodeResponseError: %v", firstErr);
      return firstErr;
    }
    answer.bs = upstream->res;
  }
  answer.family = query.family;
  answer.addr = query.addr;
  const size_t n = answer.bs.size();
  if (!sendOrDone(responseChan, std::move(answer), ctx)) {
    counters().dns_query_fwd_error_context.Add(1);
    counters().dns_query_fwd_error_context_got_error.Add(1);
    raiseFailing(rr);
    return firstErr;
  }
  if (verboseFwd_) {
    logf_("forwarder response(%d, %v, %d) = %d, %v", getTxID(query.bs), static_cast<int>(qn.type),
          qn.name.String().size(), n, firstErr);
  }
  return Error();
}

}  // namespace halvern::resolver
