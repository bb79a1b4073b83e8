/*
 * Subscribes to the kernel's link, address and route notifications and turns them into wake-ups.
 * NewRouteMonitor opens and binds the socket, then hands it to a RouteMonitor together with a
 * separate requester for link lookups. Receive reads one datagram at a time, parses it and passes
 * each message through IsSkippable, returning at the first that matters and reading on when none
 * does.
 */
#include "net/netmon/route_monitor.h"

#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cerrno>
#include <vector>

#include "base/mutex.h"
#include "base/sprintf.h"
#include "net/netio/fd.h"
#include "net/netmon/interfaces.h"

namespace halvern::netmon {
namespace {

bool LinkUninteresting(int index, const LinkLookup& lookup) {
  auto link = lookup(index);
  return link.ok() && !IsInterestingName(link->name, link->kind);
}

// A route without a valid destination gives false, so it goes on to the output link check in
// IsSkippable. The route type is tested as well as the address, so either one is enough to mark a
// route as multicast.
bool IsLinkLocalOrMulticastDst(const RouteMessage& r) {
  static const netip::Prefix v4ll = netip::MustParsePrefix("169.254.0.0/16");
  static const netip::Prefix v6ll = netip::MustParsePrefix("fe80::/10");
  if (!r.dst.IsValid()) return false;
  return v4ll.Contains(r.dst) || v6ll.Contains(r.dst) || r.dst.IsMulticast() || r.type == RTN_MULTICAST;
}

// mu_ covers only the close state. Receive never takes it, so Close can run while another thread
// waits in Receive.
class RouteMonitor final : public OSMonitor {
 public:
  RouteMonitor(logger::Logf logf, std::shared_ptr<netio::Fd> fd, std::unique_ptr<NetlinkRequester> nl)
      : logf_(std::move(logf)), fd_(std::move(fd)), nl_(std::move(nl)) {}

  Error Close() override {
    // A second Close finds closed_ set and returns the stored error without closing fd_ again.
    MutexLock lk(mu_);
    if (!closed_) {
      closed_ = true;
      close_err_ = fd_->Close();
    }
    return close_err_;
  }

  Result<OSMessage> Receive() override {
    // 1 << 16 is 65536 bytes. recv cuts off the rest of a datagram longer than its buffer.
    std::vector<uint8_t> buf(1 << 16);
    for (;;) {
      bool overrun = false;
      auto n = fd_->Do(netio::Fd::Dir::kRead, [&](int f) {
        const ssize_t r = ::recv(f, buf.data(), buf.size(), 0);
        // The overflow leaves the lambda as 0 bytes read rather than -1, and the flag tells it
        // apart from an ordinary read. Receive then reports a wake-up, not an error.
        if (r < 0 && errno == ENOBUFS) {
          overrun = true;
          return ssize_t{0};
        }
        return r;
      });
      if (!n.ok()) return n.error();
      // The kernel dropped messages: something changed that we did not see.
      if (overrun) return OSMessage{false, "ENOBUFS"};
      auto msgs = ParseNetlinkMessages(std::span<const uint8_t>(buf.data(), static_cast<size_t>(*n)));
      if (!msgs.ok()) return OSMessage{false, Sprintf("unparsable: %v", msgs.error())};
      for (const NetlinkMessage& m : *msgs) {
        if (!IsSkippable(m, [this](int i) { return nl_->GetLink(i); })) return OSMessage{false, Describe(m)};
      }
    }
  }

 private:
  static std::string Describe(const NetlinkMessage& m) {
    switch (m.type) {
      case RTM_NEWLINK:
      case RTM_DELLINK:
        return Sprintf("link %d %s", m.link.index, m.link.name);
      case RTM_NEWADDR:
      case RTM_DELADDR:
        return Sprintf("addr %d %v", m.addr.index, m.addr.prefix);
      case RTM_NEWROUTE:
      case RTM_DELROUTE:
        return Sprintf("route %v/%d oif %d", m.route.dst, m.route.dst_len, m.route.oif);
      default:
        return Sprintf("type %d", m.type);
    }
  }

  const logger::Logf logf_;
  const std::shared_ptr<netio::Fd> fd_;
  // Used only by the pump's Receive.
  const std::unique_ptr<NetlinkRequester> nl_;
  Mutex mu_;
  bool closed_ HV_GUARDED_BY(mu_) = false;
  Error close_err_ HV_GUARDED_BY(mu_);
};

}  // namespace

bool IsSkippable(const NetlinkMessage& m, const LinkLookup& lookup) {
  switch (m.type) {
    case RTM_NEWLINK:
    case RTM_DELLINK:
      return !IsInterestingName(m.link.name, m.link.kind);
    case RTM_NEWADDR:
    case RTM_DELADDR:
      return LinkUninteresting(m.addr.index, lookup);
    case RTM_NEWROUTE:
    case RTM_DELROUTE:
      if (m.route.table != RT_TABLE_MAIN || (m.route.flags & RTM_F_CLONED) != 0) return true;
      if (IsLinkLocalOrMulticastDst(m.route)) return true;
      // With oif 0 there is no link to ask about, so no lookup is made and the route counts as
      // relevant.
      return m.route.oif != 0 && LinkUninteresting(m.route.oif, lookup);
    default:
      return true;
  }
}

Result<std::unique_ptr<OSMonitor>> NewRouteMonitor(logger::Logf logf) {
  const int s = ::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (s < 0) return netio::ErrnoError("netlink socket", errno);
  HV_ASSIGN_OR_RETURN(std::shared_ptr<netio::Fd> fd, netio::Fd::Adopt(s));
  // Zeroing the address leaves nl_pid at 0, which lets the kernel assign the port id.
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  sa.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
  if (Error e = fd->With([&](int f) { return ::bind(f, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)); })) {
    (void)fd->Close();
    return Errorf("netlink bind: %w", e);
  }
  HV_ASSIGN_OR_RETURN(auto nl, NetlinkRequester::Open());
  return std::unique_ptr<OSMonitor>(std::make_unique<RouteMonitor>(std::move(logf), std::move(fd), std::move(nl)));
}

}  // namespace halvern::netmon
