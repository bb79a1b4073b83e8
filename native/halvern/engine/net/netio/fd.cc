#include "net/netio/fd.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/sprintf.h"
#include "net/netio/conn.h"
#include "net/netio/open_file_limit.h"

namespace halvern::netio {

namespace {
std::atomic<size_t> open_fds{0};
}  // namespace

std::string OSError::Message() const { return op_ + ": " + std::strerror(errno_); }

Error ErrnoError(std::string_view op, int err) { return MakeError<OSError>(std::string(op), err); }

Result<std::shared_ptr<Fd>> Fd::Adopt(int fd) {
  const int r = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  const int w = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (r < 0 || w < 0) {
    const int err = errno;
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
    ::close(fd);
    return ErrnoError("eventfd", err);
  }
  open_fds.fetch_add(1, std::memory_order_relaxed);
  return std::shared_ptr<Fd>(new Fd(fd, r, w));
}

size_t OpenFds() { return open_fds.load(std::memory_order_relaxed); }

Fd::~Fd() {
  open_fds.fetch_sub(1, std::memory_order_relaxed);
  bool close_fd;
  {
    MutexLock lk(mu_);
    close_fd = !fd_closed_;
  }
  if (close_fd) ::close(fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

void Fd::Raise(int efd) {
  const uint64_t one = 1;
  (void)!::write(efd, &one, sizeof(one));
}

void Fd::Drain(int efd) {
  uint64_t v;
  (void)!::read(efd, &v, sizeof(v));
}

bool Fd::Acquire() {
  MutexLock lk(mu_);
  if (closed_) return false;
  ++users_;
  return true;
}

void Fd::Release() {
  MutexLock lk(mu_);
  if (--users_ == 0 && closed_) CloseDescriptorLocked();
}

// Under mu_, so that a waiter seeing fd_closed_ knows the address is free.
void Fd::CloseDescriptorLocked() {
  if (fd_closed_) return;
  ::close(fd_);
  fd_closed_ = true;
  fd_closed_cv_.SignalAll();
}

Error Fd::Close() {
  {
    MutexLock lk(mu_);
    if (closed_) return ErrClosed();
    closed_ = true;
    if (users_ == 0) CloseDescriptorLocked();
  }
  Raise(wake_[0]);
  Raise(wake_[1]);
  return Error();
}

Error Fd::CloseAndWait() {
  Error err = Close();
  MutexLock lk(mu_);
  fd_closed_cv_.Wait(mu_, [this]() HV_REQUIRES(mu_) { return fd_closed_; });
  return err;
}

Error Fd::SetDeadline(Dir dir, Time t) {
  const int d = static_cast<int>(dir);
  {
    MutexLock lk(mu_);
    if (closed_) return ErrClosed();
    deadline_[d] = t;
  }
  Raise(wake_[d]);
  return Error();
}

Error Fd::With(const std::function<int(int fd)>& f) {
  if (!Acquire()) return ErrClosed();
  const int r = f(fd_);
  const int err = errno;
  Release();
  if (r < 0) return ErrnoError("socket", err);
  return Error();
}

Result<ssize_t> Fd::Do(Dir dir, const std::function<ssize_t(int fd)>& op) {
  const int d = static_cast<int>(dir);
  MutexLock op_lock(op_mu_[d]);
  if (!Acquire()) return ErrClosed();
  struct Releaser {
    Fd* f;
    ~Releaser() { f->Release(); }
  } releaser{this};
  for (;;) {
    Time deadline;
    {
      MutexLock lk(mu_);
      if (closed_) return ErrClosed();
      deadline = deadline_[d];
    }
    timespec ts{};
    timespec* tsp = nullptr;
    if (!deadline.IsZero()) {
      const Duration left = deadline.Sub(Time::Now());
      if (left <= Duration::zero()) return ErrTimeout();
      ts.tv_sec = static_cast<time_t>(left.count() / 1000000000);
      ts.tv_nsec = static_cast<long>(left.count() % 1000000000);
      tsp = &ts;
    }
    const ssize_t n = op(fd_);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINPROGRESS) return ErrnoError("io", errno);
    pollfd pfds[2] = {{fd_, static_cast<short>(dir == Dir::kRead ? POLLIN : POLLOUT), 0},
                      {wake_[d], POLLIN, 0}};
    const int pr = ppoll(pfds, 2, tsp, nullptr);
    if (pr < 0 && errno != EINTR) return ErrnoError("poll", errno);
    if (pr > 0 && (pfds[1].revents & POLLIN)) Drain(wake_[d]);
  }
}

socklen_t ToSockaddr(const netip::AddrPort& ap, sockaddr_storage* ss) {
  std::memset(ss, 0, sizeof(*ss));
  const netip::Addr& a = ap.addr();
  if (a.Is4()) {
    auto* sin = reinterpret_cast<sockaddr_in*>(ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(ap.port());
    const auto b = a.As4();
    std::memcpy(&sin->sin_addr, b.data(), 4);
    return sizeof(sockaddr_in);
  }
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(ss);
  sin6->sin6_family = AF_INET6;
  sin6->sin6_port = htons(ap.port());
  const auto b = a.As16();
  std::memcpy(&sin6->sin6_addr, b.data(), 16);
  if (!a.Zone().empty()) sin6->sin6_scope_id = if_nametoindex(std::string(a.Zone()).c_str());
  return sizeof(sockaddr_in6);
}

netip::AddrPort FromSockaddr(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(&ss);
    std::array<uint8_t, 4> b;
    std::memcpy(b.data(), &sin->sin_addr, 4);
    return netip::AddrPort(netip::Addr::From4(b), ntohs(sin->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), &sin6->sin6_addr, 16);
    netip::Addr a = netip::Addr::From16(b);
    if (sin6->sin6_scope_id != 0) {
      char name[IF_NAMESIZE] = {};
      if (if_indextoname(sin6->sin6_scope_id, name) != nullptr) a = a.WithZone(name);
    }
    return netip::AddrPort(a, ntohs(sin6->sin6_port));
  }
  return {};
}

}  // namespace halvern::netio
