/*
 * Builds IPv4 and IPv6 packets byte by byte and checks what a Parsed record reports once Decode
 * has run over them. The builders nest: a transport header from Ports or TCP goes into V4 or V6,
 * and Trunc, Cat or a false length bends the result into a malformed packet. The record points
 * into the decoded bytes, so a test keeps the packet in a named variable for as long as it reads
 * the record. Hand-built packets leave their checksums at zero, so these tests also rely on Decode
 * not verifying them.
 */
#include "net/packet/packet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvern::packet {
namespace {

using netip::MustParseAddr;
using netip::MustParseAddrPort;
using Bytes = std::vector<uint8_t>;

// An IPv4 packet: header of `ihl` words (options zero), then `transport`.
// total_len < 0 means the real length.
Bytes V4(uint8_t proto, const Bytes& transport, int ihl = 5, uint16_t frag = 0, int total_len = -1) {
  // An `ihl` below 5 is still written into the header, but the buffer keeps 20 real bytes. For 4
  // the first byte is 0x44, so the decoder has to reject the field itself and not a short buffer.
  const size_t hl = ihl >= 5 ? size_t(ihl) * 4 : 20;
  Bytes b(hl, 0);
  b[0] = static_cast<uint8_t>(0x40 | ihl);
  const size_t len = total_len < 0 ? hl + transport.size() : size_t(total_len);
  b[2] = static_cast<uint8_t>(len >> 8);
  b[3] = static_cast<uint8_t>(len);
  b[6] = static_cast<uint8_t>(frag >> 8);
  b[7] = static_cast<uint8_t>(frag);
  b[8] = 64;
  b[9] = proto;
  const uint8_t src[] = {100, 64, 0, 1}, dst[] = {100, 64, 0, 2};
  std::copy(src, src + 4, b.begin() + 12);
  std::copy(dst, dst + 4, b.begin() + 16);
  b.insert(b.end(), transport.begin(), transport.end());
  return b;
}

// An IPv6 packet fd7a::1 > fd7a::2 with `next` and the bytes behind the
// fixed header.
Bytes V6(uint8_t next, const Bytes& rest) {
  Bytes b(40, 0);
  b[0] = 0x60;
  // Unlike IPv4's total length, this field counts just the bytes behind the 40-byte header.
  b[4] = static_cast<uint8_t>(rest.size() >> 8);
  b[5] = static_cast<uint8_t>(rest.size());
  b[6] = next;
  b[7] = 64;
  b[8] = 0xfd;
  b[9] = 0x7a;
  b[23] = 1;
  b[24] = 0xfd;
  b[25] = 0x7a;
  b[39] = 2;
  b.insert(b.end(), rest.begin(), rest.end());
  return b;
}

// A transport header starting with ports 1234 > 80.
Bytes Ports(size_t n) {
  Bytes t(n, 0);
  // 0x04d2 is 1234 and 0x0050 is 80. Below four bytes the ports do not fit, and the result is all
  // zeros.
  if (n >= 4) t = Bytes{0x04, 0xd2, 0x00, 0x50}, t.resize(n, 0);
  return t;
}

// `doff` counts 4-byte words and sits in the upper half of byte 12, so 5 means 20 bytes. It is
// independent of `n`, which lets a header claim more than it holds; `n` must be at least 14 for
// the two writes.
Bytes TCP(uint8_t flags, uint8_t doff = 5, size_t n = 20) {
  Bytes t = Ports(n);
  t[12] = static_cast<uint8_t>(doff << 4);
  t[13] = flags;
  return t;
}

// Shortens the buffer but leaves the length field inside the packet as it was, so the packet then
// claims more than is there.
Bytes Trunc(Bytes b, size_t n) {
  b.resize(n);
  return b;
}

Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(DecodeTest, Table) {
  // An expected version of 0 means the IP header was unusable; a protocol of 0 means no usable
  // transport, and 255 marks a later fragment. Offsets 1 to 9 give 0 and offset 10, which is byte
  // 80, gives 255. The IPv6 cases shift the offset left by 3 because the low three bits of that
  // field are not part of it. Offsets add up from the front: with an 8-byte fragment header, UDP
  // starts at 40 + 8 = 48 and its payload at 56.
  const struct {
    std::string name;
    Bytes pkt;
    int version;
    int proto;
    int subofs = -1;  // -1: not checked
    int dataofs = -1;
    // Ports are checked in every case, so leaving them out demands zero.
    uint16_t sport = 0, dport = 0;
  } cases[] = {
      {"empty", {}, 0, 0},
      {"v4 19 bytes", Trunc(V4(6, {}), 19), 0, 0},
      {"v6 39 bytes", Bytes(39, 0x60), 0, 0},
      {"version 5", Cat({0x50}, Bytes(40, 0)), 0, 0},
      {"v4 length beyond buffer", V4(6, TCP(kTCPSyn), 5, 0, 100), 4, 0},
      {"v4 length below header", V4(6, TCP(kTCPSyn), 6, 0, 20), 4, 0},
      {"v4 ihl below 5", V4(6, TCP(kTCPSyn), 4), 4, 0},
      {"v4 fragment offset 1", V4(6, TCP(kTCPSyn), 5, 1), 4, 0},
      {"v4 fragment offset 9", V4(6, TCP(kTCPSyn), 5, 9), 4, 0},
      {"v4 fragment offset 10", V4(6, TCP(kTCPSyn), 5, 10), 4, 255},
      {"v4 first fragment tcp", V4(6, TCP(kTCPSyn), 5, 0x2000), 4, 6, 20, 40, 1234, 80},
      {"v4 first fragment qvmp", V4(99, Bytes(9, 'p'), 5, 0x2000), 4, 0},
      {"v4 qvmp", V4(99, Bytes(9, 'p')), 4, 99, 20, 20},
      {"v4 qvmp 6 bytes", V4(99, Bytes(6, 'p')), 4, 0},
      {"v4 options", V4(17, Ports(8), 6), 4, 17, 24, 32, 1234, 80},
      {"v4 tcp 19 bytes", V4(6, Ports(19)), 4, 0},
      {"v4 tcp data offset 8", V4(6, TCP(kTCPSyn, 8, 32)), 4, 6, 20, 52, 1234, 80},
      {"v4 icmp", V4(1, Bytes{8, 0, 0, 0}), 4, 1, 20, 24},
      {"v4 icmp 3 bytes", V4(1, Bytes{8, 0, 0}), 4, 0},
      {"v4 igmp", V4(2, Bytes(8, 0)), 4, 2, 20},
      {"v4 igmp 7 bytes", V4(2, Bytes(7, 0)), 4, 0},
      {"v4 sctp", V4(132, Ports(12)), 4, 132, 20, -1, 1234, 80},
      {"v4 sctp 11 bytes", V4(132, Ports(11)), 4, 0},
      {"v4 raw 255", V4(255, Bytes(20, 0)), 4, 0},
      {"v4 gre kept", V4(47, Bytes(4, 0)), 4, 47, 20},
      {"v6 length beyond buffer", Trunc(V6(17, Ports(8)), 47), 6, 0},
      {"v6 udp", V6(17, Ports(8)), 6, 17, 40, 48, 1234, 80},
      {"v6 tcp", V6(6, TCP(kTCPSyn | kTCPAck)), 6, 6, 40, 60, 1234, 80},
      {"v6 icmp", V6(58, Bytes{128, 0, 0, 0}), 6, 58, 40, 44},
      {"v6 fragment header first udp", V6(44, Cat({17, 0, 0, 0, 0, 0, 0, 1}, Ports(8))), 6, 17, 48, 56, 1234, 80},
      {"v6 fragment offset 9", V6(44, Cat({17, 0, 0, 9 << 3, 0, 0, 0, 1}, Ports(8))), 6, 0},
      {"v6 fragment offset 10", V6(44, Cat({17, 0, 0, 10 << 3, 0, 0, 0, 1}, Ports(8))), 6, 255},
      {"v6 fragment header short", V6(44, Bytes{17, 0, 0, 0}), 6, 0},
      {"v6 hop-by-hop", V6(0, Cat(Bytes{17, 0, 0, 0, 0, 0, 0, 0}, Ports(8))), 6, 0, 40},
      {"v6 raw 255", V6(255, Bytes(8, 0)), 6, 0},
      {"v6 qvmp", V6(99, Bytes(7, '!')), 6, 99, 40, 40},
  };
  Parsed p;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes pkt = c.pkt;
    p.Decode(pkt);
    EXPECT_EQ(p.IPVersion, c.version);
    EXPECT_EQ(int(p.IPProto), c.proto);
    if (c.subofs >= 0) {
      EXPECT_EQ(p.subofs(), c.subofs);
    }
    if (c.dataofs >= 0) {
      EXPECT_EQ(p.dataofs(), c.dataofs);
    }
    EXPECT_EQ(p.Src.port(), c.sport);
    EXPECT_EQ(p.Dst.port(), c.dport);
  }
}

