// Stack-level behaviour between two stacks: UDP, ICMP echo, fragment
// reassembly, forwarders with promiscuous accept, addresses at run time.
#include <gtest/gtest.h>

#include <thread>

#include "net/inetsum/inetsum.h"
#include "platform/tcpip/errors.h"
#include "platform/tcpip/fragment.h"
#include "platform/tcpip/tcp_forwarder.h"
#include "platform/tcpip/test_util.h"
#include "platform/tcpip/udp_endpoint.h"
#include "platform/tcpip/udp_forwarder.h"
#include "platform/tcpip/wire.h"

namespace halvern::tcpip {
namespace {

using testing::AsBytes;
using testing::Pattern;
using testing::TwoStacks;

class UdpFamilyTest : public ::testing::TestWithParam<bool> {};

TEST_P(UdpFamilyTest, DatagramsBothWaysWithSourceAddress) {
  TwoStacks t;
  const bool v6 = GetParam();
  auto srv = *t.b->NewUdpEndpoint(v6);
  ASSERT_FALSE(srv->Bind(IpAddress(), 5353));
  auto cli = *t.a->NewUdpEndpoint(v6);
  ASSERT_FALSE(cli->Connect(v6 ? t.b6 : t.b4, 5353));
  ASSERT_TRUE(cli->Write(AsBytes("query")).ok());
  t.Pump();
  uint8_t buf[64];
  IpAddress from;
  uint16_t port = 0;
  auto r = srv->ReadFrom(buf, &from, &port);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *r), "query");
  EXPECT_EQ(from, v6 ? t.a6 : t.a4);
  EXPECT_EQ(port, cli->local_port());
  ASSERT_TRUE(srv->WriteTo(AsBytes("answer"), from, port).ok());
  t.Pump();
  r = cli->Read(buf);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *r), "answer");
  // A datagram larger than the MTU is refused rather than cut.
  EXPECT_TRUE(Is(cli->Write(Pattern(1500)).error(), ErrMessageTooLong()));
  // A connected endpoint ignores other senders.
  auto other = *t.b->NewUdpEndpoint(v6);
  ASSERT_FALSE(other->Bind(IpAddress(), 0));
  ASSERT_TRUE(other->WriteTo(AsBytes("spoof"), v6 ? t.a6 : t.a4, cli->local_port()).ok());
  t.Pump();
  ASSERT_FALSE(cli->SetReadDeadline(t.clock->Now()));
  EXPECT_TRUE(Is(cli->Read(buf).error(), ErrTimeout()));
}

INSTANTIATE_TEST_SUITE_P(Families, UdpFamilyTest, ::testing::Values(false, true),
                         [](const auto& i) { return i.param ? "IPv6" : "IPv4"; });

// Builds an IPv4 packet from parts.
PacketBufferPtr Ipv4Packet(const IpAddress& src, const IpAddress& dst, uint8_t proto, std::span<const uint8_t> body,
                           uint16_t id = 1, uint16_t frag = 0) {
  PacketBufferPtr p = NewPacketBufferFrom(body);
  Ipv4Header h{};
  h.version_ihl = 0x45;
  h.total_length.set(static_cast<uint16_t>(body.size() + 20));
  h.id.set(id);
  h.flags_fragment.set(frag);
  h.ttl = 64;
  h.protocol = proto;
  std::memcpy(h.src, src.data(), 4);
  std::memcpy(h.dst, dst.data(), 4);
  h.checksum.set(inetsum::Checksum().Add(&h, sizeof h).Finish());
  Store(p->Prepend(20), h);
  return p;
}

