/*
 * Turns rtnetlink datagrams into plain link, address and route records, and runs requests to the
 * kernel over one blocking socket. Parsing checks each message header against the bytes left, then
 * reads the fixed family struct, then looks attributes up in a table of pointers into the buffer.
 * A request is built in a zeroed buffer with a fresh sequence number, and one exchange loop sends
 * it and matches replies by that number. The counter and the socket have no lock here, and replies
 * with another number are dropped, so calls on one requester must not overlap.
 */
#include "net/netmon/netlink.h"

#include <libmnl/libmnl.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/sprintf.h"
#include "net/netio/fd.h"

namespace halvern::netmon {
namespace {

std::span<const uint8_t> Payload(const nlattr* a) {
  return {static_cast<const uint8_t*>(mnl_attr_get_payload(a)), mnl_attr_get_payload_len(a)};
}

netip::Addr AttrAddr(const nlattr* a) {
  bool ok = false;
  // A payload that FromSlice rejects becomes a default address instead of an error, so one odd
  // address attribute does not fail the whole message.
  netip::Addr ip = netip::Addr::FromSlice(Payload(a), &ok);
  return ok ? ip : netip::Addr();
}

std::string AttrString(const nlattr* a) {
  auto p = Payload(a);
  const auto* c = reinterpret_cast<const char*>(p.data());
  // strnlen stops at the first NUL or at the payload's end, so a name sent without its terminator
  // cannot carry the read on into the next attribute.
  return std::string(c, strnlen(c, p.size()));
}

// Collects attributes by type; every kept attribute has passed its length check.
struct AttrTable {
  // Attribute types index the table directly, so it takes max + 1 slots to make max itself a valid
  // index. A null slot means that the attribute was absent.
  explicit AttrTable(uint16_t max) : max_type(max), attrs(max + 1, nullptr) {}
  uint16_t max_type;
  std::vector<const nlattr*> attrs;
  const nlattr* operator[](uint16_t t) const { return attrs[t]; }
};

int CollectAttr(const nlattr* a, void* data) {
  auto* t = static_cast<AttrTable*>(data);
  const uint16_t type = mnl_attr_get_type(a);
  // Types above the table's range, such as a newer kernel may send, are skipped, since storing
  // them would write past the vector. When a type repeats, the last one wins.
  if (type > t->max_type) return MNL_CB_OK;
  t->attrs[type] = a;
  return MNL_CB_OK;
}

// mnl_attr_get_u32 reads four bytes whatever the attribute's length, so a present attribute must
// hold at least that many. An absent one passes, as the callers test for null before they read.
bool U32Ok(const nlattr* a) { return a == nullptr || mnl_attr_get_payload_len(a) >= sizeof(uint32_t); }

Error Malformed(uint16_t type) { return Errorf("netlink: malformed message of type %d", type); }

Error ParseLink(const nlmsghdr* nlh, LinkMessage* out) {
  if (mnl_nlmsg_get_payload_len(nlh) < sizeof(ifinfomsg)) return Malformed(nlh->nlmsg_type);
  const auto* ifi = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(nlh));
  AttrTable tb(IFLA_MAX);
  // The offset skips the family struct, which sits between the netlink header and the first
  // attribute.
  if (mnl_attr_parse(nlh, sizeof(*ifi), CollectAttr, &tb) < 0) return Malformed(nlh->nlmsg_type);
  if (!U32Ok(tb[IFLA_MTU])) return Malformed(nlh->nlmsg_type);
  out->index = ifi->ifi_index;
  out->flags = ifi->ifi_flags;
  if (tb[IFLA_IFNAME]) out->name = AttrString(tb[IFLA_IFNAME]);
  if (tb[IFLA_MTU]) out->mtu = mnl_attr_get_u32(tb[IFLA_MTU]);
  if (tb[IFLA_ADDRESS]) {
    auto p = Payload(tb[IFLA_ADDRESS]);
    out->hwaddr.assign(p.begin(), p.end());
  }
  if (const nlattr* li = tb[IFLA_LINKINFO]) {
    // Nested attributes number their types afresh, so they need a table of their own; in tb they
    // would be mistaken for IFLA_* types with the same number.
    AttrTable info(IFLA_INFO_MAX);
    if (mnl_attr_parse_nested(li, CollectAttr, &info) < 0) return Malformed(nlh->nlmsg_type);
    if (info[IFLA_INFO_KIND]) out->kind = AttrString(info[IFLA_INFO_KIND]);
  }
  return Error();
}

Error ParseAddr(const nlmsghdr* nlh, AddrMessage* out) {
  if (mnl_nlmsg_get_payload_len(nlh) < sizeof(ifaddrmsg)) return Malformed(nlh->nlmsg_type);
  const auto* ifa = static_cast<const ifaddrmsg*>(mnl_nlmsg_get_payload(nlh));
  AttrTable tb(IFA_MAX);
  if (mnl_attr_parse(nlh, sizeof(*ifa), CollectAttr, &tb) < 0) return Malformed(nlh->nlmsg_type);
  out->index = static_cast<int>(ifa->ifa_index);
  netip::Addr ip;
  if (tb[IFA_LOCAL]) ip = AttrAddr(tb[IFA_LOCAL]);
  // On a point-to-point link IFA_ADDRESS is the peer, so it serves only when IFA_LOCAL gave no
  // valid address.
  if (!ip.IsValid() && tb[IFA_ADDRESS]) ip = AttrAddr(tb[IFA_ADDRESS]);
  // A length beyond the address width, such as 33 for IPv4, leaves prefix at its default while the
  // message still parses; DumpAddrs drops entries without a valid prefix.
  if (ip.IsValid() && ifa->ifa_prefixlen <= ip.BitLen()) out->prefix = netip::Prefix(ip, ifa->ifa_prefixlen);
  return Error();
}

Error ParseRoute(const nlmsghdr* nlh, RouteMessage* out) {
  if (mnl_nlmsg_get_payload_len(nlh) < sizeof(rtmsg)) return Malformed(nlh->nlmsg_type);
  const auto* rtm = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(nlh));
  AttrTable tb(RTA_MAX);
  if (mnl_attr_parse(nlh, sizeof(*rtm), CollectAttr, &tb) < 0) return Malformed(nlh->nlmsg_type);
  if (!U32Ok(tb[RTA_TABLE]) || !U32Ok(tb[RTA_OIF])) return Malformed(nlh->nlmsg_type);
  out->family = rtm->rtm_family;
  out->dst_len = rtm->rtm_dst_len;
  // rtm_table is a single byte, so a table such as 1000 can arrive only in RTA_TABLE, which
  // therefore takes precedence.
  out->table = tb[RTA_TABLE] ? mnl_attr_get_u32(tb[RTA_TABLE]) : rtm->rtm_table;
  out->type = rtm->rtm_type;
  out->flags = rtm->rtm_flags;
  if (tb[RTA_DST]) out->dst = AttrAddr(tb[RTA_DST]);
  if (tb[RTA_GATEWAY]) out->gateway = AttrAddr(tb[RTA_GATEWAY]);
  if (tb[RTA_PREFSRC]) out->prefsrc = AttrAddr(tb[RTA_PREFSRC]);
  if (tb[RTA_OIF]) out->oif = static_cast<int>(mnl_attr_get_u32(tb[RTA_OIF]));
  return Error();
}

}  // namespace

