#include "platform/rtnl/rtnl.h"

#include <libmnl/libmnl.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/sprintf.h"

namespace halvern::rtnl {
namespace {

// Large enough for any message of a dump (the kernel fills a page at most).
constexpr size_t kReceiveBytes = 32768;

uint8_t FamilyOf(const netip::Addr& a) { return a.Is4() ? AF_INET : AF_INET6; }

void PutAddr(nlmsghdr* nlh, uint16_t type, const netip::Addr& a) {
  if (a.Is4()) {
    const std::array<uint8_t, 4> b = a.As4();
    mnl_attr_put(nlh, type, b.size(), b.data());
  } else {
    const std::array<uint8_t, 16> b = a.As16();
    mnl_attr_put(nlh, type, b.size(), b.data());
  }
}

netip::Addr AttrAddr(const nlattr* a) {
  const auto* p = static_cast<const uint8_t*>(mnl_attr_get_payload(a));
  bool ok = false;
  netip::Addr ip = netip::Addr::FromSlice({p, mnl_attr_get_payload_len(a)}, &ok);
  return ok ? ip : netip::Addr();
}

std::optional<uint32_t> AttrU32(const nlattr* a) {
  if (a == nullptr || mnl_attr_get_payload_len(a) < sizeof(uint32_t)) return std::nullopt;
  return mnl_attr_get_u32(a);
}

// Attributes by type, from mnl_attr_parse (its iteration macros are not C++).
struct AttrTable {
  explicit AttrTable(uint16_t max) : attrs(max + 1, nullptr) {}
  std::vector<const nlattr*> attrs;
  const nlattr* operator[](uint16_t t) const { return t < attrs.size() ? attrs[t] : nullptr; }
};

int CollectAttr(const nlattr* a, void* data) {
  auto* t = static_cast<AttrTable*>(data);
  const uint16_t type = mnl_attr_get_type(a);
  if (type < t->attrs.size()) t->attrs[type] = a;
  return MNL_CB_OK;
}

std::optional<AttrTable> Parse(const nlmsghdr* nlh, size_t header, uint16_t max) {
  if (mnl_nlmsg_get_payload_len(nlh) < header) return std::nullopt;
  AttrTable tb(max);
  if (mnl_attr_parse(nlh, static_cast<unsigned>(header), CollectAttr, &tb) < 0) return std::nullopt;
  return tb;
}

Result<mnl_socket*> OpenBound(unsigned groups) {
  mnl_socket* nl = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC);
  if (nl == nullptr) return Errorf("netlink socket: %s", std::strerror(errno));
  if (mnl_socket_bind(nl, groups, MNL_SOCKET_AUTOPID) < 0) {
    const int e = errno;
    mnl_socket_close(nl);
    return Errorf("netlink bind: %s", std::strerror(e));
  }
  return nl;
}

// A request buffer with its header and fixed part in place.
struct Request {
  std::array<char, 4096> buf{};
  nlmsghdr* nlh;
  template <typename T>
  T* Start(uint16_t type, uint16_t flags) {
    nlh = mnl_nlmsg_put_header(buf.data());
    nlh->nlmsg_type = type;
    nlh->nlmsg_flags = NLM_F_REQUEST | flags;
    return static_cast<T*>(mnl_nlmsg_put_extra_header(nlh, sizeof(T)));
  }
};

rtmsg* RouteHeader(Request& req, uint16_t type, uint16_t flags, const netip::Prefix& dst, uint8_t protocol,
                   uint32_t table) {
  auto* rtm = req.Start<rtmsg>(type, flags);
  rtm->rtm_family = FamilyOf(dst.addr());
  rtm->rtm_dst_len = static_cast<uint8_t>(dst.bits());
  rtm->rtm_table = table < 256 ? static_cast<uint8_t>(table) : static_cast<uint8_t>(RT_TABLE_UNSPEC);
  rtm->rtm_protocol = protocol;
  rtm->rtm_scope = RT_SCOPE_UNIVERSE;
  rtm->rtm_type = RTN_UNICAST;
  PutAddr(req.nlh, RTA_DST, dst.Masked().addr());
  if (table >= 256) mnl_attr_put_u32(req.nlh, RTA_TABLE, table);
  return rtm;
}

}  // namespace

