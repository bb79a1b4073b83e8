// File: wgengine/netstack/forward.cc
//
// Who terminates each new TCP and UDP flow the stack takes in: the DNS
// service, a backend service, a flow hook, or a host socket; plus listeners
// inside the stack, the per-port send buffer and user pings.
#include <cerrno>
#include <mutex>
#include <utility>

#include "base/sprintf.h"
#include "net/netio/fd.h"
#include "net/netio/socket.h"
#include "net/netns/netns.h"
#include "net/ping/ping.h"
#include "net/qvaddr/qvaddr.h"
#include "platform/tcpip/errors.h"
#include "platform/tcpip/netip_conv.h"
#include "platform/tcpip/tcp_endpoint.h"
#include "platform/tcpip/udp_endpoint.h"
#include "wgengine/netstack/metrics.h"
#include "wgengine/netstack/netstack.h"

namespace halvern::netstack {

namespace {

const netip::Addr& IPv4Loopback() {
  static const netip::Addr a = netip::Addr::From4({127, 0, 0, 1});
  return a;
}

bool IsServiceAddr(const netip::Addr& a) {
  return a == qvaddr::CorvaneServiceIP() || a == qvaddr::CorvaneServiceIPv6();
}

// Reusable UDP payload buffers.
class BufPool {
 public:
  std::vector<uint8_t> Get() {
    {
      MutexLock lk(mu_);
      if (!free_.empty()) {
        std::vector<uint8_t> b = std::move(free_.back());
        free_.pop_back();
        return b;
      }
    }
    return std::vector<uint8_t>(kUDPBufSize);
  }
  void Put(std::vector<uint8_t> b) {
    MutexLock lk(mu_);
    if (free_.size() < 64) free_.push_back(std::move(b));
  }

 private:
  Mutex mu_;
  std::vector<std::vector<uint8_t>> free_ HV_GUARDED_BY(mu_);
};

BufPool& udpBufPool() {
  static auto* p = new BufPool();
  return *p;
}

syncs::AtomicValue<std::shared_ptr<const SendBufferFunc>>& SendBufferSlot() {
  static auto* s = new syncs::AtomicValue<std::shared_ptr<const SendBufferFunc>>();
  return *s;
}

// Copies until src ends; EOF is no error.
Error CopyStream(netio::Conn& dst, netio::Conn& src) {
  std::vector<uint8_t> buf(64 << 10);
  for (;;) {
    Result<size_t> n = src.Read(buf);
    if (!n.ok()) return Is(n.error(), netio::ErrEOF()) ? Error() : n.error();
    if (*n == 0) continue;
    Result<size_t> w = dst.Write(std::span<const uint8_t>(buf.data(), *n));
    if (!w.ok()) return w.error();
  }
}

}  // namespace

// One subnet-address reference taken by a gate, given back when the last
// holder lets go, so that the address leaves NIC 1 with its last flow.
class SubnetRef {
 public:
  SubnetRef(std::shared_ptr<Impl> ns, netip::Addr ip, bool held) : ns_(std::move(ns)), ip_(ip), held_(held) {}
  ~SubnetRef() {
    if (held_) ns_->removeSubnetAddress(ip_);
  }
  SubnetRef(const SubnetRef&) = delete;
  SubnetRef& operator=(const SubnetRef&) = delete;

