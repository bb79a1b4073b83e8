// File: wgengine/netstack/netstack_test_util.h
//
// A glue `Impl` over a TUN wrapper on the no-op device, a scripted backend,
// and a second userspace stack standing for the mesh peer: what the peer
// sends goes through the wrapper's inbound hook, what the glue sends toward
// the mesh comes back to the peer through the wrapper's Read.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "net/dns/config.h"
#include "net/dns/manager.h"
#include "net/dns/osconfig.h"
#include "net/dns/resolver/forwarder.h"
#include "net/dns/resolver/resolver.h"
#include "corvcfg/ids.h"
#include "net/netmon/monitor.h"
#include "net/qvtun/fake_tun.h"
#include "net/qvtun/wrapper.h"
#include "platform/tcpip/conn.h"
#include "platform/tcpip/errors.h"
#include "platform/tcpip/ip.h"
#include "platform/tcpip/netip_conv.h"
#include "platform/tcpip/tcp_options.h"
#include "platform/tcpip/tcp_packet.h"
#include "platform/tcpip/wire.h"
#include "qvtime/fake_clock.h"
#include "runtime/chan.h"
#include "runtime/task.h"
#include "types/netmap/netmap.h"
#include "util/eventbus/eventbus.h"
#include "util/usermetric/usermetric.h"
#include "wgengine/magicsock/conn_test_util.h"
#include "wgengine/netstack/netstack.h"

namespace halvern::netstack::nstest {

// An engine that is never called: the glue only keeps it.
class IdleEngine final : public wgengine::Engine {
 public:
  void Close() override {}
  DoneChan Done() const override { return done_; }
  std::shared_ptr<const filter::Filter> GetFilter() const override { return nullptr; }
  std::shared_ptr<const filter::Filter> GetJailedFilter() const override { return nullptr; }
  void InstallCaptureHook(packet::CaptureCallback) override {}
  void MarkDevicePeerForHandshake(const key::NodePublic&) override {}
  std::shared_ptr<wireguard::Peer> PeerByKey(const key::NodePublic&) const override { return nullptr; }
  void Ping(const netip::Addr&, std::string_view, int, wgengine::PingCallback) override {}
  void ProbeLocks() override {}
  Error Reconfig(const wgcfg::Config&, const router::Config*, const dns::Config*) override { return Error(); }
  void RequestStatus() override {}
  Result<wgengine::Status> ResetAndStop() override { return wgengine::Status{}; }
  void SetFilter(std::shared_ptr<const filter::Filter>) override {}
  void SetJailedFilter(std::shared_ptr<const filter::Filter>) override {}
  void SetNetLogSource(std::shared_ptr<wgengine::NetLogSource>) override {}
  void SetPeerByIPPacketFunc(wgengine::PeerByIPPacketFunc) override {}
  void SetPeerConfigFunc(wgengine::PeerConfigFunc) override {}
  void SetPeerForIPFunc(wgengine::PeerForIPFunc) override {}
  void SetPeerPriorityMessageOnEstablishmentFunc(wgengine::PeerPriorityMessageFunc) override {}
  void SetPeerRoutes(const netip::Addr&, const netip::Addr&, qvtun::PeerRouteTablePtr) override {}
  void SetPeerSessionStateFunc(wgengine::PeerSessionStateFunc) override {}
  void SetSelfNode(corvcfg::NodeView) override {}
  void SetStatusCallback(wgengine::StatusCallback) override {}
  void SetWGPeerLookup(wgengine::WGPeerLookupFunc) override {}
  void SyncDevicePeer(const key::NodePublic&) override {}
  void UpdateStatus(ipnstate::StatusBuilder&) override {}

