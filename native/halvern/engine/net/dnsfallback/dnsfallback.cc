#include "net/dnsfallback/dnsfallback.h"

#include <algorithm>
#include <cctype>
#include <atomic>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "base/check.h"
#include "base/sprintf.h"
#include "health/health.h"
#include "net/dnsfallback/static_map.h"
#include "net/httpapi/httpapi.h"
#include "net/httpclient/message.h"
#include "net/netns/netns.h"
#include "net/netutil/default_transport.h"
#include "net/tlsdial/tlsdial.h"
#include "syncs/atomic_value.h"
#include "types/wire/codec.h"
#include "util/httpbody/httpbody.h"

namespace halvern::dnsfallback {
namespace {

constexpr size_t kMaxCandidates = 6;
constexpr Duration kPerNodeTimeout = 3 * kSecond;
constexpr Duration kKeepAlive = 30 * kSecond;

std::atomic<uint16_t> relay_port{443};
syncs::AtomicValue<std::string> static_map_override;
// Absent until the first network map; never modified once stored.
syncs::AtomicValue<std::shared_ptr<const corvcfg::ZUZUMap>> cached_map;

// One relay server's answer: host name -> addresses.
using DNSMap = std::map<std::string, std::vector<netip::Addr>>;

struct NameIP {
  std::string dns_name;
  netip::Addr ip;
};

template <class T>
void Shuffle(std::vector<T>& v) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::shuffle(v.begin(), v.end(), rng);
}

corvcfg::ZUZUMap StaticMap() {
  std::string json = static_map_override.Load();
  if (json.empty()) json = std::string(StaticZUZUMapJSON());
  corvcfg::ZUZUMap m;
  if (Error err = wire::Unmarshal(json, &m)) Fatal(Sprintf("dnsfallback: built-in relay map: %v", err));
  return m;
}

std::string AddrList(const std::vector<netip::Addr>& ips) {
  std::string out = "[";
  for (size_t i = 0; i < ips.size(); i++) out += (i ? " " : "") + ips[i].String();
  return out + "]";
}

// IPv4 candidates first, then IPv6 ones, at most six in all.
std::vector<NameIP> Candidates() {
  std::vector<NameIP> v4, v6;
  const corvcfg::ZUZUMap m = GetZUZUMap();
  if (m.Regions) {
    for (const auto& [id, region] : *m.Regions) {
      if (!region || !region->Nodes) continue;
      for (const auto& node : *region->Nodes) {
        if (!node) continue;
        if (auto ip = netip::ParseAddr(node->IPv4); ip.ok()) v4.push_back({node->HostName, *ip});
        if (auto ip = netip::ParseAddr(node->IPv6); ip.ok()) v6.push_back({node->HostName, *ip});
      }
    }
  }
  Shuffle(v4);
  Shuffle(v6);
  std::vector<NameIP> out;
  for (auto* list : {&v4, &v6}) {
    for (auto& c : *list) {
      if (out.size() == kMaxCandidates) return out;
      out.push_back(std::move(c));
    }
  }
  return out;
}

Result<DNSMap> BootstrapDNSMap(const Context& ctx, const NameIP& node, const std::string& query,
                               const health::Tracker& ht, const std::shared_ptr<netmon::Monitor>& mon,
                               const logger::Logf& logf) {
  auto plain = std::make_shared<netns::NetDialer>();
  std::shared_ptr<netns::Dialer> dialer = plain;
  if (mon) {
    plain->os.keep_alive = kKeepAlive;
    dialer = netns::FromDialer(logf, mon, plain);
  }
  std::shared_ptr<httpclient::Transport> tr = netutil::NewDefaultTransport();
  tr->disable_keep_alives = true;
  // The node's own address, whatever the URL's host resolves to.
  const std::string to = netip::AddrPort(node.ip, relay_port.load()).String();
  tr->dial_context = [dialer, to](const Context& c, std::string_view, std::string_view) {
    return dialer->DialContext(c, "tcp", to);
  };
  tr->tls_client_config = std::make_shared<const tlsconn::Config>(tlsdial::Config(ht));

  HV_ASSIGN_OR_RETURN(auto req, httpclient::NewRequest(
                                    ctx, "GET", "https://" + node.dns_name + "/bootstrap-dns?q=" + httpapi::QueryEscape(query)));
  HV_ASSIGN_OR_RETURN(auto res, tr->RoundTrip(std::move(req)));
  if (res.status_code != 200) {
    res.body->Close();
    return Error::New(res.status);
  }
  HV_ASSIGN_OR_RETURN(std::string body, httpclient::ReadAll(*res.body, httpbody::kDefaultMaxSize));
  DNSMap m;
  HV_RETURN_IF_ERROR(wire::Unmarshal(body, &m));
  return m;
}

Result<std::vector<netip::Addr>> Lookup(const Context& ctx, const std::string& host, const logger::Logf& logf,
                                        const health::Tracker& ht, const std::shared_ptr<netmon::Monitor>& mon) {
  if (auto ip = netip::ParseAddr(host); ip.ok()) return std::vector<netip::Addr>{*ip};
  const std::vector<NameIP> candidates = Candidates();
  if (candidates.empty()) return Errorf("no DNS fallback options for %q", host);
  for (const NameIP& c : candidates) {
    if (Error err = ctx.Err()) return err;
    const std::string ip = c.ip.String();
    logf("trying bootstrapDNS(%q, %q) for %q ...", c.dns_name, ip, host);
    auto [cctx, cancel] = WithTimeout(ctx, kPerNodeTimeout);
    auto answer = BootstrapDNSMap(cctx, c, host, ht, mon, logf);
    cancel();
    if (!answer.ok()) {
      logf("bootstrapDNS(%q, %q) for %q error: %v", c.dns_name, ip, host, answer.error());
      continue;
    }
    auto it = answer->find(host);
    if (it == answer->end() || it->second.empty()) continue;
    std::vector<netip::Addr> ips = std::move(it->second);
    Shuffle(ips);
    logf("bootstrapDNS(%q, %q) for %q = %v", c.dns_name, ip, host, AddrList(ips));
    return ips;
  }
  if (Error err = ctx.Err()) return err;
  return Errorf("no DNS fallback candidates remain for %q", host);
}

}  // namespace

