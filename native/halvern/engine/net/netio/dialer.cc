#include "net/netio/dialer.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <tuple>
#include <vector>

#include "base/sprintf.h"
#include "net/netio/host_port.h"

namespace halvern::netio {
namespace {

bool FamilyFits(std::string_view network, const netip::Addr& a) {
  if (network == "tcp4") return a.Is4();
  if (network == "tcp6") return a.Is6();
  return true;
}

Result<std::vector<netip::Addr>> Resolve(const Context& ctx, std::string_view network, const std::string& host,
                                         const std::shared_ptr<SystemResolver>& resolver) {
  if (Result<netip::Addr> ip = netip::ParseAddr(host); ip.ok()) {
    if (!FamilyFits(network, *ip)) return Errorf("address %s: no suitable address", host);
    return std::vector<netip::Addr>{*ip};
  }
  const std::shared_ptr<SystemResolver> r = resolver ? resolver : DefaultSystemResolver();
  HV_ASSIGN_OR_RETURN(std::vector<netip::Addr> all, r->LookupNetIP(ctx, host));
  std::vector<netip::Addr> out;
  std::copy_if(all.begin(), all.end(), std::back_inserter(out),
               [&](const netip::Addr& a) { return FamilyFits(network, a); });
  if (out.empty()) return Errorf("lookup %s: no suitable address", host);
  return out;
}

// The socket's own control, then keep-alive probes every `period`.
Control WithKeepAlive(Control control, Duration period) {
  if (period <= Duration{}) return control;
  int secs = static_cast<int>(std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(period).count()));
  return [control = std::move(control), secs](std::string_view network, std::string_view address, int fd) -> Error {
    if (control) HV_RETURN_IF_ERROR(control(network, address, fd));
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

Result<std::shared_ptr<Conn>> Dialer::DialContext(const Context& parent, std::string_view network,
                                                  std::string_view address) const {
  if (network != "tcp" && network != "tcp4" && network != "tcp6") return Errorf("dial %s: unknown network", network);
  HV_ASSIGN_OR_RETURN(auto host_port, SplitHostPort(address));
  uint16_t port = 0;
  const std::string& p = host_port.second;
  if (auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
      ec != std::errc() || end != p.data() + p.size()) {
    return Errorf("dial %s %s: invalid port", network, address);
  }
  Context ctx = parent;
  CancelFunc cancel = [] {};
  if (timeout > Duration{}) std::tie(ctx, cancel) = WithTimeout(parent, timeout);
  Result<std::vector<netip::Addr>> addrs = Resolve(ctx, network, host_port.first, resolver);
  if (!addrs.ok()) {
    cancel();
    return Errorf("dial %s %s: %w", network, address, addrs.error());
  }
  const Control each = WithKeepAlive(control, keep_alive);
  Error last;
  for (const netip::Addr& a : *addrs) {
    Result<std::shared_ptr<Conn>> c = DialTCP(ctx, netip::AddrPort(a, port), each);
    if (c.ok()) {
      cancel();
      return c;
    }
    last = c.error();
    if (ctx.IsDone()) break;
  }
  cancel();
  return Errorf("dial %s %s: %w", network, address, last);
}

}  // namespace halvern::netio