TEST(DecodeTest, AddressesAndFlags) {
  Parsed p;
  Bytes v4 = V4(6, TCP(kTCPSyn | kTCPAck));
  p.Decode(v4);
  EXPECT_EQ(p.Src, MustParseAddrPort("100.64.0.1:1234"));
  EXPECT_EQ(p.Dst, MustParseAddrPort("100.64.0.2:80"));
  EXPECT_EQ(p.TCPFlags, kTCPSyn | kTCPAck);
  // SYN together with ACK answers a connection attempt and does not open one, so it must not count
  // as a SYN.
  EXPECT_FALSE(p.IsTCPSyn());

  // A v4-mapped address in an IPv6 header stays IPv6.
  Bytes v6 = V6(17, Ports(8));
  const uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4};
  // Bytes 8 to 23 of the IPv6 header hold the source address.
  std::copy(mapped, mapped + 16, v6.begin() + 8);
  p.Decode(v6);
  EXPECT_TRUE(p.Src.addr().Is6());
  EXPECT_EQ(p.Src.addr(), MustParseAddr("::ffff:1.2.3.4"));
  EXPECT_EQ(p.Dst.addr(), MustParseAddr("fd7a::2"));
}

// A record reused after a full TCP packet must not report that packet's flow
// for one the decoder stopped early on.
TEST(DecodeTest, NoStaleFieldsAfterEarlyStop) {
  Parsed p;
  Bytes tcp = V4(6, Cat(TCP(kTCPSyn), Bytes{'x'}));
  p.Decode(tcp);
  ASSERT_TRUE(p.IsTCPSyn());
  // Set by hand so that the metadata differs from its default before the loop; decoding has to put
  // it back.
  p.CaptureMeta.DidSNAT = true;

  // Each packet makes the decoder stop at a different point. The offset of 20 in the third one is
  // byte 160, far enough in to count as a later fragment.
  const Bytes early[] = {
      Trunc(V4(6, {}), 19),  // too short for IPv4
      V4(6, TCP(kTCPSyn), 5, 0, 200),                     // length beyond buffer
      V4(6, TCP(kTCPSyn), 5, 20),                         // a later fragment
      V4(17, Ports(4)),                                   // truncated UDP
      V4(2, Bytes(8, 0)),                                 // IGMP: no ports
  };
  for (const Bytes& e : early) {
    // Fills the record with a full TCP flow again before each case, so that every early stop meets
    // stale ports, flags and payload, not the leavings of the previous case.
    p.Decode(tcp);
    Bytes pkt = e;
    p.Decode(pkt);
    EXPECT_EQ(p.Src.port(), 0);
    EXPECT_EQ(p.Dst.port(), 0);
    EXPECT_EQ(p.TCPFlags, 0);
    EXPECT_FALSE(p.IsTCPSyn());
    EXPECT_EQ(p.dataofs(), 0);
    EXPECT_TRUE(p.Payload().empty());
    EXPECT_EQ(p.CaptureMeta, CaptureMeta{});
    EXPECT_EQ(p.Buffer().data(), pkt.data());
    // The source must be invalid when the IP header was unusable or claims more than the buffer
    // holds, as with 200 claimed against 40 present. For the other packets the test makes no
    // demand on the address.
    if (p.IPVersion == 0 || p.length() > int(pkt.size())) {
      EXPECT_FALSE(p.Src.IsValid());
    }
  }
}