TEST(StackTest, IcmpEchoIsAnsweredForOwnAddressesOnly) {
  TwoStacks t;
  std::vector<uint8_t> echo = {kIcmpv4EchoRequest, 0, 0, 0, 0x12, 0x34, 0, 7, 'p', 'i', 'n', 'g'};
  StoreBe16(echo.data() + 2, inetsum::Checksum().Add(echo).Finish());
  std::vector<PacketBufferPtr> replies;
  t.lb->SetFilter([&](const PacketBufferPtr& p) {
    replies.push_back(p);
    return false;
  });
  t.b->InjectInbound(1, Ipv4Packet(t.a4, t.b4, kProtoICMPv4, echo));
  ASSERT_EQ(replies.size(), 1u);
  IpPacket ip;
  ASSERT_EQ(ParseIpv4(replies[0]->bytes(), true, &ip), IpDrop::kNone);
  EXPECT_EQ(ip.src, t.b4);
  EXPECT_EQ(ip.dst, t.a4);
  ASSERT_EQ(ip.payload.size(), echo.size());
  EXPECT_EQ(ip.payload[0], kIcmpv4EchoReply);
  EXPECT_EQ(inetsum::Sum(ip.payload), 0xffff);
  EXPECT_TRUE(std::equal(ip.payload.begin() + 4, ip.payload.end(), echo.begin() + 4));  // id, seq, data
  // Not for us (and not promiscuous): no reply.
  t.b->InjectInbound(1, Ipv4Packet(t.a4, IpAddress::V4(10, 0, 0, 99), kProtoICMPv4, echo));
  EXPECT_EQ(replies.size(), 1u);
  // A bad checksum: dropped and counted.
  echo[8] ^= 1;
  t.b->InjectInbound(1, Ipv4Packet(t.a4, t.b4, kProtoICMPv4, echo));
  EXPECT_EQ(replies.size(), 1u);
  EXPECT_EQ(t.b->stats().bad_checksum.load(), 1u);
}

TEST(StackTest, UdpReceiveQueueChargesWholeBuffersAndCapsDatagrams) {
  TwoStacks t;
  auto srv = *t.b->NewUdpEndpoint(false);
  ASSERT_FALSE(srv->Bind(t.b4, 9));
  // Empty datagrams: no payload, but each pins a buffer.
  std::vector<uint8_t> udp(8);
  UdpHeader h{};
  h.src_port.set(1234);
  h.dst_port.set(9);
  h.length.set(8);
  Store(udp.data(), h);
  const int64_t live_before = LivePacketBuffers();
  for (int i = 0; i < 10000; ++i) t.b->InjectInbound(1, Ipv4Packet(t.a4, t.b4, kProtoUDP, udp));
  const int64_t held = LivePacketBuffers() - live_before;
  EXPECT_LE(static_cast<size_t>(held), UdpEndpoint::kReceiveQueueDatagrams);
  EXPECT_LE(static_cast<size_t>(held) * NewPacketBuffer(0)->capacity(), UdpEndpoint::kReceiveQueueBytes);

  std::vector<uint8_t> buf(16);
  for (int64_t i = 0; i < held; ++i) ASSERT_EQ(*srv->Read(buf), 0u);
  ASSERT_FALSE(srv->SetReadDeadline(t.clock->Now()));
  EXPECT_TRUE(Is(srv->Read(buf).error(), ErrTimeout()));
  EXPECT_EQ(LivePacketBuffers(), live_before);
  // Drained, the queue takes datagrams again.
  t.b->InjectInbound(1, Ipv4Packet(t.a4, t.b4, kProtoUDP, udp));
  ASSERT_FALSE(srv->SetReadDeadline(Time()));
  EXPECT_EQ(*srv->Read(buf), 0u);
}