std::string NetlinkError::Message() const { return what_ + ": " + std::strerror(errnum_); }

int ErrnoOf(const Error& err) {
  const NetlinkError* e = As<NetlinkError>(err);
  return e != nullptr ? e->errnum() : 0;
}

Socket::Socket(mnl_socket* nl) : nl_(nl) {}
Socket::~Socket() { mnl_socket_close(nl_); }

Result<std::unique_ptr<Socket>> Socket::Open() {
  Result<mnl_socket*> nl = OpenBound(0);
  if (!nl.ok()) return nl.error();
  return std::unique_ptr<Socket>(new Socket(*nl));
}

Error Socket::Transact(void* request, const std::string& what,
                       const std::function<void(const void*)>& on_message) {
  auto* nlh = static_cast<nlmsghdr*>(request);
  nlh->nlmsg_seq = ++seq_;
  // NLM_F_DUMP shares its bits with NLM_F_REPLACE|NLM_F_EXCL: only a get
  // (RTM_GET*, type & 3 == 2) can be a dump. Everything else is acknowledged,
  // which also ends a get of one object.
  const bool dump = (nlh->nlmsg_type & 3) == 2 && (nlh->nlmsg_flags & NLM_F_DUMP) == NLM_F_DUMP;
  if (!dump) nlh->nlmsg_flags |= NLM_F_ACK;
  if (mnl_socket_sendto(nl_, nlh, nlh->nlmsg_len) < 0) return MakeError<NetlinkError>(what, errno);
  struct Ctx {
    const std::function<void(const void*)>* fn;
  } ctx{&on_message};
  const mnl_cb_t cb = [](const nlmsghdr* m, void* data) -> int {
    auto* c = static_cast<Ctx*>(data);
    if (*c->fn) (*c->fn)(m);
    return MNL_CB_OK;
  };
  std::vector<char> buf(kReceiveBytes);
  const unsigned portid = mnl_socket_get_portid(nl_);
  for (;;) {
    const ssize_t n = mnl_socket_recvfrom(nl_, buf.data(), buf.size());
    if (n < 0) return MakeError<NetlinkError>(what, errno);
    const int rc = mnl_cb_run(buf.data(), static_cast<size_t>(n), seq_, portid, cb, &ctx);
    if (rc < 0) return MakeError<NetlinkError>(what, errno);
    if (rc == MNL_CB_STOP) return {};
  }
}

Error Socket::AddAddress(int ifindex, const netip::Prefix& local) {
  Request req;
  auto* ifa = req.Start<ifaddrmsg>(RTM_NEWADDR, NLM_F_CREATE | NLM_F_REPLACE);
  ifa->ifa_family = FamilyOf(local.addr());
  ifa->ifa_prefixlen = static_cast<uint8_t>(local.bits());
  ifa->ifa_index = static_cast<uint32_t>(ifindex);
  ifa->ifa_scope = RT_SCOPE_UNIVERSE;
  PutAddr(req.nlh, IFA_LOCAL, local.addr());
  PutAddr(req.nlh, IFA_ADDRESS, local.addr());
  mnl_attr_put_u32(req.nlh, IFA_FLAGS, IFA_F_NOPREFIXROUTE | (local.addr().Is6() ? IFA_F_NODAD : 0));
  return Transact(req.nlh, "RTM_NEWADDR " + local.String(), nullptr);
}

