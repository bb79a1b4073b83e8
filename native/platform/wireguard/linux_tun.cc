#include "platform/wireguard/linux_tun.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include "base/sprintf.h"
#include "net/netio/conn.h"
#include "net/netio/fd.h"

#ifndef TUN_F_USO4
#define TUN_F_USO4 0x20
#define TUN_F_USO6 0x40
#endif

namespace halvern::wireguard {
namespace {

constexpr size_t kHdr = sizeof(VirtioNetHdr);
constexpr size_t kReadBufSize = kHdr + 65535;
static_assert(WriteCoalescer::kMaxRun + 1 <= IOV_MAX);
// The header of a packet whose checksums are complete.
constexpr VirtioNetHdr kPlainHdr{};

iovec Piece(std::span<const uint8_t> p) { return {const_cast<uint8_t*>(p.data()), p.size()}; }

}  // namespace

Result<std::shared_ptr<LinuxTun>> LinuxTun::Create(const std::string& name, int mtu, bool offloads) {
  if (name.size() >= IFNAMSIZ) return Errorf("interface name %q too long", name);
  std::shared_ptr<LinuxTun> t(new LinuxTun());
  int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return netio::ErrnoError("open /dev/net/tun", errno);
  HV_ASSIGN_OR_RETURN(t->fd_, netio::Fd::Adopt(fd));
  // Set up before anyone else can see the descriptor.
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | (offloads ? IFF_VNET_HDR : 0);
  if (ioctl(fd, TUNSETIFF, &ifr) < 0) return netio::ErrnoError("TUNSETIFF", errno);
  t->name_ = ifr.ifr_name;
  if (offloads) {
    unsigned int off = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
    // UDP segmentation where the kernel has it (6.2 on), so that runs of
    // small datagrams are written whole; older kernels refuse the flags.
    const bool uso = ioctl(fd, TUNSETOFFLOAD, off | TUN_F_USO4 | TUN_F_USO6) == 0;
    if (!uso && ioctl(fd, TUNSETOFFLOAD, off) != 0) {
      // Without offloads the header only costs: reopen without it.
      t->Close();
      return Create(name, mtu, false);
    }
    t->vnet_ = true;
    MutexLock l(t->wmu_);
    t->coalescer_ = WriteCoalescer(uso);
  }
  int ctl = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (ctl < 0) return netio::ErrnoError("socket", errno);
  HV_ASSIGN_OR_RETURN(t->ctl_fd_, netio::Fd::Adopt(ctl));
  if (mtu > 0) {
    ifreq m{};
    std::memcpy(m.ifr_name, t->name_.data(), t->name_.size());
    m.ifr_mtu = mtu;
    if (ioctl(ctl, SIOCSIFMTU, &m) < 0) return netio::ErrnoError("SIOCSIFMTU", errno);
  }
  t->rbuf_.resize(kReadBufSize);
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
    HV_ASSIGN_OR_RETURN(t->nl_fd_, netio::Fd::Adopt(nl));
    LinuxTun* raw = t.get();
    t->events_task_ = Go("tun-events", [raw] { raw->WatchEvents(); });
  }
  return t;
}

LinuxTun::~LinuxTun() { Close(); }

void LinuxTun::WatchEvents() {
  int index = 0;
  {
    ifreq ifr{};
    std::memcpy(ifr.ifr_name, name_.data(), name_.size());
    if (!ctl_fd_->With([&](int fd) { return ioctl(fd, SIOCGIFINDEX, &ifr); })) index = ifr.ifr_ifindex;
    if (!ctl_fd_->With([&](int fd) { return ioctl(fd, SIOCGIFFLAGS, &ifr); })) {
      events_.TrySend((ifr.ifr_flags & IFF_UP) ? kTunEventUp : kTunEventDown);
    }
  }
  bool was_up = false;
  std::vector<uint8_t> buf(16384);
  for (;;) {
    auto r = nl_fd_->Do(netio::Fd::Dir::kRead, [&](int fd) { return recv(fd, buf.data(), buf.size(), 0); });
    if (!r.ok()) {
      // Closed; anything else (an overrun notification queue) passes.
      if (Is(r.error(), netio::ErrClosed())) break;
      continue;
    }
    ssize_t n = *r;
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
}

Result<int> LinuxTun::MTU() {
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, name_.data(), name_.size());
  if (Error err = ctl_fd_->With([&](int fd) { return ioctl(fd, SIOCGIFMTU, &ifr); })) {
    return Errorf("SIOCGIFMTU: %w", err);
  }
  return ifr.ifr_mtu;
}

