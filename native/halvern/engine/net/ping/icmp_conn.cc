/*
 * Opens ICMP sockets and wraps them as PacketConn. ListenICMP turns the kind into a family,
 * creates and binds a non-blocking socket, and hands it to an ICMPConn. From then on reads and
 * writes go through netio::Fd, and ReadFrom removes the IP header where the kernel delivers one,
 * so callers see bare ICMP messages.
 */
#include "net/ping/icmp_conn.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/sprintf.h"
#include "net/netio/fd.h"

namespace halvern::ping {
namespace {

// The strip flag is fixed at construction, because it depends on the socket's type and family and
// not on the packet.
class ICMPConn final : public netio::PacketConn {
 public:
  ICMPConn(std::shared_ptr<netio::Fd> fd, bool strip_ip_header, netio::Addr local)
      : fd_(std::move(fd)), strip_ip_header_(strip_ip_header), local_(std::move(local)) {}
  ~ICMPConn() override { (void)fd_->Close(); }

  Result<size_t> ReadFrom(std::span<uint8_t> buf, netip::AddrPort* from) override {
    sockaddr_storage ss{};
    auto r = fd_->Do(netio::Fd::Dir::kRead, [&](int f) {
      socklen_t len = sizeof(ss);
      return ::recvfrom(f, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&ss), &len);
    });
    if (!r.ok()) return r.error();
    if (from != nullptr) *from = netio::FromSockaddr(ss);
    size_t n = static_cast<size_t>(*r);
    // Raw IPv4 sockets deliver the IP header too.
    if (strip_ip_header_) {
      // The low four bits of the first byte count the header in 32-bit words: 0x45 gives 5 * 4 =
      // 20 bytes, 0x46 gives 24 with options.
      const size_t ihl = n > 0 ? size_t{buf[0] & 0x0Fu} * 4 : 0;
      // A header length that is too small or runs past the datagram yields an empty message, not
      // an error, so a reader loop drops it and carries on.
      if (ihl < 20 || ihl > n) return size_t{0};
      // The ranges overlap; copying forwards works because the destination lies before the source.
      std::copy(buf.begin() + ihl, buf.begin() + n, buf.begin());
      n -= ihl;
    }
    return n;
  }
  Result<size_t> WriteTo(std::span<const uint8_t> buf, const netip::AddrPort& to) override {
    sockaddr_storage ss;
    // ICMP has no ports, so the peer's port is replaced by 0.
    const socklen_t len = netio::ToSockaddr(netip::AddrPort(to.addr(), 0), &ss);
    auto r = fd_->Do(netio::Fd::Dir::kWrite, [&](int f) {
      return ::sendto(f, buf.data(), buf.size(), 0, reinterpret_cast<const sockaddr*>(&ss), len);
    });
    if (!r.ok()) return r.error();
    return static_cast<size_t>(*r);
  }
  Error Close() override { return fd_->Close(); }
  Error SetReadDeadline(Time t) override { return fd_->SetDeadline(netio::Fd::Dir::kRead, t); }
  Error SetWriteDeadline(Time t) override { return fd_->SetDeadline(netio::Fd::Dir::kWrite, t); }
  netio::Addr LocalAddr() const override { return local_; }

 private:
  std::shared_ptr<netio::Fd> fd_;
  bool strip_ip_header_;
  netio::Addr local_;
};

}  // namespace

Result<Family> KindFamily(std::string_view network) {
  if (network == "ip4:icmp" || network == "udp4") return Family::kIPv4;
  if (network == "ip6:icmp" || network == "udp6") return Family::kIPv6;
  return Errorf("unknown ICMP socket kind %q", network);
}

Result<std::shared_ptr<netio::PacketConn>> ListenICMP(std::string_view network, std::string_view address,
                                                      const netio::Control& control) {
  HV_ASSIGN_OR_RETURN(Family family, KindFamily(network));
  const bool raw = network.starts_with("ip");
  HV_ASSIGN_OR_RETURN(netip::Addr ip, netip::ParseAddr(address));
  // The address must fit the domain chosen below, so "::" with "ip4:icmp" is refused before a
  // socket exists.
  if (ip.Is4() != (family == Family::kIPv4)) return Errorf("listen %s %s: address of the wrong family", network, address);

  const int domain = family == Family::kIPv4 ? AF_INET : AF_INET6;
  const int proto = family == Family::kIPv4 ? int{IPPROTO_ICMP} : int{IPPROTO_ICMPV6};
  const int f = ::socket(domain, (raw ? SOCK_RAW : SOCK_DGRAM) | SOCK_NONBLOCK | SOCK_CLOEXEC, proto);
  if (f < 0) return Errorf("listen %s %s: %w", network, address, netio::ErrnoError("socket", errno));
  if (control) {
    // Until Adopt below the descriptor has no owner, so the failing paths up to there close it
    // themselves.
    if (Error e = control(network, address, f)) {
      ::close(f);
      return e;
    }
  }
  sockaddr_storage ss;
  const socklen_t len = netio::ToSockaddr(netip::AddrPort(ip, 0), &ss);
  if (::bind(f, reinterpret_cast<const sockaddr*>(&ss), len) != 0) {
    // Saved first, since close may overwrite errno.
    const int err = errno;
    ::close(f);
    return Errorf("listen %s %s: %w", network, address, netio::ErrnoError("bind", err));
  }
  HV_ASSIGN_OR_RETURN(std::shared_ptr<netio::Fd> fd, netio::Fd::Adopt(f));
  netio::Addr local{std::string(network), netip::AddrPort(ip, 0), {}};
  // Only raw IPv4 sockets prefix the IP header; raw IPv6 and datagram ICMP sockets deliver the
  // message alone.
  return std::shared_ptr<netio::PacketConn>(
      std::make_shared<ICMPConn>(std::move(fd), raw && family == Family::kIPv4, local));
}

}  // namespace halvern::ping