Error Socket::DeleteAddress(int ifindex, const netip::Prefix& local) {
  Request req;
  auto* ifa = req.Start<ifaddrmsg>(RTM_DELADDR, 0);
  ifa->ifa_family = FamilyOf(local.addr());
  ifa->ifa_prefixlen = static_cast<uint8_t>(local.bits());
  ifa->ifa_index = static_cast<uint32_t>(ifindex);
  PutAddr(req.nlh, IFA_LOCAL, local.addr());
  return Transact(req.nlh, "RTM_DELADDR " + local.String(), nullptr);
}

Result<std::vector<InterfaceAddress>> Socket::Addresses() {
  Request req;
  req.Start<ifaddrmsg>(RTM_GETADDR, NLM_F_DUMP)->ifa_family = AF_UNSPEC;
  std::vector<InterfaceAddress> out;
  Error err = Transact(req.nlh, "RTM_GETADDR", [&](const void* m) {
    const auto* nlh = static_cast<const nlmsghdr*>(m);
    if (nlh->nlmsg_type != RTM_NEWADDR) return;
    std::optional<AttrTable> tb = Parse(nlh, sizeof(ifaddrmsg), IFA_MAX);
    if (!tb) return;
    const auto* ifa = static_cast<const ifaddrmsg*>(mnl_nlmsg_get_payload(nlh));
    const nlattr* a = (*tb)[IFA_LOCAL] != nullptr ? (*tb)[IFA_LOCAL] : (*tb)[IFA_ADDRESS];
    if (a == nullptr) return;
    netip::Addr ip = AttrAddr(a);
    if (ip.IsValid()) out.push_back({static_cast<int>(ifa->ifa_index), netip::Prefix(ip, ifa->ifa_prefixlen)});
  });
  if (err) return err;
  return out;
}

Error Socket::AddRoute(const netip::Prefix& dst, int ifindex) {
  Request req;
  // Without NLM_F_EXCL a route of someone else's for the same destination
  // stays, and ours goes in front of it; only an identical route is EEXIST.
  RouteHeader(req, RTM_NEWROUTE, NLM_F_CREATE, dst, kRouteProtocol, RT_TABLE_MAIN);
  mnl_attr_put_u32(req.nlh, RTA_OIF, static_cast<uint32_t>(ifindex));
  return Transact(req.nlh, "RTM_NEWROUTE " + dst.String(), nullptr);
}

Error Socket::DeleteRoute(const Route& r) {
  Request req;
  RouteHeader(req, RTM_DELROUTE, 0, r.dst, r.protocol, r.table);
  if (r.oif > 0) mnl_attr_put_u32(req.nlh, RTA_OIF, static_cast<uint32_t>(r.oif));
  return Transact(req.nlh, "RTM_DELROUTE " + r.dst.String(), nullptr);
}

Result<std::vector<Route>> Socket::Routes(int family) {
  Request req;
  req.Start<rtmsg>(RTM_GETROUTE, NLM_F_DUMP)->rtm_family = static_cast<uint8_t>(family);
  std::vector<Route> out;
  Error err = Transact(req.nlh, "RTM_GETROUTE", [&](const void* m) {
    const auto* nlh = static_cast<const nlmsghdr*>(m);
    if (nlh->nlmsg_type != RTM_NEWROUTE) return;
    std::optional<AttrTable> tb = Parse(nlh, sizeof(rtmsg), RTA_MAX);
    if (!tb) return;
    const auto* rtm = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(nlh));
    const uint32_t table = AttrU32((*tb)[RTA_TABLE]).value_or(rtm->rtm_table);
    if (table != RT_TABLE_MAIN || rtm->rtm_type != RTN_UNICAST) return;
    Route r;
    r.dst = (*tb)[RTA_DST] != nullptr ? netip::Prefix(AttrAddr((*tb)[RTA_DST]), rtm->rtm_dst_len)
            : rtm->rtm_family == AF_INET ? netip::Prefix(netip::Addr::IPv4Unspecified(), 0)
                                         : netip::Prefix(netip::Addr::IPv6Unspecified(), 0);
    r.oif = static_cast<int>(AttrU32((*tb)[RTA_OIF]).value_or(0));
    r.protocol = rtm->rtm_protocol;
    r.table = table;
    if (r.dst.IsValid()) out.push_back(r);
  });
  if (err) return err;
  return out;
}

