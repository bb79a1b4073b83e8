// DNS over HTTPS: one cached HTTP client per resolver, dialing only the
// addresses known for its host so that the host is never looked up in DNS.

#include <algorithm>

#include "base/sprintf.h"
#include "net/dns/publicdns/publicdns.h"
#include "net/dns/resolver/counters.h"
#include "net/dns/resolver/forwarder.h"
#include "net/dns/resolver/wire_size.h"
#include "net/dnscache/dialer.h"
#include "net/dnscache/resolver.h"
#include "net/dnsmessage/message.h"
#include "net/httpclient/message.h"
#include "version/version.h"

namespace halvern::resolver {
namespace {

using Bytes = std::vector<uint8_t>;

// Sent as both Content-Type and Accept, and compared exactly with the type of the answer.
constexpr std::string_view kDNSMessage = "application/dns-message";
constexpr Duration kIdleConnTimeout = 10 * kSecond;
constexpr Duration kResponseHeaderTimeout = 10 * kSecond;

}  // namespace

std::string dohClientCacheKey(const std::string& url, const std::vector<netip::Addr>& bootstrap) {
  if (bootstrap.empty() || !publicdns::DoHIPsOfBase(url).empty()) return url;
  std::string key = url;
  key += '\0';
  for (size_t i = 0; i < bootstrap.size(); i++) {
    if (i > 0) key += ',';
    key += bootstrap[i].String();
  }
  return key;
}

std::shared_ptr<httpclient::Transport> forwarder::getDoHClientForResolver(const dnstype::Resolver& r) {
  const std::vector<netip::Addr>& bootstrap = *r.BootstrapResolution;
  const std::string key = dohClientCacheKey(r.Addr, bootstrap);
  // Held from the lookup to the insertion, so two queries at once cannot build two clients for one
  // key.
  MutexLock l(mu_);
  if (auto it = dohClient_.find(key); it != dohClient_.end()) return it->second;
  std::vector<netip::Addr> addrs = publicdns::DoHIPsOfBase(r.Addr);
  // The same precedence as in dohClientCacheKey. If the two differed, one key could stand for
  // clients with different addresses.
  if (addrs.empty()) addrs = bootstrap;
  if (addrs.empty()) {
    Result<httpclient::URL> u = httpclient::ParseURL(r.Addr);
    if (!u.ok()) return nullptr;
    Result<netip::Addr> ip = netip::ParseAddr(u->Hostname());
    if (!ip.ok()) return nullptr;
    addrs.push_back(*ip);
  }
  return newDoHClientLocked(key, r.Addr, std::move(addrs));
}

// The caller must hold mu_, since this writes dohClient_. A URL that does not parse caches
// nothing.
std::shared_ptr<httpclient::Transport> forwarder::newDoHClientLocked(const std::string& key, const std::string& url,
                                                                     std::vector<netip::Addr> addrs) {
  Result<httpclient::URL> u = httpclient::ParseURL(url);
  if (!u.ok()) return nullptr;
  auto dns = std::make_shared<dnscache::Resolver>();
  // The resolver answers for this one host from the fixed list. The URL keeps its host name, so
  // the certificate is still checked against the name and not the address.
  dns->SingleHost = u->Hostname();
  dns->SingleHostStaticResult = std::move(addrs);
  dns->Logf = logf_;
  // The dial function is chosen here once and stays with the client for as long as it is cached.
  netx::DialFunc dial = dnscache::Dialer(ShouldUseRoutes() ? dialer_.UserDial : dialer_.SystemDial, dns);

  auto tls = std::make_shared<tlsconn::Config>();
  tls->min_version = tlsconn::kVersionTLS13;
  // Offered in order of preference; the server may settle on HTTP/1.1.
  tls->next_protos = {"h2", "http/1.1"};
  auto client = std::make_shared<httpclient::Transport>();
  client->tls_client_config = tls;
  client->idle_conn_timeout = kIdleConnTimeout;
  client->max_idle_conns_per_host = 1;
  client->dial_context = [dial](const Context& ctx, std::string_view network,
                                std::string_view address) -> Result<std::shared_ptr<netio::Conn>> {
    if (!network.starts_with("tcp")) return Errorf("unexpected network %q", network);
    return dial(ctx, std::string(network), std::string(address));
  };
  dohClient_[key] = client;
  return client;
}

// Posts one query and returns the DNS message from the response. Transport, status, type and body
// are checked in that order, and the first failure ends the call. A returned message can still
// have the TC bit set.
Result<Bytes> sendDoH(const Context& ctx, const std::string& url, httpclient::Transport& client,
                      std::span<const uint8_t> query) {
  Counters& m = counters();
  m.dns_query_fwd_doh.Add(1);
  // Bounds the wait for the answer's head; the body is one small message.
  auto [rctx, cancel] = WithTimeout(ctx, kResponseHeaderTimeout);
  // Releases the timeout on every path out, including the early return hidden in the macro below.
  // It must not run sooner, since the body is read under the same context.
  struct CancelOnReturn {
    CancelFunc& f;
    ~CancelOnReturn() { f(); }
  } cancelOnReturn{cancel};

  HV_ASSIGN_OR_RETURN(httpclient::Request req, httpclient::NewRequest(rctx, "POST", url));
  req.header.Set("Content-Type", std::string(kDNSMessage));
  req.header.Set("Accept", std::string(kDNSMessage));
  req.header.Set("User-Agent", "corvaned/" + version::Long());
  req.body = httpclient::StringBody(std::string(query.begin(), query.end()));
  req.content_length = static_cast<int64_t>(query.size());

  Result<httpclient::Response> res = client.RoundTrip(std::move(req));
  if (!res.ok()) {
    m.dns_query_fwd_doh_error_transport.Add(1);
    return res.error();
  }
  // Declared after the cancel guard and so destroyed before it: the body is closed while its
  // context is still live.
  struct CloseOnReturn {
    httpclient::Body& b;
    ~CloseOnReturn() { b.Close(); }
  } closeOnReturn{*res->body};

  if (res->status_code != 200) {
    m.dns_query_fwd_doh_error_status.Add(1);
    // Integer division groups the codes: 503 / 100 is 5. Only these wrap errServerFailure, so
    // callers can tell a server in trouble from a rejected request such as 404.
    if (res->status_code / 100 == 5) return Errorf("%w: %s", errServerFailure(), res->status);
    return Error::New(res->status);
  }
  if (const std::string ct = res->header.Get("Content-Type"); ct != kDNSMessage) {
    m.dns_query_fwd_doh_error_content_type.Add(1);
    return Errorf("unexpected response Content-Type %q", ct);
  }
  // The limit stops a server from making the process hold an endless body.
  Result<std::string> body = httpclient::ReadAll(*res->body, dnsmessage::kMaxMessageLen);
  if (!body.ok()) {
    m.dns_query_fwd_doh_error_body.Add(1);
    return body.error();
  }
  Bytes out(body->begin(), body->end());
  if (hasTC(out)) m.dns_query_fwd_truncated.Add(1);
  // Refusals and server failures lose the race like over UDP and TCP, so a
  // working upstream can still answer.
  if (const uint8_t rcode = getRCode(out); rcode == 2 || rcode == 5) return MakeError<rcodeResponseError>(rcode, out);
  return out;
}

// Picks the client by URL scheme, sends the query and fits the answer to the client that asked.
Result<Bytes> forwarder::sendDoHResolver(const Context& ctx, const forwardQuery& fq, const resolverAndDelay& rr) {
  const std::string& addr = rr.name.Addr;
  std::shared_ptr<httpclient::Transport> client;
  if (addr.starts_with("http://")) {
    client = dialer_.PeerAPIClient;
    if (!client) return Errorf("no peer API client for %q", addr);
  } else {
    client = getDoHClientForResolver(rr.name);
    if (!client) {
      counters().dns_query_fwd_error_type.Add(1);
      return Errorf("cannot dial https:// resolver %q: no known IPs or bootstrap resolution", addr);
    }
  }
  HV_ASSIGN_OR_RETURN(Bytes res, sendDoH(ctx, addr, *client, fq.packet));
  // HTTPS can carry more than the asker may accept over UDP, so the size is judged by the original
  // query and its family and not by this transport.
  checkResponseSizeAndSetTC(res, fq.packet, fq.family, logf_);
  return res;
}

}  // namespace halvern::resolver