 private:
  DoneChan done_{0};
};

// A backend whose answers the test sets.
class ScriptedBackend final : public Backend {
 public:
  std::pair<uint16_t, bool> GetPeerAPIPort(const netip::Addr& ip) override {
    MutexLock lk(mu_);
    auto it = peerapi.find(ip);
    if (it == peerapi.end()) return {0, false};
    return {it->second, true};
  }
  bool ShouldInterceptTCPPort(uint16_t port) override {
    MutexLock lk(mu_);
    return intercept_ports.count(port) != 0;
  }
  bool ShouldInterceptVIPServiceTCPPort(const netip::AddrPort& ap) override {
    MutexLock lk(mu_);
    return vip_ports.count(ap) != 0;
  }
  bool ShouldHandleViaIP(const netip::Addr&) override { return handle_via.load(); }
  bool ShouldForwardToVia(const netip::Addr&) override { return forward_via.load(); }
  std::pair<TCPConnHandler, std::vector<SocketOption>> TCPHandlerForDst(const netip::AddrPort&,
                                                                         const netip::AddrPort& dst) override {
    MutexLock lk(mu_);
    auto it = handlers.find(dst.port());
    if (it == handlers.end()) return {};
    return {it->second, {}};
  }

  Mutex mu_;
  std::map<netip::Addr, uint16_t> peerapi HV_GUARDED_BY(mu_);
  std::set<uint16_t> intercept_ports HV_GUARDED_BY(mu_);
  std::set<netip::AddrPort> vip_ports HV_GUARDED_BY(mu_);
  std::map<uint16_t, TCPConnHandler> handlers HV_GUARDED_BY(mu_);
  std::atomic<bool> handle_via{false};
  std::atomic<bool> forward_via{false};
};

inline const netip::Addr kSelf4 = netip::MustParseAddr("100.64.0.5");
inline const netip::Addr kSelf6 = netip::MustParseAddr("fd7a:115c:a1e0::5");
inline const netip::Addr kPeer4 = netip::MustParseAddr("100.64.0.9");
inline const netip::Addr kPeer6 = netip::MustParseAddr("fd7a:115c:a1e0::9");
inline const netip::Addr kService4 = netip::MustParseAddr("100.100.100.100");
inline const netip::Addr kService6 = netip::MustParseAddr("fd7a:115c:a1e0::53");

// A network map whose self node has `addrs` and routes `allowed` (besides
// its addresses), with the service-host capability when `services` is set.
inline netmap::NetworkMap SelfMap(std::vector<std::string> addrs, std::vector<std::string> allowed = {},
                                  const char* services = nullptr) {
  netmap::NetworkMap nm;
  corvcfg::Node self;
  std::vector<netip::Prefix> a, r;
  for (const auto& s : addrs) a.push_back(netip::MustParsePrefix(s));
  r = a;
  for (const auto& s : allowed) r.push_back(netip::MustParsePrefix(s));
  self.Addresses = wire::List<netip::Prefix>{a};
  self.AllowedIPs = wire::List<netip::Prefix>{r};
  if (services != nullptr) {
    corvcfg::NodeCapMap caps;
    caps[corvcfg::nodecap::Cap("service-host")] = wire::List<corvcfg::RawMessage>{std::vector<corvcfg::RawMessage>{
        corvcfg::RawMessage(services)}};
    self.CapMap = std::move(caps);
  }
  nm.SelfNode = corvcfg::NodeView(std::move(self));
  return nm;
}

// Handcrafted packets, parsed as the wrapper parses them.
struct Pkt {
  std::vector<uint8_t> bytes;
  packet::Parsed p;
  explicit Pkt(std::vector<uint8_t> b) : bytes(std::move(b)) { p.Decode(bytes); }
  Pkt(const Pkt& o) : bytes(o.bytes) { p.Decode(bytes); }
};

inline Pkt TCPPkt(const netip::AddrPort& src, const netip::AddrPort& dst, uint8_t flags, uint32_t seq = 1000) {
  tcpip::TcpFields f;
  f.src_port = src.port();
  f.dst_port = dst.port();
  f.seq = tcpip::SeqNum(seq);
  f.ack = tcpip::SeqNum((flags & tcpip::kTcpAck) ? 1 : 0);
  f.flags = flags;
  f.window = 65535;
  tcpip::PacketBufferPtr b = tcpip::NewPacketBuffer(0);
  tcpip::PushTcpHeaders(*b, f, {}, tcpip::FromNetip(src.addr()), tcpip::FromNetip(dst.addr()), 7);
  return Pkt(std::vector<uint8_t>(b->bytes().begin(), b->bytes().end()));
}

inline Pkt UDPPkt(const netip::AddrPort& src, const netip::AddrPort& dst, std::span<const uint8_t> payload = {}) {
  tcpip::PacketBufferPtr b = tcpip::NewPacketBuffer(payload.size());
  b->Append(payload);
  uint8_t* h = b->Prepend(8);
  const uint16_t len = static_cast<uint16_t>(8 + payload.size());
  h[0] = uint8_t(src.port() >> 8), h[1] = uint8_t(src.port());
  h[2] = uint8_t(dst.port() >> 8), h[3] = uint8_t(dst.port());
  h[4] = uint8_t(len >> 8), h[5] = uint8_t(len);
  h[6] = h[7] = 0;
  const tcpip::IpAddress s = tcpip::FromNetip(src.addr()), d = tcpip::FromNetip(dst.addr());
  uint32_t sum = tcpip::PseudoHeaderSum(s, d, tcpip::kProtoUDP, len);
  for (size_t i = 0; i < b->size(); i += 2) {
    sum += uint32_t(b->data()[i]) << 8 | (i + 1 < b->size() ? b->data()[i + 1] : 0);
  }
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  uint16_t ck = static_cast<uint16_t>(~sum);
  if (ck == 0) ck = 0xffff;
  h[6] = uint8_t(ck >> 8), h[7] = uint8_t(ck);
  tcpip::PrependIpHeader(*b, s, d, tcpip::kProtoUDP, 64, 9);
  return Pkt(std::vector<uint8_t>(b->bytes().begin(), b->bytes().end()));
}

inline Pkt EchoRequest(const netip::Addr& src, const netip::Addr& dst, uint16_t ipid = 0x1234) {
  std::vector<uint8_t> body = {0x00, 0x07, 0x00, 0x01, 'p', 'i', 'n', 'g'};  // id 7, seq 1, data
  Result<std::vector<uint8_t>> b = Error::New("family");
  if (src.Is4()) {
    packet::ICMP4Header h(packet::IP4Header(ipproto::kICMPv4, ipid, src, dst), packet::ICMP4Type(8), 0);
    b = packet::Generate(h, body);
  } else {
    packet::ICMP6Header h(packet::IP6Header(ipproto::kICMPv6, ipid, src, dst), packet::ICMP6Type(128), 0);
    b = packet::Generate(h, body);
  }
  return Pkt(b.ok() ? *b : std::vector<uint8_t>{});
}

// Hands what a test stack sends to one of the wrapper's hooks (the peer's to
// the inbound hook, the host's to the outbound one), from a task of its own
// so a full queue on either side never waits on itself.
class HookLink final : public tcpip::LinkEndpoint {
 public:
  using Hook = std::function<filter::Response(packet::Parsed&)>;
  explicit HookLink(Hook hook) : hook_(std::move(hook)) {
    task_ = Go("hook-link", [this] {
      std::vector<uint8_t> b;
      while (q_.Recv(&b)) {
        packet::Parsed p;
        p.Decode(b);
        if (hook_(p) == filter::Response::kAccept) passed.fetch_add(1);
      }
    });
  }
  ~HookLink() override { Close(); }
  uint32_t MTU() const override { return 1280; }
  void Attach(tcpip::NetworkDispatcher* d) override {
    MutexLock lk(mu_);
    d_ = d;
  }
  Result<size_t> WritePackets(std::span<const tcpip::PacketBufferPtr> pkts) override {
    for (const auto& p : pkts) {
      if (!q_.TrySend(std::vector<uint8_t>(p->bytes().begin(), p->bytes().end()))) return tcpip::ErrClosed();
    }
    return pkts.size();
  }
  void Close() override {
    std::call_once(once_, [this] {
      q_.Close();
      task_.Join();
    });
  }
  void Deliver(const tcpip::PacketBufferPtr& pkt) {
    MutexLock lk(mu_);
    if (d_) d_->DeliverNetworkPacket(0, pkt);
  }
  // Packets the hook let pass.
  std::atomic<int> passed{0};

