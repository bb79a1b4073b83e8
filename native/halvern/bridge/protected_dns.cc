// The system DNS servers and the resolvers that ask them through protected
// sockets.
#include <chrono>
#include <utility>

#include "base/ascii.h"
#include "base/mutex.h"
#include "base/sprintf.h"
#include "halvern/bridge/bridge.h"
#include "halvern/bridge/logging.h"
#include "halvern/bridge/protect.h"
#include "net/qvdial/udp_conn.h"

namespace halvern::bridge {
namespace {

constexpr Duration kNameServerConnectLimit = std::chrono::seconds(10);

Mutex g_dns_mu;
std::string g_system_dns HV_GUARDED_BY(g_dns_mu);

std::vector<std::string> SplitAtCommas(const std::string& s) {
  std::vector<std::string> out;
  if (s.empty()) return out;
  size_t start = 0;
  for (;;) {
    const size_t comma = s.find(',', start);
    out.push_back(s.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

Result<std::shared_ptr<netio::Conn>> DialNameServer(const Context& ctx, std::string_view network,
                                                    const netip::AddrPort& to, const netio::Control& hook) {
  auto [dctx, cancel] = WithTimeout(ctx, kNameServerConnectLimit);
  Result<std::shared_ptr<netio::Conn>> c =
      network == "udp" ? qvdial::DialUDP(dctx, "udp", to.String(), hook) : netio::DialTCP(dctx, to, hook);
  cancel();
  return c;
}

}  // namespace

void StoreSystemDNS(std::string servers) {
  MutexLock l(g_dns_mu);
  g_system_dns = std::move(servers);
}

std::vector<std::string> LoadSystemDNS() {
  std::string s;
  {
    MutexLock l(g_dns_mu);
    s = g_system_dns;
  }
  return SplitAtCommas(s);
}

dnsclient::DialFunc NameServerDial(std::vector<std::string> servers, bool trim, netio::Control hook, uint16_t port) {
  return [servers = std::move(servers), trim, hook = std::move(hook), port](
             const Context& ctx, std::string_view network,
             std::string_view asked) -> Result<std::shared_ptr<netio::Conn>> {
    if (network != "udp" && network != "tcp") return Errorf("dial %s %s: unsupported network", network, asked);
    for (const std::string& entry : servers) {
      const std::string_view text = trim ? ascii::TrimSpace(entry) : std::string_view(entry);
      if (text.empty()) continue;
      Result<netip::Addr> ip = netip::ParseAddr(text);
      if (!ip.ok()) continue;
      Result<std::shared_ptr<netio::Conn>> c = DialNameServer(ctx, network, netip::AddrPort(*ip, port), hook);
      if (c.ok() || ctx.IsDone()) return c;
    }
    HV_ASSIGN_OR_RETURN(netip::AddrPort fallback, netip::ParseAddrPort(asked));
    return DialNameServer(ctx, network, fallback, hook);
  };
}

std::shared_ptr<netio::SystemResolver> NewProtectedResolver(std::vector<std::string> servers, bool trim,
                                                            std::shared_ptr<SocketProtector> p) {
  return dnsclient::NewResolver(NameServerDial(std::move(servers), trim, ProtectHook(std::move(p))));
}

void applyGlobalProtectedDNS(const std::string& servers) {
  std::shared_ptr<SocketProtector> p = LoadAndroidProtector();
  if (!p || servers.empty()) return;
  netio::SetDefaultSystemResolver(NewProtectedResolver(SplitAtCommas(servers), /*trim=*/true, std::move(p)));
}

void Bridge::SetSystemDNS(const std::string& servers) {
  {
    MutexLock l(mu_);
    system_dns_ = servers;
  }
  StoreSystemDNS(servers);
  if (servers.empty()) return;
  ProcessLog(Sprintf("halvern: overriding global DNS resolver (servers=%s)", servers));
  applyGlobalProtectedDNS(servers);
}

}  // namespace halvern::bridge
