// File: net/netmon/netlink.h
//
// rtnetlink: the records of link, address and route messages, the parser of
// a buffer of netlink messages (it reads bytes from the kernel, so it is
// fuzzed), and a synchronous request socket for dumps and single lookups.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "net/netip/netip.h"

namespace halvern::netmon {

// RTM_NEWLINK / RTM_DELLINK.
struct LinkMessage {
  int index = 0;
  uint32_t flags = 0;  // IFF_*
  uint32_t mtu = 0;
  std::string name;
  std::vector<uint8_t> hwaddr;
  std::string kind;  // IFLA_INFO_KIND ("tun", "wireguard", "veth"); empty for none
};

// RTM_NEWADDR / RTM_DELADDR. `prefix` holds the interface's own address
// (IFA_LOCAL where given, as on point-to-point links) with its length.
struct AddrMessage {
  int index = 0;
  netip::Prefix prefix;
};

// RTM_NEWROUTE / RTM_DELROUTE.
struct RouteMessage {
  int family = 0;
  int dst_len = 0;
  uint32_t table = 0;  // RTA_TABLE when present, else rtm_table
  uint8_t type = 0;    // RTN_*
  uint32_t flags = 0;  // RTM_F_*
  netip::Addr dst;     // invalid for a default route
  netip::Addr gateway;
  netip::Addr prefsrc;
  int oif = 0;
};

struct NetlinkMessage {
  uint16_t type = 0;  // RTM_*, NLMSG_DONE or NLMSG_ERROR
  uint32_t seq = 0;
  int error = 0;  // NLMSG_ERROR: the positive errno; 0 for an acknowledgement
  LinkMessage link;
  AddrMessage addr;
  RouteMessage route;
};

// Parses every message of one datagram. A message that is cut short or
// whose attributes do not validate fails the whole buffer; message types
// other than links, addresses, routes, done and error are returned with
// their type only.
Result<std::vector<NetlinkMessage>> ParseNetlinkMessages(std::span<const uint8_t> buf);

// A NETLINK_ROUTE socket for requests; one request at a time.
class NetlinkRequester {
 public:
  static Result<std::unique_ptr<NetlinkRequester>> Open();
  ~NetlinkRequester();
  NetlinkRequester(const NetlinkRequester&) = delete;
  NetlinkRequester& operator=(const NetlinkRequester&) = delete;

  Result<std::vector<LinkMessage>> DumpLinks();
  // Every address of every family.
  Result<std::vector<AddrMessage>> DumpAddrs();
  // The routes of one table (RT_TABLE_MAIN usually) of both families.
  Result<std::vector<RouteMessage>> DumpRoutes(uint32_t table);
  // The kernel's route for one destination (RTM_GETROUTE with RTA_DST).
  Result<RouteMessage> GetRoute(const netip::Addr& dst);
  // One link by index (RTM_GETLINK).
  Result<LinkMessage> GetLink(int index);

 private:
  explicit NetlinkRequester(int fd) : fd_(fd) {}
  Result<std::vector<NetlinkMessage>> Exchange(std::span<const uint8_t> req, bool dump);

  int fd_;
  uint32_t seq_ = 0;
};

}  // namespace halvern::netmon