 private:
  const std::shared_ptr<Impl> ns_;
  const netip::Addr ip_;
  const bool held_;
};

void SetTCPSendBufferForPort(SendBufferFunc f) {
  if (!f) f = [](uint16_t) { return int64_t{0}; };
  SendBufferSlot().Store(std::make_shared<const SendBufferFunc>(std::move(f)));
}

int64_t tcpSendBufferSizeForPort(uint16_t port) {
  auto f = SendBufferSlot().Load();
  return f ? (*f)(port) : 0;
}

void Impl::acceptTCP(std::shared_ptr<tcpip::TcpForwarder::Request> r) {
  {
    MutexLock lk(active_mu_);
    active_accepts_++;
  }
  struct Active {
    Impl* ns;
    ~Active() {
      MutexLock lk(ns->active_mu_);
      if (--ns->active_accepts_ == 0) ns->active_cv_.SignalAll();
    }
  } active{this};

  const tcpip::TransportId id = r->id();
  debugf("[v2] TCP ForwarderRequest: %s", stringifyTEI(id));
  const netip::Addr client = netaddrIPFromNetstackIP(id.remote_address);
  if (!client.IsValid()) {
    logf_("invalid RemoteAddress in TCP ForwarderRequest: %s", stringifyTEI(id));
    r->Complete(true);
    return;
  }
  bool connected = false;
  struct Undo {
    Impl* ns;
    const tcpip::TransportId& id;
    const netip::Addr& client;
    bool& connected;
    ~Undo() {
      if (!connected) ns->decrementInFlightTCPForward(id, client);
    }
  } undo{this, id, client, connected};

  const netip::Addr dst = netaddrIPFromNetstackIP(id.local_address);
  const netip::AddrPort dst_ap(dst, id.local_port);
  const netip::AddrPort client_ap(client, id.remote_port);
  const bool own = isLocalIP(dst);
  bool mesh = qvaddr::IsCorvaneIP(dst);
  // The gate registered the received address unless it was local or a service.
  auto ref = std::make_shared<SubnetRef>(shared_from_this(), dst, !own && !isVIPServiceIP(dst));
  netip::Addr dial = dst;
  const bool via = qvaddr::CorvaneViaRange().Contains(dst);
  if (via) {
    dial = qvaddr::UnmapVia(dst);
    mesh = false;
  }
  const std::shared_ptr<Backend> lb = backend();
  if (via && !(lb && lb->ShouldForwardToVia(dst))) {
    MetricViaHostScopedDropped()->Add(1);
    logf_("netstack: rejecting TCP connection to host-scoped 4via6 target %v from %v",
          netip::AddrPort(dial, id.local_port), client_ap);
    r->Complete(true);
    return;
  }

  auto connect = [&](const std::vector<SocketOption>& opts) -> std::shared_ptr<tcpip::TcpConn> {
    Result<std::shared_ptr<tcpip::TcpEndpoint>> ep = r->CreateEndpoint();
    if (!ep.ok()) {
      logf_("CreateEndpoint error for %s: %v", stringifyTEI(id), ep.error());
      r->Complete(true);
      return nullptr;
    }
    tcpip::TcpEndpoint& e = **ep;
    for (const SocketOption& o : opts) {
      if (o) o(e);
    }
    if (knobs().keepalive_idle > Duration{}) e.SetKeepAliveIdle(knobs().keepalive_idle);
    if (knobs().keepalive_interval > Duration{}) e.SetKeepAliveInterval(knobs().keepalive_interval);
    e.SetKeepAlive(true);
    if (const int64_t size = tcpSendBufferSizeForPort(id.local_port); size > 0) {
      e.SetSendBufferSize(static_cast<size_t>(size));
    }
    decrementInFlightTCPForward(id, client);
    connected = true;
    return std::make_shared<tcpip::TcpConn>(std::move(*ep));
  };

  const bool service = IsServiceAddr(dst);
  if (service && id.local_port == 53) {
    const connlimit::Permit permit = forwardLimiter_.Acquire(client);
    if (!permit) {
      r->Complete(true);
      return;
    }
    if (auto c = connect({})) {
      if (!dns_) {
        (void)c->Close();
        return;
      }
      // Served on the accepting task: the session adds only its reader.
      dns_->HandleTCPConn(c, client_ap);
    }
    return;
  }
  if (lb) {
    auto [h, opts] = lb->TCPHandlerForDst(client_ap, dst_ap);
    if (h) {
      if (auto c = connect(opts)) h(c);
      return;
    }
  }
  if (GetTCPHandlerForFlow) {
    auto [h, intercept] = GetTCPHandlerForFlow(client_ap, dst_ap);
    if (intercept) {
      if (!h) {
        r->Complete(true);
        return;
      }
      if (auto c = connect({})) h(c);
      return;
    }
  }
  const bool port_knob = loopbackPort_ && *loopbackPort_ == id.local_port;
  if (dst.IsLoopback()) {
    // Only the knob's service port leads to the host's loopback.
    r->Complete(true);
    return;
  }
  if (service) {
    if (!port_knob) {
      r->Complete(true);
      return;
    }
    dial = dst == qvaddr::CorvaneServiceIPv6() ? netip::Addr::IPv6Loopback() : IPv4Loopback();
  } else if (isVIPServiceIP(dial)) {
    r->Complete(true);
    return;
  } else if (mesh) {
    if (!own) {
      MetricMeshDstRefused()->Add(1);
      r->Complete(true);
      return;
    }
    if (!port_knob && loopback_forward_ports.count(id.local_port) == 0) {
      r->Complete(true);
      return;
    }
    dial = IPv4Loopback();
  }
  const connlimit::Permit permit = forwardLimiter_.Acquire(client);
  if (!permit || !forwardTCP(connect, client, own, netip::AddrPort(dial, id.local_port))) r->Complete(true);
}

bool Impl::forwardTCP(const std::function<std::shared_ptr<tcpip::TcpConn>(const std::vector<SocketOption>&)>& connect,
                      const netip::Addr& client, bool own, const netip::AddrPort& dial) {
  const std::string dial_text = dial.String();
  debugf("[v2] netstack: forwarding incoming connection to %s", dial_text);
  Context dctx;
  CancelFunc cancel;
  if (ForwardTCPDialTimeout > Duration{}) {
    std::tie(dctx, cancel) = WithTimeout(ctx_, ForwardTCPDialTimeout);
  } else {
    std::tie(dctx, cancel) = WithCancel(ctx_);
  }
  struct CancelOnReturn {
    CancelFunc& f;
    ~CancelOnReturn() { f(); }
  } cancel_on_return{cancel};

  Result<std::shared_ptr<netio::Conn>> dialed = netio::DialTCP(dctx, dial);
  if (!dialed.ok()) {
    logf_("netstack: could not connect to local backend server at %s: %v", dial_text, dialed.error());
    return false;
  }
  const std::shared_ptr<netio::Conn> host = std::move(*dialed);
  // Close ends host reads that would otherwise wait for the host's peer.
  const std::function<bool()> stop_close = AfterFunc(ctx_, [host] { (void)host->Close(); });
  struct CloseOnReturn {
    const std::shared_ptr<netio::Conn>& c;
    const std::function<bool()>& stop;
    ~CloseOnReturn() {
      stop();
      (void)c->Close();
    }
  } close_on_return{host, stop_close};

  const netip::AddrPort host_local(host->LocalAddr().ip.addr().Unmap(), host->LocalAddr().ip.port());
  bool registered = false;
  if (own) {
    if (Error err = pm_->RegisterIPPortIdentity("tcp", host_local, client)) {
      logf_("netstack: could not register TCP mapping %s: %v", host_local, err);
      return false;
    }
    registered = true;
  }
  struct Unregister {
    proxymap::Mapper& pm;
    const netip::AddrPort& local;
    bool on;
    ~Unregister() {
      if (on) pm.UnregisterIPPortIdentity("tcp", local);
    }
  } unregister{*pm_, host_local, registered};

  std::shared_ptr<tcpip::TcpConn> conn = connect({});
  if (!conn) return true;
  // A hang-up of the client cancels a dial still in progress elsewhere on
  // this flow; the notice only records it.
  const uint64_t hup = conn->endpoint().wait_queue().Register(tcpip::WaitQueue::kHangUp, [this, cancel, dial_text](uint32_t) {
    debugf("[v2] netstack: forwardTCP notifyCh fired; canceling context for %s", dial_text);
    cancel();
  });

  // One copy task; the backend's side is copied on this, the accepting task.
  const logger::Logf logf = logf_;
  Result<Task> c2b = halvern::TryGo("netstack-tcp-c2b", [conn, host, logf] {
    if (Error err = CopyStream(*host, *conn)) logf("proxy connection closed with error: client -> backend: %v", err);
    if (Error e = host->CloseWrite()) logf("client -> backend close connection: %v", e);
  });
  if (c2b.ok()) {
    if (Error err = CopyStream(*conn, *host)) logf_("proxy connection closed with error: backend -> client: %v", err);
    if (Error e = conn->CloseWrite()) logf_("backend -> client close connection: %v", e);
    c2b->Join();
  } else {
    forwardLimiter_.Refuse(client.String(), c2b.error());
  }
  conn->endpoint().wait_queue().Unregister(hup);
  (void)conn->Close();
  logf_("[v2] netstack: forwarder connection to %s closed", dial_text);
  return true;
}

void Impl::acceptUDP(tcpip::UdpForwarder::Request& r) {
  const tcpip::TransportId id = r.id();
  debugf("[v2] UDP ForwarderRequest: %v", stringifyTEI(id));
  const netip::Addr received = netaddrIPFromNetstackIP(id.local_address);
  // The gate registered every non-local destination.
  auto ref = std::make_shared<SubnetRef>(shared_from_this(), received, received.IsValid() && !isLocalIP(received));
  Result<std::shared_ptr<tcpip::UdpEndpoint>> ep = r.CreateEndpoint();
  if (!ep.ok()) {
    logf_("acceptUDP: could not create endpoint: %v", ep.error());
    return;
  }
  auto c = std::make_shared<tcpip::UdpConn>(std::move(*ep));
  const auto dst_ok = ipPortOfNetstackAddr(id.local_address, id.local_port);
  const auto client_ok = ipPortOfNetstackAddr(id.remote_address, id.remote_port);
  netip::AddrPort dst = dst_ok.first;
  const netip::AddrPort client = client_ok.first;
  if (!dst_ok.second || !client_ok.second) {
    (void)c->Close();
    return;
  }
  if (dst.addr().IsLoopback()) {
    (void)c->Close();
    return;
  }
  bool to_loopback = false;
  if (IsServiceAddr(dst.addr())) {
    if (dst.port() == 53) {
      if (TryGo("netstack-dns-udp", [this, client, c, ref] { handleDNSUDP(client, c); })) (void)c->Close();
      return;
    }
    if (loopbackPort_ && *loopbackPort_ == dst.port()) {
      dst = netip::AddrPort(
          dst.addr() == qvaddr::CorvaneServiceIPv6() ? netip::Addr::IPv6Loopback() : IPv4Loopback(), dst.port());
      to_loopback = true;
    } else {
      (void)c->Close();
      return;
    }
  }
  if (GetUDPHandlerForFlow) {
    const std::pair<UDPConnHandler, bool> claim = GetUDPHandlerForFlow(client, dst);
    const UDPConnHandler h = claim.first;
    if (claim.second) {
      if (!h) {
        (void)c->Close();
        return;
      }
      if (TryGo("netstack-udp-handler", [h, c, ref] { h(c); })) (void)c->Close();
      return;
    }
  }
  if (TryGo("netstack-udp-forward", [this, c, client, dst, to_loopback, ref] { forwardUDP(c, client, dst, to_loopback); })) {
    (void)c->Close();
  }
}

void Impl::handleDNSUDP(netip::AddrPort client, std::shared_ptr<tcpip::UdpConn> c) {
  std::vector<uint8_t> buf = udpBufPool().Get();
  for (;;) {
    (void)c->SetReadDeadline(ipstack_->clock().Now().Add(150 * kMillisecond));
    Result<size_t> n = c->Read(buf);
    if (!n.ok()) {
      if (!Is(n.error(), netio::ErrTimeout())) logf_("dns udp read: %v", n.error());
      break;
    }
    if (!dns_) break;
    Result<std::vector<uint8_t>> resp =
        dns_->Query(Background(), std::span<const uint8_t>(buf.data(), *n), "udp", client);
    if (!resp.ok()) {
      logf_("dns udp query: %v", resp.error());
      break;
    }
    (void)c->Write(std::span<const uint8_t>(*resp));
  }
  udpBufPool().Put(std::move(buf));
  (void)c->Close();
}

void Impl::forwardUDP(std::shared_ptr<tcpip::UdpConn> c, netip::AddrPort client, netip::AddrPort dst,
                      bool loopback) {
  debugf("[v2] netstack: forwarding incoming UDP connection on port %v", dst.port());
  const bool own = isLocalIP(dst.addr());
  netip::AddrPort remote, bind;
  if (own) {
    const bool port_knob = loopbackPort_ && *loopbackPort_ == dst.port();
    if (!port_knob && loopback_forward_ports.count(dst.port()) == 0) {
      (void)c->Close();
      return;
    }
    remote = netip::AddrPort(IPv4Loopback(), dst.port());
    bind = netip::AddrPort(IPv4Loopback(), client.port());
  } else if (loopback) {
    remote = dst;
    bind = netip::AddrPort(dst.addr(), client.port());
  } else {
    if (qvaddr::CorvaneViaRange().Contains(dst.addr())) {
      const std::shared_ptr<Backend> lb = backend();
      const netip::AddrPort unmapped(qvaddr::UnmapVia(dst.addr()), dst.port());
      if (!(lb && lb->ShouldForwardToVia(dst.addr()))) {
        MetricViaHostScopedDropped()->Add(1);
        logf_("netstack: dropping UDP flow to host-scoped 4via6 target %v from %v", unmapped, client);
        (void)c->Close();
        return;
      }
      dst = unmapped;
    } else if (qvaddr::IsCorvaneIP(dst.addr())) {
      MetricMeshDstRefused()->Add(1);
      (void)c->Close();
      return;
    }
    remote = dst;
    bind = netip::AddrPort(dst.addr().Is4() ? netip::Addr::IPv4Unspecified() : netip::Addr::IPv6Unspecified(),
                           client.port());
  }

  Result<std::shared_ptr<netio::PacketConn>> pcr = netio::ListenUDP(bind);
  if (!pcr.ok()) {
    logf_("netstack: could not bind local port %v: %v, trying again with random port", client.port(), pcr.error());
    bind = netip::AddrPort(bind.addr(), 0);
    pcr = netio::ListenUDP(bind);
    if (!pcr.ok()) {
      logf_("netstack: could not create UDP socket, preventing forwarding to %v: %v", dst, pcr.error());
      (void)c->Close();
      return;
    }
  }
  const std::shared_ptr<netio::PacketConn> pc = std::move(*pcr);
  const netip::AddrPort host_local(bind.addr().Unmap(), pc->LocalAddr().ip.port());
  if (own) {
    if (Error err = pm_->RegisterIPPortIdentity("udp", host_local, client.addr())) {
      logf_("netstack: could not register UDP mapping %s: %v", host_local, err);
      (void)pc->Close();
      (void)c->Close();
      return;
    }
  }

  Context sctx;
  CancelFunc scancel;
  std::tie(sctx, scancel) = WithCancel(ctx_);
  const Duration idle = dst.port() == 53 ? 30 * kSecond : 120 * kSecond;
  Chan<Unit> timed_out(1);
  qvtime::Clock& clock = ipstack_->clock();
  std::shared_ptr<qvtime::TimerController> timer = clock.AfterFunc(idle, [timed_out] { timed_out.TrySend(Unit{}); });
  auto extend = [timer, idle] { timer->Reset(idle); };

  const logger::Logf logf = logf_;
  const bool debug = knobs().debug;
  auto copy = [sctx, scancel, logf, debug, extend](netio::PacketConn& to, netip::AddrPort to_addr,
                                                   netio::PacketConn& from) {
    std::vector<uint8_t> buf = udpBufPool().Get();
    while (!sctx.IsDone()) {
      netip::AddrPort sender;
      Result<size_t> n = from.ReadFrom(buf, &sender);
      if (!n.ok()) {
        if (!sctx.IsDone()) logf("read packet from %s failed: %v", sender, n.error());
        break;
      }
      Result<size_t> w = to.WriteTo(std::span<const uint8_t>(buf.data(), *n), to_addr);
      if (!w.ok()) {
        if (!sctx.IsDone()) logf("write packet to %s failed: %v", to_addr, w.error());
        break;
      }
      if (debug) logf("[v2] wrote UDP packet %s -> %s", sender, to_addr);
      extend();
    }
    udpBufPool().Put(std::move(buf));
    scancel();
  };
  debugf("[v2] netstack: startPacketCopy to %v (%T) from %T", client, std::string("tcpip.UdpConn"),
         std::string("netio.PacketConn"));
  Result<Task> to_client = halvern::TryGo("netstack-udp-b2c", [copy, c, pc, client] { copy(*c, client, *pc); });
  debugf("[v2] netstack: startPacketCopy to %v (%T) from %T", remote, std::string("netio.PacketConn"),
         std::string("tcpip.UdpConn"));
  Result<Task> to_host = halvern::TryGo("netstack-udp-c2b", [copy, c, pc, remote] { copy(*pc, remote, *c); });

  if (!to_client.ok() || !to_host.ok()) {
    logf_("netstack: UDP session between %s and %s refused: %v", bind, remote,
          to_client.ok() ? to_host.error() : to_client.error());
  } else if (Select(Recv(timed_out), Recv(ctx_.Done())) == 0) {
    logf_("netstack: UDP session between %s and %s timed out", bind, remote);
  }
  // Shut down: cancel, wake blocked reads, wait for both copies, then close.
  timer->Stop();
  scancel();
  const Time past = Time::Unix(1, 0);
  (void)c->SetReadDeadline(past);
  (void)pc->SetReadDeadline(past);
  if (to_client.ok()) to_client->Join();
  if (to_host.ok()) to_host->Join();
  if (own) pm_->UnregisterIPPortIdentity("udp", host_local);
  (void)c->Close();
  (void)pc->Close();
}

Result<std::shared_ptr<tcpip::TcpConnListener>> Impl::ListenTCP(std::string_view network, std::string_view address) {
  Result<netip::AddrPort> ap = netip::ParseAddrPort(address);
  if (!ap.ok()) return Errorf("netstack: ParseAddrPort(%q): %w", address, ap.error());
  if (network == "tcp4") {
    if (!ap->addr().Is4()) return Error::New("netstack: tcp4 requires an IPv4 address");
  } else if (network == "tcp6") {
    if (!ap->addr().Is6()) return Error::New("netstack: tcp6 requires an IPv6 address");
  } else {
    return Errorf("netstack: unsupported network %q", network);
  }
  return tcpip::ListenTCP(*ipstack_, *ap);
}

Result<std::shared_ptr<tcpip::UdpConn>> Impl::ListenPacket(std::string_view network, std::string_view address) {
  Result<netip::AddrPort> ap = netip::ParseAddrPort(address);
  if (!ap.ok()) return Errorf("netstack: ParseAddrPort(%q): %w", address, ap.error());
  bool v6 = false;
  if (network == "udp") {
    return Error::New("netstack: udp not supported; use udp4 or udp6");
  } else if (network == "udp4") {
    if (!ap->addr().Is4()) return Error::New("netstack: udp4 requires an IPv4 address");
  } else if (network == "udp6") {
    if (!ap->addr().Is6()) return Error::New("netstack: udp6 requires an IPv6 address");
    v6 = true;
  } else {
    return Errorf("netstack: unsupported network %q", network);
  }
  Result<std::shared_ptr<tcpip::UdpEndpoint>> ep = ipstack_->NewUdpEndpoint(v6);
  if (!ep.ok()) return Errorf("netstack: NewEndpoint: %v", ep.error());
  const tcpip::IpAddress local = tcpip::FromNetip(ap->addr());
  if (Error err = (*ep)->Bind(local, ap->port())) {
    (void)(*ep)->Close();
    return Errorf("netstack: Bind(%v): %v", tcpip::JoinHostPort(local, ap->port()), err);
  }
  return std::make_shared<tcpip::UdpConn>(std::move(*ep));
}

Error sendOutboundUserPing(const logger::Logf& logf, const netip::Addr& dst, Duration timeout) {
  Context ctx;
  CancelFunc cancel;
  std::tie(ctx, cancel) = WithTimeout(Background(), timeout);
  static constexpr std::string_view kPayload = "mdodgxd-gpuvbjde";
  const std::span<const uint8_t> data(reinterpret_cast<const uint8_t*>(kPayload.data()), kPayload.size());
  logf("sendOutboundUserPing: forwarding ping to %s", dst);
  auto send = [&](bool unprivileged) -> Result<Duration> {
    std::unique_ptr<ping::Pinger> p =
        ping::Pinger::New(ctx, logf, unprivileged ? nullptr : ping::RawListener(netns::ListenConfig{}));
    p->unprivileged = unprivileged;
    Result<Duration> r = p->Send(ctx, dst.String(), data);
    (void)p->Close();
    return r;
  };
  Result<Duration> rtt = send(true);
  if (!rtt.ok()) {
    // Linux refuses ping sockets outside net.ipv4.ping_group_range; root may
    // still use raw sockets.
    const auto* os = As<netio::OSError>(rtt.error());
    if (os != nullptr && (os->errno_value() == EACCES || os->errno_value() == EPERM)) rtt = send(false);
  }
  cancel();
  if (!rtt.ok()) {
    logf("sendOutboundUserPing: ping to %s failed: %v", dst, rtt.error());
    return rtt.error();
  }
  logf("sendOutboundUserPing: pong from %s in %v", dst, *rtt);
  return Error();
}

}  // namespace halvern::netstack