Result<size_t> LinuxTun::Read(std::span<uint8_t* const> bufs, std::span<size_t> sizes, size_t offset) {
  // When the last read emptied the device, asking again before waiting
  // would only cost a system call that finds nothing (per ACK, in a
  // stream of them): go straight to waiting, which returns at once if
  // packets came meanwhile.
  bool wait_first = drained_;
  bool waited = false;
  auto r = fd_->Do(netio::Fd::Dir::kRead, [&](int fd) -> ssize_t {
    if (woken_.exchange(false, std::memory_order_acquire)) return 0;
    if (wait_first) {
      wait_first = false;
      waited = true;
      errno = EAGAIN;
      return -1;
    }
    ssize_t n = ReadSome(fd, bufs, sizes, offset, waited);
    if (n < 0) waited = true;
    return n;
  });
  if (!r.ok()) return Errorf("read tun: %w", r.error());
  return size_t(*r);
}

void LinuxTun::WakeRead() {
  woken_.store(true, std::memory_order_release);
  fd_->Wake(netio::Fd::Dir::kRead);
}

ssize_t LinuxTun::ReadSome(int fd, std::span<uint8_t* const> bufs, std::span<size_t> sizes, size_t offset,
                           bool woke) {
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
    if (n == bufs.size()) {
      drained_ = false;
      return ssize_t(n);
    }
    if (woke && n > 0) {
      // What ended a wait is most often alone (a keystroke, a ping, an
      // ACK): hand it on at once, and look for more on the next call, once
      // it has gone out, not while it waits.
      drained_ = false;
      return ssize_t(n);
    }
    ssize_t r = vnet_ ? read(fd, rbuf_.data(), rbuf_.size()) : read(fd, bufs[n] + offset, 65535);
    if (r < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN && n > 0) {
        drained_ = true;
        return ssize_t(n);
      }
      return -1;  // errno says whether to wait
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
}

Error LinuxTun::WritePacket(std::span<const iovec> pieces) {
  auto r = fd_->Do(netio::Fd::Dir::kWrite, [&](int fd) { return writev(fd, pieces.data(), int(pieces.size())); });
  if (!r.ok()) return Errorf("write tun: %w", r.error());
  return Error();
}

Result<size_t> LinuxTun::Write(std::span<const std::span<uint8_t>> bufs, size_t offset) {
  Error err;
  MutexLock l(wmu_);
  if (!vnet_) {
    for (auto b : bufs) {
      iovec p = Piece(b.subspan(offset));
      Error e = WritePacket({&p, 1});
      if (e && !err) err = e;
    }
  } else {
    pkts_.clear();
    for (auto b : bufs) pkts_.emplace_back(b.data() + offset, b.size() - offset);
    coalescer_.Plan(pkts_, &plan_);
    for (const auto& w : plan_) {
      iov_.clear();
      if (w.count == 1 && offset >= kHdr) {
        // The header goes into the room in front of the packet (pkts_ views
        // bufs, which are ours to write).
        uint8_t* p = const_cast<uint8_t*>(pkts_[w.first].data()) - kHdr;
        std::memset(p, 0, kHdr);
        iov_.push_back({p, pkts_[w.first].size() + kHdr});
      } else if (w.count == 1) {
        iov_.push_back({const_cast<VirtioNetHdr*>(&kPlainHdr), kHdr});
        iov_.push_back(Piece(pkts_[w.first]));
      } else {
        WriteCoalescer::Join(pkts_, w, whdr_.data(), &pieces_);
        for (auto p : pieces_) iov_.push_back(Piece(p));
        joined_writes_.fetch_add(1, std::memory_order_relaxed);
      }
      Error e = WritePacket(iov_);
      if (e && !err) err = e;
    }
  }
  if (err) return err;
  return bufs.size();
}

Error LinuxTun::Close() {
  {
    MutexLock l(mu_);
    if (closed_) return Error();
    closed_ = true;
  }
  // Blocked calls wake; each descriptor closes when its last call returns.
  for (auto* fd : {&fd_, &ctl_fd_, &nl_fd_}) {
    if (*fd) (*fd)->Close();
  }
  events_task_.Join();
  events_.Close();
  return Error();
}

}  // namespace halvern::wireguard
