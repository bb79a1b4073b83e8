/*
 * Checks the bytes that IP and ICMP headers write, and how a header is turned into a response.
 * Tests build a header, pass it to Marshal or Generate and compare fixed offsets of the output;
 * checksums are instead summed again as a receiver would, expecting 0xFFFF. Where a test must show
 * what Marshal left alone or ignored, the buffer is pre-filled with a marker byte.
 */
#include "net/packet/header.h"

#include <gtest/gtest.h>

#include <vector>

#include "net/packet/packet.h"

namespace halvern::packet {
namespace {

using netip::MustParseAddr;
using Bytes = std::vector<uint8_t>;

// Verifies an Internet checksum the way a receiver does: the one's-complement
// sum of the covered words, checksum included, is all ones.
uint16_t Fold(const Bytes& b, uint32_t sum = 0) {
  // An odd last byte is the high half of a zero-padded word: {0x12} adds 0x1200. A sum carried in
  // must cover an even number of bytes, or the words would be misaligned.
  for (size_t i = 0; i < b.size(); i += 2) sum += (uint32_t(b[i]) << 8) | (i + 1 < b.size() ? b[i + 1] : 0);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

// The receiver's check of an ICMPv6 message: pseudo-header plus message.
uint16_t FoldICMP6(const Bytes& pkt) {
  // The two addresses, then length and protocol 58 as 32-bit values: 40 bytes, so the message's
  // words start aligned.
  Bytes pseudo(pkt.begin() + 8, pkt.begin() + 40);
  const uint32_t len = uint32_t(pkt.size() - 40);
  for (int s : {24, 16, 8, 0}) pseudo.push_back(static_cast<uint8_t>(len >> s));
  for (uint8_t v : {0, 0, 0, 58}) pseudo.push_back(v);
  return Fold(Bytes(pkt.begin() + 40, pkt.end()), Fold(pseudo));
}

TEST(MarshalTest, SizeAndFamilyErrorsWriteNothing) {
  const IP4Header h(ipproto::kUDP, 7, MustParseAddr("100.64.0.1"), MustParseAddr("100.64.0.2"));
  // Both sizes lie just outside the accepted range of 20 to 65535 bytes.
  const struct {
    const char* name;
    const Header* h;
    size_t size;
    const Error* want;
  } cases[] = {
      {"19 bytes", &h, 19, &errSmallBuffer()},
      {"65536 bytes", &h, 65536, &errLargePacket()},
  };
  for (const auto& c : cases) {
    Bytes buf(c.size, 0xAA);
    EXPECT_EQ(c.h->Marshal(buf), *c.want) << c.name;
    EXPECT_EQ(buf, Bytes(c.size, 0xAA)) << c.name;
  }
  EXPECT_EQ(errSmallBuffer().Message(), "buffer too small");
  EXPECT_EQ(errLargePacket().Message(), "packet too large");

  // An IPv4-mapped address counts as IPv6 here; the header does not unwrap it.
  for (const char* bad : {"fd7a::2", "::ffff:100.64.0.2", ""}) {
    IP4Header w = h;
    w.Dst = bad[0] ? MustParseAddr(bad) : netip::Addr();
    Bytes buf(20, 0xAA);
    const Error err = w.Marshal(buf);
    EXPECT_EQ(err, errWrongFamily()) << bad;
    EXPECT_EQ(err.Message(), "wrong address family for src/dst IP");
    EXPECT_EQ(buf, Bytes(20, 0xAA));
  }

  const ICMP6Header h6(IP6Header(0, 0, MustParseAddr("fd7a::1"), MustParseAddr("fd7a::2")), kICMP6EchoRequest, 0);
  // One byte short of 40 bytes of IPv6 header plus 4 of ICMPv6 header.
  Bytes small6(43, 0xAA);
  EXPECT_EQ(h6.Marshal(small6), errSmallBuffer());
  EXPECT_EQ(small6, Bytes(43, 0xAA));
}

TEST(GenerateTest, ICMP4Echo) {
  ICMP4Header h(IP4Header(ipproto::kUDP /* replaced by 1 */, 0x1234, MustParseAddr("100.64.0.1"),
                          MustParseAddr("100.100.100.100")),
                kICMP4EchoRequest, 0);
  auto r = Generate(h, Bytes{0xde, 0xad, 0xbe, 0xef});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  const Bytes& pkt = *r;
  // 20 bytes of IP header, 4 of ICMP header, 4 of payload. The payload stands where an echo
  // message has its identifier and sequence number; without it IsEchoRequest below would be false.
  ASSERT_EQ(pkt.size(), 28u);
  EXPECT_EQ(pkt[0], 0x45);
  EXPECT_EQ(pkt[3], 28);
  EXPECT_EQ(pkt[4], 0x12);
  EXPECT_EQ(pkt[8], 64);
  EXPECT_EQ(pkt[9], 1);
  EXPECT_EQ(Fold(Bytes(pkt.begin(), pkt.begin() + 20)), 0xFFFF);
  EXPECT_EQ(Fold(Bytes(pkt.begin() + 20, pkt.end())), 0xFFFF);
  EXPECT_EQ(pkt[20], 8);
  EXPECT_EQ(pkt[27], 0xef);

  Parsed p;
  Bytes copy = pkt;
  p.Decode(copy);
  EXPECT_TRUE(p.IsEchoRequest());
  EXPECT_EQ(p.Src.addr(), h.Src);
  EXPECT_EQ(p.Dst.addr(), h.Dst);
}

TEST(GenerateTest, ICMP4MarshalIgnoresStaleChecksumBytes) {
  ICMP4Header h(IP4Header(1, 1, MustParseAddr("1.2.3.4"), MustParseAddr("5.6.7.8")), kICMP4EchoReply, 0);
  // Leaves 8 bytes of 0x5A as payload, which the checksum must cover, and two in the checksum
  // field itself, which it must not.
  Bytes buf(32, 0x5A);
  ASSERT_FALSE(h.Marshal(buf));
  EXPECT_EQ(Fold(Bytes(buf.begin() + 20, buf.end())), 0xFFFF);
}

TEST(GenerateTest, ICMP6OddPayload) {
  ICMP6Header h(IP6Header(ipproto::kUDP, 0xABCDEF, MustParseAddr("fd7a:115c:a1e0::1"), MustParseAddr("fd7a:115c:a1e0::53")),
                kICMP6EchoRequest, 0);
  // Lengths 1 and 5 end the message on half a word; 0 and 8 do not.
  for (size_t n : {0, 1, 5, 8}) {
    Bytes payload(n);
    for (size_t i = 0; i < n; ++i) payload[i] = static_cast<uint8_t>(0xF1 + i);
    auto r = Generate(h, payload);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    const Bytes& pkt = *r;
    ASSERT_EQ(pkt.size(), 44 + n);
    EXPECT_EQ(pkt[1], 0x0B);  // flow label bits 16-19 of 0xABCDEF
    EXPECT_EQ(pkt[2], 0xCD);
    EXPECT_EQ(pkt[3], 0xEF);
    EXPECT_EQ((pkt[4] << 8) | pkt[5], int(4 + n));
    EXPECT_EQ(pkt[6], 58);
    EXPECT_EQ(pkt[7], 64);
    EXPECT_EQ(FoldICMP6(pkt), 0xFFFF) << n << " payload bytes";
  }
}

TEST(GenerateTest, IP6WritesAnyAddressAs16Bytes) {
  // The IPv6 header raises no family error: an IPv4 source is written in mapped form, an unset
  // destination as zeros.
  IP6Header h(ipproto::kUDP, 0, MustParseAddr("1.2.3.4"), netip::Addr());
  auto r = Generate(h, Bytes{});
  ASSERT_TRUE(r.ok());
  const Bytes want_src = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4};
  EXPECT_EQ(Bytes(r->begin() + 8, r->begin() + 24), want_src);
  EXPECT_EQ(Bytes(r->begin() + 24, r->end()), Bytes(16, 0));
}

// Generate passes a header's error on instead of returning zero bytes.
TEST(GenerateTest, ReportsMarshalError) {
  IP4Header h(ipproto::kUDP, 0, MustParseAddr("1.2.3.4"), MustParseAddr("::1"));
  auto r = Generate(h, Bytes{1, 2});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), errWrongFamily());
  // Both errors apply here, 20 + 65535 bytes and an IPv6 destination; the size error must win.
  auto big = Generate(h, Bytes(65535, 0));
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error(), errLargePacket());
}