Result<std::vector<NetlinkMessage>> ParseNetlinkMessages(std::span<const uint8_t> buf) {
  std::vector<NetlinkMessage> out;
  size_t off = 0;
  while (off < buf.size()) {
    // Checked here rather than with mnl_nlmsg_ok, which takes a length of
    // 2^31 or more for a negative one.
    const size_t left = buf.size() - off;
    const auto* nlh = reinterpret_cast<const nlmsghdr*>(buf.data() + off);
    // The order matters: nlmsg_len may be read only once a whole header is known to be left. The
    // lower bound also keeps the loop moving, as a length of 0 would leave off where it is.
    if (left < sizeof(nlmsghdr) || nlh->nlmsg_len < sizeof(nlmsghdr) || nlh->nlmsg_len > left) {
      return Errorf("netlink: truncated message");
    }
    NetlinkMessage m;
    m.type = nlh->nlmsg_type;
    m.seq = nlh->nlmsg_seq;
    Error err;
    switch (nlh->nlmsg_type) {
      case RTM_NEWLINK:
      case RTM_DELLINK:
        err = ParseLink(nlh, &m.link);
        break;
      case RTM_NEWADDR:
      case RTM_DELADDR:
        err = ParseAddr(nlh, &m.addr);
        break;
      case RTM_NEWROUTE:
      case RTM_DELROUTE:
        err = ParseRoute(nlh, &m.route);
        break;
      case NLMSG_ERROR: {
        if (mnl_nlmsg_get_payload_len(nlh) < sizeof(nlmsgerr)) return Malformed(nlh->nlmsg_type);
        int e;
        std::memcpy(&e, mnl_nlmsg_get_payload(nlh), sizeof(e));
        // The kernel sends a negated errno, so -17 becomes 17. INT32_MIN has no positive
        // counterpart and negating it would overflow, hence its own case.
        m.error = e == INT32_MIN ? INT32_MAX : (e < 0 ? -e : e);
        break;
      }
      default:
        break;
    }
    if (err) return err;
    out.push_back(std::move(m));
    // Messages start on 4-byte boundaries, so a length of 18 moves on by 20. The last message may
    // come without its padding; the cap then puts off exactly at the end of buf.
    off += std::min<size_t>(NLMSG_ALIGN(nlh->nlmsg_len), left);
  }
  return out;
}

