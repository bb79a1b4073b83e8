#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "envknob/envknob.h"
#include "net/netio/socket.h"
#include "platform/tcpip/errors.h"
#include "platform/tcpip/stack.h"
#include "runtime/runtimetest/task_baseline.h"
#include "wgengine/netstack/metrics.h"
#include "wgengine/netstack/netstack_test_util.h"

namespace halvern::netstack {
namespace {

using nstest::Harness;
using nstest::HarnessOptions;
using nstest::kPeer4;
using nstest::kPeer6;
using nstest::kSelf4;
using nstest::kSelf6;
using nstest::kService4;
using nstest::kService6;
using nstest::ScriptedBackend;

netip::AddrPort AP(const netip::Addr& a, uint16_t p) { return netip::AddrPort(a, p); }

// Polls until f holds; the limit only keeps a broken build from hanging.
template <typename F>
bool Eventually(F f) {
  const Time give_up = Time::Now().Add(30 * kSecond);
  while (!f()) {
    if (Time::Now().After(give_up)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

std::set<std::string> NicAddrs(Impl& ns) {
  std::set<std::string> out;
  for (const auto& [a, bits] : ns.stack()->Addresses(1)) out.insert(Sprintf("%v/%d", netaddrIPFromNetstackIP(a), bits));
  return out;
}

TEST(NetstackCreate, RefusesMissingPartsInOrder) {
  Harness h(HarnessOptions{.with_peer = false});
  auto e = std::make_shared<nstest::IdleEngine>();
  const logger::Logf logf = logger::Discard;
  const logger::Logf none;
  struct Case {
    bool mc, tun, log, eng, pm, dialer;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{{false, false, true, true, true, true, "nil magicsock.Conn"},
                                         {true, false, false, true, true, true, "nil tundev"},
                                         {true, true, false, false, true, true, "nil logger"},
                                         {true, true, true, false, false, true, "nil Engine"},
                                         {true, true, true, true, false, false, "nil proxymap.Mapper"},
                                         {true, true, true, true, true, false, "nil Dialer"}}) {
    Result<std::shared_ptr<Impl>> r =
        Impl::Create(c.log ? logf : none, c.tun ? h.w : nullptr, c.eng ? e : nullptr, c.mc ? h.mc : nullptr,
                     c.dialer ? h.dialer : nullptr, nullptr, c.pm ? h.pm : nullptr);
    ASSERT_FALSE(r.ok()) << c.want;
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

TEST(NetstackKnobs, LoopbackPortAndLossRecovery) {
  struct PortCase {
    const char* value;
    std::optional<uint16_t> want;
  };
  for (const PortCase& c : std::vector<PortCase>{
           {"", std::nullopt}, {"70000", std::nullopt}, {"-1", std::nullopt}, {"0", 0}, {"5000", 5000}}) {
    envknob::Setenv("QV_DEBUG_NETSTACK_LOOPBACK_PORT", c.value);
    EXPECT_EQ(LoopbackPortKnob(), c.want) << c.value;
  }
  envknob::Setenv("QV_DEBUG_NETSTACK_LOOPBACK_PORT", "");
  for (const auto& [value, want] : std::vector<std::pair<const char*, int>>{
           {"", 0}, {"false", 0}, {"1", 0}, {"true", 1}}) {
    envknob::Setenv("QV_NETSTACK_ENABLE_RACK", value);
    EXPECT_EQ(LossRecoveryKnob(), want) << value;
  }
  envknob::Setenv("QV_NETSTACK_ENABLE_RACK", "");
}

TEST(NetstackAddresses, FollowNetworkMapsAndOpenSubnetFlows) {
  Harness h(HarnessOptions{.with_peer = false});
  h.ns->ProcessSubnets = true;
  (void)h.ns->stack()->AddAddress(1, tcpip::IpAddress::V4(255, 255, 255, 255), 32);

  netmap::NetworkMap nm = nstest::SelfMap({"100.64.0.5/32", "fd7a:115c:a1e0::5/128"});
  h.ns->UpdateNetstackIPs(&nm);
  EXPECT_EQ(NicAddrs(*h.ns),
            (std::set<std::string>{"100.64.0.5/32", "fd7a:115c:a1e0::5/128", "255.255.255.255/32"}));
  EXPECT_TRUE(h.ns->isLocalIP(kSelf6));

  nm = nstest::SelfMap({"100.64.0.5/32"}, {"192.168.1.0/24"});
  h.ns->UpdateNetstackIPs(&nm);
  EXPECT_EQ(NicAddrs(*h.ns), (std::set<std::string>{"100.64.0.5/32", "192.168.1.0/24", "255.255.255.255/32"}));
  EXPECT_FALSE(h.ns->isLocalIP(kSelf6));

  // A flow holds 192.168.1.7 through a map that no longer routes the subnet.
  const netip::Addr held = netip::MustParseAddr("192.168.1.7");
  h.ns->addSubnetAddress(held);
  h.ns->addSubnetAddress(held);
  nm = nstest::SelfMap({"100.64.0.5/32"});
  h.ns->UpdateNetstackIPs(&nm);
  EXPECT_EQ(NicAddrs(*h.ns), (std::set<std::string>{"100.64.0.5/32", "192.168.1.7/32", "255.255.255.255/32"}));
  h.ns->removeSubnetAddress(held);
  EXPECT_EQ(h.ns->ConnsOpenBySubnetIPForTest(held), 1);
  EXPECT_TRUE(NicAddrs(*h.ns).count("192.168.1.7/32"));
  h.ns->removeSubnetAddress(held);
  EXPECT_EQ(NicAddrs(*h.ns), (std::set<std::string>{"100.64.0.5/32", "255.255.255.255/32"}));

  // Service addresses become single-address prefixes; no map drops all.
  nm = nstest::SelfMap({"100.64.0.5/32"}, {}, R"({"svc:web":["100.65.0.1"]})");
  h.ns->UpdateNetstackIPs(&nm);
  EXPECT_TRUE(NicAddrs(*h.ns).count("100.65.0.1/32"));
  EXPECT_TRUE(h.ns->isVIPServiceIP(netip::MustParseAddr("100.65.0.1")));
  h.ns->UpdateNetstackIPs(nullptr);
  EXPECT_EQ(NicAddrs(*h.ns), (std::set<std::string>{"255.255.255.255/32"}));
  EXPECT_FALSE(h.ns->isLocalIP(kSelf4));
}

TEST(NetstackAddresses, ActiveVIPServicesKeepValidNames) {
  Harness h(HarnessOptions{.with_peer = false});
  h.ns->UpdateActiveVIPServices({"svc:web", "web"});
  EXPECT_EQ(h.ns->ActiveVIPServicesForTest(),
            (std::set<corvcfg::ServiceName>{corvcfg::ServiceName("svc:web"), corvcfg::ServiceName("")}));
}

tcpip::PacketBufferPtr Buf(const nstest::Pkt& p) {
  tcpip::PacketBufferPtr b = tcpip::NewPacketBufferFrom(p.bytes);
  b->network_protocol = p.p.IPVersion == 4 ? tcpip::kEtherTypeIPv4 : tcpip::kEtherTypeIPv6;
  return b;
}

TEST(NetstackLink, ClosedQueuesFullQueuesAndLoopback) {
  std::vector<int> route;
  size_t next = 0;
  linkEndpoint link(1280, [&](const tcpip::PacketBufferPtr&) { return route[next++]; });
  const nstest::Pkt p = nstest::UDPPkt(AP(kPeer4, 1), AP(kSelf4, 2));

  link.outboundQueue(1).Close();
  route = {1}, next = 0;
  Result<size_t> r = link.WritePackets(std::vector<tcpip::PacketBufferPtr>{Buf(p)});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), tcpip::ErrClosedForSend()));
  route = {2, 1}, next = 0;
  r = link.WritePackets(std::vector<tcpip::PacketBufferPtr>{Buf(p), Buf(p)});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 1u);
  route = {0}, next = 0;  // dropped, counted as written
  EXPECT_EQ(*link.WritePackets(std::vector<tcpip::PacketBufferPtr>{Buf(p)}), 1u);

  // A full queue blocks the writer until Close wakes it.
  std::vector<tcpip::PacketBufferPtr> many;
  for (size_t i = 0; i < kQueueCapacity + 1; i++) many.push_back(Buf(p));
  route.assign(many.size(), 3), next = 0;
  std::atomic<bool> returned{false};
  Task writer = Go("writer", [&] {
    (void)link.WritePackets(many);
    returned = true;
  });
  ASSERT_TRUE(Eventually([&] { return link.outboundQueue(3).Len() == kQueueCapacity; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(returned.load());
  link.outboundQueue(3).Close();
  writer.Join();
  EXPECT_TRUE(returned.load());
  EXPECT_EQ(link.Drain(), static_cast<int>(kQueueCapacity) + 1);  // queue 2 held one

  const int64_t live = tcpip::LivePacketBuffers();
  EXPECT_FALSE(link.DeliverLoopback(Buf(p)));
  EXPECT_EQ(tcpip::LivePacketBuffers(), live);
}

TEST(NetstackHooks, VerdictTable) {
  Harness h(HarnessOptions{.with_peer = false});
  auto lb = std::make_shared<ScriptedBackend>();
  {
    MutexLock lk(lb->mu_);
    lb->peerapi[kSelf4] = 43210;
    lb->intercept_ports.insert(22);
    lb->vip_ports.insert(AP(netip::MustParseAddr("100.65.0.1"), 443));
  }
  const filter::Response kDS = filter::Response::kDropSilently, kAcc = filter::Response::kAccept;
  h.ns->ProcessLocalIPs = false;
  h.ns->ProcessSubnets = false;
  EXPECT_EQ(h.Out(nstest::TCPPkt(AP(kSelf4, 1000), AP(kPeer4, 80), tcpip::kTcpSyn)), kDS);
  EXPECT_EQ(h.In(nstest::TCPPkt(AP(kPeer4, 1000), AP(kSelf4, 80), tcpip::kTcpSyn)), kDS);

  h.ns->CheckLocalTransportEndpoints = true;
  h.SetSelf({}, R"({"svc:web":["100.65.0.1"],"svc:db":["100.65.0.2"]})");
  h.ns->UpdateIPServiceMappings({{netip::MustParseAddr("100.65.0.1"), corvcfg::ServiceName("svc:web")},
                                 {netip::MustParseAddr("100.65.0.2"), corvcfg::ServiceName("svc:db")}});
  h.ns->UpdateActiveVIPServices({"svc:web"});
  h.Start(lb);
  auto listener = h.ns->ListenTCP("tcp4", "100.64.0.5:8080");
  ASSERT_TRUE(listener.ok());

  const netip::Addr web = netip::MustParseAddr("100.65.0.1"), db = netip::MustParseAddr("100.65.0.2");
  const netip::Addr via_ok = netip::MustParseAddr("fd7a:115c:a1e0:b1a:0:7:c0a8:10a");
  struct Case {
    std::string what;
    bool inbound;
    nstest::Pkt pkt;
    filter::Response want;
    std::function<void()> before = nullptr;
  };
  const uint8_t kSyn = tcpip::kTcpSyn, kAck = tcpip::kTcpAck;
  std::vector<Case> cases = {
      {"host TCP to the service address", false, nstest::TCPPkt(AP(kSelf4, 1000), AP(kService4, 53), kSyn), kDS},
      {"host UDP to the IPv6 service address", false, nstest::UDPPkt(AP(kSelf6, 1000), AP(kService6, 53)), kDS},
      {"host TCP to an advertised service", false, nstest::TCPPkt(AP(kSelf4, 1000), AP(web, 443), kSyn), kDS},
      {"host UDP to an advertised service", false, nstest::UDPPkt(AP(kSelf4, 1000), AP(web, 443)), kDS},
      {"host TCP to a service of another node", false, nstest::TCPPkt(AP(kSelf4, 1000), AP(db, 443), kSyn), kAcc},
      {"host TCP to a peer", false, nstest::TCPPkt(AP(kSelf4, 1000), AP(kPeer4, 80), kSyn), kAcc},
      {"host 4via6 not served", false, nstest::TCPPkt(AP(kSelf6, 1000), AP(via_ok, 80), kSyn), kAcc},
      {"host 4via6 served", false, nstest::TCPPkt(AP(kSelf6, 1000), AP(via_ok, 80), kSyn), kDS,
       [&] { lb->handle_via = true; }},
      {"peer API SYN", true, nstest::TCPPkt(AP(kPeer4, 1000), AP(kSelf4, 43210), kSyn), kDS,
       [&] { lb->handle_via = false; }},
      {"later peer API segment uses the stored port", true,
       nstest::TCPPkt(AP(kPeer4, 1000), AP(kSelf4, 43210), kAck), kDS, [&] {
         MutexLock lk(lb->mu_);
         lb->peerapi.clear();
       }},
      {"intercepted port", true, nstest::TCPPkt(AP(kPeer4, 1000), AP(kSelf4, 22), kSyn), kDS},
      {"own address, no listener", true, nstest::TCPPkt(AP(kPeer4, 1000), AP(kSelf4, 9999), kSyn), kAcc},
      {"own address with a stack listener", true, nstest::TCPPkt(AP(kPeer4, 1000), AP(kSelf4, 8080), kSyn), kDS},
      {"service echo request", true, nstest::EchoRequest(kPeer4, web), kDS},
      {"service TCP served", true, nstest::TCPPkt(AP(kPeer4, 1000), AP(web, 443), kSyn), kDS},
      {"service TCP other port", true, nstest::TCPPkt(AP(kPeer4, 1000), AP(web, 80), kSyn), kAcc},
      {"service UDP without endpoint", true, nstest::UDPPkt(AP(kPeer4, 1000), AP(web, 443)), kAcc},
      {"subnet without ProcessSubnets", true, nstest::TCPPkt(AP(kPeer4, 1000), AP(netip::MustParseAddr("192.168.1.10"), 80), kSyn), kAcc},
      {"4via6 not handled", true, nstest::TCPPkt(AP(kPeer6, 1000), AP(via_ok, 80), kSyn), kAcc},
      {"4via6 handled", true, nstest::TCPPkt(AP(kPeer6, 1000), AP(via_ok, 80), kSyn), kDS,
       [&] { lb->handle_via = true; }},
      {"local address with ProcessLocalIPs", true, nstest::UDPPkt(AP(kPeer4, 1000), AP(kSelf4, 9999)), kDS,
       [&] { h.ns->ProcessLocalIPs = true; }},
      {"subnet with ProcessSubnets", true,
       nstest::UDPPkt(AP(kPeer4, 1000), AP(netip::MustParseAddr("192.168.1.10"), 9)), kDS,
       [&] { h.ns->ProcessSubnets = true; }},
  };
  for (Case& c : cases) {
    if (c.before) c.before();
    EXPECT_EQ(c.inbound ? h.In(c.pkt) : h.Out(c.pkt), c.want) << c.what;
  }
  EXPECT_EQ(h.ns->PeerAPIPortStoredForTest(false), 43210);
}

TEST(NetstackHooks, QueueChoice) {
  Harness h(HarnessOptions{.with_peer = false});
  auto lb = std::make_shared<ScriptedBackend>();
  lb->handle_via = true;
  h.SetSelf({}, R"({"svc:web":["100.65.0.1"]})");
  h.Start(lb);
  const netip::Addr web = netip::MustParseAddr("100.65.0.1");
  const netip::Addr via = netip::MustParseAddr("fd7a:115c:a1e0:b1a:0:7:c0a8:10a");
  struct Case {
    netip::Addr src, dst;
    int want;
  };
  for (const Case& c : std::vector<Case>{{kService4, kPeer4, 2},
                                         {kService6, kPeer6, 2},
                                         {web, kSelf4, 2},
                                         {web, kPeer4, 1},
                                         {via, kSelf6, 2},
                                         {via, kPeer6, 1},
                                         {kPeer4, kSelf4, 3},
                                         {kSelf6, kSelf6, 3},
                                         {kSelf4, kPeer4, 1}}) {
    EXPECT_EQ(h.ns->outboundQueueForPacket(Buf(nstest::UDPPkt(AP(c.src, 1), AP(c.dst, 2)))), c.want)
        << c.src.String() << " -> " << c.dst.String();
  }
}

// Keeps every attempt in flight until released.
struct Latch {
  Mutex mu;
  CondVar cv;
  bool open HV_GUARDED_BY(mu) = false;
  void Wait() {
    MutexLock lk(mu);
    while (!open) cv.Wait(mu);
  }
  void Open() {
    MutexLock lk(mu);
    open = true;
    cv.SignalAll();
  }
};

TEST(NetstackGate, PerClientLimitAndRetransmittedSyn) {
  // Outlive the glue, whose tasks may still ask the hook.
  Latch latch;
  std::atomic<int> asked{0};
  Harness h(HarnessOptions{.with_peer = false});
  h.ns->GetTCPHandlerForFlow = [&](const netip::AddrPort&, const netip::AddrPort&) {
    asked++;
    latch.Wait();
    return std::make_pair(TCPConnHandler(), true);
  };
  h.Start(nullptr);
  const netip::Addr lan = netip::MustParseAddr("192.168.1.50");
  auto attempt = [&](int i) {
    const nstest::Pkt p = nstest::TCPPkt(AP(kPeer4, static_cast<uint16_t>(1024 + i)), AP(lan, 80), tcpip::kTcpSyn);
    tcpip::TransportId id;
    id.local_address = tcpip::FromNetip(lan);
    id.local_port = 80;
    id.remote_address = tcpip::FromNetip(kPeer4);
    id.remote_port = static_cast<uint16_t>(1024 + i);
    return h.ns->wrapTCPHandle(id, Buf(p));
  };
  const int64_t dropped = MetricPerClientDropped()->Value();
  for (int i = 0; i < kMaxInFlightConnectionAttemptsPerClient; i++) ASSERT_TRUE(attempt(i)) << i;
  EXPECT_EQ(h.ns->ConnsOpenBySubnetIPForTest(lan), kMaxInFlightConnectionAttemptsPerClient);
  EXPECT_FALSE(attempt(kMaxInFlightConnectionAttemptsPerClient));
  EXPECT_EQ(h.logs.Count("because the client already has 1365 in-flight connections"), 1);
  EXPECT_EQ(MetricPerClientDropped()->Value(), dropped + 1);
  EXPECT_EQ(h.ns->forwardInFlightPerClientDropped(), 1);
  EXPECT_EQ(h.ns->PacketsInFlightForTest(), static_cast<size_t>(kMaxInFlightConnectionAttemptsPerClient));
  EXPECT_TRUE(attempt(0));  // a retransmitted SYN
  EXPECT_EQ(h.ns->PacketsInFlightForTest(), static_cast<size_t>(kMaxInFlightConnectionAttemptsPerClient));

  latch.Open();
  ASSERT_TRUE(Eventually([&] { return h.ns->PacketsInFlightForTest() == 0; }));
  ASSERT_TRUE(Eventually([&] { return h.ns->ConnsOpenBySubnetIPForTest(lan) == 0; }));
  EXPECT_EQ(asked.load(), kMaxInFlightConnectionAttemptsPerClient);
  EXPECT_TRUE(attempt(5000));
}

// A TCP client on the peer's stack, or on the host's.
Result<std::shared_ptr<tcpip::TcpConn>> PeerDial(Harness& h, const netip::AddrPort& to, bool from_host = false) {
  auto [ctx, cancel] = WithTimeout(Background(), 30 * kSecond);
  const netip::Addr from = from_host ? (to.addr().Is4() ? kSelf4 : kSelf6) : (to.addr().Is4() ? kPeer4 : kPeer6);
  auto r = tcpip::DialTCP(from_host ? *h.host : *h.peer, ctx, AP(from, 0), to);
  cancel();
  return r;
}

std::string ReadAll(netio::Conn& c) {
  (void)c.SetReadDeadline(Time::Now().Add(30 * kSecond));
  std::string out;
  uint8_t buf[4096];
  for (;;) {
    Result<size_t> n = c.Read(buf);
    if (!n.ok()) return out;
    out.append(reinterpret_cast<char*>(buf), *n);
  }
}

std::vector<uint8_t> DNSQuery(uint16_t id) {
  return {uint8_t(id >> 8), uint8_t(id), 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 'a', 7, 'e', 'x', 'a', 'm', 'p', 'l',
          'e', 0, 0, 1, 0, 1};
}

TCPConnHandler Greeter(std::string text, std::atomic<int>* calls) {
  return [text, calls](std::shared_ptr<netio::Conn> c) {
    calls->fetch_add(1);
    (void)c->Write(text);
    (void)c->Close();
  };
}

TEST(NetstackAcceptTCP, ClaimOrderAndRefusals) {
  std::atomic<int> backend_calls{0}, flow_calls{0};
  Harness h(HarnessOptions{.with_dns = true});
  auto lb = std::make_shared<ScriptedBackend>();
  {
    MutexLock lk(lb->mu_);
    lb->handlers[22] = Greeter("backend", &backend_calls);
    lb->handlers[53] = Greeter("backend", &backend_calls);
  }
  h.ns->GetTCPHandlerForFlow = [&](const netip::AddrPort&, const netip::AddrPort& dst) {
    switch (dst.port()) {
      case 22:
      case 7000:
        return std::make_pair(Greeter("flow", &flow_calls), true);
      case 7001:
        return std::make_pair(TCPConnHandler(), true);
      default:
        return std::make_pair(TCPConnHandler(), false);
    }
  };
  h.ns->ProcessLocalIPs = true;
  h.ns->ProcessSubnets = true;
  h.SetSelf();
  h.Start(lb);

  auto greeting = [&](const netip::AddrPort& to) -> std::string {
    auto c = PeerDial(h, to);
    if (!c.ok()) return "refused: " + c.error().Message();
    return ReadAll(**c);
  };
  EXPECT_EQ(greeting(AP(kSelf4, 22)), "backend");
  EXPECT_EQ(greeting(AP(kSelf6, 7000)), "flow");
  EXPECT_EQ(backend_calls.load(), 1);
  EXPECT_EQ(flow_calls.load(), 1);

  const int64_t mesh_refused = MetricMeshDstRefused()->Value();
  for (const netip::AddrPort& to :
       {AP(kSelf4, 7001), AP(kService4, 54), AP(kService6, 80), AP(kSelf4, 9999),
        AP(netip::MustParseAddr("100.64.0.77"), 80), AP(netip::MustParseAddr("127.0.0.1"), 9999)}) {
    // The service addresses are reached from this host only.
    auto c = PeerDial(h, to, to.addr() == kService4 || to.addr() == kService6);
    EXPECT_FALSE(c.ok()) << to.String();
    if (!c.ok()) {
      EXPECT_TRUE(Is(c.error(), tcpip::ErrConnectionRefused())) << to.String() << ": " << c.error().Message();
    }
  }
  EXPECT_EQ(MetricMeshDstRefused()->Value(), mesh_refused + 1);
  EXPECT_EQ(backend_calls.load(), 1);

  // Port 53 of the service address is DNS before any backend service.
  auto dns = PeerDial(h, AP(kService4, 53), true);
  ASSERT_TRUE(dns.ok());
  std::vector<uint8_t> q = DNSQuery(0x1234);
  q.insert(q.begin(), {uint8_t(q.size() >> 8), uint8_t(q.size())});
  ASSERT_TRUE((*dns)->Write(std::span<const uint8_t>(q)).ok());
  uint8_t resp[4];
  (void)(*dns)->SetReadDeadline(Time::Now().Add(30 * kSecond));
  const Error read_err = netio::ReadFull(**dns, resp);
  ASSERT_FALSE(read_err) << read_err.Message();
  EXPECT_EQ(resp[2], 0x12);
  EXPECT_EQ(resp[3], 0x34);
  EXPECT_EQ(backend_calls.load(), 1);

  ASSERT_TRUE(Eventually([&] { return h.ns->PacketsInFlightForTest() == 0; }));
  (void)(*dns)->Close();
  EXPECT_TRUE(Eventually([&] { return h.ns->ConnsOpenBySubnetIPForTest(kService4) == 0; }));
  EXPECT_EQ(h.ns->ConnsOpenBySubnetIPForTest(netip::MustParseAddr("100.64.0.77")), 0);
}

TEST(NetstackAcceptTCP, ForwardsAllowedOwnPortsToLoopbackWithIdentity) {
  Harness h;
  auto host = netio::ListenTCP(AP(netip::MustParseAddr("127.0.0.1"), 0));
  ASSERT_TRUE(host.ok());
  const uint16_t port = (*host)->LocalAddr().ip.port();
  h.ns->loopback_forward_ports = {port};
  h.SetSelf();
  h.Start(nullptr);

  std::atomic<bool> identified{false};
  Task server = Go("host-echo", [&] {
    auto c = (*host)->Accept();
    if (!c.ok()) return;
    const netip::AddrPort remote = (*c)->RemoteAddr().ip;
    auto [who, ok] = h.pm->WhoIsIPPort("tcp", remote);
    identified = ok && who == kPeer6;
    std::string got = ReadAll(**c);  // until the client half-closes
    (void)(*c)->Write(got + " and more");
    (void)(*c)->Close();
  });
  auto c = PeerDial(h, AP(kSelf6, port));
  ASSERT_TRUE(c.ok()) << c.error().Message();
  ASSERT_TRUE(static_cast<netio::Conn&>(**c).Write("hello").ok());
  ASSERT_FALSE((*c)->CloseWrite());
  EXPECT_EQ(ReadAll(**c), "hello and more");
  server.Join();
  EXPECT_TRUE(identified.load());
  ASSERT_TRUE(Eventually([&] { return h.pm->String() == "no mappings"; }));
  (void)(*host)->Close();
}

TEST(NetstackAcceptTCP, SendBufferForPort) {
  Chan<size_t> taken(2);
  Harness h(HarnessOptions{.peer_rcv_buf = 4096});
  auto lb = std::make_shared<ScriptedBackend>();
  auto filler = [&](std::shared_ptr<netio::Conn> c) {
    auto& ep = static_cast<tcpip::TcpConn&>(*c).endpoint();
    std::vector<uint8_t> chunk(16384);
    size_t total = 0;
    for (;;) {
      Result<size_t> n = ep.TryWrite(chunk);
      if (!n.ok() || *n == 0) break;
      total += *n;
    }
    taken.Send(total);
    (void)c->Close();
  };
  {
    MutexLock lk(lb->mu_);
    lb->handlers[47662] = filler;
    lb->handlers[47663] = filler;
  }
  h.SetSelf();
  h.Start(lb);
  SetTCPSendBufferForPort([](uint16_t port) { return port == 47662 ? int64_t{131072} : int64_t{0}; });
  auto a = PeerDial(h, AP(kSelf4, 47662));
  ASSERT_TRUE(a.ok());
  const size_t video = taken.Recv();
  auto b = PeerDial(h, AP(kSelf4, 47663));
  ASSERT_TRUE(b.ok());
  const size_t other = taken.Recv();
  EXPECT_GE(video, 131072u);
  EXPECT_LT(video, 131072u + 100000u);
  // An unlisted port keeps the stack's own buffer, which starts small and
  // grows only while its data is in flight (the peer's 4 KiB window holds
  // it back here); what the peer already took comes on top.
  EXPECT_GE(other, tcpip::TcpSettings{}.buf_start);
  EXPECT_LT(other, 131072u);
  SetTCPSendBufferForPort(nullptr);
  EXPECT_EQ(tcpSendBufferSizeForPort(47662), 0);
}

TEST(NetstackUDP, DNSQueriesOnOneFlowUntilSilence) {
  auto clock = qvtime::FakeClock::New();
  Harness h(HarnessOptions{.clock = clock, .with_dns = true});
  h.SetSelf();
  h.Start(nullptr);
  auto c = tcpip::DialUDP(*h.host, AP(kSelf4, 40000), AP(kService4, 53));
  ASSERT_TRUE(c.ok());
  auto ask = [&](uint16_t id) -> bool {
    const std::vector<uint8_t> q = DNSQuery(id);
    if (!(*c)->Write(std::span<const uint8_t>(q)).ok()) return false;
    (void)(*c)->SetReadDeadline(Time::Now().Add(30 * kSecond));
    uint8_t buf[512];
    Result<size_t> n = (*c)->Read(buf);
    return n.ok() && *n >= 2 && buf[0] == uint8_t(id >> 8) && buf[1] == uint8_t(id);
  };
  tcpip::TransportId flow;
  flow.local_address = tcpip::FromNetip(kService4);
  flow.local_port = 53;
  flow.remote_address = tcpip::FromNetip(kSelf4);
  flow.remote_port = 40000;
  EXPECT_TRUE(ask(1));
  clock->Advance(100 * kMillisecond);
  EXPECT_TRUE(ask(2));
  EXPECT_TRUE(h.ns->stack()->FindTransportEndpoint(tcpip::kProtoUDP, flow));
  // Silence ends the flow (the task may set its deadline after our reads).
  ASSERT_TRUE(Eventually([&] {
    clock->Advance(200 * kMillisecond);
    return !h.ns->stack()->FindTransportEndpoint(tcpip::kProtoUDP, flow);
  }));
  EXPECT_TRUE(ask(3));  // a new flow
}

TEST(NetstackUDP, IdleTimeoutsByPort) {
  auto clock = qvtime::FakeClock::New();
  Harness h(HarnessOptions{.clock = clock});
  auto echo = netio::ListenUDP(AP(netip::MustParseAddr("127.0.0.1"), 0));
  ASSERT_TRUE(echo.ok());
  const uint16_t port = (*echo)->LocalAddr().ip.port();
  Task echoer = Go("echo", [&] {
    uint8_t buf[2048];
    for (;;) {
      netip::AddrPort from;
      Result<size_t> n = (*echo)->ReadFrom(buf, &from);
      if (!n.ok()) return;
      (void)(*echo)->WriteTo(std::span<const uint8_t>(buf, *n), from);
    }
  });
  h.ns->loopback_forward_ports = {port, 53};
  h.SetSelf();
  h.Start(nullptr);

  auto c = tcpip::DialUDP(*h.peer, AP(kPeer4, 40001), AP(kSelf4, port));
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(static_cast<netio::Conn&>(**c).Write("ping").ok());
  (void)(*c)->SetReadDeadline(Time::Now().Add(30 * kSecond));
  uint8_t buf[64];
  Result<size_t> n = (*c)->Read(buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "ping");
  EXPECT_NE(h.pm->String(), "no mappings");
  clock->Advance(119 * kSecond);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_NE(h.pm->String(), "no mappings");
  // A copy task may restart the timer a little late: step until it fires.
  ASSERT_TRUE(Eventually([&] {
    clock->Advance(kSecond);
    return h.pm->String() == "no mappings";
  }));
  EXPECT_EQ(h.logs.Count("timed out"), 1);

  // Port 53 sessions end after 30 seconds.
  auto d = tcpip::DialUDP(*h.peer, AP(kPeer4, 40002), AP(kSelf4, 53));
  ASSERT_TRUE(d.ok());
  const size_t timers = clock->PendingTimers();
  ASSERT_TRUE(static_cast<netio::Conn&>(**d).Write("q").ok());
  ASSERT_TRUE(Eventually([&] { return clock->PendingTimers() > timers; }));  // the idle timer
  EXPECT_NE(h.pm->String(), "no mappings");
  clock->Advance(29 * kSecond);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_NE(h.pm->String(), "no mappings");
  // A copy task may restart the timer a little late: step until it fires.
  ASSERT_TRUE(Eventually([&] {
    clock->Advance(kSecond);
    return h.pm->String() == "no mappings";
  }));
  (void)(*echo)->Close();
  echoer.Join();
}

TEST(NetstackUDP, RefusedFlowsAreCountedAndGiveBackTheirAddress) {
  Harness h;
  auto lb = std::make_shared<ScriptedBackend>();
  lb->handle_via = true;
  h.ns->ProcessSubnets = true;
  h.SetSelf();
  h.Start(lb);
  const netip::Addr via = netip::MustParseAddr("fd7a:115c:a1e0:b1a:0:7:7f00:1");  // 127.0.0.1
  const netip::Addr other = netip::MustParseAddr("100.64.0.77");
  const int64_t via_dropped = MetricViaHostScopedDropped()->Value();
  const int64_t mesh_refused = MetricMeshDstRefused()->Value();
  auto u = tcpip::DialUDP(*h.peer, AP(kPeer6, 40003), AP(via, 9));
  ASSERT_TRUE(u.ok());
  ASSERT_TRUE(static_cast<netio::Conn&>(**u).Write("x").ok());
  auto m = tcpip::DialUDP(*h.peer, AP(kPeer4, 40004), AP(other, 9));
  ASSERT_TRUE(m.ok());
  ASSERT_TRUE(static_cast<netio::Conn&>(**m).Write("x").ok());
  ASSERT_TRUE(Eventually([&] { return MetricViaHostScopedDropped()->Value() == via_dropped + 1; }));
  ASSERT_TRUE(Eventually([&] { return MetricMeshDstRefused()->Value() == mesh_refused + 1; }));
  ASSERT_TRUE(Eventually([&] { return h.ns->ConnsOpenBySubnetIPForTest(via) == 0; }));
  ASSERT_TRUE(Eventually([&] { return h.ns->ConnsOpenBySubnetIPForTest(other) == 0; }));

  // TCP to the same 4via6 target is reset and counted as well.
  auto t = PeerDial(h, AP(via, 80));
  EXPECT_FALSE(t.ok());
  EXPECT_EQ(MetricViaHostScopedDropped()->Value(), via_dropped + 2);
  ASSERT_TRUE(Eventually([&] { return h.ns->ConnsOpenBySubnetIPForTest(via) == 0; }));
}

TEST(NetstackListen, ErrorTexts) {
  Harness h(HarnessOptions{.with_peer = false});
  struct Case {
    bool tcp;
    std::string network, address, want;
  };
  for (const Case& c : std::vector<Case>{
           {false, "udp", "100.64.0.1:53", "netstack: udp not supported; use udp4 or udp6"},
           {false, "udp4", "[fd7a:115c:a1e0::1]:53", "netstack: udp4 requires an IPv4 address"},
           {false, "udp6", "100.64.0.1:53", "netstack: udp6 requires an IPv6 address"},
           {false, "ip", "100.64.0.1:53", "netstack: unsupported network \"ip\""},
           {true, "tcp6", "100.64.0.1:80", "netstack: tcp6 requires an IPv6 address"},
           {true, "tcp4", "[fd7a:115c:a1e0::1]:80", "netstack: tcp4 requires an IPv4 address"},
           {true, "tcp", "100.64.0.1:80", "netstack: unsupported network \"tcp\""},
           {true, "tcp4", "100.64.0.1", "netstack: ParseAddrPort(\"100.64.0.1\"): not an ip:port"},
       }) {
    Error err = c.tcp ? h.ns->ListenTCP(c.network, c.address).error() : h.ns->ListenPacket(c.network, c.address).error();
    EXPECT_EQ(err.Message(), c.want) << c.network << " " << c.address;
  }
  EXPECT_TRUE(h.ns->ListenTCP("tcp4", "0.0.0.0:80").ok());
  EXPECT_TRUE(h.ns->ListenPacket("udp6", "[::]:5353").ok());
}

// A user pinger whose answer the test picks; it can hold pings in flight.
struct ScriptedPinger {
  Mutex mu;
  CondVar cv;
  std::vector<netip::Addr> targets HV_GUARDED_BY(mu);
  bool hold HV_GUARDED_BY(mu) = false;
  Duration delay HV_GUARDED_BY(mu){};
  Error fail HV_GUARDED_BY(mu);
  UserPinger Func() {
    return [this](const logger::Logf&, const netip::Addr& dst, Duration timeout) -> Error {
      EXPECT_EQ(timeout, 3 * kSecond);
      Duration d;
      Error err;
      {
        MutexLock lk(mu);
        targets.push_back(dst);
        cv.SignalAll();
        while (hold) cv.Wait(mu);
        d = delay;
        err = fail;
      }
      if (d > Duration{}) std::this_thread::sleep_for(d);
      return err;
    };
  }
  void Answer(Error err, Duration d = {}) {
    MutexLock lk(mu);
    fail = std::move(err);
    delay = d;
  }
  size_t Calls() {
    MutexLock lk(mu);
    return targets.size();
  }
  void Release() {
    MutexLock lk(mu);
    hold = false;
    cv.SignalAll();
  }
};

// Packets the glue sent toward the mesh (or, with `to_host`, injected toward
// the host) that are ICMP echo replies.
struct ReplyTap {
  Chan<std::vector<uint8_t>> replies{64};
  void Take(std::span<const uint8_t> b) {
    if (b.size() >= 28 && (b[0] >> 4) == 4 && b[9] == 1 && b[size_t{b[0] & 0xfu} * 4] == 0) {
      replies.TrySend(std::vector<uint8_t>(b.begin(), b.end()));
    }
    if (b.size() >= 48 && (b[0] >> 4) == 6 && b[6] == 58 && b[40] == 129) {
      replies.TrySend(std::vector<uint8_t>(b.begin(), b.end()));
    }
  }
  // The next reply, or empty after a bound that only guards against a hang.
  std::vector<uint8_t> Next() {
    std::vector<uint8_t> b;
    Context ctx;
    CancelFunc cancel;
    std::tie(ctx, cancel) = WithTimeout(Background(), 10 * kSecond);
    Select(Recv(replies, &b), Recv(ctx.Done()));
    cancel();
    return b;
  }
};

TEST(NetstackUserPing, RepliesCarryTheRequestBack) {
  ReplyTap tap;
  ScriptedPinger pinger;  // outlives the glue's ping tasks
  HarnessOptions o{.with_peer = false};
  o.mesh_sink = [&tap](std::span<const uint8_t> b) { tap.Take(b); };
  o.device = std::make_shared<nstest::TapTun>(qvtun::NewFake(), [&tap](std::span<const uint8_t> b) { tap.Take(b); });
  Harness h(o);
  h.ns->user_pinger = pinger.Func();
  auto lb = std::make_shared<ScriptedBackend>();
  lb->handle_via = true;
  lb->forward_via = true;
  h.SetSelf({"192.168.1.0/24"});
  h.Start(lb);
  const netip::Addr lan = netip::MustParseAddr("192.168.1.10");
  const netip::Addr via = netip::MustParseAddr("fd7a:115c:a1e0:b1a:0:7:c0a8:10a");  // 192.168.1.10

  // From a peer: the reply goes back toward the mesh.
  EXPECT_EQ(h.In(nstest::EchoRequest(kPeer4, lan, 0x1234)), filter::Response::kDropSilently);
  std::vector<uint8_t> r = tap.Next();
  ASSERT_EQ(r.size(), 20u + 8 + 4);
  EXPECT_EQ(netip::Addr::FromSlice(std::span<const uint8_t>(r).subspan(12, 4)), lan);
  EXPECT_EQ(netip::Addr::FromSlice(std::span<const uint8_t>(r).subspan(16, 4)), kPeer4);
  EXPECT_EQ(r[4] << 8 | r[5], 0xedcb) << "identification inverted";
  EXPECT_EQ(r[20], 0);
  EXPECT_EQ(r[21], 0);
  EXPECT_EQ(std::vector<uint8_t>(r.begin() + 24, r.end()), (std::vector<uint8_t>{0, 7, 0, 1, 'p', 'i', 'n', 'g'}));

  // From this host to a served 4via6 address: the IPv4 target is pinged and
  // the reply goes to the host.
  EXPECT_EQ(h.Out(nstest::EchoRequest(kSelf6, via, 0x1234)), filter::Response::kDropSilently);
  r = tap.Next();
  ASSERT_EQ(r.size(), 40u + 8 + 4);
  EXPECT_EQ(netip::Addr::FromSlice(std::span<const uint8_t>(r).subspan(8, 16)), via);
  EXPECT_EQ(netip::Addr::FromSlice(std::span<const uint8_t>(r).subspan(24, 16)), kSelf6);
  EXPECT_EQ((r[1] & 0xf) << 16 | r[2] << 8 | r[3], 0xfedcb) << "flow label inverted";
  EXPECT_EQ(std::vector<uint8_t>(r.begin() + 44, r.end()), (std::vector<uint8_t>{0, 7, 0, 1, 'p', 'i', 'n', 'g'}));
  EXPECT_EQ(h.logs.Count("netstack: handling local 4via6 ping: dst=fd7a:115c:a1e0:b1a:0:7:c0a8:10a pingIP=192.168.1.10"), 1);
  {
    MutexLock lk(pinger.mu);
    EXPECT_EQ(pinger.targets, (std::vector<netip::Addr>{lan, lan}));
  }

  // A 4via6 target the backend does not allow is not pinged but counted.
  lb->forward_via = false;
  const int64_t via_dropped = MetricViaHostScopedDropped()->Value();
  EXPECT_EQ(h.In(nstest::EchoRequest(kPeer6, via)), filter::Response::kDropSilently);
  EXPECT_EQ(MetricViaHostScopedDropped()->Value(), via_dropped + 1);
  // Echo requests to the mesh are not carried on.
  EXPECT_EQ(h.In(nstest::EchoRequest(kPeer4, netip::MustParseAddr("100.64.0.77"))), filter::Response::kDropSilently);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(pinger.Calls(), 2u);
}

TEST(NetstackUserPing, FailuresAndTheSlotLimitSendNoReply) {
  ReplyTap tap;
  ScriptedPinger pinger;  // outlives the glue's ping tasks
  HarnessOptions o{.with_peer = false};
  o.mesh_sink = [&tap](std::span<const uint8_t> b) { tap.Take(b); };
  Harness h(o);
  h.ns->user_pinger = pinger.Func();
  h.SetSelf();
  h.Start(nullptr);
  auto addr = [](int i) { return netip::Addr::From4({192, 168, 1, static_cast<uint8_t>(i)}); };

  // A quick failure is logged, a slow one (a time-out) is not; neither is answered.
  pinger.Answer(Error::New("no route"));
  h.In(nstest::EchoRequest(kPeer4, addr(11)));
  ASSERT_TRUE(Eventually([&] { return h.logs.Count("exec ping of 192.168.1.11 failed in") == 1; }));
  EXPECT_NE(h.logs.All().find("no route"), std::string::npos);
  pinger.Answer(Error::New("no route"), 600 * kMillisecond);
  h.In(nstest::EchoRequest(kPeer4, addr(12)));
  ASSERT_TRUE(Eventually([&] { return pinger.Calls() == 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(900));
  EXPECT_EQ(h.logs.Count("exec ping of"), 1);
  EXPECT_EQ(tap.replies.Len(), 0u);

  // 20 pings in flight take every slot: a 21st is dropped without a line.
  pinger.Answer(Error());
  {
    MutexLock lk(pinger.mu);
    pinger.hold = true;
  }
  for (int i = 0; i < kUserPingSlots + 1; i++) h.In(nstest::EchoRequest(kPeer4, addr(100 + i)));
  ASSERT_TRUE(Eventually([&] { return pinger.Calls() == 2 + kUserPingSlots; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(pinger.Calls(), 2u + kUserPingSlots);
  pinger.Release();
  std::set<netip::Addr> answered;
  for (int i = 0; i < kUserPingSlots; i++) {
    std::vector<uint8_t> r = tap.Next();
    ASSERT_FALSE(r.empty());
    answered.insert(netip::Addr::FromSlice(std::span<const uint8_t>(r).subspan(12, 4)));
  }
  EXPECT_EQ(answered.size(), size_t{kUserPingSlots});
  EXPECT_EQ(answered.count(addr(100 + kUserPingSlots)), 0u);
  EXPECT_EQ(h.logs.All().find(addr(100 + kUserPingSlots).String()), std::string::npos);

  // The slots are free again.
  h.In(nstest::EchoRequest(kPeer4, addr(13)));
  EXPECT_FALSE(tap.Next().empty());
}

// Forwarded connections are capped per client address: past the cap a SYN
// is reset while another address is still forwarded. Each costs the
// accepting task and one copy task, no more, and the tasks end with it.
TEST(NetstackAcceptTCP, ForwardsAreCappedPerClientAndCostTwoTasksEach) {
  Harness h;
  auto host = netio::ListenTCP(AP(netip::MustParseAddr("127.0.0.1"), 0));
  ASSERT_TRUE(host.ok());
  const uint16_t port = (*host)->LocalAddr().ip.port();
  h.ns->loopback_forward_ports = {port};
  h.ns->ForwardLimits = {.max_total = 12, .max_per_source = 4};
  h.SetSelf();
  h.Start(nullptr);
  Mutex mu;
  std::vector<std::shared_ptr<netio::Conn>> accepted;
  Task acceptor = Go("host-hold", [&] {
    for (auto c = (*host)->Accept(); c.ok(); c = (*host)->Accept()) {
      MutexLock lk(mu);
      accepted.push_back(*c);
    }
  });
  auto acceptedCount = [&] {
    MutexLock lk(mu);
    return accepted.size();
  };
  // A first connection warms the forwarder's pool up.
  {
    auto warm = PeerDial(h, AP(kSelf6, port));
    ASSERT_TRUE(warm.ok()) << warm.error().Message();
    ASSERT_TRUE(Eventually([&] { return acceptedCount() == 1; }));
    (void)(*warm)->Close();
  }
  const int64_t baseline = runtimetest::TaskBaseline();
  std::vector<std::shared_ptr<tcpip::TcpConn>> held;
  for (int i = 0; i < 4; i++) {
    auto c = PeerDial(h, AP(kSelf4, port));
    ASSERT_TRUE(c.ok()) << c.error().Message();
    held.push_back(*c);
  }
  ASSERT_TRUE(Eventually([&] { return acceptedCount() == 5; }));
  // Each forward's tasks are running by the time the host has its side.
  const int64_t tasks = LiveTasks() - baseline;
  std::printf("4 forwarded connections hold %lld tasks\n", static_cast<long long>(tasks));
  EXPECT_LE(tasks, 4 * 2);
  EXPECT_FALSE(PeerDial(h, AP(kSelf4, port)).ok()) << "past the cap of the peer's IPv4 address";
  auto other = PeerDial(h, AP(kSelf6, port));
  ASSERT_TRUE(other.ok()) << "another address is still forwarded: " << other.error().Message();
  held.push_back(*other);
  for (auto& c : held) (void)c->Close();
  {
    MutexLock lk(mu);
    for (auto& c : accepted) (void)c->Close();
  }
  // The forwarder's idle pool workers retire after 10 s.
  EXPECT_TRUE(Eventually([&] { return LiveTasks() <= baseline; })) << LiveTasks() << " > " << baseline;
  (void)(*host)->Close();
  acceptor.Join();
}

}  // namespace
}  // namespace halvern::netstack