dnscache::LookupFunc MakeLookupFunc(logger::Logf logf, std::shared_ptr<netmon::Monitor> net_mon) {
  return [logf = std::move(logf), net_mon = std::move(net_mon)](const Context& ctx, const std::string& host) {
    return Lookup(ctx, host, logf, health::Tracker(), net_mon);
  };
}

void UpdateCache(std::optional<corvcfg::ZUZUMap> m, const logger::Logf&) {
  auto old = cached_map.Load();
  if (!m) {
    if (old) cached_map.Store(nullptr);
    return;
  }
  if (old && wire::DeepEqual(*old, *m)) return;
  cached_map.Store(std::make_shared<const corvcfg::ZUZUMap>(std::move(*m)));
}

corvcfg::ZUZUMap GetZUZUMap() {
  corvcfg::ZUZUMap m = StaticMap();
  auto learned = cached_map.Load();
  if (!learned || !learned->Regions) return m;
  if (!m.Regions) m.Regions.emplace();
  for (const auto& [id, region] : *learned->Regions) {
    auto& mine = (*m.Regions)[id];
    if (!mine) {
      mine = region;
      continue;
    }
    if (!region || !region->Nodes) continue;
    std::set<std::string> known;
    if (mine->Nodes) {
      for (const auto& n : *mine->Nodes) {
        if (n) known.insert(n->HostName);
      }
    } else {
      mine->Nodes.emplace();
    }
    for (const auto& n : *region->Nodes) {
      if (n && !known.contains(n->HostName)) mine->Nodes->push_back(n);
    }
  }
  return m;
}

void SetPortForTest(uint16_t port) { relay_port = port; }
void SetStaticMapForTest(std::string json) { static_map_override.Store(std::move(json)); }

}  // namespace halvern::dnsfallback
