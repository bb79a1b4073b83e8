#include "platform/wireguard/udp_bind.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/udp.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "base/sprintf.h"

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
constexpr size_t kMaxGsoBytes = 65507;

Error Errno(std::string_view what) { return Errorf("%s: %s", what, strerror(errno)); }

}  // namespace

UdpEndpoint::UdpEndpoint(netip::AddrPort ap) : ap_(std::move(ap)) {
  sa_.sin_family = AF_INET;
  sa_.sin_port = htons(ap_.port());
  if (ap_.addr().Unmap().Is4()) {
    auto b = ap_.addr().Unmap().As4();
    std::memcpy(&sa_.sin_addr, b.data(), 4);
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

Result<uint16_t> UdpBind::Open(uint16_t port) {
  MutexLock l(mu_);
  if (fd_ >= 0) return Error::New("bind already open");
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Errno("socket");
  int size = 8 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) == 0 ||
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) == 0 ||
      setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
    Error err = Errno("bind");
    close(fd);
    return err;
  }
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  int one = 1;
  gro_ = setsockopt(fd, IPPROTO_UDP, UDP_GRO, &one, sizeof one) == 0;
  int seg = 1280;
  gso_ = setsockopt(fd, IPPROTO_UDP, UDP_SEGMENT, &seg, sizeof seg) == 0;
  if (gso_) {
    seg = 0;
    setsockopt(fd, IPPROTO_UDP, UDP_SEGMENT, &seg, sizeof seg);
  }
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  fd_ = fd;
  slot_next_ = slot_count_ = 0;
  return ntohs(sa.sin_port);
}

Error UdpBind::Close() {
  MutexLock l(mu_);
  if (fd_ < 0) return Error();
  uint64_t one = 1;
  (void)!write(wake_fd_, &one, sizeof one);
  while (active_ != 0) cv_.Wait(mu_);
  close(fd_);
  close(wake_fd_);
  fd_ = wake_fd_ = -1;
  return Error();
}

int UdpBind::Enter() {
  MutexLock l(mu_);
  if (fd_ < 0) return -1;
  active_++;
  return fd_;
}

void UdpBind::Leave() {
  MutexLock l(mu_);
  active_--;
  cv_.SignalAll();
}

EndpointPtr UdpBind::EndpointFor(const sockaddr_in& sa) {
  std::pair<uint32_t, uint16_t> key{sa.sin_addr.s_addr, sa.sin_port};
  MutexLock l(ep_mu_);
  auto it = endpoints_.find(key);
  if (it != endpoints_.end()) return it->second;
  if (endpoints_.size() > 4096) endpoints_.clear();
  std::array<uint8_t, 4> b;
  std::memcpy(b.data(), &sa.sin_addr, 4);
  auto ep = std::make_shared<UdpEndpoint>(netip::AddrPort(netip::Addr::From4(b), ntohs(sa.sin_port)));
  endpoints_[key] = ep;
  return ep;
}

Result<size_t> UdpBind::Receive(std::span<RecvPacket> pkts) {
  int fd = Enter();
  if (fd < 0) return Error::New("bind closed");
  int wake;
  {
    MutexLock l(mu_);
    wake = wake_fd_;
  }
  size_t n = 0;
  for (;;) {
    // Hand out what earlier reads left.
    while (slot_next_ < slot_count_ && n < pkts.size()) {
      Slot& s = slots_[slot_next_];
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
    if (n > 0) break;
    mmsghdr msgs[kSlots];
    iovec iovs[kSlots];
    alignas(cmsghdr) char ctrl[kSlots][CMSG_SPACE(sizeof(int))];
    for (size_t i = 0; i < kSlots; i++) {
      iovs[i] = {slots_[i].buf.data(), slots_[i].buf.size()};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_name = &slots_[i].from;
      msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_control = ctrl[i];
      msgs[i].msg_hdr.msg_controllen = sizeof ctrl[i];
    }
    int r = recvmmsg(fd, msgs, kSlots, MSG_DONTWAIT, nullptr);
    if (r < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) {
        Error err = Errno("recvmmsg");
        Leave();
        return err;
      }
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
      poll(fds, 2, -1);
      if (fds[1].revents) {
        Leave();
        return Error::New("bind closed");
      }
      continue;
    }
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
      if (s.len == 0) s.next = 0;
    }
    // Skip empty datagrams.
    while (slot_next_ < slot_count_ && slots_[slot_next_].len == 0) slot_next_++;
  }
  Leave();
  return n;
}

