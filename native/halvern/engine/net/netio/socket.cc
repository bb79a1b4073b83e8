/*
 * Implements TCP, Unix and UDP sockets over Fd, which owns the descriptor and runs each system
 * call, waiting for readiness in the given direction. Dialing and listening go from an address to
 * a sockaddr, through NewSocket and then Connect or BindListen, to a connection or listener
 * object. Sockets are non-blocking and close on exec from creation. Deadlines and Close are handed
 * to the shared Fd.
 */
#include "net/netio/socket.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/sprintf.h"
#include "net/netio/fd.h"

namespace halvern::netio {
namespace {

// Starts from a zeroed address, so an unnamed Unix socket yields an empty name.
Addr SockName(const std::shared_ptr<Fd>& fd, bool peer, const char* network) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  Addr a;
  a.network = network;
  (void)fd->With([&](int f) { return peer ? getpeername(f, reinterpret_cast<sockaddr*>(&ss), &len)
                                          : getsockname(f, reinterpret_cast<sockaddr*>(&ss), &len); });
  if (ss.ss_family == AF_UNIX) {
    const auto* sun = reinterpret_cast<const sockaddr_un*>(&ss);
    a.name = sun->sun_path;
  } else {
    a.ip = FromSockaddr(ss);
  }
  return a;
}

// Both addresses are looked up once at construction and kept, so they can be asked for after
// Close. fd_ must stay declared before them, since their initialisers use it.
class StreamConn final : public Conn {
 public:
  StreamConn(std::shared_ptr<Fd> fd, const char* network)
      : fd_(std::move(fd)), local_(SockName(fd_, false, network)), remote_(SockName(fd_, true, network)) {}
  ~StreamConn() override { (void)fd_->Close(); }

  Result<size_t> Read(std::span<uint8_t> buf) override {
    // A recv into an empty buffer could return 0, which below means that the peer finished
    // sending.
    if (buf.empty()) return size_t{0};
    auto r = fd_->Do(Fd::Dir::kRead, [&](int f) { return ::recv(f, buf.data(), buf.size(), 0); });
    if (!r.ok()) return r.error();
    if (*r == 0) return ErrEOF();
    return static_cast<size_t>(*r);
  }
  Result<size_t> Write(std::span<const uint8_t> buf) override {
    size_t done = 0;
    // A send may take only part of the data. If 6000 of 10000 bytes go out, the next round starts
    // at 6000, so a success means that all of buf was accepted.
    while (done < buf.size()) {
      auto r = fd_->Do(Fd::Dir::kWrite, [&](int f) {
        // MSG_NOSIGNAL turns a write to a broken connection into an EPIPE error instead of a
        // SIGPIPE, which by default kills the process.
        return ::send(f, buf.data() + done, buf.size() - done, MSG_NOSIGNAL);
      });
      if (!r.ok()) return done > 0 ? Errorf("write after %d bytes: %w", done, r.error()) : r.error();
      done += static_cast<size_t>(*r);
    }
    return done;
  }
  Error Close() override { return fd_->Close(); }
  Error CloseWrite() override {
    // Shuts down only the sending side; reading can go on.
    return fd_->With([](int f) { return ::shutdown(f, SHUT_WR); });
  }
  Error SetReadDeadline(Time t) override { return fd_->SetDeadline(Fd::Dir::kRead, t); }
  Error SetWriteDeadline(Time t) override { return fd_->SetDeadline(Fd::Dir::kWrite, t); }
  Addr LocalAddr() const override { return local_; }
  Addr RemoteAddr() const override { return remote_; }

 private:
  std::shared_ptr<Fd> fd_;
  Addr local_, remote_;
};

// Hands out accepted sockets as StreamConns. For a Unix listener it also owns the socket's file
// and removes it on Close.
class StreamListener final : public Listener {
 public:
  StreamListener(std::shared_ptr<Fd> fd, const char* network, std::string unlink_path)
      : fd_(std::move(fd)), network_(network), local_(SockName(fd_, false, network)),
        unlink_path_(std::move(unlink_path)) {}
  ~StreamListener() override { (void)Close(); }

