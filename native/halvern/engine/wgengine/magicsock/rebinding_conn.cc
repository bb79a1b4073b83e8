/*
 * Keeps one UDP socket usable by concurrent readers and writers while it is being swapped. Bind
 * holds mu_ from closing the old socket until the next one is installed, whereas the data path
 * copies its pointer from a cell under cell_mu_, so picking a socket doesn't wait for a bind. An
 * operation that fails asks Replacement for a newer socket; that call takes mu_ and so waits for
 * the bind to finish, and null makes the error final. A socket is backed by a descriptor, by a
 * listener's PacketConn or, as a placeholder, by an eventfd, and the operations branch on which it
 * is.
 */
#include "wgengine/magicsock/rebinding_conn.h"

#include <errno.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "net/netio/conn.h"
#include "net/sockopts/sockopts.h"
#include "platform/wireguard/udp_batch.h"

namespace halvern::magicsock {
namespace {

// 7 MiB, or 7340032 bytes, asked for in each direction.
constexpr int kSocketBufferSize = 7 << 20;
constexpr size_t kGeneveHeaderLength = packet::kGeneveFixedHeaderLength;

}  // namespace

const Error& ErrNilPConn() {
  // Allocated once and not freed, so the returned reference stays valid even while other statics
  // are destroyed at exit.
  static const Error& e = *new Error(Error::New("nil pconn"));
  return e;
}

const Error& ErrUnsupportedConnType() {
  static const Error& e = *new Error(Error::New("unsupported connection type"));
  return e;
}

// For example, (4000, 5000, true) gives {4000, 5000, 0}, (4000, 4000, true) gives {4000, 0} and
// (0, 5000, false) gives {0}. The closing 0 lets the kernel choose. Comparing with the last entry
// is enough, because the nonzero ports come first.
std::vector<uint16_t> CandidatePorts(uint16_t preferred, uint16_t current, bool keep_current) {
  std::vector<uint16_t> ports;
  auto add = [&](uint16_t p) {
    if (ports.empty() || ports.back() != p) ports.push_back(p);
  };
  if (preferred != 0) add(preferred);
  if (keep_current && current != 0) add(current);
  add(0);
  return ports;
}

RebindingUDPConn::~RebindingUDPConn() { Close(); }

// The copied pointer keeps the Socket object alive for the caller even if a bind replaces it
// meanwhile.
std::shared_ptr<RebindingUDPConn::Socket> RebindingUDPConn::Current() const {
  MutexLock l(cell_mu_);
  return cell_;
}

std::shared_ptr<RebindingUDPConn::Socket> RebindingUDPConn::Replacement(const std::shared_ptr<Socket>& s) const {
  MutexLock l(mu_);
  // After a plain Close pconn_ is still `s`, so the caller gets null and reports its error instead
  // of retrying.
  return pconn_ == s ? nullptr : pconn_;
}

void RebindingUDPConn::InstallLocked(std::shared_ptr<Socket> s) {
  pconn_ = s;
  // cell_mu_ is taken inside mu_; taking them the other way round elsewhere could deadlock.
  MutexLock l(cell_mu_);
  cell_ = std::move(s);
}

// Leaves pconn_ in place, so the caller has to install a successor before it releases mu_.
void RebindingUDPConn::CloseLocked() {
  if (!pconn_) return;
  if (pconn_->pc) {
    pconn_->pc->Close();
  } else {
    pconn_->fd->CloseAndWait();
  }
}

Result<std::shared_ptr<RebindingUDPConn::Socket>> RebindingUDPConn::Listen(uint16_t port,
                                                                         const BindOptions& opts) const {
  if (opts.listener) return ListenWith(*opts.listener, port);
  const bool v6 = family_ == AF_INET6;
  const char* network = v6 ? "udp6" : "udp4";
  int fd = socket(family_, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return netio::ErrnoError("socket", errno);
  HV_ASSIGN_OR_RETURN(auto owned, netio::Fd::Adopt(fd));
  int one = 1;
  // Without this, an IPv6 wildcard socket can also claim the IPv4 side of its port, and the two
  // families couldn't share a port number. It has to be set before bind.
  if (v6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  std::string address = ":" + std::to_string(port);
  if (opts.control) HV_RETURN_IF_ERROR(opts.control(network, address, fd));
  sockaddr_storage ss{};
  socklen_t len = netio::ToSockaddr(netip::AddrPort(v6 ? netip::Addr::IPv6Unspecified() : netip::Addr::IPv4Unspecified(), port), &ss);
  if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return netio::ErrnoError("bind", errno);
  len = sizeof ss;
  // With port 0 the kernel has just chosen one; reading the address back gives the number kept in
  // s->port.
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return netio::ErrnoError("getsockname", errno);
  for (auto [dir, name] : {std::pair{sockopts::BufferDirection::kRead, "read"},
                           std::pair{sockopts::BufferDirection::kWrite, "write"}}) {
    // Buffer sizes are best effort: a failure or a cap is logged and the bind goes on. A failing
    // dont_fragment below gives up on this port instead.
    auto r = sockopts::SetBufferSize(fd, dir, kSocketBufferSize);
    if (!r.ok()) {
      opts.logf("magicsock: failed to set UDP %v buffer size to %d: %v", name, kSocketBufferSize, r.error());
    } else if (*r == sockopts::BufferSizeSet::kCapped) {
      opts.logf("magicsock: UDP %v buffer size capped by the system (asked for %d)", name, kSocketBufferSize);
    }
  }
  if (opts.dont_fragment) HV_RETURN_IF_ERROR(sockopts::SetDontFragment(fd, family_, true));
  wireguard::EnableUdpGro(fd);
  auto s = std::make_shared<Socket>();
  s->fd = std::move(owned);
  s->port = netio::FromSockaddr(ss).port();
  // Kept per socket, so a replacement starts from its own probe and not from what was found on the
  // old one.
  s->gso = wireguard::UdpGsoAvailable(fd);
  return s;
}

// Of the bind options only the port matters here: the control hook, buffer sizes and dont_fragment
// need a descriptor, which a listener's connection doesn't offer.
Result<std::shared_ptr<RebindingUDPConn::Socket>> RebindingUDPConn::ListenWith(nettype::PacketListener& l,
                                                                             uint16_t port) const {
  HV_ASSIGN_OR_RETURN(auto pc, l.ListenPacket(Background(), family_ == AF_INET6 ? "udp6" : "udp4",
                                              ":" + std::to_string(port)));
  auto s = std::make_shared<Socket>();
  s->port = pc->LocalAddr().ip.port();
  s->pc = std::move(pc);
  return s;
}

Error RebindingUDPConn::Bind(const BindOptions& opts) {
  const char* network = family_ == AF_INET6 ? "udp6" : "udp4";
  MutexLock l(mu_);
  // Undoes an earlier Close, so that Port reports the new socket.
  closed_ = false;
  // The old socket goes first, and is closed once the readers it wakes have
  // let go of it, so its port is free to be taken again.
  CloseLocked();
  // An empty list falls straight through to the placeholder, which is how BindPlaceholder works.
  for (uint16_t port : opts.ports) {
    auto s = Listen(port, opts);
    if (!s.ok()) {
      opts.logf("magicsock: unable to bind %v port %d: %v", network, port, s.error());
      continue;
    }
    if (opts.log_binds) opts.logf("magicsock: bindSocket: successfully listened %v port %d", network, port);
    InstallLocked(std::move(*s));
    return Error();
  }
  auto ph = std::make_shared<Socket>();
  ph->placeholder = true;
  // The eventfd starts at zero and is not written to, which gives readers a real descriptor to
  // wait on and Close something to close.
  int efd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (efd >= 0) {
    if (auto fd = netio::Fd::Adopt(efd); fd.ok()) ph->fd = std::move(*fd);
  }
  if (!ph->fd) return netio::ErrnoError("eventfd", errno);
  InstallLocked(std::move(ph));
  std::string tried;
  // Ports {4000, 0} read as "4000 0" in the error.
  for (uint16_t p : opts.ports) tried += (tried.empty() ? "" : " ") + std::to_string(p);
  return Errorf("failed to bind any ports (tried [%s])", tried);
}

void RebindingUDPConn::BindPlaceholder() {
  BindOptions none;
  none.logf = logger::Discard;
  (void)Bind(none);
}

Result<size_t> RebindingUDPConn::ReadBatch(std::span<wireguard::RecvPacket> pkts, std::span<netip::AddrPort> from) {
  std::shared_ptr<Socket> s = Current();
  while (s) {
    if (s->pc) {
      // A listener's connection yields one datagram per call, put in slot 0, so both spans need at
      // least one element.
      auto n = s->pc->ReadFrom({pkts[0].data, pkts[0].cap}, &from[0]);
      if (n.ok()) {
        pkts[0].offset = 0;
        pkts[0].size = *n;
        return size_t(1);
      }
      auto next = Replacement(s);
      if (!next) return n.error();
      s = std::move(next);
      continue;
    }
    Result<ssize_t> r = s->fd->Do(netio::Fd::Dir::kRead, [&](int fd) -> ssize_t {
      // A placeholder's eventfd never becomes readable: its readers wait
      // for Close.
      if (s->placeholder) {
        errno = EAGAIN;
        return -1;
      }
      ssize_t n = wireguard::ReadUdpBatch(fd, pkts, from);
      // An empty batch is reported as not ready, so that a successful read doesn't come back with
      // zero datagrams.
      if (n == 0) errno = EAGAIN;
      return n == 0 ? -1 : n;
    });
    if (r.ok()) return size_t(*r);
    auto next = Replacement(s);
    if (!next) return r.error();
    s = std::move(next);
  }
  return ErrNilPConn();
}

Error RebindingUDPConn::WriteWireGuardBatchTo(std::span<const std::span<const uint8_t>> bufs, const EpAddr& to,
                                              size_t offset) {
  if (offset != kGeneveHeaderLength) {
    return Errorf("RebindingUDPConn.WriteWireGuardBatchTo: [unexpected] offset (%d) != Geneve header length (%d)",
                  offset, kGeneveHeaderLength);
  }
  // The first 8 bytes are headroom. A 100-byte buffer goes out as 92 bytes without a VNI, and as
  // all 100 with one, once the header is written there.
  size_t from = kGeneveHeaderLength;
  if (to.vni.IsSet()) {
    packet::GeneveHeader h;
    h.Protocol = packet::GeneveProtocolWireGuard;
    h.VNI = to.vni;
    // Writes into the caller's buffers despite the const span, so their memory must be writable.
    // It happens once, before the loop, and a retry reuses the headers.
    for (auto b : bufs) HV_RETURN_IF_ERROR(h.Encode(std::span(const_cast<uint8_t*>(b.data()), b.size())));
    from = 0;
  }
  sockaddr_storage ss;
  socklen_t len = netio::ToSockaddr(to.ap, &ss);
  std::shared_ptr<Socket> s = Current();
  while (s) {
    // Reports success, so senders see no error while no port could be bound.
    if (s->placeholder) return Error();
    if (s->pc) {
      Error err;
      for (auto b : bufs) {
        auto n = s->pc->WriteTo(b.subspan(from), to.ap);
        if (!n.ok()) {
          err = n.error();
          break;
        }
      }
      if (!err) return Error();
      auto next = Replacement(s);
      if (!next) return err;
      // The retry starts the batch over, including buffers that already went out on the old
      // socket.
      s = std::move(next);
      continue;
    }
    Error err;
    // Two results to tell apart: `closed` says the descriptor could not be used, `err` is what the
    // send itself returned.
    Error closed = s->fd->With([&](int fd) {
      err = wireguard::SendUdpBatch(fd, bufs, from, reinterpret_cast<sockaddr*>(&ss), len, &s->gso);
      return 0;
    });
    if (!closed && !err) return Error();
    auto next = Replacement(s);
    if (!next) return closed ? closed : err;
    s = std::move(next);
  }
  return ErrNilPConn();
}

Error RebindingUDPConn::WriteTo(std::span<const uint8_t> b, const netip::AddrPort& to) {
  sockaddr_storage ss;
  socklen_t len = netio::ToSockaddr(to, &ss);
  std::shared_ptr<Socket> s = Current();
  while (s) {
    if (s->placeholder) return Error();
    if (s->pc) {
      auto n = s->pc->WriteTo(b, to);
      if (n.ok()) return Error();
      auto next = Replacement(s);
      if (!next) return n.error();
      s = std::move(next);
      continue;
    }
    int err = 0;
    Error closed = s->fd->With([&](int fd) {
      ssize_t r;
      do {
        r = sendto(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&ss), len);
      } while (r < 0 && errno == EINTR);
      // errno is saved at once, before later calls can overwrite it.
      err = r < 0 ? errno : 0;
      return 0;
    });
    if (!closed && err == 0) return Error();
    auto next = Replacement(s);
    if (!next) return closed ? closed : netio::ErrnoError("sendto", err);
    s = std::move(next);
  }
  return ErrNilPConn();
}

uint16_t RebindingUDPConn::Port() const {
  MutexLock l(mu_);
  // The closed_ test is needed because Close keeps pconn_ with its old port number.
  return pconn_ && !closed_ ? pconn_->port : 0;
}

Error RebindingUDPConn::Close() {
  MutexLock l(mu_);
  if (!pconn_) return ErrNilPConn();
  closed_ = true;
  // Unlike CloseLocked, this doesn't wait for the descriptor's users to let go, as no port is
  // about to be taken again.
  return pconn_->pc ? pconn_->pc->Close() : pconn_->fd->Close();
}

Error RebindingUDPConn::SetDontFragment(bool on) {
  MutexLock l(mu_);
  if (!pconn_ || pconn_->placeholder || pconn_->pc) return ErrUnsupportedConnType();
  Error err;
  Error closed = pconn_->fd->With([&](int fd) {
    err = sockopts::SetDontFragment(fd, family_, on);
    return 0;
  });
  return closed ? closed : err;
}

Result<bool> RebindingUDPConn::DontFragment() const {
  MutexLock l(mu_);
  if (!pconn_ || pconn_->placeholder || pconn_->pc) return ErrUnsupportedConnType();
  // Just an initial value; the callback overwrites it with the option's state or the error from
  // reading it.
  Result<bool> r = ErrUnsupportedConnType();
  Error closed = pconn_->fd->With([&](int fd) {
    r = sockopts::GetDontFragment(fd, family_);
    return 0;
  });
  if (closed) return closed;
  return r;
}

}  // namespace halvern::magicsock