TEST(StackTest, ReassemblesFragmentsInAnyOrder) {
  TwoStacks t;
  auto srv = *t.b->NewUdpEndpoint(false);
  ASSERT_FALSE(srv->Bind(t.b4, 9));
  const auto payload = Pattern(3000);
  std::vector<uint8_t> udp(8 + payload.size());
  UdpHeader h{};
  h.src_port.set(1234);
  h.dst_port.set(9);
  h.length.set(static_cast<uint16_t>(udp.size()));
  Store(udp.data(), h);
  std::copy(payload.begin(), payload.end(), udp.begin() + 8);
  inetsum::Checksum c;
  c.AddSum(PseudoHeaderSum(t.a4, t.b4, kProtoUDP, static_cast<uint32_t>(udp.size()))).Add(udp);
  StoreBe16(udp.data() + 6, c.Finish());
  // Three fragments of 1480, 1480 and 48 bytes, delivered last first.
  const std::span<const uint8_t> u(udp);
  t.b->InjectInbound(1, Ipv4Packet(t.a4, t.b4, kProtoUDP, u.subspan(2960), 77, 2960 / 8));
  t.b->InjectInbound(1, Ipv4Packet(t.a4, t.b4, kProtoUDP, u.first(1480), 77, kIpv4FlagMoreFragments));
  ASSERT_FALSE(srv->SetReadDeadline(t.clock->Now()));
  std::vector<uint8_t> buf(4000);
  EXPECT_TRUE(Is(srv->Read(buf).error(), ErrTimeout()));  // still incomplete
  ASSERT_FALSE(srv->SetReadDeadline(Time()));
  t.b->InjectInbound(1, Ipv4Packet(t.a4, t.b4, kProtoUDP, u.subspan(1480, 1480), 77,
                                   kIpv4FlagMoreFragments | (1480 / 8)));
  auto r = srv->Read(buf);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*r)), payload);
  EXPECT_EQ(t.b->stats().fragments_reassembled.load(), 1u);
}

// A fragment of datagram `id` from `src` carrying `data` at `offset`.
IpPacket Fragment(bool v6, const IpAddress& src, uint32_t id, uint32_t offset, std::span<const uint8_t> data,
                  bool more = true) {
  IpPacket f;
  f.network_protocol = v6 ? kEtherTypeIPv6 : kEtherTypeIPv4;
  f.src = src;
  f.dst = v6 ? IpAddress::Parse("fd00::2") : IpAddress::V4(10, 0, 0, 2);
  f.protocol = kProtoUDP;
  f.fragment_id = id;
  f.fragment_offset = offset;
  f.is_fragment = true;
  f.more_fragments = more;
  f.payload = data;
  return f;
}

TEST(ReassemblerTest, OverlapsExpiryAndLimits) {
  Reassembler r(Reassembler::Options{.timeout = 30 * kSecond, .max_bytes = 1 << 20});
  const Time t0 = Time::Unix(1000, 0);
  const IpAddress v6src = IpAddress::Parse("fd00::1");
  const std::vector<uint8_t> data(64, 1);
  PacketBufferPtr out;
  EXPECT_FALSE(r.Process(Fragment(true, v6src, 5, 0, data), t0, &out));
  EXPECT_FALSE(r.Process(Fragment(true, v6src, 5, 32, data), t0, &out));  // overlaps the first
  EXPECT_EQ(r.PendingDatagrams(), 0u);  // dropped whole (RFC 5722)
  EXPECT_EQ(r.BufferedBytes(), 0u);

  // A datagram that never completes is forgotten after the timeout.
  EXPECT_FALSE(r.Process(Fragment(true, v6src, 5, 0, data), t0, &out));
  EXPECT_FALSE(r.Process(Fragment(true, v6src, 6, 0, data), t0.Add(31 * kSecond), &out));
  EXPECT_EQ(r.PendingDatagrams(), 1u);  // only the new one

  // Fragments past 65535 bytes, unaligned middles and empty ones are refused.
  EXPECT_FALSE(r.Process(Fragment(true, v6src, 7, 65528, data), t0.Add(31 * kSecond), &out));
  EXPECT_FALSE(r.Process(Fragment(true, v6src, 7, 0, std::span(data).first(12)), t0.Add(31 * kSecond), &out));
  EXPECT_FALSE(r.Process(Fragment(true, v6src, 7, 0, {}), t0.Add(31 * kSecond), &out));
  EXPECT_EQ(r.PendingDatagrams(), 1u);
}

