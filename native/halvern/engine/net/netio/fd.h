// File: net/netio/fd.h
//
// A non-blocking OS descriptor shared by the socket implementations. Blocking
// operations wait in ppoll on the descriptor and on a per-direction eventfd
// that Close and deadline changes raise. The descriptor is closed only when
// no operation is using it, so another task's blocked read can never touch a
// descriptor number that the process has reused.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/mutex.h"
#include "base/result.h"
#include "base/time.h"
#include "net/netip/netip.h"

namespace halvern::netio {

class Fd {
 public:
  // Takes ownership of a descriptor already set to non-blocking.
  static Result<std::shared_ptr<Fd>> Adopt(int fd);
  ~Fd();
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  enum class Dir { kRead, kWrite };

  // Runs op (a non-blocking syscall returning >= 0 or -1 with errno) until it
  // stops failing with EAGAIN, waiting for readiness in between. Returns the
  // syscall's result, ErrClosed(), ErrTimeout() or the errno as an error.
  Result<ssize_t> Do(Dir dir, const std::function<ssize_t(int fd)>& op) HV_EXCLUDES(mu_);
  Error SetDeadline(Dir dir, Time t) HV_EXCLUDES(mu_);
  // Makes a Do of that direction that waits run its op again, or else the
  // next Do's first wait return at once.
  void Wake(Dir dir) { Raise(wake_[static_cast<int>(dir)]); }
  // Marks closed and wakes waiters; the descriptor is closed when the last
  // operation returns. ErrClosed() when already closed.
  Error Close() HV_EXCLUDES(mu_);
  // Close, then waits for the last operation to return and the descriptor
  // to be closed, so that its address can be bound again at once. Never
  // from within an operation on this descriptor.
  Error CloseAndWait() HV_EXCLUDES(mu_);
  // Runs f with the descriptor unless closed (for setsockopt, shutdown, ...).
  Error With(const std::function<int(int fd)>& f) HV_EXCLUDES(mu_);

 private:
  Fd(int fd, int rwake, int wwake) : fd_(fd), wake_{rwake, wwake} {}
  bool Acquire() HV_EXCLUDES(mu_);
  void Release() HV_EXCLUDES(mu_);
  void Raise(int efd);
  void Drain(int efd);
  void CloseDescriptorLocked() HV_REQUIRES(mu_);

  const int fd_;
  const int wake_[2];
  Mutex mu_;
  bool closed_ HV_GUARDED_BY(mu_) = false;
  int users_ HV_GUARDED_BY(mu_) = 0;
  bool fd_closed_ HV_GUARDED_BY(mu_) = false;
  CondVar fd_closed_cv_;
  Time deadline_[2] HV_GUARDED_BY(mu_);
  // One operation per direction at a time, as the wake eventfd is drained
  // by the waiter.
  Mutex op_mu_[2];
};

// Converts between addresses and socket addresses.
socklen_t ToSockaddr(const netip::AddrPort& ap, sockaddr_storage* ss);
netip::AddrPort FromSockaddr(const sockaddr_storage& ss);

// An OS error number with the operation that failed; callers classify
// socket errors by the number (As<OSError>).
class OSError final : public ErrorImpl {
 public:
  OSError(std::string op, int err) : op_(std::move(op)), errno_(err) {}
  std::string Message() const override;
  int errno_value() const { return errno_; }

 private:
  std::string op_;
  int errno_;
};

// An error from errno with the operation's name: "<op>: <strerror>".
Error ErrnoError(std::string_view op, int err);

}  // namespace halvern::netio