TEST(DecodeTest, TransportAndPayload) {
  Parsed p;
  Bytes tcp = V4(6, Cat(TCP(kTCPAck), Bytes{'h', 'i'}));
  tcp.push_back(0xEE);  // a trailing byte beyond the claimed length
  p.Decode(tcp);
  ASSERT_EQ(int(p.IPProto), 6);
  // The buffer has 20 + 20 + 2 + 1 = 43 bytes and the header claims 42. Transport runs to the end
  // of the buffer, 43 - 20 = 23, while Payload stops at the claimed length, 42 - 40 = 2.
  EXPECT_EQ(p.Transport().size(), 23u);
  ASSERT_EQ(p.Payload().size(), 2u);
  EXPECT_EQ(p.Payload()[0], 'h');

  // A data offset pointing beyond the claimed length: no payload.
  Bytes bad = V4(6, TCP(kTCPAck, 15, 20));
  p.Decode(bad);
  ASSERT_EQ(int(p.IPProto), 6);
  EXPECT_EQ(p.dataofs(), 80);
  EXPECT_TRUE(p.Payload().empty());
}

TEST(ParsedTest, String) {
  Parsed p;
  Bytes icmp = V4(1, Bytes{8, 0, 0, 0, 0, 0, 0, 0});
  p.Decode(icmp);
  EXPECT_EQ(p.String(), "ICMPv4{100.64.0.1:0 > 100.64.0.2:0}");
  // 0xa2a9 is 41641.
  Bytes udp = V4(17, Bytes{0xa2, 0xa9, 0, 53, 0, 8, 0, 0});
  p.Decode(udp);
  EXPECT_EQ(p.String(), "UDP{100.64.0.1:41641 > 100.64.0.2:53}");
  Bytes udp6 = V6(17, Ports(8));
  p.Decode(udp6);
  EXPECT_EQ(p.String(), "UDP{[fd7a::1]:1234 > [fd7a::2]:80}");
  // The upper half of the first byte says version 5 and there are just three bytes, so there is
  // neither a protocol nor an address to print.
  Bytes junk = {0x50, 1, 2};
  p.Decode(junk);
  EXPECT_EQ(p.String(), "Unknown{???}");
}