TEST(ReassemblerTest, Ipv4LaterBytesWinAndHolesFillInAnyOrder) {
  Reassembler r;
  const IpAddress src = IpAddress::V4(10, 0, 0, 1);
  const Time t = Time::Unix(1, 0);
  const std::vector<uint8_t> a(16, 'a'), b(8, 'b'), c(8, 'c'), tail(3, 'z');
  PacketBufferPtr out;
  EXPECT_FALSE(r.Process(Fragment(false, src, 1, 24, tail, false), t, &out));
  EXPECT_FALSE(r.Process(Fragment(false, src, 1, 0, a), t, &out));
  EXPECT_FALSE(r.Process(Fragment(false, src, 1, 8, b), t, &out));  // rewrites a's second half
  ASSERT_TRUE(r.Process(Fragment(false, src, 1, 16, c), t, &out));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(out->data()), out->size()), "aaaaaaaabbbbbbbbcccccccczzz");
  EXPECT_EQ(r.PendingDatagrams(), 0u);
  EXPECT_EQ(r.BufferedBytes(), 0u);
}

TEST(ReassemblerTest, FloodOfUnfinishedDatagramsStaysBounded) {
  const std::vector<uint8_t> tiny(8, 0);
  const Time t = Time::Unix(1, 0);
  PacketBufferPtr out;
  // Each pending datagram is charged its bookkeeping, not only its 8 bytes,
  // and the charge never passes the limit; the oldest give way to new ones.
  {
    Reassembler r(Reassembler::Options{.max_bytes = 64 << 10, .max_datagrams_per_source = 100000});
    for (uint32_t id = 0; id < 5000; ++id) {
      r.Process(Fragment(false, IpAddress::V4(10, 0, 0, 1), id, 64000 * (id % 2), tiny), t, &out);
      ASSERT_LE(r.BufferedBytes(), 64u << 10);
    }
    EXPECT_GE(r.BufferedBytes() / r.PendingDatagrams(), 128u);
    EXPECT_GT(r.Dropped(), 0u);
  }
  // One source cannot hold more than its share; others still get in, and the
  // overall count evicts the oldest.
  {
    Reassembler r(Reassembler::Options{.max_datagrams = 8, .max_datagrams_per_source = 3});
    const IpAddress flooder = IpAddress::V4(10, 0, 0, 66);
    for (uint32_t id = 0; id < 10; ++id) r.Process(Fragment(false, flooder, id, 0, tiny), t, &out);
    EXPECT_EQ(r.PendingDatagrams(), 3u);
    for (uint8_t host = 1; host <= 6; ++host) {
      r.Process(Fragment(false, IpAddress::V4(10, 0, 1, host), 1, 0, tiny), t, &out);
    }
    EXPECT_EQ(r.PendingDatagrams(), 8u);
    // The flooder's oldest datagram (id 0) was evicted: finishing it starts over.
    EXPECT_FALSE(r.Process(Fragment(false, flooder, 0, 8, tiny, false), t, &out));
    // A datagram that was kept completes.
    EXPECT_TRUE(r.Process(Fragment(false, IpAddress::V4(10, 0, 1, 6), 1, 8, tiny, false), t, &out));
  }
}

TEST(FragmentTest, SplitPacketsReassembleToTheOriginal) {
  for (const bool v6 : {false, true}) {
    const IpAddress src = v6 ? IpAddress::Parse("fd00::1") : IpAddress::V4(10, 0, 0, 1);
    const IpAddress dst = v6 ? IpAddress::Parse("fd00::2") : IpAddress::V4(10, 0, 0, 2);
    const auto payload = Pattern(5000, v6 ? 9 : 8);
    PacketBufferPtr p = NewPacketBufferFrom(payload);
    PrependIpHeader(*p, src, dst, kProtoUDP, 64, 1);
    const auto frags = FragmentIp(p, 1280, 4242);
    ASSERT_EQ(frags.size(), v6 ? 5u : 4u);  // 1232 and 1256 data bytes per fragment
    Reassembler r;
    PacketBufferPtr whole;
    int done = 0;
    for (auto it = frags.rbegin(); it != frags.rend(); ++it) {
      EXPECT_LE((*it)->size(), 1280u);
      IpPacket ip;
      const auto b = (*it)->bytes();
      ASSERT_EQ(v6 ? ParseIpv6(b, &ip) : ParseIpv4(b, true, &ip), IpDrop::kNone);
      EXPECT_TRUE(ip.is_fragment);
      EXPECT_EQ(ip.protocol, kProtoUDP);
      done += r.Process(ip, Time::Unix(1, 0), &whole);
    }
    ASSERT_EQ(done, 1);
    EXPECT_EQ(std::vector<uint8_t>(whole->bytes().begin(), whole->bytes().end()), payload);
  }
}