 private:
  const Hook hook_;
  Chan<std::vector<uint8_t>> q_{1 << 16};
  std::once_flag once_;
  Task task_;
  Mutex mu_;
  tcpip::NetworkDispatcher* d_ HV_GUARDED_BY(mu_) = nullptr;
};

class LogLines {
 public:
  logger::Logf Logf() {
    return logger::FromLines([this](std::string_view l) {
      MutexLock lk(mu_);
      lines_.emplace_back(l);
    });
  }
  int Count(std::string_view part) {
    MutexLock lk(mu_);
    int n = 0;
    for (const auto& l : lines_) n += l.find(part) != std::string::npos;
    return n;
  }
  std::string All() {
    MutexLock lk(mu_);
    std::string s;
    for (const auto& l : lines_) s += l + "\n";
    return s;
  }

 private:
  Mutex mu_;
  std::vector<std::string> lines_ HV_GUARDED_BY(mu_);
};

// A device that passes everything to `inner` and shows each packet written
// toward the host to `on_write` first.
class TapTun final : public wireguard::Tun {
 public:
  TapTun(std::shared_ptr<wireguard::Tun> inner, std::function<void(std::span<const uint8_t>)> on_write)
      : inner_(std::move(inner)), on_write_(std::move(on_write)) {}
  Result<size_t> Read(std::span<uint8_t* const> bufs, std::span<size_t> sizes, size_t offset) override {
    return inner_->Read(bufs, sizes, offset);
  }
  void WakeRead() override { inner_->WakeRead(); }
  Result<size_t> Write(std::span<const std::span<uint8_t>> bufs, size_t offset) override {
    for (const auto& b : bufs) {
      if (b.size() > offset) on_write_(b.subspan(offset));
    }
    return inner_->Write(bufs, offset);
  }
  Result<int> MTU() override { return inner_->MTU(); }
  Result<std::string> Name() override { return inner_->Name(); }
  Chan<int> Events() override { return inner_->Events(); }
  size_t BatchSize() override { return inner_->BatchSize(); }
  Error Close() override { return inner_->Close(); }