TEST(ToResponseTest, SwapsAndInverts) {
  IP6Header h6(ipproto::kICMPv6, 0x12345, MustParseAddr("fd7a::1"), MustParseAddr("fd7a::2"));
  h6.ToResponse();
  // Inverted within the field's width: 0x12345 ^ 0xFFFFF = 0xEDCBA for 20 bits, and 0x00FF becomes
  // 0xFF00 for the 16 bits of IPv4 below.
  EXPECT_EQ(h6.IPID, 0xEDCBAu);
  EXPECT_EQ(h6.Src, MustParseAddr("fd7a::2"));
  EXPECT_EQ(h6.Dst, MustParseAddr("fd7a::1"));

  ICMP4Header h4(IP4Header(1, 0x00FF, MustParseAddr("1.1.1.1"), MustParseAddr("2.2.2.2")), kICMP4EchoRequest, 3);
  h4.ToResponse();
  EXPECT_EQ(h4.IPID, 0xFF00);
  EXPECT_EQ(h4.Src, MustParseAddr("2.2.2.2"));
  EXPECT_EQ(h4.Type, kICMP4EchoReply);
  EXPECT_EQ(h4.Code, 0);

  // h6 is already swapped, so this second swap makes fd7a::1 the source again.
  ICMP6Header i6(h6, kICMP6EchoRequest, 9);
  i6.ToResponse();
  EXPECT_EQ(i6.Type, kICMP6EchoReply);
  EXPECT_EQ(i6.Code, 0);
  EXPECT_EQ(i6.Src, MustParseAddr("fd7a::1"));
}

}  // namespace
}  // namespace halvern::packet
