#include "platform/wireguard/linux_tun.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "base/sprintf.h"

namespace halvern::wireguard {
namespace {

constexpr size_t kHdr = sizeof(VirtioNetHdr);
constexpr size_t kReadBufSize = kHdr + 65535;

Error Errno(std::string_view what) { return Errorf("%s: %s", what, strerror(errno)); }

}  // namespace

Result<std::shared_ptr<LinuxTun>> LinuxTun::Create(const std::string& name, int mtu, bool offloads) {
  if (name.size() >= IFNAMSIZ) return Errorf("interface name %q too long", name);
  std::shared_ptr<LinuxTun> t(new LinuxTun());
  t->fd_ = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (t->fd_ < 0) return Errno("open /dev/net/tun");
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | (offloads ? IFF_VNET_HDR : 0);
  if (ioctl(t->fd_, TUNSETIFF, &ifr) < 0) return Errno("TUNSETIFF");
  t->name_ = ifr.ifr_name;
  if (offloads) {
    unsigned int off = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
    if (ioctl(t->fd_, TUNSETOFFLOAD, off) == 0) {
      t->vnet_ = true;
    } else {
      // Without offloads the header only costs: reopen without it.
      close(t->fd_);
      return Create(name, mtu, false);
    }
  }
  fcntl(t->fd_, F_SETFL, fcntl(t->fd_, F_GETFL) | O_NONBLOCK);
  t->ctl_fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (t->ctl_fd_ < 0) return Errno("socket");
  if (mtu > 0) {
    ifreq m{};
    std::memcpy(m.ifr_name, t->name_.data(), t->name_.size());
    m.ifr_mtu = mtu;
    if (ioctl(t->ctl_fd_, SIOCSIFMTU, &m) < 0) return Errno("SIOCSIFMTU");
  }
  t->wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (t->wake_fd_ < 0) return Errno("eventfd");
  t->rbuf_.resize(kReadBufSize);
  {
    MutexLock l(t->wmu_);
    t->wbuf_.resize(kHdr + 65535);
  }
  // Link notifications come from a netlink socket opened here, in the
  // device's namespace; the watcher task may run anywhere.
  int nl = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (nl >= 0) {
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    sa.nl_groups = RTMGRP_LINK;
    if (bind(nl, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
      close(nl);
      nl = -1;
    }
  }
  if (nl >= 0) {
    t->nl_fd_ = nl;
    LinuxTun* raw = t.get();
    t->events_task_ = Go("tun-events", [raw] { raw->WatchEvents(); });
  }
  return t;
}

LinuxTun::~LinuxTun() { Close(); }

void LinuxTun::WatchEvents() {
  int nl = nl_fd_;
  int index = 0;
  {
    ifreq ifr{};
    std::memcpy(ifr.ifr_name, name_.data(), name_.size());
    if (ioctl(ctl_fd_, SIOCGIFINDEX, &ifr) == 0) index = ifr.ifr_ifindex;
    if (ioctl(ctl_fd_, SIOCGIFFLAGS, &ifr) == 0) {
      events_.TrySend((ifr.ifr_flags & IFF_UP) ? kTunEventUp : kTunEventDown);
    }
  }
  bool was_up = false;
  std::vector<uint8_t> buf(16384);
  for (;;) {
    pollfd fds[2] = {{nl, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
    if (fds[1].revents) break;
    ssize_t n = recv(nl, buf.data(), buf.size(), 0);
    if (n <= 0) continue;
    for (nlmsghdr* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, size_t(n)); h = NLMSG_NEXT(h, n)) {
      if (h->nlmsg_type != RTM_NEWLINK) continue;
      auto* ifi = static_cast<ifinfomsg*>(NLMSG_DATA(h));
      if (ifi->ifi_index != index) continue;
      bool up = (ifi->ifi_flags & IFF_UP) != 0;
      if (up != was_up) events_.TrySend(up ? kTunEventUp : kTunEventDown);
      was_up = up;
      events_.TrySend(kTunEventMTUUpdate);
    }
  }
  close(nl);
}

Result<int> LinuxTun::MTU() {
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, name_.data(), name_.size());
  {
    MutexLock l(mu_);
    if (closed_) return Error::New("tun closed");
  }
  if (ioctl(ctl_fd_, SIOCGIFMTU, &ifr) < 0) return Errno("SIOCGIFMTU");
  return ifr.ifr_mtu;
}

Result<size_t> LinuxTun::Read(std::span<uint8_t* const> bufs, std::span<size_t> sizes, size_t offset) {
  {
    MutexLock l(mu_);
    if (closed_) return Error::New("tun closed");
    active_++;
  }
  auto done = [this] {
    MutexLock l(mu_);
    active_--;
    cv_.SignalAll();
  };
  size_t n = 0;
  for (;;) {
    if (vnet_) {
      std::span<const uint8_t> pkt(rbuf_.data() + kHdr, rlen_ > kHdr ? rlen_ - kHdr : 0);
      while (rnext_ < rcount_ && n < bufs.size()) {
        sizes[n] = GsoWriteSegment(rhdr_, pkt, rnext_, bufs[n] + offset);
        rnext_++;
        n++;
      }
    }
    if (n == bufs.size()) break;
    ssize_t r = vnet_ ? read(fd_, rbuf_.data(), rbuf_.size()) : read(fd_, bufs[n] + offset, 65535);
    if (r < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) {
        Error err = Errno("read tun");
        done();
        return err;
      }
      if (n > 0) break;
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      poll(fds, 2, -1);
      if (fds[1].revents) {
        done();
        return Error::New("tun closed");
      }
      continue;
    }
    if (!vnet_) {
      sizes[n++] = size_t(r);
      continue;
    }
    if (size_t(r) <= kHdr) continue;
    std::memcpy(&rhdr_, rbuf_.data(), kHdr);
    rlen_ = size_t(r);
    rnext_ = 0;
    rcount_ = GsoSegmentCount(rhdr_, std::span<const uint8_t>(rbuf_.data() + kHdr, rlen_ - kHdr));
  }
  done();
  return n;
}

Error LinuxTun::WriteRaw(const uint8_t* p, size_t n) {
  for (;;) {
    ssize_t r = write(fd_, p, n);
    if (r >= 0) return Error();
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      pollfd fds[2] = {{fd_, POLLOUT, 0}, {wake_fd_, POLLIN, 0}};
      poll(fds, 2, -1);
      if (fds[1].revents) return Error::New("tun closed");
      continue;
    }
    return Errno("write tun");
  }
}

