#include "net/netns/netns.h"

#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <set>

#include "base/check.h"
#include "base/mutex.h"
#include "base/sprintf.h"
#include "envknob/envknob.h"
#include "net/netio/fd.h"
#include "net/netmon/netlink.h"
#include "net/netns/socks5.h"

namespace halvern::netns {
namespace {

std::atomic<bool> bind_by_route{false};
std::atomic<bool> disable_bind{false};
std::atomic<bool> disable_bind_apple_ext{false};

bool RouteMode() {
  static const auto knob = envknob::RegisterBool("QV_BIND_TO_INTERFACE_BY_ROUTE");
  return bind_by_route.load() || knob();
}

struct ProtectorSlot {
  Mutex mu;
  std::shared_ptr<const SocketProtector> p HV_GUARDED_BY(mu);
};

ProtectorSlot& Protector() {
  static auto* slot = new ProtectorSlot();
  return *slot;
}

std::shared_ptr<const SocketProtector> LoadProtector() {
  ProtectorSlot& s = Protector();
  MutexLock lk(s.mu);
  return s.p;
}

void Swap(std::atomic<bool>& sw, const logger::Logf& logf, bool v, const char* format) {
  if (sw.exchange(v) != v) logf(format, v);
}

// Reasons a socket went out unbound, each logged once per process.
struct UnboundReasons {
  Mutex mu;
  std::set<std::string> seen HV_GUARDED_BY(mu);
};

void LogUnboundOnce(const logger::Logf& logf, const Error& why) {
  static auto* reasons = new UnboundReasons();
  {
    MutexLock lk(reasons->mu);
    if (!reasons->seen.insert(why.Message()).second) return;
  }
  logf("netns: socket left unbound: %v", why);
}

// The mesh's own interface: a tunnel link holding a mesh address.
int MeshInterfaceIndex() {
  auto ifs = netmon::GetInterfaceList();
  if (!ifs.ok()) return 0;
  int index = 0;
  netmon::ForeachInterface(*ifs, [&](const netmon::Interface& i, const std::vector<netip::Prefix>& prefixes) {
    if (index == 0 && netmon::IsCorvaneInterface(i, prefixes)) index = i.Index();
  });
  return index;
}

Result<int> DefaultRouteIndex(netmon::Monitor& mon) {
  netmon::StatePtr st = mon.InterfaceState();
  if (!st) return ErrInterfaceStateInvalid();
  auto it = st->Interface.find(st->DefaultRouteInterface);
  if (st->DefaultRouteInterface.empty() || it == st->Interface.end()) return ErrInterfaceStateInvalid();
  const int index = it->second.Index();
  if (index == MeshInterfaceIndex()) return ErrInterfaceStateInvalid();
  return index;
}

Result<netip::Addr> ParseHost(std::string_view address) {
  std::string_view host = HostOf(address);
  if (host.empty()) return ErrUnspecifiedHost();
  return netip::ParseAddr(host);
}

Result<int> InterfaceIndex(const logger::Logf& logf, netmon::Monitor& mon, std::string_view address) {
  if (!RouteMode()) return DefaultRouteIndex(mon);
  auto ip = ParseHost(address);
  if (!ip.ok()) {
    if (!Is(ip.error(), ErrUnspecifiedHost())) {
      logf("[unexpected] netns: error parsing address %q: %v", address, ip.error());
    }
    return DefaultRouteIndex(mon);
  }
  auto nl = netmon::NetlinkRequester::Open();
  Result<netmon::RouteMessage> route = nl.ok() ? (*nl)->GetRoute(*ip) : Result<netmon::RouteMessage>(nl.error());
  if (!route.ok()) {
    logf("netns: error getting interface index for %q: %v", address, route.error());
    return DefaultRouteIndex(mon);
  }
  if (route->oif == MeshInterfaceIndex()) return DefaultRouteIndex(mon);
  logf("netns: completed success interfaceIndexFor(%s) = %d", address, route->oif);
  return route->oif;
}

Error BindToInterface(const logger::Logf& logf, std::string_view network, std::string_view address, int fd,
                      int index) {
  Error e = BindSocketToInterface(fd, index);
  if (!e) return e;
  const bool v6 = address.find("]:") != std::string_view::npos || network.ends_with("6");
  logf("[unexpected] netns: bindConnToInterface(%q, %q), v6=%v, index=%v: %v", network, address, v6, index, e);
  return e;
}

Result<netip::AddrPort> ParseAddrPort(std::string_view address, bool v6) {
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return Errorf("missing port in address %q", address);
  uint16_t port = 0;
  const std::string_view p = address.substr(colon + 1);
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
  if (ec != std::errc() || end != p.data() + p.size()) return Errorf("invalid port in address %q", address);
  std::string_view host = HostOf(address);
  if (host.empty()) return netip::AddrPort(v6 ? netip::Addr::IPv6Unspecified() : netip::Addr::IPv4Unspecified(), port);
  HV_ASSIGN_OR_RETURN(netip::Addr ip, netip::ParseAddr(host));
  return netip::AddrPort(ip, port);
}

}  // namespace

const Error& ErrInterfaceStateInvalid() {
  static const Error& e = *new Error(Error::New("interface state invalid"));
  return e;
}

const Error& ErrUnspecifiedHost() {
  static const Error& e = *new Error(Error::New("unspecified host"));
  return e;
}

void SetBindToInterfaceByRoute(const logger::Logf& logf, bool v) {
  Swap(bind_by_route, logf, v, "netns: bindToInterfaceByRoute changed to %v");
}
void SetDisableBindConnToInterface(const logger::Logf& logf, bool v) {
  Swap(disable_bind, logf, v, "netns: disableBindConnToInterface changed to %v");
}
void SetDisableBindConnToInterfaceAppleExt(const logger::Logf& logf, bool v) {
  Swap(disable_bind_apple_ext, logf, v, "netns: disableBindConnToInterfaceAppleExt changed to %v");
}

Error BindSocketToInterface(int fd, int index) {
  if (setsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &index, sizeof(index)) == 0) return Error();
  int err = errno;
  // Kernels before 5.0 know only the name form.
  char name[IF_NAMESIZE] = {};
  if (err == ENOPROTOOPT && if_indextoname(static_cast<unsigned>(index), name) != nullptr) {
    if (setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, static_cast<socklen_t>(strlen(name))) == 0) return Error();
    err = errno;
  }
  return netio::ErrnoError("setsockopt", err);
}

