#include "platform/wireguard/udp_bind.h"

#include "platform/wireguard/udp_batch.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/udp.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/sprintf.h"
#include "net/netio/conn.h"
#include "net/netio/fd.h"

namespace halvern::wireguard {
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

UdpBind::UdpBind() = default;

UdpBind::~UdpBind() { Close(); }

namespace {

Result<int> OpenSocket(int family, uint16_t port, uint16_t* bound, bool* gso) {
  int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return netio::ErrnoError("socket", errno);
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
    Error err = netio::ErrnoError("bind", errno);
    close(fd);
    return err;
  }
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  *bound = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                    : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  // Coalesced receives are split by the segment size the kernel reports with
  // each one, so whether the kernel agrees to coalesce does not matter.
  EnableUdpGro(fd);
  *gso = UdpGsoAvailable(fd);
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
  if (ep < 0) return netio::ErrnoError("epoll_create1", errno);
  HV_ASSIGN_OR_RETURN(auto ready, netio::Fd::Adopt(ep));
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u32 = kRead4;
  if (epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) < 0) return netio::ErrnoError("epoll_ctl", errno);
  ev.data.u32 = kRead6;
  if (fd6.ok() && epoll_ctl(ep, EPOLL_CTL_ADD, *fd6, &ev) < 0) return netio::ErrnoError("epoll_ctl", errno);
  int efd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (efd < 0) return netio::ErrnoError("eventfd", errno);
  HV_ASSIGN_OR_RETURN(auto closing, netio::Fd::Adopt(efd));
  ev.data.u32 = kClosing;
  if (epoll_ctl(ep, EPOLL_CTL_ADD, efd, &ev) < 0) return netio::ErrnoError("epoll_ctl", errno);
  sockets_ = Sockets{std::move(v4), std::move(v6), std::move(ready), std::move(closing)};
  filter_applied_ = ApplyFilterLocked();
  unread_ = 0;
  more_ = false;
  gso_ = gso && (!fd6.ok() || gso6);
  // One function reads both sockets: they share the port and the slots.
  return BindOpened{{[this](std::span<RecvPacket> pkts) { return Receive(pkts); }}, bound};
}

bool UdpBind::FilterFloods(const std::optional<FloodFilter>& f) {
  MutexLock l(mu_);
  if (filter_ != f) {
    filter_ = f;
    filter_applied_ = ApplyFilterLocked();
  }
  return filter_applied_;
}

bool UdpBind::ApplyFilterLocked() {
  const FloodFilter* filter = filter_ ? &*filter_ : nullptr;
  bool applied = true;
  for (const auto& socket : {std::pair{sockets_.v4.get(), AF_INET}, std::pair{sockets_.v6.get(), AF_INET6}}) {
    if (socket.first == nullptr) continue;
    const int family = socket.second;
    // A socket that refuses the filter still works: the device's own checks
    // carry the load, as it is told.
    (void)socket.first->With([&](int fd) {
      if (filter ? AttachFloodFilter(fd, family, *filter) : DetachFloodFilter(fd)) applied = false;
      return 0;
    });
  }
  return applied;
}

Error UdpBind::Close() {
  Sockets s;
  {
    MutexLock l(mu_);
    if (!sockets_.ready) return Error();
    s = std::move(sockets_);
    sockets_ = {};
  }
  // Ends a Receive waiting in the epoll descriptor; the count is never read,
  // so a Receive that starts waiting later returns at once too. The eventfd
  // stays open until that Receive lets go of it: closing it would take its
  // event out of the epoll descriptor before the Receive saw it.
  s.closing->With([](int fd) {
    uint64_t one = 1;
    return int(write(fd, &one, sizeof one));
  });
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

EndpointPtr UdpBind::EndpointFor(const netip::AddrPort& ap) {
  MutexLock l(ep_mu_);
  auto it = endpoints_.find(ap);
  if (it != endpoints_.end()) return it->second;
  if (endpoints_.size() > 4096) endpoints_.clear();
  auto ep = std::make_shared<UdpEndpoint>(ap);
  endpoints_[ap] = ep;
  return ep;
}

Error UdpBind::LookForReadable(const Sockets& s, int timeout_ms) {
  epoll_event evs[3];
  int n = 0, err = 0;
  do {
    Error closed = s.ready->With([&](int ep) {
      n = epoll_wait(ep, evs, 3, timeout_ms);
      err = errno;
      return 0;
    });
    if (closed) return netio::ErrClosed();
  } while (n < 0 && err == EINTR);
  if (n < 0) return Errorf("epoll_wait: %s", strerror(err));
  for (int i = 0; i < n; i++) {
    if (evs[i].data.u32 == kClosing) return netio::ErrClosed();
    unread_ |= evs[i].data.u32;
  }
  return Error();
}

ssize_t UdpBind::ReadUnread(const Sockets& s, std::span<RecvPacket> pkts) {
  while (unread_) {
    uint32_t next = unread_ & kRead4 ? kRead4 : kRead6;
    unread_ &= ~next;
    ssize_t r = 0;
    int err = 0;
    bool drained = true;
    Error closed = (next == kRead4 ? s.v4 : s.v6)->With([&](int fd) {
      recv_mu_.AssertHeld();  // the caller's, for the duration of this call
      r = ReadUdpBatch(fd, pkts, from_, &drained);
      err = errno;
      return 0;
    });
    if (closed) {
      errno = EBADF;
      return -1;
    }
    if (r < 0) {
      errno = err;
      return -1;
    }
    if (!drained) more_ = true;
    if (r > 0) {
      // A coalesced read fills a run of slots from one source: look it up once.
      for (ssize_t i = 0; i < r; i++) {
        pkts[i].endpoint = i > 0 && from_[i] == from_[i - 1] ? pkts[i - 1].endpoint : EndpointFor(from_[i]);
      }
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
  if (from_.size() < pkts.size()) from_.resize(pkts.size());
  for (;;) {
    if (!unread_) {
      // After reads that emptied their sockets, wait at once: looking
      // before waiting would cost a system call that finds nothing (per
      // datagram on an idle tunnel). Only a read that filled its room may
      // have left more behind, and that is looked for without waiting.
      Error err = LookForReadable(s, std::exchange(more_, false) ? 0 : -1);
      if (err) return Is(err, netio::ErrClosed()) ? Error::New("bind closed") : err;
      continue;
    }
    ssize_t r = ReadUnread(s, pkts);
    if (r > 0) return size_t(r);
    if (r < 0 && errno == EBADF) return Error::New("bind closed");
    if (r < 0 && errno != EAGAIN) return Errorf("recvmmsg: %s", strerror(errno));
  }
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
    err = SendUdpBatch(fd, bufs, offset, uep->addr(), uep->addr_len(), &gso_);
    return 0;
  });
  return closed ? Error::New("bind closed") : err;
}

Result<EndpointPtr> UdpBind::ParseEndpoint(std::string_view s) {
  HV_ASSIGN_OR_RETURN(netip::AddrPort ap, netip::ParseAddrPort(s));
  return EndpointPtr(std::make_shared<UdpEndpoint>(netip::AddrPort(ap.addr().Unmap(), ap.port())));
}

}  // namespace halvern::wireguard
