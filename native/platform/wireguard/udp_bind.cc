#include "platform/wireguard/udp_bind.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/udp.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "base/sprintf.h"
#include "net/netio/conn.h"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace halvern::wireguard {
namespace {

constexpr size_t kSlots = 32;
constexpr size_t kSlotSize = 65536;
constexpr size_t kMaxGsoSegments = 64;
constexpr size_t kMaxGsoBytes = 65000;  // within one IPv6 or IPv4 datagram

Error Errno(std::string_view what) { return Errorf("%s: %s", what, strerror(errno)); }

// A full socket buffer means the path is congested. Waiting for room would
// hold every peer's traffic behind this batch (the caller sends in turn), so
// the rest is dropped as a congested link would.
Error SendBufferFull(size_t dropped, size_t total) {
  return Errorf("send buffer full: dropped %v of %v datagrams", dropped, total);
}

}  // namespace

UdpEndpoint::UdpEndpoint(netip::AddrPort ap) : ap_(std::move(ap)) {
  netip::Addr a = ap_.addr().Unmap();
  if (a.Is4()) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&sa_);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(ap_.port());
    auto b = a.As4();
    std::memcpy(&sin->sin_addr, b.data(), 4);
    len_ = sizeof(sockaddr_in);
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&sa_);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(ap_.port());
    auto b = a.As16();
    std::memcpy(&sin6->sin6_addr, b.data(), 16);
    len_ = sizeof(sockaddr_in6);
  }
}

std::string UdpEndpoint::DstToBytes() const {
  std::string b;
  ap_.addr().AppendBytes(b);
  b.push_back(char(ap_.port() >> 8));
  b.push_back(char(ap_.port()));
  return b;
}

UdpBind::UdpBind() : slots_(kSlots) {
  for (auto& s : slots_) s.buf.resize(kSlotSize);
}

UdpBind::~UdpBind() { Close(); }

namespace {

Result<int> OpenSocket(int family, uint16_t port, uint16_t* bound, bool* gso) {
  int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Errno("socket");
  int size = 8 << 20;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0) {
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  }
  int one = 1;
  sockaddr_storage ss{};
  socklen_t len;
  if (family == AF_INET6) {
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(port);
    len = sizeof(sockaddr_in6);
  } else {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    len = sizeof(sockaddr_in);
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) < 0) {
    Error err = Errno("bind");
    close(fd);
    return err;
  }
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  *bound = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                    : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  // Coalesced receives are split by the segment size the kernel reports with
  // each one, so whether the kernel agrees to coalesce does not matter.
  setsockopt(fd, IPPROTO_UDP, UDP_GRO, &one, sizeof one);
  int seg = 1280;
  *gso = setsockopt(fd, IPPROTO_UDP, UDP_SEGMENT, &seg, sizeof seg) == 0;
  if (*gso) {
    seg = 0;
    setsockopt(fd, IPPROTO_UDP, UDP_SEGMENT, &seg, sizeof seg);
  }
  return fd;
}

}  // namespace

Result<BindOpened> UdpBind::Open(uint16_t port) {
  MutexLock rl(recv_mu_);
  MutexLock l(mu_);
  if (sockets_.ready) return Error::New("bind already open");
  uint16_t bound = 0;
  bool gso = false;
  HV_ASSIGN_OR_RETURN(int fd, OpenSocket(AF_INET, port, &bound, &gso));
  HV_ASSIGN_OR_RETURN(auto v4, netio::Fd::Adopt(fd));
  // IPv6 on the same port when the host has it; IPv4 alone otherwise.
  uint16_t bound6 = 0;
  bool gso6 = false;
  auto fd6 = OpenSocket(AF_INET6, bound, &bound6, &gso6);
  std::shared_ptr<netio::Fd> v6;
  if (fd6.ok()) {
    HV_ASSIGN_OR_RETURN(v6, netio::Fd::Adopt(*fd6));
  }
  int ep = epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) return Errno("epoll_create1");
  HV_ASSIGN_OR_RETURN(auto ready, netio::Fd::Adopt(ep));
  epoll_event ev{};
  ev.events = EPOLLIN;
  if (epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) < 0) return Errno("epoll_ctl");
  if (fd6.ok() && epoll_ctl(ep, EPOLL_CTL_ADD, *fd6, &ev) < 0) return Errno("epoll_ctl");
  sockets_ = Sockets{std::move(v4), std::move(v6), std::move(ready)};
  gso_ = gso && (!fd6.ok() || gso6);
  slot_next_ = slot_count_ = 0;
  // One function reads both sockets: they share the port and the slots.
  return BindOpened{{[this](std::span<RecvPacket> pkts) { return Receive(pkts); }}, bound};
}

