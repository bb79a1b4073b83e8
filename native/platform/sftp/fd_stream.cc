#include "platform/sftp/fd_stream.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "net/netio/fd.h"

namespace halvern::sftp {
namespace {

class Stream final : public netio::Conn {
 public:
  Stream(std::shared_ptr<netio::Fd> in, std::shared_ptr<netio::Fd> out) : in_(std::move(in)), out_(std::move(out)) {}
  ~Stream() override { (void)Close(); }

  Result<size_t> Read(std::span<uint8_t> buf) override {
    if (buf.empty()) return size_t{0};
    auto r = in_->Do(netio::Fd::Dir::kRead, [&](int f) { return ::read(f, buf.data(), buf.size()); });
    if (!r.ok()) return r.error();
    if (*r == 0) return netio::ErrEOF();
    return static_cast<size_t>(*r);
  }
  Result<size_t> Write(std::span<const uint8_t> buf) override {
    size_t done = 0;
    while (done < buf.size()) {
      auto r = out_->Do(netio::Fd::Dir::kWrite, [&](int f) {
        // A socket's peer that has gone is an error here, not SIGPIPE.
        const ssize_t n = ::send(f, buf.data() + done, buf.size() - done, MSG_NOSIGNAL);
        return n < 0 && errno == ENOTSOCK ? ::write(f, buf.data() + done, buf.size() - done) : n;
      });
      if (!r.ok()) return r.error();
      done += static_cast<size_t>(*r);
    }
    return done;
  }
  using Conn::Write;
  Error Close() override {
    Error in = in_->Close();
    Error out = out_->Close();
    return in ? in : out;
  }
  Error CloseWrite() override { return out_->Close(); }
  Error SetReadDeadline(Time t) override { return in_->SetDeadline(netio::Fd::Dir::kRead, t); }
  Error SetWriteDeadline(Time t) override { return out_->SetDeadline(netio::Fd::Dir::kWrite, t); }
  netio::Addr LocalAddr() const override { return {"pipe", {}, "local"}; }
  netio::Addr RemoteAddr() const override { return {"pipe", {}, "remote"}; }

 private:
  std::shared_ptr<netio::Fd> in_, out_;
};

Result<std::shared_ptr<netio::Fd>> AdoptNonBlocking(int fd) {
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0) {
    const int err = errno;
    ::close(fd);
    return netio::ErrnoError("fcntl", err);
  }
  return netio::Fd::Adopt(fd);
}

}  // namespace

Result<std::shared_ptr<netio::Conn>> FdStream(int read_fd, int write_fd) {
  if (read_fd == write_fd) {
    const int dup = ::fcntl(read_fd, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) {
      const int err = errno;
      ::close(read_fd);
      return netio::ErrnoError("dup", err);
    }
    write_fd = dup;
  }
  auto out = AdoptNonBlocking(write_fd);
  if (!out.ok()) {
    ::close(read_fd);
    return out.error();
  }
  HV_ASSIGN_OR_RETURN(std::shared_ptr<netio::Fd> in, AdoptNonBlocking(read_fd));
  return std::shared_ptr<netio::Conn>(std::make_shared<Stream>(std::move(in), *out));
}

}  // namespace halvern::sftp
