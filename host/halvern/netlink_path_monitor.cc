#include "host/halvern/netlink_path_monitor.h"

#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>

namespace velmora::core {

using halvern::Error;
using halvern::Result;
using halvern::netmon::AddrMessage;
using halvern::netmon::LinkMessage;
using halvern::netmon::RouteMessage;

namespace {

constexpr int kRetryMs = 100;

std::string LinkType(const LinkMessage& link, const std::function<bool(const std::string&)>& is_wireless) {
  if (link.flags & IFF_LOOPBACK) return "loopback";
  if (is_wireless(link.name)) return "wifi";
  if (link.name.rfind("wwan", 0) == 0) return "cellular";
  // An Ethernet address and no virtual kind: a wired card.
  if (link.hwaddr.size() == 6 && link.kind.empty()) return "wiredEthernet";
  return "other";
}

bool SysfsWireless(const std::string& name) {
  std::error_code ec;
  return std::filesystem::exists("/sys/class/net/" + name + "/wireless", ec);
}

}  // namespace

NetworkPath PathFromTables(const std::vector<LinkMessage>& links, const std::vector<AddrMessage>& addrs,
                           const std::vector<RouteMessage>& routes,
                           const std::function<bool(const std::string&)>& is_wireless) {
  std::set<int> with_addr;
  for (const AddrMessage& a : addrs) with_addr.insert(a.index);
  std::set<int> usable;  // up and not loopback
  NetworkPath path;
  for (const LinkMessage& l : links) {
    if (!(l.flags & IFF_UP)) continue;
    if (!(l.flags & IFF_LOOPBACK)) usable.insert(l.index);
    if (with_addr.count(l.index) > 0) path.interfaces.push_back({l.name, LinkType(l, is_wireless)});
  }
  for (const RouteMessage& r : routes) {
    if (r.dst_len == 0 && r.type == RTN_UNICAST && usable.count(r.oif) > 0) path.satisfied = true;
  }
  return path;
}

Result<std::unique_ptr<NetlinkPathMonitor>> NetlinkPathMonitor::Open(halvern::logger::Logf logf) {
  auto requester = halvern::netmon::NetlinkRequester::Open();
  if (!requester.ok()) return requester.error();
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) return Error::New(std::string("netlink socket: ") + std::strerror(errno));
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  sa.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    Error err = Error::New(std::string("netlink bind: ") + std::strerror(errno));
    close(fd);
    return err;
  }
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    Error err = Error::New(std::string("eventfd: ") + std::strerror(errno));
    close(fd);
    return err;
  }
  return std::unique_ptr<NetlinkPathMonitor>(new NetlinkPathMonitor(fd, wake, std::move(*requester), std::move(logf)));
}

NetlinkPathMonitor::~NetlinkPathMonitor() {
  Cancel();
  close(events_fd_);
  close(wake_fd_);
}

void NetlinkPathMonitor::Start(Update update) {
  if (thread_.joinable()) return;
  thread_ = std::thread([this, update = std::move(update)] { Run(update); });
}

void NetlinkPathMonitor::Cancel() {
  if (!thread_.joinable()) return;
  const uint64_t one = 1;
  (void)!write(wake_fd_, &one, sizeof(one));
  thread_.join();
  uint64_t drained;
  (void)!read(wake_fd_, &drained, sizeof(drained));
}

Result<NetworkPath> NetlinkPathMonitor::Read() {
  auto links = requester_->DumpLinks();
  if (!links.ok()) return links.error();
  auto addrs = requester_->DumpAddrs();
  if (!addrs.ok()) return addrs.error();
  auto routes = requester_->DumpRoutes(RT_TABLE_MAIN);
  if (!routes.ok()) return routes.error();
  return PathFromTables(*links, *addrs, *routes, SysfsWireless);
}

void NetlinkPathMonitor::Run(const Update& update) {
  bool changed = true;  // the current path first
  for (;;) {
    int timeout_ms = -1;
    if (changed) {
      // A read that fails (a dump interrupted by the very changes it
      // follows) is tried again shortly: the last change may have come.
      if (auto path = Read(); path.ok()) {
        update(*path);
        changed = false;
      } else {
        logf_("network path read: %v", path.error());
        timeout_ms = kRetryMs;
      }
    }
    pollfd fds[2] = {{events_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (poll(fds, 2, timeout_ms) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    // Any notification means "read again"; drain them all first. An
    // overrun (ENOBUFS) lost some, which a fresh read covers too.
    char buf[8192];
    for (;;) {
      ssize_t n = recv(events_fd_, buf, sizeof(buf), 0);
      if (n > 0 || (n < 0 && errno == ENOBUFS)) {
        changed = true;
        continue;
      }
      break;
    }
  }
}

}  // namespace velmora::core
