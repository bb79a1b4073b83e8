#include "platform/pty/pty.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "net/netio/conn.h"

namespace halvern::pty {

Result<std::shared_ptr<Pty>> Pty::Open() {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) return netio::ErrnoError("posix_openpt", errno);
  char name[128];
  if (::grantpt(master) != 0 || ::unlockpt(master) != 0 || ::ptsname_r(master, name, sizeof(name)) != 0) {
    const int err = errno;
    ::close(master);
    return netio::ErrnoError("unlockpt", err);
  }
  const int slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) {
    const int err = errno;
    ::close(master);
    return netio::ErrnoError("open " + std::string(name), err);
  }
  const int flags = ::fcntl(master, F_GETFL);
  if (flags < 0 || ::fcntl(master, F_SETFL, flags | O_NONBLOCK) != 0) {
    const int err = errno;
    ::close(master);
    ::close(slave);
    return netio::ErrnoError("fcntl", err);
  }
  Result<std::shared_ptr<netio::Fd>> fd = netio::Fd::Adopt(master);
  if (!fd.ok()) {
    ::close(slave);
    return fd.error();
  }
  return std::shared_ptr<Pty>(new Pty(std::move(*fd), slave, name));
}

Pty::~Pty() { (void)Close(); }

Error Pty::Resize(uint16_t cols, uint16_t rows) {
  return master_->With([cols, rows](int fd) {
    winsize ws{};
    ws.ws_col = cols;
    ws.ws_row = rows;
    return ::ioctl(fd, TIOCSWINSZ, &ws);
  });
}

Result<size_t> Pty::Read(std::span<uint8_t> buf) {
  Result<ssize_t> n = master_->Do(netio::Fd::Dir::kRead, [buf](int fd) { return ::read(fd, buf.data(), buf.size()); });
  if (!n.ok()) {
    // Linux answers EIO once the last holder of the slave has closed it.
    if (const auto* os = As<netio::OSError>(n.error()); os && os->errno_value() == EIO) return netio::ErrEOF();
    return n.error();
  }
  if (*n == 0) return netio::ErrEOF();
  return static_cast<size_t>(*n);
}

Error Pty::Write(std::span<const uint8_t> data) {
  while (!data.empty()) {
    Result<ssize_t> n =
        master_->Do(netio::Fd::Dir::kWrite, [data](int fd) { return ::write(fd, data.data(), data.size()); });
    if (!n.ok()) return n.error();
    data = data.subspan(static_cast<size_t>(*n));
  }
  return {};
}

Error Pty::Close() {
  CloseSlave();
  Error err = master_->Close();
  return err == netio::ErrClosed() ? Error() : err;
}

int Pty::slave() {
  MutexLock l(mu_);
  return slave_;
}

void Pty::CloseSlave() {
  MutexLock l(mu_);
  if (slave_ >= 0) ::close(slave_);
  slave_ = -1;
}

}  // namespace halvern::pty
