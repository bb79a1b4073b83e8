// File: helper/net/net_service.h
//
// `NetService`: the helper's network operations for system-TUN mode. It
// makes TUN devices for its clients and then touches only what it made:
// addresses and routes on those devices (routes tagged with our routing
// protocol number), and the system DNS through the backend chosen at start,
// which it puts back when the overriding device goes or the helper ends.
// Everything but OpenTun runs on the service's strand.
#pragma once

#include <sys/types.h>

#include <cstdint>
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
  // Any task: a new device for peer, with the MTU (0: the kernel's).
  TunOutcome OpenTun(int64_t mtu, uid_t peer);

  std::optional<HelperError> AssignAddress(const std::string& interface_name, const std::string& address,
                                           int64_t prefix_len, uid_t peer);
  std::optional<HelperError> AddCorvnetRoutes(const std::string& interface_name,
                                              const std::vector<std::string>& prefixes, uid_t peer);
  std::optional<HelperError> AddExitNodeRoutes(const std::string& interface_name, uid_t peer);
  std::optional<HelperError> RemoveExitNodeRoutes(const std::string& interface_name, uid_t peer);

  // A link the kernel removed: a device of ours leaves the registry, and
  // the DNS it overrode is put back.
  void LinkRemoved(int ifindex);
  // Puts the DNS back (the helper is ending).
  void RestoreDns();

 private:
  NetService(NetOptions opts, std::unique_ptr<halvern::rtnl::Socket> nl);
  std::optional<TunDevice> Own(std::string_view op, const std::string& name, uid_t peer,
                               std::optional<HelperError>* refused) const;
  // Deletes our routes for dst (on any device), then adds ours through dev.
  halvern::Error ReplaceRoute(const halvern::netip::Prefix& dst, const TunDevice& dev);
  void DeleteOurRoutes(const halvern::netip::Prefix& dst);
  // Whether the device holds an address of the family that can carry traffic.
  bool HasAddress(const TunDevice& dev, bool ipv4);
  std::string InterfaceOf(const halvern::netip::Addr& dst);

  NetOptions opts_;
  std::unique_ptr<halvern::rtnl::Socket> nl_;
  TunRegistry tuns_;
};

}  // namespace velmora::helper::net