  Result<std::shared_ptr<Conn>> Accept() override {
    // A waiting connection makes a listening socket readable, hence the read direction.
    auto r = fd_->Do(Fd::Dir::kRead, [](int f) {
      // On Linux an accepted socket does not inherit these flags from the listener, so they are
      // given here.
      return static_cast<ssize_t>(::accept4(f, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    });
    if (!r.ok()) return r.error();
    const int cfd = static_cast<int>(*r);
    // A Unix listener has only a name, so this keeps the TCP option off its sockets.
    if (local_.ip.IsValid()) {
      const int one = 1;
      setsockopt(cfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    }
    auto fd = Fd::Adopt(cfd);
    if (!fd.ok()) return fd.error();
    return std::shared_ptr<Conn>(std::make_shared<StreamConn>(*fd, network_));
  }
  Error Close() override {
    Error e = fd_->Close();
    // The file is removed only by a Close that succeeded; one that reports an error leaves the
    // path alone.
    if (!e && !unlink_path_.empty()) ::unlink(unlink_path_.c_str());
    return e;
  }
  Addr LocalAddr() const override { return local_; }

 private:
  std::shared_ptr<Fd> fd_;
  const char* network_;
  Addr local_;
  std::string unlink_path_;
};

// Sends and receives whole datagrams, each with its own peer address.
class UDPConn final : public PacketConn {
 public:
  explicit UDPConn(std::shared_ptr<Fd> fd) : fd_(std::move(fd)), local_(SockName(fd_, false, "udp")) {}
  ~UDPConn() override { (void)fd_->Close(); }

  Result<size_t> ReadFrom(std::span<uint8_t> buf, netip::AddrPort* from) override {
    sockaddr_storage ss{};
    auto r = fd_->Do(Fd::Dir::kRead, [&](int f) {
      // Set inside the callback because recvfrom overwrites it, and an attempt may be repeated
      // after a wait.
      socklen_t len = sizeof(ss);
      return ::recvfrom(f, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&ss), &len);
    });
    if (!r.ok()) return r.error();
    if (from != nullptr) *from = FromSockaddr(ss);
    // Zero is a valid result here: an empty datagram, not an end of stream.
    return static_cast<size_t>(*r);
  }
  Result<size_t> WriteTo(std::span<const uint8_t> buf, const netip::AddrPort& to) override {
    sockaddr_storage ss;
    netip::AddrPort dst = to;
    // An IPv6 socket reaches IPv4 peers through mapped addresses.
    if (local_.ip.addr().Is6() && to.addr().Is4()) dst = netip::AddrPort(netip::Addr::From16(to.addr().As16()), to.port());
    const socklen_t len = ToSockaddr(dst, &ss);
    auto r = fd_->Do(Fd::Dir::kWrite, [&](int f) {
      return ::sendto(f, buf.data(), buf.size(), 0, reinterpret_cast<const sockaddr*>(&ss), len);
    });
    if (!r.ok()) return r.error();
    return static_cast<size_t>(*r);
  }
  Error Close() override { return fd_->Close(); }
  Error SetReadDeadline(Time t) override { return fd_->SetDeadline(Fd::Dir::kRead, t); }
  Error SetWriteDeadline(Time t) override { return fd_->SetDeadline(Fd::Dir::kWrite, t); }
  Addr LocalAddr() const override { return local_; }

 private:
  std::shared_ptr<Fd> fd_;
  Addr local_;
};

// The control callback gets the socket before any bind or connect, while options that must precede
// them can still be set. Its error abandons the socket, which is closed by hand because no Fd owns
// it yet.
Result<std::shared_ptr<Fd>> NewSocket(int family, int type, const Control& control = {},
                                      std::string_view address = {}) {
  const int f = ::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (f < 0) return ErrnoError("socket", errno);
  if (control) {
    const char* network = type == SOCK_STREAM ? (family == AF_INET6 ? "tcp6" : "tcp4")
                                              : (family == AF_INET6 ? "udp6" : "udp4");
    if (Error e = control(network, address, f)) {
      ::close(f);
      return e;
    }
  }
  return Fd::Adopt(f);
}

// Connects a stream socket without blocking, under ctx: its deadline becomes the write deadline,
// and its cancellation closes the descriptor, which ends the wait. The callback given to Do starts
// the connect on its first run and looks for the outcome on later ones.
Result<std::shared_ptr<Conn>> Connect(const Context& ctx, int family, const sockaddr* sa, socklen_t len,
                                      const char* network, std::string_view dest, const Control& control = {}) {
  HV_ASSIGN_OR_RETURN(std::shared_ptr<Fd> fd, NewSocket(family, SOCK_STREAM, control, dest));
  if (auto d = ctx.Deadline()) (void)fd->SetDeadline(Fd::Dir::kWrite, *d);
  // The callback holds its own reference to fd, so the Fd is still alive if cancellation comes
  // late.
  auto stop = AfterFunc(ctx, [fd] { (void)fd->Close(); });
  bool started = false;
  auto r = fd->Do(Fd::Dir::kWrite, [&](int f) -> ssize_t {
    if (!started) {
      started = true;
      if (::connect(f, sa, len) == 0) return 0;
      return -1;  // EINPROGRESS: wait for writability
    }
    int err = 0;
    socklen_t el = sizeof(err);
    // An asynchronous connect leaves its failure in SO_ERROR; copying it to errno reports it as if
    // the call itself had failed.
    getsockopt(f, SOL_SOCKET, SO_ERROR, &err, &el);
    if (err != 0) {
      errno = err;
      return -1;
    }
    // A wake-up that is not writability (a deadline change, say) finds no
    // error while a TCP connect is still under way: only a peer makes it done.
    sockaddr_storage peer;
    socklen_t peer_len = sizeof(peer);
    if (family != AF_UNIX && getpeername(f, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) {
      errno = EINPROGRESS;
      return -1;
    }
    return 0;
  });
  // Stopped before the connection is handed out, so a later cancellation of ctx does not close it.
  // ctx.Err() is then asked first: a dial that was cancelled reports that, not the closed
  // descriptor it caused.
  stop();
  if (Error e = ctx.Err()) return Errorf("dial %s %s: %w", network, dest, e);
  if (!r.ok()) return Errorf("dial %s %s: %w", network, dest, r.error());
  (void)fd->SetDeadline(Fd::Dir::kWrite, Time());
  // The dial's deadline is cleared by now, or it would also cut off later writes. TCP_NODELAY
  // sends small writes without waiting for earlier data to be acknowledged.
  if (family != AF_UNIX) {
    (void)fd->With([](int f) {
      const int one = 1;
      return setsockopt(f, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    });
  }
  return std::shared_ptr<Conn>(std::make_shared<StreamConn>(fd, network));
}

// Binds the socket and, for stream sockets, starts listening with the largest backlog the system
// offers.
Error BindListen(const std::shared_ptr<Fd>& fd, const sockaddr* sa, socklen_t len, bool listen) {
  return fd->With([&](int f) {
    // A TCP listener may take its port back while old connections linger in
    // TIME_WAIT. A UDP socket must not: SO_REUSEADDR lets another socket of
    // any process bind the same port (a port-0 bind may even be handed one
    // in use), and the more specific bind then takes the other's datagrams.
    const int one = 1;
    if (listen && sa->sa_family != AF_UNIX) setsockopt(f, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (::bind(f, sa, len) != 0) return -1;
    return listen ? ::listen(f, SOMAXCONN) : 0;
  });
}

Result<sockaddr_un> UnixAddr(const std::string& path) {
  sockaddr_un sun{};
  sun.sun_family = AF_UNIX;
  // The length must stay below the size of sun_path, so that at least one zero of the cleared
  // struct ends the name. With Linux's 108 bytes, 107 characters still fit.
  if (path.empty() || path.size() >= sizeof(sun.sun_path)) return Errorf("unix socket path too long: %q", path);
  std::memcpy(sun.sun_path, path.data(), path.size());
  return sun;
}

}  // namespace

Result<std::shared_ptr<Conn>> DialTCP(const Context& ctx, const netip::AddrPort& to, const Control& control) {
  if (!to.IsValid()) return Errorf("dial tcp: invalid address");
  sockaddr_storage ss;
  // ToSockaddr fills in the family too, which then selects an IPv4 or IPv6 socket.
  const socklen_t len = ToSockaddr(to, &ss);
  return Connect(ctx, ss.ss_family, reinterpret_cast<const sockaddr*>(&ss), len, "tcp", to.String(), control);
}

Result<std::shared_ptr<Listener>> ListenTCP(const netip::AddrPort& at, const Control& control) {
  sockaddr_storage ss;
  const socklen_t len = ToSockaddr(at, &ss);
  HV_ASSIGN_OR_RETURN(std::shared_ptr<Fd> fd, NewSocket(ss.ss_family, SOCK_STREAM, control, at.String()));
  if (Error e = BindListen(fd, reinterpret_cast<const sockaddr*>(&ss), len, true)) {
    return Errorf("listen tcp %s: %w", at.String(), e);
  }
  // The empty path means that Close has no file to remove.
  return std::shared_ptr<Listener>(std::make_shared<StreamListener>(fd, "tcp", ""));
}

Result<std::shared_ptr<Conn>> DialUnix(const Context& ctx, const std::string& path) {
  HV_ASSIGN_OR_RETURN(sockaddr_un sun, UnixAddr(path));
  // A Unix dial passes no control callback, and Connect skips its TCP steps for this family.
  return Connect(ctx, AF_UNIX, reinterpret_cast<const sockaddr*>(&sun), sizeof(sun), "unix", path);
}

Result<std::shared_ptr<Listener>> ListenUnix(const std::string& path) {
  HV_ASSIGN_OR_RETURN(sockaddr_un sun, UnixAddr(path));
  HV_ASSIGN_OR_RETURN(std::shared_ptr<Fd> fd, NewSocket(AF_UNIX, SOCK_STREAM));
  // Binding creates the socket file and fails if the path already exists; nothing is removed
  // beforehand.
  if (Error e = BindListen(fd, reinterpret_cast<const sockaddr*>(&sun), sizeof(sun), true)) {
    return Errorf("listen unix %s: %w", path, e);
  }
  // The listener gets the path only after a successful bind, so a failed call does not delete a
  // file it did not make.
  return std::shared_ptr<Listener>(std::make_shared<StreamListener>(fd, "unix", path));
}

Result<std::shared_ptr<PacketConn>> ListenUDP(const netip::AddrPort& at, const Control& control) {
  sockaddr_storage ss;
  const socklen_t len = ToSockaddr(at, &ss);
  HV_ASSIGN_OR_RETURN(std::shared_ptr<Fd> fd, NewSocket(ss.ss_family, SOCK_DGRAM, control, at.String()));
  // With false the socket is only bound: it needs no listen, and the address is not marked for
  // reuse.
  if (Error e = BindListen(fd, reinterpret_cast<const sockaddr*>(&ss), len, false)) {
    return Errorf("listen udp %s: %w", at.String(), e);
  }
  return std::shared_ptr<PacketConn>(std::make_shared<UDPConn>(fd));
}

}  // namespace halvern::netio