TEST(ParsedTest, ICMPClassification) {
  // Echo messages need code 0 and at least 8 ICMP bytes: type 8 fails with code 1 and with 7
  // bytes. Errors have the same minimum length but accept other codes, as type 3 with code 1
  // shows.
  const struct {
    bool v6;
    uint8_t type, code;
    size_t len;  // ICMP bytes
    bool echo_req, echo_resp, error;
  } cases[] = {
      {false, 8, 0, 8, true, false, false},    {false, 8, 1, 8, false, false, false},
      {false, 8, 0, 7, false, false, false},   {false, 0, 0, 8, false, true, false},
      {false, 3, 1, 8, false, false, true},    {false, 11, 0, 8, false, false, true},
      {false, 12, 0, 8, false, false, true},   {false, 18, 0, 8, false, false, false},
      {true, 128, 0, 8, true, false, false},   {true, 129, 0, 8, false, true, false},
      {true, 1, 0, 8, false, false, true},     {true, 2, 0, 8, false, false, true},
      {true, 4, 0, 8, false, false, true},     {true, 4, 0, 7, false, false, false},
      {true, 5, 0, 8, false, false, false},
  };
  Parsed p;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.v6 ? "v6 " : "v4 ") << int(c.type) << "/" << int(c.code));
    Bytes icmp(c.len, 0);
    icmp[0] = c.type;
    icmp[1] = c.code;
    Bytes pkt = c.v6 ? V6(58, icmp) : V4(1, icmp);
    p.Decode(pkt);
    EXPECT_EQ(p.IsEchoRequest(), c.echo_req);
    EXPECT_EQ(p.IsEchoResponse(), c.echo_resp);
    EXPECT_EQ(p.IsError(), c.error);
  }
  // ICMPv4's number inside an IPv6 packet is not an ICMPv4 message.
  Bytes odd = V6(1, Bytes{8, 0, 0, 0, 0, 0, 0, 0});
  p.Decode(odd);
  EXPECT_FALSE(p.IsEchoRequest());
}

TEST(ParsedTest, HeadersAndEchoIDSeq) {
  Parsed p;
  Bytes v4 = V4(1, Bytes{8, 0, 0, 0, 0x12, 0x34, 0x00, 0x07});
  v4[4] = 0xbe;
  v4[5] = 0xef;
  p.Decode(v4);
  const ICMP4Header h4 = p.ICMP4Header();
  EXPECT_EQ(h4.IPID, 0xbeef);
  EXPECT_EQ(int(h4.IPProto), 1);
  EXPECT_EQ(h4.Src, MustParseAddr("100.64.0.1"));
  EXPECT_EQ(h4.Dst, MustParseAddr("100.64.0.2"));
  EXPECT_EQ(h4.Type, kICMP4EchoRequest);
  // The four bytes after the ICMP checksum, 12 34 00 07, are read as a little-endian number, so
  // identifier and sequence appear byte-swapped in the low and high halves. The value serves for
  // matching, not for reading the two numbers off.
  EXPECT_EQ(p.EchoIDSeq(), 0x07003412u);

  Bytes v6 = V6(58, Bytes{128, 0, 0, 0, 0xab, 0xcd, 0, 1});
  // The label takes the low half of byte 1 and all of bytes 2 and 3.
  v6[1] = 0x0a;  // flow label 0xa1234
  v6[2] = 0x12;
  v6[3] = 0x34;
  p.Decode(v6);
  const ICMP6Header h6 = p.ICMP6Header();
  EXPECT_EQ(h6.IPID, 0xa1234u);
  EXPECT_EQ(h6.Type, kICMP6EchoRequest);
  EXPECT_EQ(p.EchoIDSeq(), 0x0100cdabu);

  Bytes udp = V4(17, Ports(8));
  p.Decode(udp);
  EXPECT_EQ(p.EchoIDSeq(), 0u);
}

