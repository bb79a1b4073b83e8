// File: qvnet/listen.cc
//
// Listeners on mesh addresses, the flow lookups the userspace stack asks,
// and dialing through the engine.
#include <netdb.h>

#include <algorithm>
#include <charconv>
#include <mutex>

#include "base/sprintf.h"
#include "ipn/ipnauth/actor.h"
#include "ipn/ipnlocal/local_backend.h"
#include "net/netio/accept_loop.h"
#include "net/netio/host_port.h"
#include "qvnet/qvnet.h"
#include "qvnet/internal.h"
#include "types/logger/lines.h"

namespace halvern::qvnet {
namespace {

// At most one line a minute per listener about dropped connections.
constexpr int64_t kDropLogEveryNanos = int64_t{60} * 1000 * 1000 * 1000;

// Opens listeners, answers which listener takes an incoming flow, and dials out once the backend
// runs. Listening resolves the address, starts the server, may open a stack listener, and enters
// the result in a registry guarded by its mutex. For a new flow the lookups search that registry
// and return a callback, which passes the connection to the listener's handle and so to a waiting
// Accept. In Tun mode a TCP listener accepts straight from the stack instead. The dial functions
// share one sequence: Start, then awaitRunning, then the dialer.
Error closedErr() { return Errorf("qvnet: %w", netio::ErrClosed()); }

// An invalid host stands for the wildcard and leaves the host part empty: port 80 gives ":80".
// IPv6 needs brackets to keep its colons apart from the port, as in "[::]:80".
std::string listenAddr(const netip::Addr& host, uint16_t port) {
  if (!host.IsValid()) return Sprintf(":%d", port);
  if (host.Is6()) return Sprintf("[%s]:%d", host.String(), port);
  return Sprintf("%s:%d", host.String(), port);
}

// Falls back to parsing the name when the address carries no IP. A name that is not IP:port yields
// 0.
uint16_t portFromAddr(const netio::Addr& a) {
  if (a.ip.IsValid()) return a.ip.port();
  Result<netip::AddrPort> ap = netip::ParseAddrPort(a.name);
  return ap.ok() ? ap->port() : 0;
}

// Decimal, else a service name of the network's protocol.
Result<uint16_t> lookupPort(std::string_view network, const std::string& port) {
  unsigned long v = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
  // The whole string has to be digits. "70000" parses and is refused as out of range, while "80x"
  // stops early and is tried as a service name. An empty port matches neither way and ends as
  // unknown.
  if (!port.empty() && ec == std::errc() && end == port.data() + port.size()) {
    if (v > 65535) return Errorf("address %s: invalid port", port);
    return static_cast<uint16_t>(v);
  }
  const char* proto = network.starts_with("udp") ? "udp" : "tcp";
  servent se{};
  servent* res = nullptr;
  char buf[1024];
  // The reentrant lookup keeps its strings in buf, so concurrent calls share nothing. It can
  // return 0 with no entry found, hence the extra test of res.
  if (!port.empty() && ::getservbyname_r(port.c_str(), proto, &se, buf, sizeof(buf), &res) == 0 && res != nullptr) {
    // The services database gives the port in network byte order.
    return static_cast<uint16_t>(ntohs(static_cast<uint16_t>(res->s_port)));
  }
  return Errorf("lookup %s/%s: unknown port", proto, port);
}

struct hostPort {
  netip::Addr host;
  uint16_t port = 0;
};

// Turns a listen address into a host and port without any DNS lookup. An invalid host in the
// result means any address, and callers test for it with IsValid.
Result<hostPort> resolveListenAddr(std::string_view network, std::string_view address) {
  Result<std::pair<std::string, std::string>> hp = netio::SplitHostPort(address);
  if (!hp.ok()) return Errorf("qvnet: %w", hp.error());
  Result<uint16_t> port = lookupPort(network, hp->second);
  if (!port.ok()) return Errorf("invalid port: %w", port.error());
  hostPort out{netip::Addr(), *port};
  if (hp->first.empty()) return out;
  Result<netip::Addr> ip = netip::ParseAddr(hp->first);
  if (!ip.ok()) return Errorf("invalid Listen addr %q; host part must be empty or IP literal", hp->first);
  if (ip->IsUnspecified()) return out;
  if (network.ends_with("4") && !ip->Is4()) return Errorf("invalid non-IPv4 addr %v for network %q", *ip, network);
  if (network.ends_with("6") && ip->Is4()) return Errorf("invalid non-IPv6 addr %v for network %q", *ip, network);
  out.host = *ip;
  return out;
}

// The last field of a key is the funnel flag. Listening on both yields two keys that differ only
// there, so one listener can be found by either kind of flow.
std::vector<listenKey> keysFor(std::string_view mode, std::string_view network, const netip::Addr& host,
                               uint16_t port) {
  const std::string n(network);
  if (mode == kListenOnFunnel) return {{n, host, port, true}};
  if (mode == kListenOnBoth) return {{n, host, port, false}, {n, host, port, true}};
  return {{n, host, port, false}};
}

// One taken key is enough: a port held only for funnel is also in use for a listener that wants
// both.
bool portInUseLocked(registry& reg, std::string_view mode, std::string_view network, const netip::Addr& host,
                     uint16_t port) HV_REQUIRES(reg.mu) {
  for (const listenKey& k : keysFor(mode, network, host, port)) {
    if (reg.listeners.contains(k)) return true;
  }
  return false;
}

std::optional<uint16_t> allocEphemeralLocked(registry& reg, std::string_view mode, std::string_view network,
                                             const netip::Addr& host) HV_REQUIRES(reg.mu) {
  // The cursor must start inside the range. From outside it, the loop would never come back to
  // startPort and could not detect that all ports are taken.
  if (reg.nextEphemeralPort < kEphemeralPortFirst || reg.nextEphemeralPort > kEphemeralPortLast) {
    reg.nextEphemeralPort = kEphemeralPortFirst;
  }
  const uint16_t startPort = reg.nextEphemeralPort;
  for (;;) {
    const uint16_t candidate = reg.nextEphemeralPort;
    // The cursor moves on even when the candidate is free, so the next allocation starts after
    // this port. After the last port it wraps to the first.
    reg.nextEphemeralPort = candidate >= kEphemeralPortLast ? kEphemeralPortFirst : candidate + 1;
    if (!portInUseLocked(reg, mode, network, host, candidate)) return candidate;
    // Back at the start means each port in the range was tried once.
    if (reg.nextEphemeralPort == startPort) return std::nullopt;
  }
}

// Our stack's IPv6 wildcard listener takes no IPv4 flows, so a "tcp"
// listen on any address in TUN mode holds one stack listener of each family.
class bothFamiliesListener final : public netio::Listener {
 public:
  bothFamiliesListener(std::shared_ptr<netio::Listener> v6, std::shared_ptr<netio::Listener> v4, netio::LogLine log)
      : v6_(std::move(v6)), v4_(std::move(v4)), log_(std::move(log)) {
    // The pumps use the channels through this, which is fine here because all members are
    // initialized before the constructor body runs.
    for (const auto& ln : {v6_, v4_}) pumps_.push_back(Go("qvnet-accept", [this, ln] { pump(*ln); }));
  }
  // Close has to come before Join: it is what releases pumps blocked in Accept or in a send.
  ~bothFamiliesListener() override {
    (void)Close();
    for (Task& t : pumps_) t.Join();
  }
  Result<std::shared_ptr<netio::Conn>> Accept() override {
    std::shared_ptr<netio::Conn> c;
    bool ok = false;
    if (Select(Recv(conns_, &c, &ok), Recv(closed_)) == 0 && ok && c) return c;
    return netio::ErrClosed();
  }
  Error Close() override {
    bool first = false;
    // closed_ is closed first, so a pump stuck handing over a connection wakes up. Later calls
    // skip the block and get ErrClosed.
    std::call_once(closeOnce_, [&] {
      first = true;
      closed_.Close();
      (void)v6_->Close();
      (void)v4_->Close();
    });
    return first ? Error() : netio::ErrClosed();
  }
  netio::Addr LocalAddr() const override { return v6_->LocalAddr(); }