Result<size_t> LinuxTun::Write(std::span<const std::span<uint8_t>> bufs, size_t offset) {
  {
    MutexLock l(mu_);
    if (closed_) return Error::New("tun closed");
    active_++;
  }
  Error err;
  {
    MutexLock l(wmu_);
    if (!vnet_) {
      for (auto b : bufs) {
        Error e = WriteRaw(b.data() + offset, b.size() - offset);
        if (e && !err) err = e;
      }
    } else {
      pkts_.clear();
      for (auto b : bufs) pkts_.emplace_back(b.data() + offset, b.size() - offset);
      coalescer_.Plan(pkts_, &plan_);
      for (const auto& w : plan_) {
        Error e;
        if (w.count == 1 && offset >= kHdr) {
          // The header goes into the room in front of the packet.
          uint8_t* p = bufs[w.first].data() + offset - kHdr;
          std::memset(p, 0, kHdr);
          e = WriteRaw(p, bufs[w.first].size() - offset + kHdr);
        } else if (w.count == 1) {
          std::memset(wbuf_.data(), 0, kHdr);
          std::memcpy(wbuf_.data() + kHdr, pkts_[w.first].data(), pkts_[w.first].size());
          e = WriteRaw(wbuf_.data(), kHdr + pkts_[w.first].size());
        } else {
          size_t n = TcpCoalescer::Build(pkts_, w, wbuf_.data());
          e = WriteRaw(wbuf_.data(), n);
        }
        if (e && !err) err = e;
      }
    }
  }
  {
    MutexLock l(mu_);
    active_--;
    cv_.SignalAll();
  }
  if (err) return err;
  return bufs.size();
}

Error LinuxTun::Close() {
  {
    MutexLock l(mu_);
    if (closed_) return Error();
    closed_ = true;
    uint64_t one = 1;
    if (wake_fd_ >= 0) (void)!write(wake_fd_, &one, sizeof one);
    // Nobody may be inside a read or write when the descriptor goes.
    while (active_ != 0) cv_.Wait(mu_);
  }
  events_task_.Join();
  events_.Close();
  if (fd_ >= 0) close(fd_);
  if (ctl_fd_ >= 0) close(ctl_fd_);
  if (wake_fd_ >= 0) close(wake_fd_);
  fd_ = ctl_fd_ = wake_fd_ = -1;
  return Error();
}

}  // namespace halvern::wireguard