TEST(StackTest, TcpForwarderAcceptsAnyAddressOrResets) {
  TwoStacks t(TcpSettings{}, /*manual=*/false);
  ASSERT_FALSE(t.b->SetPromiscuousMode(1, true));
  const IpAddress elsewhere = IpAddress::V4(192, 168, 7, 9);  // not one of b's addresses
  Chan<std::shared_ptr<TcpEndpoint>> accepted(4);
  auto fwd = TcpForwarder::New(t.b, 0, 8, [&](std::shared_ptr<TcpForwarder::Request> req) {
    if (req->id().local_port == 1) {
      req->Complete(true);
      return;
    }
    auto ep = req->CreateEndpoint();
    req->Complete(false);
    if (ep.ok()) accepted.Send(*ep);
  });
  fwd->Install();
  auto [ctx, cancel] = WithTimeout(Background(), 10 * kSecond);
  auto c = t.a->DialTcp(ctx, IpAddress(), 0, elsewhere, 443);
  ASSERT_TRUE(c.ok()) << c.error().String();
  auto s = accepted.Recv();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->id().local_address, elsewhere);
  ASSERT_TRUE((*c)->Write(AsBytes("hi")).ok());
  uint8_t buf[2];
  ASSERT_EQ(*s->Read(buf), 2u);
  // Refused: the client sees a reset before any handshake.
  auto refused = t.a->DialTcp(ctx, IpAddress(), 0, elsewhere, 1);
  EXPECT_TRUE(Is(refused.error(), ErrConnectionRefused()));
  EXPECT_EQ(fwd->InFlight(), 0u);
  cancel();
}