 private:
  // Ends when Close closes ln.
  void pump(netio::Listener& ln) {
    netio::AcceptLoop(
        "qvnet", ln,
        [this](std::shared_ptr<netio::Conn> c) {
          // The send waits until some Accept takes the connection. If the listener closes first,
          // nobody else owns the connection, so it is closed here.
          if (Select(Send(conns_, c), Recv(closed_)) != 0) (void)c->Close();
        },
        log_);
  }

  const std::shared_ptr<netio::Listener> v6_, v4_;
  const netio::LogLine log_;
  // Unbuffered, so no accepted connection can sit in the channel unowned after Close.
  const Chan<std::shared_ptr<netio::Conn>> conns_{0};
  const DoneChan closed_{0};
  std::once_flag closeOnce_;
  std::vector<Task> pumps_;
};

}  // namespace

// ---- listener

listener::listener(std::shared_ptr<registry> reg, std::vector<listenKey> keys, std::string addr,
                   std::shared_ptr<netio::Listener> gonet_ln)
    : reg_(std::move(reg)), keys_(std::move(keys)), addr_(std::move(addr)), gonetLn_(std::move(gonet_ln)) {}

listener::~listener() = default;

Result<std::shared_ptr<netio::Conn>> listener::Accept() {
  // With a stack listener, connections arrive there and conn_ is not read. Otherwise they come
  // from handle.
  if (gonetLn_) return gonetLn_->Accept();
  std::shared_ptr<netio::Conn> c;
  bool ok = false;
  const int i = Select(Recv(conn_, &c, &ok), Recv(closedc_));
  if (i == 0 && ok && c) return c;
  return closedErr();
}

Error listener::Close() {
  MutexLock l(reg_->mu);
  return closeLocked();
}

// Needs reg_->mu held. Erasing the entry drops the registry's shared reference, so the caller must
// hold its own while this touches the members afterwards.
Error listener::closeLocked() {
  if (closed_) return closedErr();
  for (const listenKey& k : keys_) {
    auto it = reg_->listeners.find(k);
    // The identity check leaves an entry alone if the key now belongs to another listener.
    if (it != reg_->listeners.end() && it->second.get() == this) reg_->listeners.erase(it);
  }
  closedc_.Close();
  closed_ = true;
  if (gonetLn_) (void)gonetLn_->Close();
  return {};
}

netio::Addr listener::LocalAddr() const {
  if (gonetLn_) return gonetLn_->LocalAddr();
  netio::Addr a;
  // keysFor returns at least one key, and all keys of a listener share the network.
  a.network = keys_.front().network;
  a.name = addr_;
  return a;
}

// Offers the connection to Accept for at most kHandOverWait, and gives up early if the listener
// closes or the registry shuts down. In each of those cases the connection is closed here.
void listener::handle(std::shared_ptr<netio::Conn> c) {
  qvtime::Timer t = serverClock()->NewTimer(kHandOverWait);
  const int i = Select(Send(conn_, c), Recv(t.C), Recv(closedc_), Recv(reg_->shutdown));
  t.ctl->Stop();
  if (i == 0) return;  // Accept owns it now
  (void)c->Close();
  // Only a timeout is worth a log line; closing and shutdown are expected ends.
  if (i != 1) return;
  const int64_t now = Time::Now().UnixNano();
  int64_t last = lastDropLog_.load();
  // Zero means nothing was logged yet. With drops at 100 s, 130 s and 161 s, the first and third
  // are logged. The exchange lets just one of several concurrent drops write the line.
  if ((last == 0 || now - last >= kDropLogEveryNanos) && lastDropLog_.compare_exchange_strong(last, now)) {
    reg_->logf("qvnet: %s: no Accept within 1s; connection closed", addr_);
  }
}

// Closing the listener frees its registry key, so the address can be registered again. The caller
// sees only the packet connection's error.
Error udpPacketConn::Close() {
  (void)ln_->Close();
  return pc_->Close();
}

// ---- Server: listening

Result<std::shared_ptr<netio::Listener>> Server::Listen(std::string_view network, std::string_view address) {
  return listen(network, address, kListenOnCorvnet);
}

Result<std::shared_ptr<netio::Listener>> Server::listen(std::string_view network_in, std::string_view address,
                                                        std::string_view mode) {
  static constexpr std::string_view kNetworks[] = {"tcp", "tcp4", "tcp6", "udp", "udp4", "udp6"};
  if (!network_in.empty() && std::find(std::begin(kNetworks), std::end(kNetworks), network_in) == std::end(kNetworks)) {
    return Error::New("unsupported network type");
  }
  const std::string network = network_in.empty() ? "tcp" : std::string(network_in);
  // Checked before Start, so a malformed address fails without bringing the server up.
  Result<hostPort> hp = resolveListenAddr(network, address);
  if (!hp.ok()) return hp.error();
  if (Error err = Start()) return err;
  std::string addr(address);
  uint16_t port = hp->port;
  std::shared_ptr<netio::Listener> gonetLn;
  // Only TCP in Tun mode gets a stack listener. Otherwise gonetLn stays null and connections
  // arrive through the flow lookups.
  if (Tun && network.starts_with("tcp")) {
    std::string stackNet = network;
    netip::Addr bind = hp->host;
    if (network == "tcp") {
      // An invalid host is not IPv4, so ":80" becomes a "tcp6" listen on "[::]:80"; the IPv4 half
      // follows below.
      stackNet = hp->host.Is4() ? "tcp4" : "tcp6";
      if (!bind.IsValid()) bind = netip::MustParseAddr("::");
    }
    // A "tcp4"/"tcp6" listen without a host gives the stack ":port", which
    // it refuses.
    Result<std::shared_ptr<tcpip::TcpConnListener>> ln = netstack_->ListenTCP(stackNet, listenAddr(bind, port));
    if (!ln.ok()) return Errorf("qvnet: %w", ln.error());
    gonetLn = *ln;
    // The stack picked the port. It is read back so that the registry key, and the IPv4 listener
    // below, use the real number.
    if (port == 0) {
      port = portFromAddr(gonetLn->LocalAddr());
      addr = listenAddr(hp->host, port);
    }
    if (network == "tcp" && !hp->host.IsValid()) {
      Result<std::shared_ptr<tcpip::TcpConnListener>> v4 =
          netstack_->ListenTCP("tcp4", listenAddr(netip::MustParseAddr("0.0.0.0"), port));
      if (!v4.ok()) {
        (void)gonetLn->Close();
        return Errorf("qvnet: %w", v4.error());
      }
      gonetLn = std::make_shared<bothFamiliesListener>(gonetLn, *v4, logger::AsLines(userLogf_));
    }
  }
  Result<std::shared_ptr<listener>> ln = registerListener(network, addr, hp->host, port, mode, gonetLn);
  if (!ln.ok()) {
    // A refused registration must not leave the stack listener holding the port.
    if (gonetLn) (void)gonetLn->Close();
    return ln.error();
  }
  return std::shared_ptr<netio::Listener>(*ln);
}

// Picks a port if needed, checks the keys and inserts the listener under one hold of the mutex, so
// two callers cannot claim the same key.
Result<std::shared_ptr<listener>> Server::registerListener(std::string_view network, std::string addr,
                                                           const netip::Addr& host, uint16_t port,
                                                           std::string_view mode,
                                                           std::shared_ptr<netio::Listener> gonet_ln) {
  MutexLock l(reg_->mu);
  if (port == 0 && !gonet_ln) {
    std::optional<uint16_t> p = allocEphemeralLocked(*reg_, mode, network, host);
    if (!p) return Error::New("qvnet: no available port in ephemeral range");
    port = *p;
    addr = listenAddr(host, port);
  }
  std::vector<listenKey> keys = keysFor(mode, network, host, port);
  // All keys are checked before the first insert, so a listener for both modes gets both keys or
  // neither.
  for (const listenKey& k : keys) {
    if (reg_->listeners.contains(k)) return Errorf("qvnet: listener already open for %s, %s", network, addr);
  }
  auto ln = std::make_shared<listener>(reg_, keys, std::move(addr), std::move(gonet_ln));
  for (const listenKey& k : keys) reg_->listeners[k] = ln;
  return ln;
}

Result<std::shared_ptr<netio::PacketConn>> Server::ListenPacket(std::string_view network_in,
                                                                std::string_view address) {
  Result<hostPort> hp = resolveListenAddr(network_in, address);
  if (!hp.ok()) return hp.error();
  if (!hp->host.IsValid()) {
    return Errorf("qvnet.ListenPacket(%q, %q): address must be a valid IP", network_in, address);
  }
  std::string network(network_in);
  if (network == "udp") network = hp->host.Is4() ? "udp4" : "udp6";
  if (Error err = Start()) return err;
  Result<std::shared_ptr<tcpip::UdpConn>> pc = netstack_->ListenPacket(network, listenAddr(hp->host, hp->port));
  if (!pc.ok()) return pc.error();
  std::string addr(address);
  uint16_t port = hp->port;
  if (port == 0) {
    port = portFromAddr((*pc)->LocalAddr());
    addr = listenAddr(hp->host, port);
  }
  // The packets go through pc. This entry reserves the address in the registry and is released by
  // udpPacketConn::Close.
  Result<std::shared_ptr<listener>> ln = registerListener(network, addr, hp->host, port, kListenOnCorvnet, nullptr);
  if (!ln.ok()) {
    (void)(*pc)->Close();
    return ln.error();
  }
  return std::shared_ptr<netio::PacketConn>(std::make_shared<udpPacketConn>(*pc, *ln));
}

std::function<void()> Server::RegisterFallbackTCPHandler(FallbackTCPHandler h) {
  uint64_t handle = 0;
  {
    MutexLock l(reg_->mu);
    handle = ++reg_->nextHandle;
    reg_->fallbackTCPHandlers[handle] = std::move(h);
  }
  // The returned function shares ownership of the registry, so it works even after the Server is
  // gone. Handles are not reused, so calling it twice does no harm.
  return [reg = reg_, handle] {
    MutexLock l(reg->mu);
    reg->fallbackTCPHandlers.erase(handle);
  };
}

// ---- flow lookups

std::shared_ptr<listener> Server::listenerForDstAddrLocked(std::string_view base, const netip::AddrPort& dst_in,
                                                           bool funnel,
                                                           const std::pair<netip::Addr, netip::Addr>& self) {
  const netip::Addr dst = dst_in.addr().Unmap();
  const std::string fam = std::string(base) + (dst.Is6() ? "6" : "4");
  const std::string candidates[] = {fam, std::string(base)};
  for (const std::string& n : candidates) {
    auto it = reg_->listeners.find(listenKey{n, dst, dst_in.port(), funnel});
    if (it != reg_->listeners.end()) return it->second;
  }
  const auto& [v4, v6] = self;
  // Wildcard listeners take only flows to this node's own addresses, not ones to other
  // destinations.
  if ((v4.IsValid() && dst == v4) || (v6.IsValid() && dst == v6)) {
    for (const std::string& n : candidates) {
      auto it = reg_->listeners.find(listenKey{n, netip::Addr(), dst_in.port(), funnel});
      if (it != reg_->listeners.end()) return it->second;
    }
  }
  return nullptr;
}

std::pair<netstack::TCPConnHandler, bool> Server::getTCPHandlerForFlow(const netip::AddrPort& src,
                                                                       const netip::AddrPort& dst) {
  // Fetched before the mutex is taken, so selfIPs runs without reg_->mu held.
  const auto self = selfIPs();
  MutexLock l(reg_->mu);
  if (std::shared_ptr<listener> ln = listenerForDstAddrLocked("tcp", dst, false, self)) {
    // The callback holds a reference to the listener, which keeps it alive until the connection
    // arrives.
    return {[ln](std::shared_ptr<netio::Conn> c) { ln->handle(std::move(c)); }, true};
  }
  for (auto& [handle, fallback] : reg_->fallbackTCPHandlers) {
    // Runs under reg_->mu, so a fallback must not register or remove handlers itself. The first
    // one that intercepts wins.
    auto [h, intercept] = fallback(src, dst);
    if (intercept) return {h, true};
  }
  bool forward = false;
  if (ForwardUnclaimedTCPFunc f = ForwardUnclaimedTCP.Load()) forward = f(src, dst);
  if (Tun) return {nullptr, false};
  // With no forward hook, or one that declines, the flag is true; a hook that accepts makes it
  // false.
  return {nullptr, !forward};
}

std::pair<netstack::UDPConnHandler, bool> Server::getUDPHandlerForFlow(const netip::AddrPort& /*src*/,
                                                                       const netip::AddrPort& dst) {
  const auto self = selfIPs();
  MutexLock l(reg_->mu);
  if (std::shared_ptr<listener> ln = listenerForDstAddrLocked("udp", dst, false, self)) {
    return {[ln](std::shared_ptr<tcpip::UdpConn> c) { ln->handle(std::move(c)); }, true};
  }
  return {nullptr, !Tun};
}

netstack::TCPConnHandler Server::getTCPHandlerForFunnelFlow(const netip::AddrPort& src, uint16_t dst_port) {
  const auto self = selfIPs();
  // The flow brings only a destination port, so the address is this node's own one of the source's
  // family. Without such an address there is no handler.
  const netip::Addr dst = src.addr().Unmap().Is4() ? self.first : self.second;
  if (!dst.IsValid()) return nullptr;
  MutexLock l(reg_->mu);
  if (std::shared_ptr<listener> ln = listenerForDstAddrLocked("tcp", netip::AddrPort(dst, dst_port), true, self)) {
    return [ln](std::shared_ptr<netio::Conn> c) { ln->handle(std::move(c)); };
  }
  return nullptr;
}

// ---- dialing

Error Server::awaitRunning(const Context& ctx) {
  std::atomic<int> st{static_cast<int>(lb_->State())};
  // An aliasing pointer with an empty owner: it refers to the actor without ever deleting it.
  const auto self = std::shared_ptr<const ipnauth::Actor>(std::shared_ptr<void>(), &ipnauth::Self());
  for (;;) {
    if (Error err = ctx.Err()) return err;
    const auto s = static_cast<ipn::State>(st.load());
    if (s == ipn::State::Running) return {};
    // Only these two states are waited on. Any other one, apart from Running, fails the dial at
    // once.
    if (s != ipn::State::NeedsLogin && s != ipn::State::Starting) {
      return Errorf("qvnet: backend in state %v", ipn::StateName(s));
    }
    // The callback keeps the watch going while the state is one of the two waited on, and records
    // each new state in st. The loop then judges the state again, and a cancelled context is
    // reported at its top.
    lb_->WatchNotificationsAs(ctx, self, ipn::NotifyInitialState, {},
                              [&st](const std::shared_ptr<const ipn::Notify>& n) {
                                if (!n->State) return true;
                                st.store(static_cast<int>(*n->State));
                                return *n->State == ipn::State::NeedsLogin || *n->State == ipn::State::Starting;
                              });
  }
}

Result<std::shared_ptr<netio::Conn>> Server::Dial(const Context& ctx, std::string_view network,
                                                  std::string_view address) {
  if (Error err = Start()) return err;
  if (Error err = awaitRunning(ctx)) return err;
  return dialer_->UserDial(ctx, std::string(network), std::string(address));
}

Result<std::shared_ptr<netio::Conn>> Server::DialNetstack(const Context& ctx, std::string_view network,
                                                          std::string_view address) {
  if (Error err = Start()) return err;
  if (Error err = awaitRunning(ctx)) return err;
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    return Errorf("DialNetstack: unsupported network %q", network);
  }
  // Takes an IP literal and port only; host names are not resolved here.
  Result<netip::AddrPort> ap = netip::ParseAddrPort(address);
  if (!ap.ok()) return Errorf("DialNetstack: addr must be IP:port: %w", ap.error());
  if (!dialer_->NetstackDialTCP) return Error::New("DialNetstack: netstack not initialized");
  return dialer_->NetstackDialTCP(ctx, *ap);
}

// Returns the address Dial would plan for and whether it goes through the mesh, without
// connecting. It still needs a running backend.
Result<std::pair<netip::AddrPort, bool>> Server::ResolveForDial(const Context& ctx, std::string_view network,
                                                                std::string_view address) {
  if (Error err = Start()) return err;
  if (Error err = awaitRunning(ctx)) return err;
  Result<qvdial::Dialer::Plan> p = dialer_->UserDialPlan(ctx, std::string(network), std::string(address));
  if (!p.ok()) return p.error();
  return std::make_pair(p->addr, p->through_mesh);
}

std::shared_ptr<httpclient::Transport> Server::HTTPClient() {
  auto t = std::make_shared<httpclient::Transport>();
  // Captures this, so the Server has to outlive any dial made through the transport.
  t->dial_context = [this](const Context& ctx, std::string_view network, std::string_view address) {
    return Dial(ctx, network, address);
  };
  t->force_attempt_http2 = true;
  t->max_idle_conns = 100;
  t->idle_conn_timeout = std::chrono::seconds(90);
  t->tls_handshake_timeout = std::chrono::seconds(10);
  t->expect_continue_timeout = std::chrono::seconds(1);
  return t;
}

}  // namespace halvern::qvnet
