/*
 * Builds raw TCP segments by hand and checks how they are joined into one write and what
 * virtio-net header goes in front. Hand-made segments go through GsoRunLength, and a run it
 * accepts goes on to BuildGsoPacket, whose iovec is flattened into the bytes a writev would send.
 * Lone packets come from PushTcpHeaders instead and go to SingleVnetHeader. No device is opened:
 * the tests play the kernel's part themselves by completing the partial checksum from csum_start
 * and csum_offset.
 */
#include "platform/tcpip/tun_gso.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "net/inetsum/inetsum.h"
#include "platform/tcpip/ip.h"
#include "platform/tcpip/tcp_packet.h"
#include "platform/tcpip/wire.h"

namespace halvern::tcpip {
namespace {

// The rows below fill this by position, so the order of the fields matters. With the defaults left
// alone, two segments belong to the same connection, and a row names only what it changes.
struct Seg {
  uint32_t seq;
  size_t len;
  uint8_t flags = kTcpAck;
  uint16_t sport = 1000;
  uint32_t ack = 7;
  bool v6 = false;
  uint16_t gso_size = 0;  // a segment the stack leaves the kernel to cut
};

// A TCP segment with a timestamp option and `len` bytes of data numbered by
// sequence number.
PacketBufferPtr Make(const Seg& s) {
  const size_t iphl = s.v6 ? 40 : 20, thl = 32;
  std::vector<uint8_t> b(iphl + thl + s.len);
  uint8_t* ip = b.data();
  if (s.v6) {
    ip[0] = 0x60;
    // The IPv6 length leaves out the 40-byte IP header, while the IPv4 length below counts its 20
    // bytes: 1000 bytes of data give 1032 here and 1052 there.
    StoreBe16(ip + 4, static_cast<uint16_t>(thl + s.len));
    ip[6] = kProtoTCP;
    ip[7] = 64;
    ip[23] = 1;
    ip[39] = 2;
  } else {
    ip[0] = 0x45;
    StoreBe16(ip + 2, static_cast<uint16_t>(b.size()));
    StoreBe16(ip + 4, static_cast<uint16_t>(s.seq));  // ids differ per segment
    ip[6] = 0x40;
    ip[8] = 64;
    ip[9] = kProtoTCP;
    const uint8_t addrs[8] = {10, 0, 0, 1, 10, 0, 0, 2};
    // The IPv4 header checksum stays zero, as does the TCP one below, so a valid IPv4 checksum in
    // a joined packet can only come from BuildGsoPacket.
    std::memcpy(ip + 12, addrs, 8);
  }
  uint8_t* tcp = ip + iphl;
  StoreBe16(tcp, s.sport);
  StoreBe16(tcp + 2, 80);
  StoreBe32(tcp + 4, s.seq);
  StoreBe32(tcp + 8, s.ack);
  tcp[12] = (thl / 4) << 4;
  tcp[13] = s.flags;
  StoreBe16(tcp + 14, 500);
  const uint8_t ts[12] = {1, 1, 8, 10, 0, 0, 0, 9, 0, 0, 0, 3};
  std::memcpy(tcp + 20, ts, 12);
  // The pattern runs on across segments: the one at sequence 1100 starts with byte 76 (1100 mod
  // 256), just what offset 1000 of the one at 100 would hold. A joined payload can thus be checked
  // as one stream.
  for (size_t i = 0; i < s.len; ++i) tcp[thl + i] = static_cast<uint8_t>(s.seq + i);
  PacketBufferPtr p = NewPacketBufferFrom(b);
  p->gso_size = s.gso_size;
  return p;
}

std::vector<PacketBufferPtr> MakeAll(const std::vector<Seg>& segs) {
  std::vector<PacketBufferPtr> v;
  for (const auto& s : segs) v.push_back(Make(s));
  return v;
}

constexpr uint8_t kAckPsh = kTcpAck | kTcpPsh;

TEST(TunGsoTest, RunsJoinOnlyWhatTheKernelCouldHaveCut) {
  struct Row {
    const char* what;
    std::vector<Seg> segs;
    size_t run;
  };
  // A short segment or one with PSH may close a run but not be followed: 1000 and 400 bytes join,
  // and the next 400 stay out although their sequence number fits.
  const Row rows[] = {
      {"consecutive full segments", {{100, 1000}, {1100, 1000}, {2100, 1000}}, 3},
      {"a shorter segment ends the run", {{100, 1000}, {1100, 400}, {1500, 400}}, 2},
      {"PSH ends the run", {{100, 1000}, {1100, 1000, kAckPsh}, {2100, 1000}}, 2},
      {"PSH on the first", {{100, 1000, kAckPsh}, {1100, 1000}}, 1},
      {"a gap in sequence", {{100, 1000}, {1200, 1000}}, 1},
      {"a larger second segment", {{100, 1000}, {1100, 1001}}, 1},
      {"another connection", {{100, 1000}, {1100, 1000, kTcpAck, 1001}}, 1},
      {"another ack", {{100, 1000}, {1100, 1000, kTcpAck, 1000, 8}}, 1},
      {"FIN", {{100, 1000}, {1100, 1000, kTcpAck | kTcpFin}}, 1},
      {"SYN first", {{100, 1000, kTcpSyn | kTcpAck}, {1100, 1000}}, 1},
      {"no data", {{100, 0}, {100, 1000}}, 1},
      {"IPv6", {{100, 1000, kTcpAck, 1000, 7, true}, {1100, 1000, kTcpAck, 1000, 7, true}}, 2},
      {"IPv4 then IPv6", {{100, 1000}, {1100, 1000, kTcpAck, 1000, 7, true}}, 1},
      {"one for the kernel to cut first", {{100, 3000, kTcpAck, 1000, 7, false, 1000}, {3100, 1000}}, 1},
      {"one for the kernel to cut next", {{100, 1000}, {1100, 1000, kTcpAck, 1000, 7, false, 500}}, 1},
  };
  for (const auto& r : rows) {
    const auto pkts = MakeAll(r.segs);
    EXPECT_EQ(GsoRunLength(pkts), r.run) << r.what;
  }
  // 64 KiB in all: 20 + 32 bytes of headers and 46 segments of 1400 fit, 47 do not.
  std::vector<Seg> many;
  // 52 + 46 * 1400 is 64452 bytes, and a 47th segment would make 65852, past what a 16-bit IP
  // length holds. Sixty segments are fewer than kMaxGsoSegments, so size alone ends this run.
  for (uint32_t i = 0; i < 60; ++i) many.push_back({i * 1400, 1400});
  EXPECT_EQ(GsoRunLength(MakeAll(many)), 46u);
  // Small segments stop at the most one writev takes.
  std::vector<Seg> small;
  // 64 of these come to 6452 bytes with headers, so here the count ends the run long before the
  // size does.
  for (uint32_t i = 0; i < 100; ++i) small.push_back({i * 100, 100});
  EXPECT_EQ(GsoRunLength(MakeAll(small)), kMaxGsoSegments);
}

TEST(TunGsoTest, JoinedPacketCarriesEveryPayloadWithAGsoHeader) {
  for (const bool v6 : {false, true}) {
    const auto pkts = MakeAll({{100, 1000, kTcpAck, 1000, 7, v6},
                               {1100, 1000, kTcpAck, 1000, 7, v6},
                               {2100, 300, kAckPsh, 1000, 7, v6}});
    ASSERT_EQ(GsoRunLength(pkts), 3u);
    GsoPacket g;
    BuildGsoPacket(pkts, &g);
    const size_t iphl = v6 ? 40 : 20, hdr = iphl + 32;
    ASSERT_EQ(g.iovcnt, 4) << "the headers, then each payload";
    for (int i = 1; i < g.iovcnt; ++i) {
      // Compares addresses, not contents: a copied payload would have the right bytes and still
      // fail.
      EXPECT_EQ(g.iov[i].iov_base, pkts[i - 1]->data() + hdr) << "payload " << i << " copied";
    }
    std::vector<uint8_t> out;
    for (int i = 0; i < g.iovcnt; ++i) {
      const auto* b = static_cast<const uint8_t*>(g.iov[i].iov_base);
      out.insert(out.end(), b, b + g.iov[i].iov_len);
    }
    ASSERT_EQ(out.size(), g.size);
    ASSERT_EQ(out.size(), kVnetHdrSize + hdr + 2300);
    VnetHdr h;
    // The fields are in host byte order, so they are read without the swapping that the IP and TCP
    // fields need.
    std::memcpy(&h, out.data(), sizeof h);
    EXPECT_EQ(h.flags, kVnetNeedsCsum);
    EXPECT_EQ(h.gso_type, v6 ? kVnetGsoTcpV6 : kVnetGsoTcpV4);
    // The first segment's data length, by which 2300 bytes are cut back into 1000, 1000 and 300.
    EXPECT_EQ(h.gso_size, 1000);
    EXPECT_EQ(h.hdr_len, hdr);
    EXPECT_EQ(h.csum_start, iphl);
    EXPECT_EQ(h.csum_offset, 16);

    uint8_t* ip = out.data() + kVnetHdrSize;
    uint8_t* tcp = ip + iphl;
    if (v6) {
      EXPECT_EQ(LoadBe16(ip + 4), 32 + 2300);
    } else {
      EXPECT_EQ(LoadBe16(ip + 2), hdr + 2300);
      // A ones' complement sum that includes a correct checksum field comes to 0xffff.
      EXPECT_EQ(inetsum::Sum({ip, 20}), 0xffff) << "IPv4 header checksum";
    }
    EXPECT_EQ(LoadBe32(tcp + 4), 100u);
    EXPECT_EQ(tcp[13], kAckPsh) << "the last segment's PSH";
    for (size_t i = 0; i < 2300; ++i) ASSERT_EQ(tcp[32 + i], static_cast<uint8_t>(100 + i)) << i;

    // Completing the partial checksum as the kernel does gives a valid one.
    StoreBe16(tcp + 16, static_cast<uint16_t>(~inetsum::Sum({tcp, 32 + 2300})));
    inetsum::Checksum c;
    // The pseudo-header is summed afresh from the addresses in the packet, so a wrong starting
    // value left in the field would show up here.
    c.Add(v6 ? ip + 8 : ip + 12, v6 ? 32 : 8);
    if (v6) {
      c.AddU32(32 + 2300).AddU32(kProtoTCP);
    } else {
      c.AddU16(kProtoTCP).AddU16(32 + 2300);
    }
    c.Add(tcp, 32 + 2300);
    EXPECT_EQ(c.Sum(), 0xffff) << (v6 ? "IPv6" : "IPv4");
  }
}

// A segment the stack leaves its checksum to the link for is written alone
// with a header asking the kernel to complete it; completed as the kernel
// does, it is the segment with the full checksum, byte for byte.
TEST(TunGsoTest, LoneSegmentWithAPartialChecksumIsCompletedByTheKernel) {
  for (const bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    const IpAddress src = v6 ? IpAddress::Parse("fd00::1") : IpAddress::V4(10, 0, 0, 1);
    const IpAddress dst = v6 ? IpAddress::Parse("fd00::2") : IpAddress::V4(10, 0, 0, 2);
    TcpFields f;
    f.src_port = 1000;
    f.dst_port = 80;
    f.seq = SeqNum(5);
    f.flags = kTcpAck | kTcpPsh;
    // An odd length leaves the last byte without a partner in the 16-bit sum, which both ways of
    // computing the checksum must treat alike.
    std::vector<uint8_t> data(1001);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
    PacketBufferPtr seg[2];
    for (const bool partial : {false, true}) {
      // The flag serves as the index: seg[0] gets the full checksum and seg[1] the partial one,
      // with all else equal.
      seg[partial] = NewPacketBuffer(data.size(), PacketBuffer::kDefaultHeadroom);
      seg[partial]->Append(data);
      PushTcpHeaders(*seg[partial], f, {}, src, dst, 1, partial);
    }
    EXPECT_FALSE(seg[0]->checksum_partial);
    EXPECT_EQ(SingleVnetHeader(*seg[0]).flags, 0) << "a complete checksum needs nothing of the kernel";
    ASSERT_TRUE(seg[1]->checksum_partial);
    const VnetHdr h = SingleVnetHeader(*seg[1]);
    EXPECT_EQ(h.flags, kVnetNeedsCsum);
    EXPECT_EQ(h.gso_type, 0);
    EXPECT_EQ(h.csum_start, v6 ? 40 : 20);
    EXPECT_EQ(h.csum_offset, 16);
    EXPECT_EQ(h.hdr_len, h.csum_start + 20);
    // Marked for cutting, the same packet asks the kernel for segments of
    // that size.
    seg[1]->gso_size = 400;
    // The 1001 bytes would now leave as 400, 400 and 201.
    const VnetHdr cut = SingleVnetHeader(*seg[1]);
    EXPECT_EQ(cut.gso_type, v6 ? kVnetGsoTcpV6 : kVnetGsoTcpV4);
    EXPECT_EQ(cut.gso_size, 400);
    EXPECT_EQ(cut.flags, kVnetNeedsCsum);
    EXPECT_EQ(cut.hdr_len, h.hdr_len);
    uint8_t* tcp = seg[1]->data() + h.csum_start;
    StoreBe16(tcp + h.csum_offset,
              static_cast<uint16_t>(~inetsum::Sum({tcp, seg[1]->size() - h.csum_start})));
    // gso_size is kept beside the packet's bytes, so marking it for cutting does not disturb this
    // comparison.
    EXPECT_TRUE(std::ranges::equal(seg[1]->bytes(), seg[0]->bytes()));
  }
}

}  // namespace
}  // namespace halvern::tcpip
