#include "routes.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>

#include <linux/rtnetlink.h>
#include <net/if.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>

namespace {

struct Socket {
  mnl_socket* nl = nullptr;
  ~Socket() {
    if (nl != nullptr) mnl_socket_close(nl);
  }
};

// Sends one request and waits for its acknowledgement.
std::string Request(Socket& s, nlmsghdr* nlh, const char* what) {
  static unsigned seq = static_cast<unsigned>(time(nullptr));
  nlh->nlmsg_seq = ++seq;
  if (mnl_socket_sendto(s.nl, nlh, nlh->nlmsg_len) < 0) return std::string(what) + ": " + std::strerror(errno);
  char buf[MNL_SOCKET_BUFFER_SIZE];
  const int n = static_cast<int>(mnl_socket_recvfrom(s.nl, buf, sizeof buf));
  if (n < 0) return std::string(what) + ": " + std::strerror(errno);
  if (mnl_cb_run(buf, n, nlh->nlmsg_seq, mnl_socket_get_portid(s.nl), nullptr, nullptr) < 0) {
    return std::string(what) + ": " + std::strerror(errno);
  }
  return "";
}

constexpr uint16_t kCreateOrReplace = NLM_F_REQUEST | NLM_F_CREATE | NLM_F_REPLACE | NLM_F_ACK;

// Starts a request of type in buf; returns its fixed header H, zeroed.
template <typename H>
H* StartRequest(char* buf, uint16_t type, uint16_t flags, nlmsghdr*& nlh) {
  nlh = mnl_nlmsg_put_header(buf);
  nlh->nlmsg_type = type;
  nlh->nlmsg_flags = flags;
  return static_cast<H*>(mnl_nlmsg_put_extra_header(nlh, sizeof(H)));
}

std::string AddAddress(Socket& s, unsigned idx, int family, const void* addr, size_t len, unsigned bits) {
  char buf[MNL_SOCKET_BUFFER_SIZE];
  nlmsghdr* nlh = nullptr;
  auto* ifa = StartRequest<ifaddrmsg>(buf, RTM_NEWADDR, kCreateOrReplace, nlh);
  ifa->ifa_family = static_cast<unsigned char>(family);
  ifa->ifa_prefixlen = static_cast<unsigned char>(bits);
  ifa->ifa_index = idx;
  mnl_attr_put(nlh, IFA_LOCAL, len, addr);
  mnl_attr_put(nlh, IFA_ADDRESS, len, addr);
  return Request(s, nlh, "add address");
}

std::string AddRoute(Socket& s, unsigned idx, int family, const char* prefix, unsigned bits) {
  unsigned char dst[16] = {};
  if (inet_pton(family, prefix, dst) != 1) return std::string("bad prefix ") + prefix;
  char buf[MNL_SOCKET_BUFFER_SIZE];
  nlmsghdr* nlh = nullptr;
  auto* rt = StartRequest<rtmsg>(buf, RTM_NEWROUTE, kCreateOrReplace, nlh);
  rt->rtm_family = static_cast<unsigned char>(family);
  rt->rtm_dst_len = static_cast<unsigned char>(bits);
  rt->rtm_table = RT_TABLE_MAIN;
  rt->rtm_protocol = RTPROT_BOOT;
  rt->rtm_scope = RT_SCOPE_LINK;
  rt->rtm_type = RTN_UNICAST;
  mnl_attr_put(nlh, RTA_DST, family == AF_INET ? 4 : 16, dst);
  mnl_attr_put_u32(nlh, RTA_OIF, idx);
  return Request(s, nlh, "add route");
}

std::string LinkUp(Socket& s, unsigned idx) {
  char buf[MNL_SOCKET_BUFFER_SIZE];
  nlmsghdr* nlh = nullptr;
  auto* ifi = StartRequest<ifinfomsg>(buf, RTM_NEWLINK, NLM_F_REQUEST | NLM_F_ACK, nlh);
  ifi->ifi_family = AF_UNSPEC;
  ifi->ifi_index = static_cast<int>(idx);
  ifi->ifi_flags = IFF_UP;
  ifi->ifi_change = IFF_UP;
  return Request(s, nlh, "set link up");
}

}  // namespace

std::string ConfigureTunNetwork(const std::string& dev, const std::string& ipv4, const std::string& ipv6) {
  const unsigned idx = if_nametoindex(dev.c_str());
  if (idx == 0) return "no interface " + dev;
  Socket s;
  s.nl = mnl_socket_open(NETLINK_ROUTE);
  if (s.nl == nullptr || mnl_socket_bind(s.nl, 0, MNL_SOCKET_AUTOPID) < 0) {
    return std::string("netlink: ") + std::strerror(errno);
  }
  if (std::string e = LinkUp(s, idx); !e.empty()) return e;
  if (!ipv4.empty()) {
    in_addr a{};
    if (inet_pton(AF_INET, ipv4.c_str(), &a) != 1) return "bad address " + ipv4;
    if (std::string e = AddAddress(s, idx, AF_INET, &a, sizeof a, 32); !e.empty()) return e;
    if (std::string e = AddRoute(s, idx, AF_INET, "100.64.0.0", 10); !e.empty()) return e;
  }
  if (!ipv6.empty()) {
    in6_addr a{};
    if (inet_pton(AF_INET6, ipv6.c_str(), &a) != 1) return "bad address " + ipv6;
    if (std::string e = AddAddress(s, idx, AF_INET6, &a, sizeof a, 128); !e.empty()) return e;
    if (std::string e = AddRoute(s, idx, AF_INET6, "fd7a:115c:a1e0::", 48); !e.empty()) return e;
  }
  return "";
}
