// File: helper/net/net_service.h
//
// `NetService`: the helper's network operations for system-TUN mode. It
// makes TUN devices for its clients and then touches only what it made:
// addresses and routes on those devices (routes tagged with our routing
// protocol number), and the system DNS through the backend chosen at start.
//
// The mesh ranges, the exit routes and the DNS override are one network
// for the whole computer, so one user holds it at a time: while one user's
// live device holds any of them, another user's requests to route, address
// or override are refused. What a user holds is undone when its device goes
// or its last connection closes, as on a clean shutdown; then another user
// can take the network. (Routing per user with `ip rule uidrange` would
// keep the routes apart, but not the one resolv.conf or resolved's default
// route, nor traffic of system daemons, which belong to no user.)
// Everything but OpenTun runs on the service's strand.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helper/net/dns_backend.h"
#include "helper/net/tun_registry.h"
#include "host/shared/helper_protocol.h"
#include "net/netip/netip.h"
#include "platform/rtnl/rtnl.h"

namespace velmora::helper::net {

// The refusal a user gets while another holds the network.
inline constexpr const char* kNetworkInUse = "the private network is in use by another user of this computer";

struct NetOptions {
  std::unique_ptr<DnsBackend> dns;
  LogFn route_log;    // the route log (every change)
  LogFn service_log;  // the service log
};

class NetService {
 public:
  static halvern::Result<std::unique_ptr<NetService>> Open(NetOptions opts);

  struct TunOutcome {
    int fd = -1;  // the caller's to close once it has passed it on
    std::optional<HelperError> error;
  };
  // Any task: a new device for who, with the MTU (0: the kernel's).
  TunOutcome OpenTun(int64_t mtu, const Owner& who);

  std::optional<HelperError> AssignAddress(const std::string& interface_name, const std::string& address,
                                           int64_t prefix_len, const Owner& who);
  std::optional<HelperError> AddCorvnetRoutes(const std::string& interface_name,
                                              const std::vector<std::string>& prefixes, const Owner& who);
  std::optional<HelperError> AddExitNodeRoutes(const std::string& interface_name, const Owner& who);
  std::optional<HelperError> RemoveExitNodeRoutes(const std::string& interface_name, const Owner& who);

  // A link the kernel removed: a device of ours leaves the registry, and
  // the DNS it overrode is put back.
  void LinkRemoved(int ifindex);
  // The user's last connection closed: its routes, addresses and DNS
  // override go; its devices stay its own.
  void Release(uid_t uid);
  // Puts the DNS back (the helper is ending).
  void RestoreDns();

 private:
  // What a device of ours holds; on the strand only.
  struct Claims {
    std::vector<halvern::netip::Prefix> routes;
    std::vector<halvern::netip::Prefix> addresses;
  };

  NetService(NetOptions opts, std::unique_ptr<halvern::rtnl::Socket> nl);
  std::optional<TunDevice> Own(std::string_view op, const std::string& name, uid_t uid,
                               std::optional<HelperError>* refused) const;
  // The device through which a user holds the network, if one does.
  std::optional<TunDevice> Holder() const;
  // The refusal when another user than uid holds the network.
  std::optional<HelperError> HeldByAnother(std::string_view op, uid_t uid, int64_t code) const;
  // Whether a route of ours through oif is uid's to replace: through one of
  // its devices, or one no user of this helper has (left by an earlier run).
  bool Replaceable(const halvern::rtnl::Route& r, uid_t uid) const;
  // Our route for dst through dev, replacing the user's others; whether the
  // table changed.
  halvern::Result<bool> ReplaceRoute(const halvern::netip::Prefix& dst, const TunDevice& dev);
  // Deletes the user's routes of ours for dst; whether any went.
  bool DeleteOurRoutes(const halvern::netip::Prefix& dst, uid_t uid);
  // Whether the device holds an address of the family that can carry traffic.
  bool HasAddress(const TunDevice& dev, bool ipv4);
  std::string InterfaceOf(const halvern::netip::Addr& dst);

  NetOptions opts_;
  std::unique_ptr<halvern::rtnl::Socket> nl_;
  TunRegistry tuns_;
  std::map<int, Claims> claims_;  // by interface index
};

}  // namespace velmora::helper::net
