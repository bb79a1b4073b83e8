/*
 * Wraps non-blocking TCP descriptors as stream connections and asks the kernel which user owns the
 * far end of one. A listener binds, accepts and hands the new descriptor to a LocalConn, which
 * records both addresses at once and then makes its socket calls through the shared Fd. Those
 * recorded addresses feed CheckSameUser, which queries netlink and compares the owner with this
 * process's effective user.
 */
#include "halvern/bridge/local_sock.h"

#include <libmnl/libmnl.h>
#include <linux/inet_diag.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/sprintf.h"

namespace halvern::bridge {
namespace {

// A failed lookup is ignored: ss starts zeroed, so the conversion then sees zeros rather than
// stack garbage.
netio::Addr SockName(const std::shared_ptr<netio::Fd>& fd, bool peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  (void)fd->With([&](int f) {
    return peer ? ::getpeername(f, reinterpret_cast<sockaddr*>(&ss), &len)
                : ::getsockname(f, reinterpret_cast<sockaddr*>(&ss), &len);
  });
  netio::Addr a;
  a.network = "tcp";
  a.ip = netio::FromSockaddr(ss);
  return a;
}

void PutAddr(const netip::Addr& a, __be32 out[4]) {
  std::memset(out, 0, 4 * sizeof(__be32));
  if (a.Is4()) {
    const auto b = a.As4();
    std::memcpy(out, b.data(), 4);
  } else {
    const auto b = a.As16();
    std::memcpy(out, b.data(), 16);
  }
}

// Uid 0 is a real user, root, so only `found` tells an answer from the default.
struct DiagAnswer {
  bool found = false;
  uid_t uid = 0;
};

int OnDiagMsg(const nlmsghdr* nlh, void* data) {
  auto* out = static_cast<DiagAnswer*>(data);
  if (nlh->nlmsg_type != SOCK_DIAG_BY_FAMILY) return MNL_CB_OK;
  if (mnl_nlmsg_get_payload_len(nlh) < sizeof(inet_diag_msg)) return MNL_CB_ERROR;
  const auto* msg = static_cast<const inet_diag_msg*>(mnl_nlmsg_get_payload(nlh));
  out->found = true;
  out->uid = msg->idiag_uid;
  return MNL_CB_OK;
}

}  // namespace

// Both addresses are read through fd_, so fd_ must stay declared before them. Taking them here
// keeps them available after the peer has gone or the descriptor is closed.
LocalConn::LocalConn(std::shared_ptr<netio::Fd> fd)
    : fd_(std::move(fd)), local_(SockName(fd_, false)), remote_(SockName(fd_, true)) {}

LocalConn::~LocalConn() { (void)fd_->Close(); }

Result<size_t> LocalConn::Read(std::span<uint8_t> buf) {
  // A zero-length recv returns 0, which the check below would take for end of stream.
  if (buf.empty()) return size_t{0};
  auto r = fd_->Do(netio::Fd::Dir::kRead, [&](int f) { return ::recv(f, buf.data(), buf.size(), 0); });
  if (!r.ok()) return r.error();
  if (*r == 0) return netio::ErrEOF();
  return static_cast<size_t>(*r);
}

// One send may accept only part of the data: if 4 of 10 bytes are taken, done is 4 and the next
// call offers the last 6. An error returns without the count already sent.
Result<size_t> LocalConn::Write(std::span<const uint8_t> buf) {
  size_t done = 0;
  while (done < buf.size()) {
    auto r = fd_->Do(netio::Fd::Dir::kWrite, [&](int f) {
      // Makes a write to a closed peer fail with EPIPE instead of raising SIGPIPE, whose default
      // action ends the process.
      return ::send(f, buf.data() + done, buf.size() - done, MSG_NOSIGNAL);
    });
    if (!r.ok()) return r.error();
    if (*r == 0) return netio::ErrEOF();
    done += static_cast<size_t>(*r);
  }
  return done;
}

Error LocalConn::Close() { return fd_->Close(); }
Error LocalConn::CloseWrite() {
  return fd_->With([](int f) { return ::shutdown(f, SHUT_WR); });
}
Error LocalConn::SetReadDeadline(Time t) { return fd_->SetDeadline(netio::Fd::Dir::kRead, t); }
Error LocalConn::SetWriteDeadline(Time t) { return fd_->SetDeadline(netio::Fd::Dir::kWrite, t); }

void LocalConn::Shutdown() {
  (void)fd_->With([](int f) { return ::shutdown(f, SHUT_RDWR); });
}

void LocalConn::SetLingerZero() {
  (void)fd_->With([](int f) {
    // Lingering on with a zero timeout makes close discard unsent data.
    linger l{};
    l.l_onoff = 1;
    l.l_linger = 0;
    return ::setsockopt(f, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
  });
}

Result<std::shared_ptr<LocalListener>> LocalListener::Listen(const netip::AddrPort& at) {
  sockaddr_storage ss{};
  const socklen_t len = netio::ToSockaddr(at, &ss);
  const int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return netio::ErrnoError("socket", errno);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 128) != 0) {
    // close may overwrite errno, so the cause is kept first.
    const int e = errno;
    ::close(fd);
    return netio::ErrnoError(Sprintf("listen tcp %s", at.String()), e);
  }
  // With port 0 the kernel picks the port; reading the name back gives Addr() the real one.
  sockaddr_storage bound{};
  socklen_t blen = sizeof(bound);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &blen);
  HV_ASSIGN_OR_RETURN(std::shared_ptr<netio::Fd> f, netio::Fd::Adopt(fd));
  return std::shared_ptr<LocalListener>(new LocalListener(std::move(f), netio::FromSockaddr(bound)));
}