Result<std::unique_ptr<NetlinkRequester>> NetlinkRequester::Open() {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return netio::ErrnoError("netlink socket", errno);
  // Strict checking makes the kernel honour the table filter of a route dump.
  const int one = 1;
  (void)setsockopt(fd, SOL_NETLINK, NETLINK_GET_STRICT_CHK, &one, sizeof(one));
  // The option's result is ignored because DumpRoutes filters by table itself, so a kernel without
  // the option still serves. From here the object owns fd and closes it in its destructor.
  return std::unique_ptr<NetlinkRequester>(new NetlinkRequester(fd));
}

NetlinkRequester::~NetlinkRequester() { ::close(fd_); }

// Sends req, which must begin with a complete nlmsghdr, and gathers the matching replies. A dump
// may span many datagrams and runs until NLMSG_DONE. An error return drops the records gathered so
// far.
Result<std::vector<NetlinkMessage>> NetlinkRequester::Exchange(std::span<const uint8_t> req, bool dump) {
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd_, req.data(), req.size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) < 0) {
    return netio::ErrnoError("netlink send", errno);
  }
  const uint32_t seq = reinterpret_cast<const nlmsghdr*>(req.data())->nlmsg_seq;
  std::vector<NetlinkMessage> out;
  std::vector<uint8_t> buf(1 << 16);
  for (;;) {
    ssize_t n;
    do {
      n = ::recv(fd_, buf.data(), buf.size(), 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return netio::ErrnoError("netlink recv", errno);
    HV_ASSIGN_OR_RETURN(std::vector<NetlinkMessage> msgs,
                        ParseNetlinkMessages(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n))));
    for (NetlinkMessage& m : msgs) {
      if (m.seq != seq) continue;  // a stale answer to an abandoned request
      if (m.type == NLMSG_DONE) return out;
      if (m.type == NLMSG_ERROR) {
        if (m.error != 0) return netio::ErrnoError("netlink", m.error);
        return out;
      }
      out.push_back(std::move(m));
      // A single lookup gets no NLMSG_DONE and its request asks for no acknowledgement, so reading
      // on would block in recv.
      if (!dump) return out;
    }
  }
}

namespace {

// Builds one request: header, family message, then attributes.
class Request {
 public:
  // nlh_ points into buf_, so the vector must not be resized after this; adding to the message
  // only uses up the reserve and raises nlmsg_len.
  Request(uint16_t type, uint16_t flags, uint32_t seq) : buf_(MNL_SOCKET_BUFFER_SIZE, 0) {
    nlh_ = mnl_nlmsg_put_header(buf_.data());
    nlh_->nlmsg_type = type;
    nlh_->nlmsg_flags = NLM_F_REQUEST | flags;
    nlh_->nlmsg_seq = seq;
  }
  // Call this before adding attributes: it appends a zeroed T at the message's current end, and
  // the kernel expects the family struct right after the header.
  template <typename T>
  T* Extra() {
    return static_cast<T*>(mnl_nlmsg_put_extra_header(nlh_, sizeof(T)));
  }
  nlmsghdr* nlh() { return nlh_; }
  // Covers the nlmsg_len bytes in use, not the whole reserve, and is valid only while the Request
  // lives.
  std::span<const uint8_t> Bytes() const { return {buf_.data(), nlh_->nlmsg_len}; }