Result<int> Socket::RouteInterface(const netip::Addr& dst) {
  Request req;
  auto* rtm = req.Start<rtmsg>(RTM_GETROUTE, 0);
  rtm->rtm_family = FamilyOf(dst);
  rtm->rtm_dst_len = static_cast<uint8_t>(dst.BitLen());
  PutAddr(req.nlh, RTA_DST, dst);
  int oif = 0;
  Error err = Transact(req.nlh, "RTM_GETROUTE " + dst.String(), [&](const void* m) {
    const auto* nlh = static_cast<const nlmsghdr*>(m);
    if (nlh->nlmsg_type != RTM_NEWROUTE) return;
    if (std::optional<AttrTable> tb = Parse(nlh, sizeof(rtmsg), RTA_MAX)) {
      oif = static_cast<int>(AttrU32((*tb)[RTA_OIF]).value_or(0));
    }
  });
  if (err) return err;
  if (oif == 0) return Errorf("no route to %s", dst.String());
  return oif;
}

LinkRemovalWatch::LinkRemovalWatch(mnl_socket* nl, int wake) : nl_(nl), wake_(wake) {}

LinkRemovalWatch::~LinkRemovalWatch() {
  mnl_socket_close(nl_);
  ::close(wake_);
}

Result<std::unique_ptr<LinkRemovalWatch>> LinkRemovalWatch::Open() {
  Result<mnl_socket*> nl = OpenBound(RTMGRP_LINK);
  if (!nl.ok()) return nl.error();
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    const int e = errno;
    mnl_socket_close(*nl);
    return Errorf("eventfd: %s", std::strerror(e));
  }
  return std::unique_ptr<LinkRemovalWatch>(new LinkRemovalWatch(*nl, wake));
}

void LinkRemovalWatch::Stop() {
  const uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
}

std::optional<std::vector<LinkRemovalWatch::Removed>> LinkRemovalWatch::Wait() {
  std::vector<char> buf(kReceiveBytes);
  for (;;) {
    struct pollfd p[2] = {{mnl_socket_get_fd(nl_), POLLIN, 0}, {wake_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (p[1].revents & POLLIN) return std::nullopt;
    const ssize_t n = ::recv(mnl_socket_get_fd(nl_), buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0) {
      // ENOBUFS: events were lost; the caller's registry checks what is left.
      if (errno == EINTR || errno == EAGAIN || errno == ENOBUFS) continue;
      return std::nullopt;
    }
    std::vector<Removed> out;
    const mnl_cb_t cb = [](const nlmsghdr* nlh, void* data) -> int {
      if (nlh->nlmsg_type != RTM_DELLINK) return MNL_CB_OK;
      std::optional<AttrTable> tb = Parse(nlh, sizeof(ifinfomsg), IFLA_MAX);
      if (!tb) return MNL_CB_OK;
      const auto* ifi = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(nlh));
      Removed r{ifi->ifi_index, ""};
      if (const nlattr* name = (*tb)[IFLA_IFNAME]) {
        const auto* c = static_cast<const char*>(mnl_attr_get_payload(name));
        r.name.assign(c, strnlen(c, mnl_attr_get_payload_len(name)));
      }
      static_cast<std::vector<Removed>*>(data)->push_back(std::move(r));
      return MNL_CB_OK;
    };
    // Events carry sequence 0 and the kernel's port id 0.
    if (mnl_cb_run(buf.data(), static_cast<size_t>(n), 0, 0, cb, &out) < 0) continue;
    if (!out.empty()) return out;
  }
}

}  // namespace halvern::rtnl
