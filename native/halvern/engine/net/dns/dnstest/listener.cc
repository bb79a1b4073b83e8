#include "net/dns/dnstest/listener.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "base/sprintf.h"
#include "net/netio/fd.h"
#include "net/netio/socket.h"

namespace halvern::dnstest {

namespace {

constexpr int kBatch = 32;
constexpr size_t kMaxDatagram = 65535;

Result<int> bindUDP(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Error::New(Sprintf("socket: %s", std::strerror(errno)));
  const int one = 1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    Error err = Error::New(Sprintf("bind udp 127.0.0.1:%d: %s", port, std::strerror(errno)));
    ::close(fd);
    return err;
  }
  return fd;
}

}  // namespace

Result<std::unique_ptr<LoopbackListener>> LoopbackListener::Start(std::shared_ptr<dns::Manager> m, int udpReaders,
                                                                  uint16_t port) {
  // With a free port chosen here, its UDP twin may be taken by another
  // process; then another free port is tried.
  const int attempts = port == 0 ? 100 : 1;
  Error lastErr;
  for (int i = 0; i < attempts; i++) {
    Result<std::unique_ptr<LoopbackListener>> l = tryStart(m, udpReaders, port);
    if (l.ok()) return l;
    lastErr = l.error();
  }
  return lastErr;
}

Result<std::unique_ptr<LoopbackListener>> LoopbackListener::tryStart(std::shared_ptr<dns::Manager> m, int udpReaders,
                                                                     uint16_t port) {
  // The port is claimed through TCP, which no other socket shares: a UDP
  // bind to port 0 with SO_REUSEPORT may be handed a port that another
  // process's listener (same user) already serves, and the two would then
  // split each other's queries.
  Result<std::shared_ptr<netio::Listener>> tcp =
      netio::ListenTCP(netip::AddrPort(netip::MustParseAddr("127.0.0.1"), port));
  if (!tcp.ok()) return tcp.error();
  port = (*tcp)->LocalAddr().ip.port();
  std::vector<int> fds;
  auto closeAll = [&] {
    for (int fd : fds) ::close(fd);
    (void)(*tcp)->Close();
  };
  for (int i = 0; i < std::max(udpReaders, 1); i++) {
    Result<int> fd = bindUDP(port);
    if (!fd.ok()) {
      closeAll();
      return fd.error();
    }
    fds.push_back(*fd);
  }
  const int stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stopFd < 0) {
    closeAll();
    return Error::New(Sprintf("eventfd: %s", std::strerror(errno)));
  }
  return std::unique_ptr<LoopbackListener>(new LoopbackListener(std::move(m), port, std::move(fds), stopFd, *tcp));
}

LoopbackListener::LoopbackListener(std::shared_ptr<dns::Manager> m, uint16_t port, std::vector<int> udpFds,
                                   int stopFd, std::shared_ptr<netio::Listener> tcp)
    : m_(std::move(m)), port_(port), udpFds_(std::move(udpFds)), stopFd_(stopFd), tcp_(std::move(tcp)) {
  for (int fd : udpFds_) tasks_.Go("dns-udp-read", [this, fd] { serveUDP(fd); });
  tasks_.Go("dns-tcp-accept", [this] { serveTCP(); });
}

LoopbackListener::~LoopbackListener() {
  Close();
  for (int fd : udpFds_) ::close(fd);
  ::close(stopFd_);
}

void LoopbackListener::Close() {
  {
    MutexLock l(mu_);
    if (closed_) return;
    closed_ = true;
    for (auto& c : conns_) c->Close();
  }
  const uint64_t one = 1;
  (void)!::write(stopFd_, &one, sizeof one);
  tcp_->Close();
  tasks_.Wait();
}

void LoopbackListener::serveUDP(int fd) {
  // Buffers of one batch, reused for every batch.
  std::vector<std::vector<uint8_t>> in(kBatch, std::vector<uint8_t>(kMaxDatagram));
  std::array<sockaddr_storage, kBatch> from{};
  std::array<iovec, kBatch> iov{};
  std::array<mmsghdr, kBatch> msgs{};
  std::vector<std::vector<uint8_t>> out(kBatch);
  std::array<iovec, kBatch> outIov{};
  std::array<mmsghdr, kBatch> outMsgs{};
  pollfd pfds[2] = {{fd, POLLIN, 0}, {stopFd_, POLLIN, 0}};
  for (;;) {
    for (int i = 0; i < kBatch; i++) {
      iov[i] = {in[i].data(), in[i].size()};
      msgs[i].msg_hdr = msghdr{};
      msgs[i].msg_hdr.msg_name = &from[i];
      msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    const int n = ::recvmmsg(fd, msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return;
      if (::poll(pfds, 2, -1) < 0 && errno != EINTR) return;
      if (pfds[1].revents != 0) return;
      continue;
    }
    int nout = 0;
    for (int i = 0; i < n; i++) {
      const netip::AddrPort src = netio::FromSockaddr(from[i]);
      Result<std::vector<uint8_t>> resp =
          m_->Query(Background(), std::span<const uint8_t>(in[i].data(), msgs[i].msg_len), "udp", src);
      if (!resp.ok()) continue;
      out[nout] = std::move(*resp);
      outIov[nout] = {out[nout].data(), out[nout].size()};
      outMsgs[nout].msg_hdr = msghdr{};
      outMsgs[nout].msg_hdr.msg_name = &from[i];
      outMsgs[nout].msg_hdr.msg_namelen = msgs[i].msg_hdr.msg_namelen;
      outMsgs[nout].msg_hdr.msg_iov = &outIov[nout];
      outMsgs[nout].msg_hdr.msg_iovlen = 1;
      nout++;
    }
    // A full socket buffer drops the rest of the batch, as UDP may.
    for (int sent = 0; sent < nout;) {
      const int k = ::sendmmsg(fd, outMsgs.data() + sent, nout - sent, MSG_DONTWAIT);
      if (k <= 0) break;
      sent += k;
    }
  }
}

void LoopbackListener::serveTCP() {
  for (;;) {
    Result<std::shared_ptr<netio::Conn>> c = tcp_->Accept();
    if (!c.ok()) return;
    {
      MutexLock l(mu_);
      if (closed_) {
        (*c)->Close();
        return;
      }
      conns_.push_back(*c);
    }
    tasks_.Go("dns-tcp-conn", [this, conn = *c] {
      m_->HandleTCPConn(conn, conn->RemoteAddr().ip);
      MutexLock l(mu_);
      std::erase(conns_, conn);
    });
  }
}

}  // namespace halvern::dnstest
