// File: net/qvdial/qvdial.h
//
// `Dialer`: the engine's one way out. System dials leave through a socket
// bound to the default-route interface and are tracked, so that a change of
// network closes the TCP ones. User dials resolve their host (mesh names
// first, then DNS, through the exit node's DNS over HTTPS when one is set)
// and go through the userspace stack, the mesh interface or the physical
// network as the route table says. The peer API client reaches other nodes
// over the mesh.
//
// Make it with std::make_shared (callbacks hold it weakly). The hook fields
// are set before the first dial and not changed afterwards; every method may
// then be called from any task. `mu_` is never held across a dial, a lookup
// or an HTTP exchange; the route table and the mesh-name hook are read
// without it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "net/dnscache/message_cache.h"
#include "net/httpclient/transport.h"
#include "net/netio/conn.h"
#include "net/netio/socket.h"
#include "net/netip/netip.h"
#include "net/netmon/monitor.h"
#include "net/netns/netns.h"
#include "platform/prefixtable/table.h"
#include "runtime/context.h"
#include "syncs/atomic_value.h"
#include "types/logger/logger.h"
#include "util/eventbus/eventbus.h"

namespace halvern::qvdial {

// A connection through the userspace TCP/IP stack.
using NetstackDialFunc = std::function<Result<std::shared_ptr<netio::Conn>>(const Context&, const netip::AddrPort&)>;
// (canonical host name, network) -> its mesh address, when known.
using ResolveZividEZUFunc = std::function<std::optional<netip::Addr>(const std::string& host, const std::string& network)>;
// (context, "ip", "ip4" or "ip6", host) -> addresses in preference order.
using LookupIPFunc =
    std::function<Result<std::vector<netip::Addr>>(const Context&, const std::string& ip_net, const std::string& host)>;

// Longest-prefix match: true sends through the mesh, false keeps it local.
using RouteTable = prefixtable::Table<bool>;

class Dialer : public std::enable_shared_from_this<Dialer> {
 public:
  // Publishes the package's counters on first use.
  Dialer();
  Dialer(const Dialer&) = delete;
  Dialer& operator=(const Dialer&) = delete;

  // Hooks, set before first use.
  logger::Logf Logf;  // none: silent
  std::function<bool(const netip::Addr&)> UseNetstackForIP;
  NetstackDialFunc NetstackDialTCP;
  NetstackDialFunc NetstackDialUDP;
  // The system resolver for user dials without an exit node's DNS; none
  // means getaddrinfo.
  LookupIPFunc SystemLookup;

  // Wiring.
  void SetTUNName(std::string name) HV_EXCLUDES(mu_);
  void SetNetMon(std::shared_ptr<netmon::Monitor> mon) HV_EXCLUDES(mu_);
  std::shared_ptr<netmon::Monitor> NetMon() HV_EXCLUDES(mu_);
  // A second, different bus stops the process.
  void SetBus(std::shared_ptr<eventbus::Bus> bus) HV_EXCLUDES(mu_);
  // Both empty clears the table; a prefix in both lists is local.
  void SetRoutes(const std::vector<netip::Prefix>& mesh_routes, const std::vector<netip::Prefix>& local_routes);
  void SetResolveZividEZU(ResolveZividEZUFunc f);
  // The exit node's DNS-over-HTTPS URL; empty for none. A change flushes the
  // message cache.
  void SetExitDNSDoH(std::string url) HV_EXCLUDES(mu_);
  void ProbeLocks() HV_EXCLUDES(mu_);
  // The socket hook for dials to peers; none on Linux, where the route
  // manager's routes already send mesh addresses into the mesh interface.
  netio::Control PeerDialControlFunc() const { return {}; }
  // Closes the tracked system connections and the peer API client's idle
  // ones; later system dials fail. Always succeeds.
  Error Close() HV_EXCLUDES(mu_);

  // Dialing. Networks are "tcp", "tcp4", "tcp6", "udp", "udp4", "udp6";
  // addresses "host:port".
  Result<std::shared_ptr<netio::Conn>> SystemDial(const Context& ctx, const std::string& network,
                                                  const std::string& address) HV_EXCLUDES(mu_);
  Result<std::shared_ptr<netio::Conn>> UserDial(const Context& ctx, const std::string& network,
                                                const std::string& address) HV_EXCLUDES(mu_);
  struct Plan {
    netip::AddrPort addr;
    bool through_mesh = false;
  };
  // Resolves as UserDial would and says where the first address would go,
  // without dialing.
  Result<Plan> UserDialPlan(const Context& ctx, const std::string& network, const std::string& address)
      HV_EXCLUDES(mu_);
  // The peer API HTTP client (never proxied, no overall limit), built once.
  std::shared_ptr<httpclient::Transport> PeerAPIHTTPClient();

 private:
  friend class SysConn;
  enum class Via { kNetstack, kPeer, kSystem, kPlain };

  void LinkChanged(const netmon::ChangeDelta& delta) HV_EXCLUDES(mu_);
  void CloseSysConn(uint64_t id) HV_EXCLUDES(mu_);
  void CloseBusSubscription() HV_EXCLUDES(mu_);
  Result<std::vector<netip::AddrPort>> UserDialResolveAll(const Context& ctx, const std::string& network,
                                                          const std::string& address) HV_EXCLUDES(mu_);
  Via Route(const netip::Addr& ip) const;
  Result<std::shared_ptr<netio::Conn>> DialOneUser(const Context& ctx, const std::string& network,
                                                   const netip::AddrPort& addr);
  Result<std::shared_ptr<netio::Conn>> DialPeerAPI(const Context& ctx, std::string_view network,
                                                   std::string_view address);
  Result<std::shared_ptr<netio::Conn>> DialPeer(const Context& ctx, const std::string& network,
                                                const netip::AddrPort& addr);

  std::once_flag peer_client_once_;
  std::shared_ptr<httpclient::Transport> peer_client_;
  std::once_flag peer_dialer_once_;
  std::shared_ptr<netns::NetDialer> peer_dialer_;
  std::once_flag netns_dialer_once_;
  std::shared_ptr<netns::Dialer> netns_dialer_;  // TCP
  netio::Control netns_control_;                 // UDP
  syncs::AtomicValue<std::shared_ptr<const RouteTable>> routes_;
  syncs::AtomicValue<ResolveZividEZUFunc> resolve_zividezu_;

  Mutex mu_;
  bool closed_ HV_GUARDED_BY(mu_) = false;
  std::string tun_name_ HV_GUARDED_BY(mu_);
  std::shared_ptr<netmon::Monitor> net_mon_ HV_GUARDED_BY(mu_);
  std::function<void()> net_mon_unregister_ HV_GUARDED_BY(mu_);
  std::string exit_dns_doh_base_ HV_GUARDED_BY(mu_);
  std::shared_ptr<dnscache::MessageCache> dns_cache_ HV_GUARDED_BY(mu_);
  uint64_t next_sys_conn_id_ HV_GUARDED_BY(mu_) = 0;
  std::map<uint64_t, std::shared_ptr<netio::Conn>> active_sys_conns_ HV_GUARDED_BY(mu_);
  std::shared_ptr<eventbus::Bus> bus_ HV_GUARDED_BY(mu_);
  std::shared_ptr<eventbus::Client> event_client_ HV_GUARDED_BY(mu_);
  eventbus::Monitor event_bus_subs_ HV_GUARDED_BY(mu_);
};

}  // namespace halvern::qvdial
