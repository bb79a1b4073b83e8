#include "net/qvdial/udp_conn.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/sprintf.h"
#include "net/netio/fd.h"

namespace halvern::qvdial {
namespace {

netio::Addr SockName(int fd, bool peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  const int r = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                     : ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return netio::Addr{"udp", r == 0 ? netio::FromSockaddr(ss) : netip::AddrPort(), {}};
}

class UDPConn final : public netio::Conn {
 public:
  UDPConn(std::shared_ptr<netio::Fd> fd, netio::Addr local, netio::Addr remote)
      : fd_(std::move(fd)), local_(std::move(local)), remote_(std::move(remote)) {}
  ~UDPConn() override { (void)fd_->Close(); }

  Result<size_t> Read(std::span<uint8_t> buf) override {
    HV_ASSIGN_OR_RETURN(ssize_t n,
                        fd_->Do(netio::Fd::Dir::kRead, [&](int f) { return ::recv(f, buf.data(), buf.size(), 0); }));
    return static_cast<size_t>(n);
  }
  Result<size_t> Write(std::span<const uint8_t> buf) override {
    HV_ASSIGN_OR_RETURN(ssize_t n, fd_->Do(netio::Fd::Dir::kWrite, [&](int f) {
                          return ::send(f, buf.data(), buf.size(), MSG_NOSIGNAL);
                        }));
    return static_cast<size_t>(n);
  }
  Error Close() override { return fd_->Close(); }
  // Datagrams have no half-close.
  Error CloseWrite() override { return {}; }
  Error SetReadDeadline(Time t) override { return fd_->SetDeadline(netio::Fd::Dir::kRead, t); }
  Error SetWriteDeadline(Time t) override { return fd_->SetDeadline(netio::Fd::Dir::kWrite, t); }
  netio::Addr LocalAddr() const override { return local_; }
  netio::Addr RemoteAddr() const override { return remote_; }

 private:
  std::shared_ptr<netio::Fd> fd_;
  netio::Addr local_, remote_;
};

}  // namespace

Result<std::shared_ptr<netio::Conn>> DialUDP(const Context& ctx, std::string_view network, std::string_view address,
                                             const netio::Control& control) {
  if (network != "udp" && network != "udp4" && network != "udp6") {
    return Errorf("dial %s %s: unsupported network", network, address);
  }
  HV_RETURN_IF_ERROR(ctx.Err());
  auto to = netip::ParseAddrPort(address);
  if (!to.ok()) return Errorf("dial %s %s: %w", network, address, to.error());
  const netip::AddrPort dest(to->addr().Unmap(), to->port());
  const bool v4 = dest.addr().Is4();
  if ((network == "udp4" && !v4) || (network == "udp6" && v4)) {
    return Errorf("dial %s %s: address family mismatch", network, address);
  }
  const int f = ::socket(v4 ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (f < 0) return Errorf("dial %s %s: socket: %s", network, address, std::strerror(errno));
  if (control) {
    if (Error e = control(v4 ? "udp4" : "udp6", address, f)) {
      ::close(f);
      return e;
    }
  }
  sockaddr_storage ss{};
  const socklen_t len = netio::ToSockaddr(dest, &ss);
  if (::connect(f, reinterpret_cast<const sockaddr*>(&ss), len) != 0) {
    const int err = errno;
    ::close(f);
    return Errorf("dial %s %s: connect: %s", network, address, std::strerror(err));
  }
  netio::Addr local = SockName(f, false), remote = SockName(f, true);
  HV_ASSIGN_OR_RETURN(auto fd, netio::Fd::Adopt(f));
  return std::shared_ptr<netio::Conn>(std::make_shared<UDPConn>(std::move(fd), std::move(local), std::move(remote)));
}

}  // namespace halvern::qvdial
