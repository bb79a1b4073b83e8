// File: platform/rtnl/rtnl.h
//
// The few rtnetlink requests the helper makes: interface addresses, routes
// tagged with our own routing protocol number, a route lookup, and a watch
// for removed links. Each request waits for the kernel's acknowledgement.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "net/netip/netip.h"

struct mnl_socket;

namespace halvern::rtnl {

// The rtm_protocol of every route we add ("velmora" in rt_protos.d), so a
// delete touches ours alone.
inline constexpr uint8_t kRouteProtocol = 77;

// A request the kernel refused; errnum is its errno (EEXIST, ESRCH, ...).
class NetlinkError final : public ErrorImpl {
 public:
  NetlinkError(std::string what, int errnum) : what_(std::move(what)), errnum_(errnum) {}
  std::string Message() const override;
  int errnum() const { return errnum_; }

 private:
  std::string what_;
  int errnum_;
};
// The errno of a refused request; 0 for other errors.
int ErrnoOf(const Error& err);

struct Route {
  netip::Prefix dst;
  int oif = 0;
  uint8_t protocol = 0;
  uint32_t table = 0;
};

struct InterfaceAddress {
  int ifindex = 0;
  netip::Prefix prefix;  // the local address with its prefix length
};

class Socket {
 public:
  static Result<std::unique_ptr<Socket>> Open();
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Adds the address without the kernel's prefix route (IFA_F_NOPREFIXROUTE):
  // what reaches the device is decided by our tagged routes alone.
  Error AddAddress(int ifindex, const netip::Prefix& local);
  Error DeleteAddress(int ifindex, const netip::Prefix& local);
  Result<std::vector<InterfaceAddress>> Addresses();

  // A route of the main table through ifindex, tagged kRouteProtocol, in
  // front of any other route for dst; the same route again is EEXIST.
  Error AddRoute(const netip::Prefix& dst, int ifindex);
  // Deletes exactly that route (destination, interface, protocol, table).
  Error DeleteRoute(const Route& r);
  // Every route of the main table of the family (AF_INET or AF_INET6).
  Result<std::vector<Route>> Routes(int family);
  // The interface the kernel would send a packet to dst through.
  Result<int> RouteInterface(const netip::Addr& dst);

 private:
  explicit Socket(mnl_socket* nl);
  // Sends one request and reads until its acknowledgement; each message of
  // a dump goes to on_message.
  Error Transact(void* request, const std::string& what, const std::function<void(const void*)>& on_message);

  mnl_socket* const nl_;
  uint32_t seq_ = 0;
};

// Link removals (RTM_DELLINK), from its opening on.
class LinkRemovalWatch {
 public:
  static Result<std::unique_ptr<LinkRemovalWatch>> Open();
  ~LinkRemovalWatch();
  LinkRemovalWatch(const LinkRemovalWatch&) = delete;
  LinkRemovalWatch& operator=(const LinkRemovalWatch&) = delete;

  // Blocks until links are removed (their indexes and names) or Stop; none
  // after Stop or a socket error.
  struct Removed {
    int ifindex = 0;
    std::string name;
  };
  std::optional<std::vector<Removed>> Wait();
  // Wakes Wait for good; safe from any thread.
  void Stop();

 private:
  LinkRemovalWatch(mnl_socket* nl, int wake);
  mnl_socket* const nl_;
  const int wake_;
};

}  // namespace halvern::rtnl
