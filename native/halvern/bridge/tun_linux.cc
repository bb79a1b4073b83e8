#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/sprintf.h"
#include "halvern/bridge/tun.h"
#include "platform/tun/tun.h"
#include "platform/wireguard/tun.h"

namespace halvern::bridge {
namespace {

Error ErrnoError(int e) { return Error::New(std::strerror(e)); }

// A TUN device over a plain descriptor: one packet per read or write, no
// offloads. Close wakes a blocked Read through an eventfd.
class FdTun final : public wireguard::Tun {
 public:
  FdTun(int fd, std::string name, int wake) : fd_(fd), wake_(wake), name_(std::move(name)) {
    events_.TrySend(wireguard::kTunEventUp);
  }
  ~FdTun() override {
    Close();
    ::close(wake_);
  }

  Result<size_t> Read(std::span<uint8_t* const> bufs, std::span<size_t> sizes, size_t offset) override {
    if (bufs.empty()) return size_t{0};
    for (;;) {
      if (closed_.load()) return Error::New("tun closed");
      if (woken_.exchange(false)) return size_t{0};
      ssize_t n = ::read(fd_, bufs[0] + offset, 65535);
      if (n >= 0) {
        sizes[0] = static_cast<size_t>(n);
        return size_t{1};
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return Errorf("read tun: %w", ErrnoError(errno));
      struct pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      ::poll(p, 2, -1);
      // Close sets closed_ before it raises the eventfd, so draining it
      // loses nothing: the loop's first check sees the close.
      if (p[1].revents & POLLIN) {
        uint64_t v;
        (void)!::read(wake_, &v, sizeof v);
      }
    }
  }

  void WakeRead() override {
    woken_.store(true);
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }

  Result<size_t> Write(std::span<const std::span<uint8_t>> bufs, size_t offset) override {
    size_t done = 0;
    for (const auto& b : bufs) {
      if (b.size() < offset) continue;
      for (;;) {
        ssize_t n = ::write(fd_, b.data() + offset, b.size() - offset);
        if (n >= 0) break;
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {
          struct pollfd p = {fd_, POLLOUT, 0};
          ::poll(&p, 1, 100);
          continue;
        }
        return Errorf("write tun: %w", ErrnoError(errno));
      }
      ++done;
    }
    return done;
  }

  Result<int> MTU() override {
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return ErrnoError(errno);
    struct ifreq ifr {};
    std::strncpy(ifr.ifr_name, name_.c_str(), IFNAMSIZ - 1);
    const int rc = ::ioctl(s, SIOCGIFMTU, &ifr);
    const int e = errno;
    ::close(s);
    if (rc < 0) return ErrnoError(e);
    return ifr.ifr_mtu;
  }
  Result<std::string> Name() override { return name_; }
  Chan<int> Events() override { return events_; }
  size_t BatchSize() override { return 1; }
  Error Close() override {
    if (closed_.exchange(true)) return {};
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    ::close(fd_);
    events_.Close();
    return {};
  }

 private:
  const int fd_;
  const int wake_;
  const std::string name_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> woken_{false};
  Chan<int> events_{1};
};

}  // namespace

Result<std::shared_ptr<wireguard::Tun>> AdoptTUN(int fd, int32_t mtu) {
  // A descriptor that is not open (F_GETFL fails) is not closed: the number
  // may belong to someone else by now.
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0) return Errorf("wrap fd %d", fd);
  if (::fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0) {
    const int e = errno;
    ::close(fd);
    return Errorf("set nonblock on tun fd %d: %w", fd, ErrnoError(e));
  }
  Result<std::string> name = tun::InterfaceName(fd);
  if (!name.ok()) {
    ::close(fd);
    return Errorf("create tun device from fd %d: %w", fd, name.error());
  }
  if (mtu > 0) {
    if (Error err = tun::SetMTU(*name, mtu)) {
      ::close(fd);
      return Errorf("create tun device from fd %d: %w", fd, err);
    }
  }
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    ::close(fd);
    return Errorf("create tun device from fd %d: %w", fd, ErrnoError(errno));
  }
  return std::shared_ptr<wireguard::Tun>(std::make_shared<FdTun>(fd, *name, wake));
}

Result<std::shared_ptr<wireguard::Tun>> CreateNativeTUN(int32_t mtu) {
  Result<int> fd = tun::OpenNativeTUN(mtu);
  if (!fd.ok()) return Errorf("create tun %q (mtu %d): %w", tun::kNamePattern, mtu, fd.error());
  Result<std::shared_ptr<wireguard::Tun>> t = AdoptTUN(*fd, 0);
  if (!t.ok()) return Errorf("create tun %q (mtu %d): %w", tun::kNamePattern, mtu, t.error());
  return t;
}

}  // namespace halvern::bridge