LocalListener::~LocalListener() { (void)fd_->Close(); }

Result<std::shared_ptr<LocalConn>> LocalListener::Accept() {
  auto r = fd_->Do(netio::Fd::Dir::kRead, [](int f) {
    // On Linux an accepted socket does not inherit the listener's non-blocking mode, so both flags
    // are requested again.
    return static_cast<ssize_t>(::accept4(f, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
  });
  if (!r.ok()) return r.error();
  const int cfd = static_cast<int>(*r);
  const int one = 1;
  ::setsockopt(cfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  HV_ASSIGN_OR_RETURN(std::shared_ptr<netio::Fd> f, netio::Fd::Adopt(cfd));
  return std::make_shared<LocalConn>(std::move(f));
}

Error LocalListener::Close() { return fd_->Close(); }

Result<uid_t> LoopbackPeerUID(const netip::AddrPort& local, const netip::AddrPort& remote) {
  netip::Addr la = local.addr().Unmap();
  netip::Addr ra = remote.addr().Unmap();
  if (la.Is4() != ra.Is4()) return Error::New("sock diag: mixed address families");
  mnl_socket* nl = mnl_socket_open(NETLINK_SOCK_DIAG);
  if (nl == nullptr) return netio::ErrnoError("sock diag: open", errno);
  struct Closer {
    mnl_socket* s;
    ~Closer() { mnl_socket_close(s); }
  } closer{nl};
  if (mnl_socket_bind(nl, 0, MNL_SOCKET_AUTOPID) < 0) return netio::ErrnoError("sock diag: bind", errno);

  alignas(nlmsghdr) char buf[MNL_SOCKET_BUFFER_SIZE];
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
  nlh->nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // Without NLM_F_DUMP this asks for the one socket matching the id, not a listing.
  nlh->nlmsg_flags = NLM_F_REQUEST;
  const unsigned seq = 1;
  nlh->nlmsg_seq = seq;
  auto* req = static_cast<inet_diag_req_v2*>(mnl_nlmsg_put_extra_header(nlh, sizeof(inet_diag_req_v2)));
  req->sdiag_family = la.Is4() ? AF_INET : AF_INET6;
  req->sdiag_protocol = IPPROTO_TCP;
  req->idiag_states = ~0u;
  // The other end's socket: its source is our peer, its destination us.
  req->id.idiag_sport = htons(remote.port());
  req->id.idiag_dport = htons(local.port());
  PutAddr(ra, req->id.idiag_src);
  PutAddr(la, req->id.idiag_dst);
  req->id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  req->id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  if (mnl_socket_sendto(nl, nlh, nlh->nlmsg_len) < 0) return netio::ErrnoError("sock diag: send", errno);

  DiagAnswer ans;
  const unsigned portid = mnl_socket_get_portid(nl);
  for (;;) {
    const ssize_t n = mnl_socket_recvfrom(nl, buf, sizeof(buf));
    if (n < 0) return netio::ErrnoError("sock diag: recv", errno);
    const int rc = mnl_cb_run(buf, static_cast<size_t>(n), seq, portid, OnDiagMsg, &ans);
    if (rc == MNL_CB_ERROR) return netio::ErrnoError("sock diag", errno);
    // A single answer is not followed by an end-of-dump message, so without the `found` test the
    // loop would wait for another datagram.
    if (rc == MNL_CB_STOP || ans.found) break;
  }
  if (!ans.found) return Error::New("sock diag: no such socket");
  return ans.uid;
}

Error CheckSameUser(const LocalConn& c) {
  Result<uid_t> uid = LoopbackPeerUID(c.LocalAddr().ip, c.RemoteAddr().ip);
  if (!uid.ok()) return uid.error();
  if (*uid != ::geteuid()) return Errorf("connection from uid %d", static_cast<int64_t>(*uid));
  return {};
}

// After Shutdown a LocalConn still holds its descriptor, which is released by Close or the
// destructor.
void ShutdownConn(netio::Conn& c) {
  if (auto* lc = dynamic_cast<LocalConn*>(&c)) {
    lc->Shutdown();
    return;
  }
  (void)c.Close();
}

}  // namespace halvern::bridge
