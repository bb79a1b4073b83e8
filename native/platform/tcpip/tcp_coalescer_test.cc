// The receive coalescer: which segments merge, what the merged packet says,
// and a stream between two stacks whose receiver gets its data coalesced.
#include "platform/tcpip/tcp_coalescer.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/tcpip/ip.h"
#include "platform/tcpip/tcp_packet.h"
#include "platform/tcpip/test_util.h"
#include "platform/tcpip/wire.h"

namespace halvern::tcpip {
namespace {

using testing::Pattern;
using testing::TwoStacks;

struct Delivered final : NetworkDispatcher {
  std::vector<PacketBufferPtr> got;
  void DeliverNetworkPacket(uint16_t, const PacketBufferPtr& pkt) override { got.push_back(pkt); }
};

const IpAddress kSrc = IpAddress::V4(10, 0, 0, 1), kDst = IpAddress::V4(10, 0, 0, 2);

struct InSeg {
  uint32_t seq = 1000;
  size_t len = 1000;
  uint8_t flags = kTcpAck;
  uint32_t ack = 7;
  uint16_t src_port = 4000;
  uint32_t ts_val = 1;
  bool verified = true;
  bool v6 = false;
};

PacketBufferPtr BuildIn(const InSeg& s) {
  PacketBufferPtr p = NewPacketBuffer(s.len);
  const std::vector<uint8_t> data = Pattern(s.len, s.seq);
  p->Append(data);
  TcpOptionValues o;
  o.has_timestamps = true;
  o.ts_val = s.ts_val;
  o.ts_ecr = 9;
  uint8_t opts[kTcpMaxOptionsSize];
  const size_t olen = WriteTcpOptions(o, opts);
  TcpFields f;
  f.src_port = s.src_port;
  f.dst_port = 80;
  f.seq = SeqNum(s.seq);
  f.ack = SeqNum(s.ack);
  f.flags = s.flags;
  f.window = 500;
  const IpAddress src = s.v6 ? IpAddress::Parse("fd00::1") : kSrc, dst = s.v6 ? IpAddress::Parse("fd00::2") : kDst;
  PushTcpHeaders(*p, f, {opts, olen}, src, dst, 1);
  p->network_protocol = s.v6 ? kEtherTypeIPv6 : kEtherTypeIPv4;
  p->checksum_validated = s.verified;
  return p;
}

// The segment a delivered packet holds, checking its IP header on the way.
TcpSegment ParseIn(const PacketBufferPtr& p, IpPacket* ip) {
  const auto b = p->bytes();
  const IpDrop d = (b[0] >> 4) == 4 ? ParseIpv4(b, true, ip) : ParseIpv6(b, ip);
  EXPECT_EQ(d, IpDrop::kNone);
  TcpSegment seg;
  EXPECT_EQ(ParseTcpSegment(*ip, true, &seg), IpDrop::kNone);
  return seg;
}

TEST(TcpCoalescerTest, ARunOfSegmentsBecomesOne) {
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    TcpCoalescer c;
    std::vector<uint8_t> want;
    for (uint32_t i = 0; i < 5; i++) {
      InSeg s{.seq = 1000 + 1000 * i, .len = i == 4 ? 300u : 1000u, .flags = uint8_t(kTcpAck | (i == 4 ? kTcpPsh : 0)),
            .v6 = v6};
      const std::vector<uint8_t> d = Pattern(s.len, s.seq);
      want.insert(want.end(), d.begin(), d.end());
      c.Enqueue(BuildIn(s));
    }
    Delivered r;
    c.Flush(r);
    ASSERT_EQ(r.got.size(), 1u);
    IpPacket ip;
    const TcpSegment seg = ParseIn(r.got[0], &ip);
    EXPECT_EQ(seg.seq, SeqNum(1000));
    EXPECT_EQ(seg.flags, kTcpAck | kTcpPsh);
    EXPECT_EQ(std::vector<uint8_t>(seg.payload.begin(), seg.payload.end()), want);
    EXPECT_TRUE(seg.options.has_timestamps);
    EXPECT_TRUE(r.got[0]->checksum_validated);
    EXPECT_EQ(c.held(), 0u);
  }
}

// Which runs merge is GsoRunLength's (tun_gso_test); here what the
// coalescer adds: unverified packets stay apart, and whatever does not merge
// still arrives whole and in arrival order.
TEST(TcpCoalescerTest, UnverifiedOrInterleavedSegmentsPassInOrder) {
  TcpCoalescer c;
  const std::vector<InSeg> segs = {{.seq = 1000},
                                   {.seq = 2000, .verified = false},
                                   {.seq = 3000},
                                   {.seq = 9000, .src_port = 4001},
                                   {.seq = 4000},
                                   {.seq = 5000}};
  for (const InSeg& s : segs) c.Enqueue(BuildIn(s));
  Delivered r;
  c.Flush(r);
  const std::vector<std::pair<uint32_t, size_t>> want = {{1000, 1000}, {2000, 1000}, {3000, 1000}, {9000, 1000},
                                                         {4000, 2000}};
  ASSERT_EQ(r.got.size(), want.size());
  for (size_t i = 0; i < want.size(); i++) {
    IpPacket ip;
    const TcpSegment seg = ParseIn(r.got[i], &ip);
    EXPECT_EQ(seg.seq, SeqNum(want[i].first)) << i;
    EXPECT_EQ(seg.payload.size(), want[i].second) << i;
  }
  EXPECT_FALSE(r.got[1]->checksum_validated);
}

TEST(TcpCoalescerTest, AMergedSegmentStaysWithinAnIpPacket) {
  TcpCoalescer c;
  for (uint32_t i = 0; i < 100; i++) c.Enqueue(BuildIn({.seq = 1000 + 1000 * i}));
  Delivered r;
  c.Flush(r);
  ASSERT_GE(r.got.size(), 2u);
  size_t bytes = 0;
  for (const PacketBufferPtr& p : r.got) {
    EXPECT_LE(p->size(), 65535u);
    IpPacket ip;
    bytes += ParseIn(p, &ip).payload.size();
  }
  EXPECT_EQ(bytes, 100u * 1000);
}

// Stack a's data segments reach b only through the coalescer, a batch per
// pump: the stream arrives whole and b acknowledges each merged run at once,
// so a never waits for a timer.
TEST(TcpCoalescerTest, AStreamThroughTheCoalescerArrivesAndIsAcknowledged) {
  TwoStacks t;
  auto [client, server] = t.Connect();
  ASSERT_TRUE(client && server);
  std::vector<PacketBufferPtr> batch;
  t.la->SetFilter([&](const PacketBufferPtr& p) {
    IpPacket ip;
    const auto b = p->bytes();
    if (ParseIpv4(b, false, &ip) != IpDrop::kNone || ip.protocol != kProtoTCP) return true;
    TcpSegment seg;
    if (ParseTcpSegment(ip, false, &seg) != IpDrop::kNone || seg.payload.empty()) return true;
    PacketBufferPtr copy = NewPacketBufferFrom(b);
    copy->network_protocol = kEtherTypeIPv4;
    copy->checksum_validated = true;
    batch.push_back(std::move(copy));
    return false;
  });
  struct IntoStack final : NetworkDispatcher {
    Stack* s;
    size_t n = 0;
    void DeliverNetworkPacket(uint16_t, const PacketBufferPtr& pkt) override {
      ++n;
      s->InjectInbound(1, pkt);
    }
  } to_b;
  to_b.s = t.b.get();
  const std::vector<uint8_t> data = Pattern(2 << 20);
  size_t written = 0, segments = 0;
  std::vector<uint8_t> got(data.size());
  size_t read = 0;
  for (int round = 0; round < 10000 && read < data.size(); round++) {
    if (written < data.size()) {
      auto w = client->TryWrite(std::span<const uint8_t>(data).subspan(written));
      if (w.ok()) written += *w;
    }
    t.Pump();
    TcpCoalescer c;
    segments += batch.size();
    for (PacketBufferPtr& p : batch) c.Enqueue(std::move(p));
    batch.clear();
    c.Flush(to_b);
    t.Pump();
    for (;;) {
      auto r = server->TryRead(std::span<uint8_t>(got).subspan(read));
      if (!r.ok() || *r == 0) break;
      read += *r;
    }
  }
  ASSERT_EQ(read, data.size());
  EXPECT_EQ(got, data);
  EXPECT_LT(to_b.n * 4, segments);  // runs were merged
  EXPECT_EQ(client->Info().rto_events, 0u);
}

}  // namespace
}  // namespace halvern::tcpip