Error UdpBind::Close() {
  Sockets s;
  {
    MutexLock l(mu_);
    if (!sockets_.ready) return Error();
    s = std::move(sockets_);
    sockets_ = {};
  }
  for (auto* fd : {&s.ready, &s.v4, &s.v6}) {
    if (*fd) (*fd)->Close();
  }
  return Error();
}

bool UdpBind::Current(Sockets* s) {
  MutexLock l(mu_);
  if (!sockets_.ready) return false;
  *s = sockets_;
  return true;
}

EndpointPtr UdpBind::EndpointFor(const sockaddr_storage& sa) {
  netip::AddrPort ap;
  if (sa.ss_family == AF_INET6) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&sa);
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), &sin6->sin6_addr, 16);
    ap = netip::AddrPort(netip::Addr::From16(b).Unmap(), ntohs(sin6->sin6_port));
  } else {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(&sa);
    std::array<uint8_t, 4> b;
    std::memcpy(b.data(), &sin->sin_addr, 4);
    ap = netip::AddrPort(netip::Addr::From4(b), ntohs(sin->sin_port));
  }
  MutexLock l(ep_mu_);
  auto it = endpoints_.find(ap);
  if (it != endpoints_.end()) return it->second;
  if (endpoints_.size() > 4096) endpoints_.clear();
  auto ep = std::make_shared<UdpEndpoint>(ap);
  endpoints_[ap] = ep;
  return ep;
}

int UdpBind::ReadSlots(int fd) {
  mmsghdr msgs[kSlots];
  iovec iovs[kSlots];
  alignas(cmsghdr) char ctrl[kSlots][CMSG_SPACE(sizeof(int))];
  for (size_t i = 0; i < kSlots; i++) {
    iovs[i] = {slots_[i].buf.data(), slots_[i].buf.size()};
    msgs[i] = {};
    msgs[i].msg_hdr.msg_name = &slots_[i].from;
    msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
    msgs[i].msg_hdr.msg_iov = &iovs[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_control = ctrl[i];
    msgs[i].msg_hdr.msg_controllen = sizeof ctrl[i];
  }
  int r;
  do {
    r = recvmmsg(fd, msgs, kSlots, MSG_DONTWAIT, nullptr);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return errno == EAGAIN ? 0 : -1;
  slot_next_ = 0;
  slot_count_ = size_t(r);
  for (int i = 0; i < r; i++) {
    Slot& s = slots_[i];
    s.len = msgs[i].msg_len;
    s.next = 0;
    s.seg = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msgs[i].msg_hdr); c; c = CMSG_NXTHDR(&msgs[i].msg_hdr, c)) {
      if (c->cmsg_level == IPPROTO_UDP && c->cmsg_type == UDP_GRO) {
        int seg;
        std::memcpy(&seg, CMSG_DATA(c), sizeof seg);
        s.seg = size_t(seg);
      }
    }
  }
  return 1;
}

size_t UdpBind::TakeSlots(std::span<RecvPacket> pkts) {
  size_t n = 0;
  while (slot_next_ < slot_count_ && n < pkts.size()) {
    Slot& s = slots_[slot_next_];
    if (s.len == 0) {
      slot_next_++;
      continue;
    }
    size_t seg = s.seg ? s.seg : s.len;
    size_t size = std::min(seg, s.len - s.next);
    RecvPacket& p = pkts[n];
    p.size = std::min(size, p.cap);
    std::memcpy(p.data, s.buf.data() + s.next, p.size);
    p.endpoint = EndpointFor(s.from);
    n++;
    s.next += size;
    if (s.next >= s.len) slot_next_++;
  }
  return n;
}

ssize_t UdpBind::ReadEither(const Sockets& s) {
  netio::Fd* order[2] = {prefer6_ ? s.v6.get() : s.v4.get(), prefer6_ ? s.v4.get() : s.v6.get()};
  prefer6_ = !prefer6_;
  for (netio::Fd* sock : order) {
    if (!sock) continue;
    int r = 0, err = 0;
    Error closed = sock->With([&](int fd) {
      recv_mu_.AssertHeld();  // the caller's, for the duration of this call
      r = ReadSlots(fd);
      err = errno;
      return 0;
    });
    if (closed) {
      errno = EBADF;
      return -1;
    }
    if (r != 0) {
      errno = err;
      return r;
    }
  }
  errno = EAGAIN;
  return -1;
}