TEST(StackTest, TcpForwarderLimitsAttemptsInFlightAndAbsorbsRetransmittedSyns) {
  TwoStacks t;
  int calls = 0;
  std::vector<std::shared_ptr<TcpForwarder::Request>> parked;
  Mutex mu;
  auto fwd = TcpForwarder::New(t.b, 0, 2, [&](std::shared_ptr<TcpForwarder::Request> req) {
    MutexLock lk(mu);
    ++calls;
    parked.push_back(std::move(req));  // never answered while parked
  });
  fwd->Install();
  std::vector<std::shared_ptr<TcpEndpoint>> cs;
  for (int i = 0; i < 3; ++i) cs.push_back(*t.a->ConnectTcp(IpAddress(), 0, t.b4, 80));
  t.Pump();
  // Wait until the handler tasks have run.
  for (int i = 0; i < 1000 && fwd->InFlight() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(fwd->InFlight(), 2u);
  EXPECT_EQ(t.b->stats().tcp_forward_max_in_flight_drop.load(), 1u);
  // SYN retransmissions of the two parked attempts do not reach the handler.
  t.Run(1100 * kMillisecond, 100 * kMillisecond);
  for (int i = 0; i < 100; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  {
    MutexLock lk(mu);
    EXPECT_EQ(calls, 2);
    parked.clear();  // dropped requests free their slots
  }
  EXPECT_EQ(fwd->InFlight(), 0u);
}

// Handlers may block for a connection's life: each attempt's handler runs at
// once, however many earlier ones are still running.
TEST(StackTest, TcpForwarderRunsEveryHandlerWhileEarlierOnesBlock) {
  TwoStacks t;
  constexpr int kAttempts = 24;
  Mutex mu;
  CondVar cv;
  int entered = 0;
  int saw_all = 0;
  auto fwd = TcpForwarder::New(t.b, 0, kAttempts, [&](std::shared_ptr<TcpForwarder::Request> req) {
    MutexLock lk(mu);
    ++entered;
    cv.SignalAll();
    // Only a guard against a hang: every handler should see all the others.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (entered < kAttempts && cv.WaitUntil(mu, deadline)) {
    }
    if (entered == kAttempts) ++saw_all;
    req->Complete(true);
  });
  fwd->Install();
  std::vector<std::shared_ptr<TcpEndpoint>> cs;
  for (int i = 0; i < kAttempts; ++i) cs.push_back(*t.a->ConnectTcp(IpAddress(), 0, t.b4, 80));
  t.Pump();
  for (int i = 0; i < 3000 && fwd->InFlight() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(fwd->InFlight(), 0u);
  MutexLock lk(mu);
  EXPECT_EQ(entered, kAttempts);
  EXPECT_EQ(saw_all, kAttempts);
}

TEST(StackTest, UdpForwarderHandsOverTheFlowWithItsFirstDatagram) {
  TwoStacks t;
  ASSERT_FALSE(t.b->SetPromiscuousMode(1, true));
  std::shared_ptr<UdpEndpoint> flow;
  int seen = 0;
  auto fwd = UdpForwarder::New(t.b, [&](UdpForwarder::Request& req) {
    ++seen;
    auto ep = req.CreateEndpoint();
    if (ep.ok()) flow = *ep;
  });
  fwd->Install();
  auto cli = *t.a->NewUdpEndpoint(false);
  ASSERT_FALSE(cli->Connect(IpAddress::V4(8, 8, 4, 4), 53));
  ASSERT_TRUE(cli->Write(AsBytes("one")).ok());
  ASSERT_TRUE(cli->Write(AsBytes("two")).ok());
  t.Pump();
  EXPECT_EQ(seen, 1);  // the second datagram went straight to the flow
  ASSERT_TRUE(flow);
  uint8_t buf[8];
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *flow->Read(buf)), "one");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *flow->Read(buf)), "two");
  ASSERT_TRUE(flow->Write(AsBytes("reply")).ok());
  t.Pump();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *cli->Read(buf)), "reply");
}

TEST(StackTest, AddressesChangeAtRunTime) {
  TwoStacks t;
  const IpAddress extra = IpAddress::V4(10, 0, 0, 50);
  auto l = t.b->ListenTcp(IpAddress::AnyV4(), 80);
  ASSERT_TRUE(l.ok());
  t.listeners.push_back(*l);
  // Not an address of b yet: the SYN is not for b.
  auto c1 = *t.a->ConnectTcp(IpAddress(), 0, extra, 80);
  t.Pump();
  EXPECT_EQ(c1->state(), TcpState::kSynSent);
  ASSERT_FALSE(t.b->AddAddress(1, extra, 32));
  EXPECT_TRUE(Is(t.b->AddAddress(1, extra, 32), ErrDuplicateAddress()));
  t.Run(1100 * kMillisecond);  // the SYN is retransmitted
  EXPECT_EQ(c1->state(), TcpState::kEstablished);
  ASSERT_FALSE(t.b->RemoveAddress(1, extra));
  EXPECT_EQ(t.b->Addresses(1).size(), 2u);
  EXPECT_TRUE(Is(t.b->RemoveAddress(1, extra), ErrBadAddress()));
}

TEST(StackTest, CloseEndsEverythingAndReleasesBuffers) {
  const int64_t before = LivePacketBuffers();
  {
    TwoStacks t;
    auto [c, s] = t.Connect();
    ASSERT_TRUE(c->Write(Pattern(100000)).ok());
    t.Pump();
    t.a->Close();
    uint8_t buf[1];
    EXPECT_TRUE(Is(c->Read(buf).error(), ErrConnectionAborted()));
    EXPECT_TRUE(Is(t.a->ListenTcp(IpAddress::AnyV4(), 81).error(), ErrClosed()));
  }
  EXPECT_EQ(LivePacketBuffers(), before);
}

}  // namespace
}  // namespace halvern::tcpip