Error UdpBind::SendBatch(int fd, std::span<const std::span<const uint8_t>> bufs, const sockaddr_in& to) {
  size_t i = 0;
  while (i < bufs.size()) {
    // A run of equal sizes (the last may be shorter) goes as one GSO send.
    if (gso_ && bufs.size() - i > 1) {
      size_t seg = bufs[i].size();
      size_t j = i, total = 0;
      while (j < bufs.size() && j - i < kMaxGsoSegments && bufs[j].size() <= seg && total + bufs[j].size() <= kMaxGsoBytes) {
        total += bufs[j].size();
        j++;
        if (bufs[j - 1].size() < seg) break;
      }
      if (j - i > 1) {
        iovec iov[kMaxGsoSegments];
        for (size_t k = i; k < j; k++) iov[k - i] = {const_cast<uint8_t*>(bufs[k].data()), bufs[k].size()};
        alignas(cmsghdr) char ctrl[CMSG_SPACE(sizeof(uint16_t))] = {};
        msghdr m{};
        m.msg_name = const_cast<sockaddr_in*>(&to);
        m.msg_namelen = sizeof to;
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
        if (errno == EAGAIN) {
          pollfd p{fd, POLLOUT, 0};
          poll(&p, 1, 100);
          continue;
        }
        if (errno != EIO && errno != EINVAL) return Errno("sendmsg");
        // The route's device cannot segment: plain batches from now on.
        gso_ = false;
      }
    }
    mmsghdr msgs[64];
    iovec iov[64];
    size_t k = 0;
    for (; k < 64 && i + k < bufs.size(); k++) {
      iov[k] = {const_cast<uint8_t*>(bufs[i + k].data()), bufs[i + k].size()};
      msgs[k] = {};
      msgs[k].msg_hdr.msg_name = const_cast<sockaddr_in*>(&to);
      msgs[k].msg_hdr.msg_namelen = sizeof to;
      msgs[k].msg_hdr.msg_iov = &iov[k];
      msgs[k].msg_hdr.msg_iovlen = 1;
    }
    int r = sendmmsg(fd, msgs, unsigned(k), 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd p{fd, POLLOUT, 0};
        poll(&p, 1, 100);
        continue;
      }
      return Errno("sendmmsg");
    }
    i += size_t(r);
  }
  return Error();
}

Error UdpBind::Send(std::span<const std::span<const uint8_t>> bufs, const Endpoint& ep) {
  const auto* uep = dynamic_cast<const UdpEndpoint*>(&ep);
  if (!uep) return Error::New("endpoint of another bind");
  int fd = Enter();
  if (fd < 0) return Error::New("bind closed");
  Error err = SendBatch(fd, bufs, uep->sockaddr());
  Leave();
  return err;
}

Result<EndpointPtr> UdpBind::ParseEndpoint(std::string_view s) {
  HV_ASSIGN_OR_RETURN(netip::AddrPort ap, netip::ParseAddrPort(s));
  if (!ap.addr().Unmap().Is4()) return Errorf("endpoint %q: only IPv4 endpoints are supported", s);
  return EndpointPtr(std::make_shared<UdpEndpoint>(netip::AddrPort(ap.addr().Unmap(), ap.port())));
}

}  // namespace halvern::wireguard