 private:
  std::vector<uint8_t> buf_;
  nlmsghdr* nlh_;
};

}  // namespace

Result<std::vector<LinkMessage>> NetlinkRequester::DumpLinks() {
  Request req(RTM_GETLINK, NLM_F_DUMP, ++seq_);
  req.Extra<ifinfomsg>()->ifi_family = AF_UNSPEC;
  HV_ASSIGN_OR_RETURN(auto msgs, Exchange(req.Bytes(), true));
  std::vector<LinkMessage> out;
  for (auto& m : msgs) {
    if (m.type == RTM_NEWLINK) out.push_back(std::move(m.link));
  }
  return out;
}

Result<std::vector<AddrMessage>> NetlinkRequester::DumpAddrs() {
  Request req(RTM_GETADDR, NLM_F_DUMP, ++seq_);
  req.Extra<ifaddrmsg>()->ifa_family = AF_UNSPEC;
  HV_ASSIGN_OR_RETURN(auto msgs, Exchange(req.Bytes(), true));
  std::vector<AddrMessage> out;
  for (auto& m : msgs) {
    if (m.type == RTM_NEWADDR && m.addr.prefix.IsValid()) out.push_back(std::move(m.addr));
  }
  return out;
}

Result<std::vector<RouteMessage>> NetlinkRequester::DumpRoutes(uint32_t table) {
  Request req(RTM_GETROUTE, NLM_F_DUMP, ++seq_);
  auto* rtm = req.Extra<rtmsg>();
  rtm->rtm_family = AF_UNSPEC;
  // Table 100 fits the byte and is sent in both places; table 1000 does not, so the byte says
  // RT_TABLE_UNSPEC and RTA_TABLE carries the number.
  rtm->rtm_table = static_cast<uint8_t>(table < 256 ? table : uint32_t{RT_TABLE_UNSPEC});
  mnl_attr_put_u32(req.nlh(), RTA_TABLE, table);
  HV_ASSIGN_OR_RETURN(auto msgs, Exchange(req.Bytes(), true));
  std::vector<RouteMessage> out;
  for (auto& m : msgs) {
    // Older kernels ignore the filter: check the table here too.
    if (m.type == RTM_NEWROUTE && m.route.table == table) out.push_back(std::move(m.route));
  }
  return out;
}

Result<RouteMessage> NetlinkRequester::GetRoute(const netip::Addr& dst) {
  const netip::Addr ip = dst.Unmap();
  Request req(RTM_GETROUTE, 0, ++seq_);
  auto* rtm = req.Extra<rtmsg>();
  rtm->rtm_family = ip.Is4() ? AF_INET : AF_INET6;
  rtm->rtm_dst_len = static_cast<uint8_t>(ip.BitLen());
  if (ip.Is4()) {
    auto b = ip.As4();
    mnl_attr_put(req.nlh(), RTA_DST, b.size(), b.data());
  } else {
    auto b = ip.As16();
    mnl_attr_put(req.nlh(), RTA_DST, b.size(), b.data());
  }
  HV_ASSIGN_OR_RETURN(auto msgs, Exchange(req.Bytes(), false));
  for (auto& m : msgs) {
    if (m.type == RTM_NEWROUTE) return std::move(m.route);
  }
  // Reached when the exchange ended without a route record, as on a bare acknowledgement; a kernel
  // error has already returned above.
  return Errorf("no messages");
}

Result<LinkMessage> NetlinkRequester::GetLink(int index) {
  Request req(RTM_GETLINK, 0, ++seq_);
  auto* ifi = req.Extra<ifinfomsg>();
  ifi->ifi_family = AF_UNSPEC;
  ifi->ifi_index = index;
  HV_ASSIGN_OR_RETURN(auto msgs, Exchange(req.Bytes(), false));
  for (auto& m : msgs) {
    if (m.type == RTM_NEWLINK) return std::move(m.link);
  }
  return Errorf("no link with index %d", index);
}

}  // namespace halvern::netmon