// Each EXPECT_DEATH statement runs in a child process, so the test goes on after the abort and can
// decode the next packet.
TEST(ParsedDeathTest, WrongFamilyHeader) {
  Parsed p;
  Bytes v6 = V6(17, Ports(8));
  p.Decode(v6);
  EXPECT_DEATH(p.IP4Header(), "IP4Header called on non-IPv4 Parsed");
  Bytes v4 = V4(17, Ports(8));
  p.Decode(v4);
  EXPECT_DEATH(p.IP6Header(), "IP6Header called on non-IPv6 Parsed");
}

// The two families number their types separately: 128 is unknown in ICMPv4 but an echo request in
// ICMPv6, and 8 is the reverse.
TEST(ICMPTypeTest, Names) {
  EXPECT_EQ(ICMP4Type(0).String(), "EchoReply");
  EXPECT_EQ(ICMP4Type(3).String(), "Unreachable");
  EXPECT_EQ(ICMP4Type(8).String(), "EchoRequest");
  EXPECT_EQ(ICMP4Type(11).String(), "TimeExceeded");
  EXPECT_EQ(ICMP4Type(12).String(), "ParamProblem");
  EXPECT_EQ(ICMP4Type(128).String(), "Unknown");
  EXPECT_EQ(ICMP6Type(1).String(), "Unreachable");
  EXPECT_EQ(ICMP6Type(2).String(), "PacketTooBig");
  EXPECT_EQ(ICMP6Type(3).String(), "TimeExceeded");
  EXPECT_EQ(ICMP6Type(4).String(), "ParamProblem");
  EXPECT_EQ(ICMP6Type(128).String(), "EchoRequest");
  EXPECT_EQ(ICMP6Type(129).String(), "EchoReply");
  EXPECT_EQ(ICMP6Type(8).String(), "Unknown");
}

TEST(HexdumpTest, Format) {
  EXPECT_EQ(Hexdump({}), "");
  Bytes b;
  // Seventeen bytes force a second line. 'A' checks the character column among control bytes shown
  // as dots, and 0x7f is expected to come out as itself.
  for (int i = 0; i < 17; ++i) b.push_back(static_cast<uint8_t>(i == 1 ? 'A' : i == 16 ? 0x7f : i));
  // The second line: one byte, 15 empty slots (plus the blank before the
  // ninth), the separating blank, then the byte's character.
  const std::string line2 = "  0010  7f " + std::string(15 * 3 + 1, ' ') + " \x7f";
  EXPECT_EQ(Hexdump(b), "  0000  00 41 02 03 04 05 06 07  08 09 0a 0b 0c 0d 0e 0f  .A..............\n" + line2);
}

TEST(ICMPEchoPayloadTest, ReadsBackAsEchoIDSeq) {
  const auto a = ICMPEchoPayload();
  ICMP4Header h(IP4Header(ipproto::kICMPv4, 0, MustParseAddr("1.1.1.1"), MustParseAddr("2.2.2.2")),
                kICMP4EchoRequest, 0);
  auto pkt = Generate(h, a);
  ASSERT_TRUE(pkt.ok());
  Parsed p;
  p.Decode(*pkt);
  // The payload starts right behind the 4-byte ICMP header, where an echo message has its
  // identifier and sequence. Shifting byte by byte gives the same expected value whatever the
  // host's byte order.
  EXPECT_EQ(p.EchoIDSeq(), uint32_t(a[0]) | uint32_t(a[1]) << 8 | uint32_t(a[2]) << 16 | uint32_t(a[3]) << 24);
}

}  // namespace
}  // namespace halvern::packet