void SetSocketProtector(SocketProtector p) {
  std::shared_ptr<const SocketProtector> next;
  if (p) next = std::make_shared<const SocketProtector>(std::move(p));
  ProtectorSlot& s = Protector();
  MutexLock lk(s.mu);
  s.p = std::move(next);
}

std::string_view HostOf(std::string_view address) {
  if (address.starts_with("[")) {
    const size_t close = address.find(']');
    return close == std::string_view::npos ? address : address.substr(1, close - 1);
  }
  const size_t colon = address.find(':');
  if (colon == std::string_view::npos || address.find(':', colon + 1) != std::string_view::npos) return address;
  return address.substr(0, colon);
}

bool IsLocalhost(std::string_view address) {
  const std::string_view host = HostOf(address);
  if (host == "localhost" || host == "localhost6" || host == "ip6-loopback" || host == "ip6-localhost") return true;
  auto ip = netip::ParseAddr(host);
  return ip.ok() && ip->IsLoopback();
}

netio::Control BindingControl(logger::Logf logf, std::shared_ptr<netmon::Monitor> mon) {
  return [logf = std::move(logf), mon = std::move(mon)](std::string_view network, std::string_view address,
                                                         int fd) -> Error {
    if (IsLocalhost(address)) return Error();
    if (std::shared_ptr<const SocketProtector> p = LoadProtector()) return (*p)(fd);
    if (disable_bind.load()) return Error();
    auto index = InterfaceIndex(logf, *mon, address);
    if (!index.ok()) {
      LogUnboundOnce(logf, index.error());
      return Error();
    }
    return BindToInterface(logf, network, address, fd, *index);
  };
}

Result<std::shared_ptr<netio::PacketConn>> ListenConfig::ListenPacket(const Context&, std::string_view network,
                                                                      std::string_view address) const {
  if (!network.starts_with("udp")) return Errorf("listen %s %s: unsupported network", network, address);
  HV_ASSIGN_OR_RETURN(netip::AddrPort at, ParseAddrPort(address, network.ends_with("6")));
  return netio::ListenUDP(at, control);
}

Result<std::shared_ptr<netio::Listener>> ListenConfig::Listen(const Context&, std::string_view network,
                                                              std::string_view address) const {
  if (!network.starts_with("tcp")) return Errorf("listen %s %s: unsupported network", network, address);
  HV_ASSIGN_OR_RETURN(netip::AddrPort at, ParseAddrPort(address, network.ends_with("6")));
  return netio::ListenTCP(at, control);
}

ListenConfig Listener(logger::Logf logf, std::shared_ptr<netmon::Monitor> mon) {
  HV_CHECK(mon != nullptr, "netns.Listener called with nil netMon");
  return ListenConfig{BindingControl(std::move(logf), std::move(mon))};
}

std::shared_ptr<Dialer> NewDialer(logger::Logf logf, std::shared_ptr<netmon::Monitor> mon) {
  HV_CHECK(mon != nullptr, "netns.NewDialer called with nil netMon");
  auto d = std::make_shared<NetDialer>();
  d->os.keep_alive = 30 * kSecond;
  return FromDialer(std::move(logf), std::move(mon), std::move(d));
}

std::shared_ptr<Dialer> FromDialer(logger::Logf logf, std::shared_ptr<netmon::Monitor> mon,
                                   std::shared_ptr<NetDialer> d) {
  HV_CHECK(mon != nullptr, "netns.FromDialer called with nil netMon");
  d->os.control = BindingControl(std::move(logf), std::move(mon));
  struct ProxyEnv {
    std::optional<SocksProxy> proxy;
    std::string no_proxy;
  };
  static const ProxyEnv env = [] {
    auto first = [](const char* a, const char* b) {
      std::string v = envknob::String(a);
      return v.empty() ? envknob::String(b) : v;
    };
    return ProxyEnv{ParseSocksURL(first("ALL_PROXY", "all_proxy")), first("NO_PROXY", "no_proxy")};
  }();
  if (!env.proxy) return d;
  return std::make_shared<SocksDialer>(*env.proxy, std::move(d), env.no_proxy);
}

bool IsSOCKSDialer(const std::shared_ptr<Dialer>& d) { return dynamic_cast<const SocksDialer*>(d.get()) != nullptr; }

}  // namespace halvern::netns
