/*
 * Turns a network name and "host:port" into a connected TCP Conn. DialContext checks the network
 * and port first, then starts the time limit, gets the candidate addresses from Resolve and tries
 * them one by one with the KeepAlive hook attached. The first success wins; otherwise the last
 * attempt's error is returned, wrapped with the network and address.
 */
#include "net/httpclient/dialer.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <tuple>
#include <vector>

#include "base/sprintf.h"
#include "net/netio/socket.h"
#include "qvweb/qvweb.h"

namespace halvern::httpclient {
namespace {

bool FamilyFits(std::string_view network, const netip::Addr& a) {
  if (network == "tcp4") return a.Is4();
  if (network == "tcp6") return a.Is6();
  return true;
}

Result<std::vector<netip::Addr>> Resolve(std::string_view network, const std::string& host) {
  // A literal address skips the lookup, so its family must be checked here; for names the hints
  // below do that.
  if (Result<netip::Addr> ip = netip::ParseAddr(host); ip.ok()) {
    if (!FamilyFits(network, *ip)) return Errorf("address %s: no suitable address", host);
    return std::vector<netip::Addr>{*ip};
  }
  addrinfo hints{};
  // Without a socket type getaddrinfo may list an address once per type, and it would then be
  // dialled several times.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = network == "tcp4" ? AF_INET : network == "tcp6" ? AF_INET6 : AF_UNSPEC;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res); rc != 0) {
    return Errorf("lookup %s: %s", host, gai_strerror(rc));
  }
  std::vector<netip::Addr> out;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      auto* sa = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      out.push_back(netip::Addr::FromSlice({reinterpret_cast<const uint8_t*>(&sa->sin_addr), 4}));
    } else if (ai->ai_family == AF_INET6) {
      auto* sa = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      out.push_back(netip::Addr::FromSlice({reinterpret_cast<const uint8_t*>(&sa->sin6_addr), 16}));
    }
  }
  freeaddrinfo(res);
  if (out.empty()) return Errorf("lookup %s: no such host", host);
  return out;
}

netio::Control KeepAlive(Duration period) {
  // An empty hook leaves the socket's keep-alive settings alone.
  if (period <= Duration{}) return {};
  // The socket options take whole seconds and zero is not valid: 1500 ms becomes 1, and so does
  // 200 ms.
  int secs = static_cast<int>(std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(period).count()));
  return [secs](std::string_view, std::string_view, int fd) -> Error {
    int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs) != 0 ||
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs) != 0) {
      return Error::New("setting TCP keep-alive failed");
    }
    return Error();
  };
}

}  // namespace

Result<std::shared_ptr<netio::Conn>> Dialer::DialContext(const Context& parent, std::string_view network,
                                                         std::string_view address) const {
  if (network != "tcp" && network != "tcp4" && network != "tcp6") return Errorf("dial %s: unknown network", network);
  HV_ASSIGN_OR_RETURN(auto host_port, qvweb::SplitHostPort(address));
  uint16_t port = 0;
  const std::string& p = host_port.second;
  // The whole string must be a number that fits 16 bits: "80x", "http", "65536" and an empty port
  // are refused.
  if (auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
      ec != std::errc() || end != p.data() + p.size()) {
    return Errorf("dial %s %s: invalid port", network, address);
  }
  Context ctx = parent;
  // A no-op stands in when no limit is set, so the exits below can call cancel alike.
  CancelFunc cancel = [] {};
  // The clock starts before the lookup, so time spent resolving counts against the same budget as
  // the connection attempts.
  if (timeout > Duration{}) std::tie(ctx, cancel) = WithTimeout(parent, timeout);
  Result<std::vector<netip::Addr>> addrs = Resolve(network, host_port.first);
  if (!addrs.ok()) {
    cancel();
    return Errorf("dial %s %s: %w", network, address, addrs.error());
  }
  Error last;
  for (const netip::Addr& a : *addrs) {
    Result<std::shared_ptr<netio::Conn>> c = netio::DialTCP(ctx, netip::AddrPort(a, port), KeepAlive(keep_alive));
    if (c.ok()) {
      cancel();
      return c;
    }
    last = c.error();
    // With the context over, the remaining addresses could only fail, and would replace the
    // telling error.
    if (ctx.IsDone()) break;
  }
  cancel();
  return Errorf("dial %s %s: %w", network, address, last);
}

}  // namespace halvern::httpclient