 private:
  const std::shared_ptr<wireguard::Tun> inner_;
  const std::function<void(std::span<const uint8_t>)> on_write_;
};

struct HarnessOptions {
  std::shared_ptr<qvtime::Clock> clock;  // system clock when null
  std::shared_ptr<wireguard::Tun> device;  // the no-op device when null
  bool with_dns = false;
  bool with_peer = true;
  size_t peer_rcv_buf = 0;  // 0: the stack default
  // Where packets toward the mesh go when there is no peer stack.
  std::function<void(std::span<const uint8_t>)> mesh_sink;
};

class Harness {
 public:
  explicit Harness(HarnessOptions o = {}) : mesh_sink(o.mesh_sink) {
    bus = eventbus::Bus::New();
    w = qvtun::Wrapper::Wrap(logger::Discard, o.device ? o.device : qvtun::NewFake(), reg, bus);
    w->Start();
    mc = *magicsock::Conn::New(magicsock::testutil::LoopbackOptions(bus));
    dialer = std::make_shared<qvdial::Dialer>();
    pm = std::make_shared<proxymap::Mapper>();
    if (o.with_dns) {
      tracker = health::NewTracker(bus);
      auto rd = std::make_shared<resolver::Dialer>(
          resolver::Dialer{netmon::Monitor::NewStatic(), resolver::SystemForwarderDialer()});
      dnsm = dns::Manager::New(logger::Discard, std::make_shared<dns::noopManager>(), tracker, rd, nullptr, nullptr,
                               bus, "");
      // "a.example." is answered locally.
      dns::Config c;
      c.Routes.emplace()[dnsname::FQDN("example.")];
      c.Hosts.emplace()[dnsname::FQDN("a.example.")].emplace().push_back(netip::MustParseAddr("100.64.0.1"));
      (void)dnsm->Set(c);
    }
    ns = *Impl::Create(logs.Logf(), w, std::make_shared<IdleEngine>(), mc, dialer, dnsm, pm, o.clock);
    // As in userspace mode.
    ns->ProcessLocalIPs = true;
    ns->ProcessSubnets = true;
    if (o.with_peer) {
      peer_link = std::make_shared<HookLink>([this](packet::Parsed& p) { return In(p); });
      peer = NewTestStack(peer_link, {kPeer4, kPeer6}, o.peer_rcv_buf);
      host_link = std::make_shared<HookLink>([this](packet::Parsed& p) { return Out(p); });
      host = NewTestStack(host_link, {kSelf4, kSelf6}, 0);
      w->InstallCaptureHook([this](packet::CapturePath path, Time, std::span<const uint8_t> b, packet::CaptureMeta) {
        if (path == qvtun::kCaptureSynthesizedToLocal) host_link->Deliver(tcpip::NewPacketBufferFrom(b));
      });
    }
    // Reads what goes toward the mesh, for the peer when there is one.
    pump = Go("mesh-out", [this] {
      std::vector<uint8_t> storage(16 + 65535);
      uint8_t* bufs[1] = {storage.data()};
      size_t sizes[1] = {0};
      for (;;) {
        Result<size_t> n = w->Read(bufs, sizes, 16);
        if (!n.ok()) return;
        if (*n == 0) continue;
        mesh_out.fetch_add(1);
        if (mesh_sink) mesh_sink(std::span<const uint8_t>(storage.data() + 16, sizes[0]));
        if (peer_link) {
          peer_link->Deliver(tcpip::NewPacketBufferFrom(std::span<const uint8_t>(storage.data() + 16, sizes[0])));
        }
      }
    });
  }
  static std::shared_ptr<tcpip::Stack> NewTestStack(std::shared_ptr<HookLink> link, std::vector<netip::Addr> addrs,
                                                    size_t rcv_buf) {
    auto st = tcpip::Stack::New();
    if (rcv_buf != 0) (void)st->SetTcpReceiveBufferRange(4096, rcv_buf, rcv_buf);
    (void)st->CreateNIC(1, std::move(link));
    for (const netip::Addr& a : addrs) (void)st->AddAddress(1, tcpip::FromNetip(a), a.BitLen());
    st->SetRouteTable({{tcpip::IpAddress::AnyV4(), 0, 1}, {tcpip::IpAddress::AnyV6(), 0, 1}});
    return st;
  }
  ~Harness() {
    ns->Close();
    if (peer) peer->Close();
    if (host) host->Close();
    (void)w->Close();
    pump.Join();
    if (dnsm) (void)dnsm->Down();
    mc->Close();
    bus->Close();
  }
  void Start(std::shared_ptr<Backend> b) { (void)ns->Start(b ? std::any(b) : std::any()); }
  // Own addresses 100.64.0.5 and fd7a:115c:a1e0::5.
  void SetSelf(std::vector<std::string> allowed = {}, const char* services = nullptr) {
    const netmap::NetworkMap nm = SelfMap({"100.64.0.5/32", "fd7a:115c:a1e0::5/128"}, std::move(allowed), services);
    ns->UpdateNetstackIPs(&nm);
  }
  // One packet as a batch of its own: the coalescer the hook started is
  // flushed, as the TUN wrapper does at a batch's end.
  filter::Response In(packet::Parsed& p) {
    auto [verdict, g] = w->PostFilterPacketInboundFromWireGuard(p, *w, nullptr);
    if (g != nullptr) g->Flush();
    return verdict;
  }
  filter::Response Out(packet::Parsed& p) {
    return w->PreFilterPacketOutboundToWireGuardNetstackIntercept(p, *w, nullptr).first;
  }
  filter::Response In(Pkt pkt) { return In(pkt.p); }
  filter::Response Out(Pkt pkt) { return Out(pkt.p); }

  LogLines logs;
  usermetric::Registry reg;
  std::shared_ptr<eventbus::Bus> bus;
  std::shared_ptr<qvtun::Wrapper> w;
  std::shared_ptr<magicsock::Conn> mc;
  std::shared_ptr<qvdial::Dialer> dialer;
  std::shared_ptr<proxymap::Mapper> pm;
  health::Tracker tracker;
  std::shared_ptr<dns::Manager> dnsm;
  std::shared_ptr<Impl> ns;
  std::shared_ptr<HookLink> peer_link;
  std::shared_ptr<tcpip::Stack> peer;  // a mesh peer at 100.64.0.9 and fd7a:115c:a1e0::9
  std::shared_ptr<HookLink> host_link;
  std::shared_ptr<tcpip::Stack> host;  // this node's host, on its own mesh addresses
  std::atomic<int> mesh_out{0};
  const std::function<void(std::span<const uint8_t>)> mesh_sink;
  Task pump;
};

}  // namespace halvern::netstack::nstest
