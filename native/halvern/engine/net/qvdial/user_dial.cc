// User dials: resolving the host, choosing the way out by route, and the
// peer API client.
#include <algorithm>

#include "base/sprintf.h"
#include "base/ascii.h"
#include "envknob/envknob.h"
#include "net/netio/host_port.h"
#include "net/netio/system_resolver.h"
#include "net/netutil/default_transport.h"
#include "net/netx/netx.h"
#include "net/qvaddr/qvaddr.h"
#include "net/qvdial/dohclient.h"
#include "net/qvdial/qvdial.h"
#include "net/qvdial/udp_conn.h"
#include "version/version.h"

namespace halvern::qvdial {
namespace {

constexpr Duration kRaceStagger = 300 * kMillisecond;
constexpr Duration kPeerDialTimeout = 30 * kSecond;
constexpr Duration kPeerKeepAlive = 30 * kSecond;

bool PreferIPv6() {
  static const auto knob = envknob::RegisterBool("QV_DEBUG_PREFER_IPV6_USERDIAL");
  return knob();
}

// "ip4" or "ip6" after the network's last character, else "ip".
std::string IPNetOfNetwork(const std::string& network) {
  if (network.ends_with('4')) return "ip4";
  if (network.ends_with('6')) return "ip6";
  return "ip";
}

// One trailing dot removed, then lower case.
std::string CanonMapKey(std::string host) {
  if (host.ends_with('.')) host.pop_back();
  return ascii::Lower(host);
}

std::optional<uint16_t> ParsePort(std::string_view s) {
  if (s.empty() || s.size() > 5) return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (v > 0xffff) return std::nullopt;
  return static_cast<uint16_t>(v);
}

Result<std::vector<netip::Addr>> DefaultSystemLookup(const Context& ctx, const std::string& ip_net,
                                                     const std::string& host) {
  HV_ASSIGN_OR_RETURN(auto all, netio::DefaultSystemResolver()->LookupNetIP(ctx, host));
  std::erase_if(all, [&](const netip::Addr& a) {
    return (ip_net == "ip4" && !a.Unmap().Is4()) || (ip_net == "ip6" && a.Unmap().Is4());
  });
  return all;
}

}  // namespace

Result<std::vector<netip::AddrPort>> Dialer::UserDialResolveAll(const Context& ctx, const std::string& network,
                                                                const std::string& address) {
  std::string doh_base;
  std::shared_ptr<dnscache::MessageCache> cache;
  {
    MutexLock lk(mu_);
    doh_base = exit_dns_doh_base_;
    cache = dns_cache_;
  }
  HV_ASSIGN_OR_RETURN(auto host_port, netio::SplitHostPort(address));
  const std::string& host = host_port.first;
  const std::optional<uint16_t> port = ParsePort(host_port.second);
  if (!port) return Errorf("invalid port in address %q", address);

  if (auto ip = netip::ParseAddr(host); ip.ok()) return std::vector<netip::AddrPort>{{*ip, *port}};
  if (auto resolve = resolve_zividezu_.Load()) {
    if (auto ip = resolve(CanonMapKey(host), network)) return std::vector<netip::AddrPort>{{*ip, *port}};
  }

  const std::string ip_net = IPNetOfNetwork(network);
  Result<std::vector<netip::Addr>> ips;
  if (doh_base.empty()) {
    ips = SystemLookup ? SystemLookup(ctx, ip_net, host) : DefaultSystemLookup(ctx, ip_net, host);
  } else {
    auto hc = PeerAPIHTTPClient();
    ips = LookupOverConns(ctx, ip_net, host, [&](const Context& xctx) {
      return std::make_shared<DoHConn>(xctx, doh_base, hc, cache);
    });
  }
  HV_RETURN_IF_ERROR(ips.error());

  std::vector<netip::AddrPort> out;
  for (const auto& ip : *ips) {
    if (ip.IsValid()) out.emplace_back(ip.Unmap(), *port);
  }
  if (out.empty()) return Errorf("DNS lookup returned no results for %q", host);
  if (PreferIPv6()) {
    std::stable_partition(out.begin(), out.end(), [](const netip::AddrPort& a) { return a.addr().Is6(); });
  }
  return out;
}

Dialer::Via Dialer::Route(const netip::Addr& ip) const {
  if (UseNetstackForIP && UseNetstackForIP(ip)) return Via::kNetstack;
  if (auto table = routes_.Load()) {
    const bool* mesh = table->Lookup(ip);
    return mesh && *mesh ? Via::kPeer : Via::kSystem;
  }
  if (version::IsMacGUIVariant() && qvaddr::IsCorvaneIP(ip)) return Via::kPeer;
  return Via::kPlain;
}

Result<Dialer::Plan> Dialer::UserDialPlan(const Context& ctx, const std::string& network, const std::string& address) {
  HV_ASSIGN_OR_RETURN(auto addrs, UserDialResolveAll(ctx, network, address));
  const Via via = Route(addrs.front().addr());
  return Plan{addrs.front(), via == Via::kNetstack || via == Via::kPeer};
}

Result<std::shared_ptr<netio::Conn>> Dialer::UserDial(const Context& ctx, const std::string& network,
                                                      const std::string& address) {
  HV_ASSIGN_OR_RETURN(auto addrs, UserDialResolveAll(ctx, network, address));
  if (addrs.size() == 1 || network.starts_with("udp")) return DialOneUser(ctx, network, addrs.front());
  std::shared_ptr<Dialer> self = shared_from_this();
  auto dial_one = [self](const Context& c, const std::string& net,
                         const std::string& addr) -> Result<std::shared_ptr<netio::Conn>> {
    HV_ASSIGN_OR_RETURN(auto ap, netip::ParseAddrPort(addr));
    return self->DialOneUser(c, net, ap);
  };
  return netx::RaceDial(ctx, addrs, dial_one, kRaceStagger);
}

Result<std::shared_ptr<netio::Conn>> Dialer::DialOneUser(const Context& ctx, const std::string& network,
                                                         const netip::AddrPort& addr) {
  switch (Route(addr.addr())) {
    case Via::kNetstack:
      if (!NetstackDialTCP || !NetstackDialUDP) return Error::New("Dialer not initialized correctly");
      return network.starts_with("udp") ? NetstackDialUDP(ctx, addr) : NetstackDialTCP(ctx, addr);
    case Via::kPeer:
      return DialPeer(ctx, network, addr);
    case Via::kSystem:
      return SystemDial(ctx, network, addr.String());
    case Via::kPlain:
      break;
  }
  if (network.starts_with("udp")) return DialUDP(ctx, network, addr.String());
  netns::NetDialer plain;
  return plain.DialContext(ctx, network, addr.String());
}

Result<std::shared_ptr<netio::Conn>> Dialer::DialPeer(const Context& ctx, const std::string& network,
                                                      const netip::AddrPort& addr) {
  std::call_once(peer_dialer_once_, [this] {
    peer_dialer_ = std::make_shared<netns::NetDialer>();
    peer_dialer_->os.timeout = kPeerDialTimeout;
    peer_dialer_->os.keep_alive = kPeerKeepAlive;
    peer_dialer_->os.control = PeerDialControlFunc();
  });
  if (network.starts_with("udp")) return DialUDP(ctx, network, addr.String(), peer_dialer_->os.control);
  return peer_dialer_->DialContext(ctx, network, addr.String());
}

Result<std::shared_ptr<netio::Conn>> Dialer::DialPeerAPI(const Context& ctx, std::string_view network,
                                                         std::string_view address) {
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    return Errorf("peerAPI dial requires tcp; %q not supported", network);
  }
  auto addr = netip::ParseAddrPort(address);
  if (!addr.ok()) return Errorf("peerAPI dial requires ip:port, not name resolution: %w", addr.error());
  if (UseNetstackForIP && UseNetstackForIP(addr->addr())) {
    if (!NetstackDialTCP) return Error::New("Dialer not initialized correctly");
    return NetstackDialTCP(ctx, *addr);
  }
  return DialPeer(ctx, std::string(network), *addr);
}

std::shared_ptr<httpclient::Transport> Dialer::PeerAPIHTTPClient() {
  std::call_once(peer_client_once_, [this] {
    peer_client_ = netutil::NewDefaultTransport();
    peer_client_->proxy = nullptr;
    std::weak_ptr<Dialer> weak = weak_from_this();
    peer_client_->dial_context = [weak](const Context& ctx, std::string_view network,
                                        std::string_view address) -> Result<std::shared_ptr<netio::Conn>> {
      auto self = weak.lock();
      if (!self) return netio::ErrClosed();
      return self->DialPeerAPI(ctx, network, address);
    };
  });
  return peer_client_;
}

}  // namespace halvern::qvdial
