/*
 * Resolves a host by asking a name server for its A and AAAA records. LookupNetIP settles numeric
 * hosts and localhost first, then sends both queries over UDP, repeats a truncated one over TCP,
 * and joins the two results with Merge. The resolver holds only a dial function and a path, and
 * keeps no results between lookups.
 */
#include "net/dnsclient/resolver.h"

#include <array>
#include <optional>
#include <utility>

#include "base/ascii.h"
#include "base/sprintf.h"
#include "net/dns/resolvconffile/resolvconffile.h"
#include "net/dnsclient/exchange.h"

namespace halvern::dnsclient {
namespace {

using Addrs = std::vector<netip::Addr>;

// What the C library answers without a query.
std::optional<Addrs> AnswerWithoutQuery(const std::string& host) {
  if (Result<netip::Addr> ip = netip::ParseAddr(host); ip.ok()) return Addrs{*ip};
  if (ascii::EqualFold(host, "localhost") || ascii::EqualFold(host, "localhost.")) {
    return Addrs{netip::MustParseAddr("127.0.0.1"), netip::Addr::IPv6Loopback()};
  }
  return std::nullopt;
}

std::string SystemNameServer(const std::string& resolv_conf) {
  // Stands when the file cannot be parsed or lists no name server.
  netip::Addr ns = netip::MustParseAddr("127.0.0.1");
  if (Result<resolvconffile::Config> c = resolvconffile::ParseFile(resolv_conf); c.ok() && !c->Nameservers.empty()) {
    ns = c->Nameservers.front();
  }
  // String puts an IPv6 address in brackets: fd00::53 becomes "[fd00::53]:53".
  return netip::AddrPort(ns, kDNSPort).String();
}

// The addresses of both answers. One family's failure does not hide the
// other's addresses; with none at all, the first failure is the answer.
Result<Addrs> Merge(const std::array<Result<Addrs>, 2>& parts, const std::string& host) {
  Addrs out;
  for (const Result<Addrs>& p : parts) {
    if (p.ok()) out.insert(out.end(), p->begin(), p->end());
  }
  if (!out.empty()) return out;
  // An empty success does not hide a failure: no A records plus a server failure for AAAA returns
  // the server failure. "No such host" is left for two empty successes.
  for (const Result<Addrs>& p : parts) {
    if (!p.ok()) return p.error();
  }
  return Errorf("lookup %s: no such host", host);
}

class Resolver final : public netio::SystemResolver {
 public:
  Resolver(DialFunc dial, std::string resolv_conf) : dial_(std::move(dial)), resolv_conf_(std::move(resolv_conf)) {}

  Result<Addrs> LookupNetIP(const Context& ctx, const std::string& host) override {
    // Comes first, so an ended context fails even for a numeric host.
    HV_RETURN_IF_ERROR(ctx.Err());
    if (std::optional<Addrs> known = AnswerWithoutQuery(host)) return *known;
    std::vector<AddrQuery> queries;
    for (dnsmessage::Type t : {dnsmessage::Type::A, dnsmessage::Type::AAAA}) {
      // A is built first, so index 0 is A in queries, answers and parts alike; Merge's order rests
      // on this.
      HV_ASSIGN_OR_RETURN(AddrQuery q, NewAddrQuery(host, t));
      queries.push_back(std::move(q));
    }
    // Read once per lookup, so a TCP retry goes to the server that sent the truncated answer.
    const std::string server = SystemNameServer(resolv_conf_);
    HV_ASSIGN_OR_RETURN(Answers answers, ExchangeUDP(ctx, dial_, server, queries));
    std::array<Result<Addrs>, 2> parts;
    for (size_t i = 0; i < queries.size(); ++i) {
      Result<dnsmessage::Message>& a = answers[i];
      // A truncated answer may lack addresses: TCP carries the whole one.
      if (a.ok() && a->Header.Truncated) a = ExchangeTCP(ctx, dial_, server, queries[i]);
      // Without this check, a context that ends during the TCP retry could be hidden by the other
      // family's addresses.
      HV_RETURN_IF_ERROR(ctx.Err());
      parts[i] = a.ok() ? AddrsOf(queries[i], *a) : Result<Addrs>(a.error());
    }
    return Merge(parts, host);
  }

 private:
  const DialFunc dial_;
  const std::string resolv_conf_;
};

}  // namespace

std::shared_ptr<netio::SystemResolver> NewResolver(DialFunc dial, std::string resolv_conf) {
  return std::make_shared<Resolver>(std::move(dial), std::move(resolv_conf));
}

}  // namespace halvern::dnsclient