Result<size_t> UdpBind::Receive(std::span<RecvPacket> pkts) {
  MutexLock rl(recv_mu_);
  Sockets s;
  if (!Current(&s)) return Error::New("bind closed");
  for (;;) {
    if (size_t n = TakeSlots(pkts)) return n;
    auto r = s.ready->Do(netio::Fd::Dir::kRead, [&](int) {
      recv_mu_.AssertHeld();  // ours, for the duration of this call
      return ReadEither(s);
    });
    if (!r.ok()) return Is(r.error(), netio::ErrClosed()) ? Error::New("bind closed") : Errorf("recvmmsg: %w", r.error());
  }
}

Error UdpBind::SendBatch(int fd, std::span<const std::span<const uint8_t>> bufs, size_t offset,
                         const UdpEndpoint& to) {
  auto msg = [&](size_t k) { return bufs[k].subspan(offset); };
  size_t i = 0;
  while (i < bufs.size()) {
    // A run of equal sizes (the last may be shorter) goes as one GSO send.
    if (gso_.load(std::memory_order_relaxed) && bufs.size() - i > 1) {
      size_t seg = msg(i).size();
      size_t j = i, total = 0;
      while (j < bufs.size() && j - i < kMaxGsoSegments && msg(j).size() <= seg && total + msg(j).size() <= kMaxGsoBytes) {
        total += msg(j).size();
        j++;
        if (msg(j - 1).size() < seg) break;
      }
      if (j - i > 1) {
        iovec iov[kMaxGsoSegments];
        for (size_t k = i; k < j; k++) iov[k - i] = {const_cast<uint8_t*>(msg(k).data()), msg(k).size()};
        alignas(cmsghdr) char ctrl[CMSG_SPACE(sizeof(uint16_t))] = {};
        msghdr m{};
        m.msg_name = const_cast<sockaddr*>(to.addr());
        m.msg_namelen = to.addr_len();
        m.msg_iov = iov;
        m.msg_iovlen = j - i;
        m.msg_control = ctrl;
        m.msg_controllen = sizeof ctrl;
        cmsghdr* c = CMSG_FIRSTHDR(&m);
        c->cmsg_level = IPPROTO_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        uint16_t s16 = uint16_t(seg);
        std::memcpy(CMSG_DATA(c), &s16, sizeof s16);
        ssize_t r = sendmsg(fd, &m, 0);
        if (r >= 0) {
          i = j;
          continue;
        }
        if (errno == EAGAIN) return SendBufferFull(bufs.size() - i, bufs.size());
        if (errno == EINTR) continue;
        if (errno == EIO || errno == EINVAL) {
          // The route's device cannot segment: plain batches from now on.
          gso_.store(false, std::memory_order_relaxed);
        } else if (errno != EMSGSIZE) {
          return Errno("sendmsg");
        }
        // EMSGSIZE: segments above this route's MTU; plain datagrams may
        // still be fragmented on the way, other routes keep segmenting.
      }
    }
    mmsghdr msgs[64];
    iovec iov[64];
    size_t k = 0;
    for (; k < 64 && i + k < bufs.size(); k++) {
      iov[k] = {const_cast<uint8_t*>(msg(i + k).data()), msg(i + k).size()};
      msgs[k] = {};
      msgs[k].msg_hdr.msg_name = const_cast<sockaddr*>(to.addr());
      msgs[k].msg_hdr.msg_namelen = to.addr_len();
      msgs[k].msg_hdr.msg_iov = &iov[k];
      msgs[k].msg_hdr.msg_iovlen = 1;
    }
    int r = sendmmsg(fd, msgs, unsigned(k), 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return SendBufferFull(bufs.size() - i, bufs.size());
      return Errno("sendmmsg");
    }
    i += size_t(r);
  }
  return Error();
}

Error UdpBind::Send(std::span<const std::span<const uint8_t>> bufs, const Endpoint& ep, size_t offset) {
  const auto* uep = dynamic_cast<const UdpEndpoint*>(&ep);
  if (!uep) return Error::New("endpoint of another bind");
  Sockets s;
  if (!Current(&s)) return Error::New("bind closed");
  const std::shared_ptr<netio::Fd>& sock = uep->is6() ? s.v6 : s.v4;
  if (!sock) return Error::New("no IPv6 socket");
  Error err;
  Error closed = sock->With([&](int fd) {
    err = SendBatch(fd, bufs, offset, *uep);
    return 0;
  });
  return closed ? Error::New("bind closed") : err;
}

Result<EndpointPtr> UdpBind::ParseEndpoint(std::string_view s) {
  HV_ASSIGN_OR_RETURN(netip::AddrPort ap, netip::ParseAddrPort(s));
  return EndpointPtr(std::make_shared<UdpEndpoint>(netip::AddrPort(ap.addr().Unmap(), ap.port())));
}

}  // namespace halvern::wireguard
