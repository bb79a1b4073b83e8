#include "platform/tcpip/tun_link.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/sprintf.h"
#include "platform/tcpip/errors.h"

namespace halvern::tcpip {

Result<std::shared_ptr<TunLink>> TunLink::Open(const std::string& name, uint32_t mtu) {
  if (name.size() >= IFNAMSIZ) return Errorf("tun: interface name %q too long", name);
  const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Errorf("tun: open /dev/net/tun: %s", std::string(strerror(errno)));
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
    const int e = errno;
    ::close(fd);
    return Errorf("tun: TUNSETIFF %s: %s", name, std::string(strerror(e)));
  }
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    ::close(fd);
    return Errorf("tun: eventfd: %s", std::string(strerror(errno)));
  }
  return std::shared_ptr<TunLink>(new TunLink(fd, wake, ifr.ifr_name, mtu));
}

TunLink::~TunLink() {
  Close();
  reader_.Join();
  ::close(fd_);
  ::close(wake_);
}

void TunLink::Attach(NetworkDispatcher* d) {
  {
    WriterLock lk(attach_mu_);
    dispatcher_ = d;
  }
  MutexLock lk(mu_);
  if (d != nullptr && !started_ && !closed_) {
    started_ = true;
    reader_ = Go("tun-read", [this] { ReadLoop(); });
  }
}

void TunLink::Close() {
  {
    MutexLock lk(mu_);
    if (closed_) return;
    closed_ = true;
  }
  const uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
}

void TunLink::ReadLoop() {
  for (;;) {
    PacketBufferPtr p = NewPacketBuffer(mtu_, 0);
    ssize_t n;
    for (;;) {
      n = ::read(fd_, p->data(), p->tailroom());
      if (n >= 0 || errno != EAGAIN) break;
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents != 0) return;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (n == 0) continue;
    p->Append(static_cast<size_t>(n));
    read_packets_.fetch_add(1, std::memory_order_relaxed);
    ReaderLock lk(attach_mu_);
    if (dispatcher_ != nullptr) dispatcher_->DeliverNetworkPacket(0, p);
  }
}

Result<size_t> TunLink::WritePackets(std::span<const PacketBufferPtr> pkts) {
  size_t n = 0;
  for (const auto& p : pkts) {
    for (;;) {
      const ssize_t w = ::write(fd_, p->data(), p->size());
      if (w >= 0) break;
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        // The device queue is full: wait for room rather than drop.
        pollfd fd{fd_, POLLOUT, 0};
        ::poll(&fd, 1, 100);
        continue;
      }
      // The interface is down or gone; the packet is lost as on a wire.
      if (n == 0 && errno == EBADF) return ErrClosedForSend();
      break;
    }
    ++n;
  }
  return n;
}

}  // namespace halvern::tcpip
