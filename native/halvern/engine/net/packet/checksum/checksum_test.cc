#include "net/packet/checksum/checksum.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace halvern::checksum {
namespace {

using netip::Addr;
using netip::MustParseAddr;
using netip::MustParseAddrPort;
using packet::Parsed;
using Bytes = std::vector<uint8_t>;

// A receiver's verdict, computed from scratch: the one's-complement sum over
// the covered words, checksum included, must be all ones.
uint32_t Sum(const uint8_t* p, size_t n, uint32_t s = 0) {
  for (size_t i = 0; i < n; i += 2) s += (uint32_t(p[i]) << 8) | (i + 1 < n ? p[i + 1] : 0);
  while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
  return s;
}

bool IP4HeaderOK(const Bytes& b) { return Sum(b.data(), 20) == 0xFFFF; }

// The transport checksum over the pseudo-header (RFC 768/793/8200).
bool TransportOK(const Bytes& b, bool v6, uint8_t proto, size_t sub) {
  Bytes pseudo;
  if (v6) {
    pseudo.assign(b.begin() + 8, b.begin() + 40);
  } else {
    pseudo.assign(b.begin() + 12, b.begin() + 20);
  }
  const uint32_t len = uint32_t(b.size() - sub);
  for (int s : {24, 16, 8, 0}) pseudo.push_back(static_cast<uint8_t>(len >> s));
  pseudo.insert(pseudo.end(), {0, 0, 0, proto});
  return Sum(b.data() + sub, b.size() - sub, Sum(pseudo.data(), pseudo.size())) == 0xFFFF;
}

// Fills in a valid transport checksum at `at` (and the IPv4 header's).
void Seal(Bytes& b, bool v6, uint8_t proto, size_t sub, size_t at) {
  b[at] = b[at + 1] = 0;
  Bytes pseudo;
  if (v6) {
    pseudo.assign(b.begin() + 8, b.begin() + 40);
  } else {
    pseudo.assign(b.begin() + 12, b.begin() + 20);
    b[10] = b[11] = 0;
    const uint16_t h = static_cast<uint16_t>(~Sum(b.data(), 20));
    b[10] = h >> 8;
    b[11] = h & 0xFF;
  }
  const uint32_t len = uint32_t(b.size() - sub);
  for (int s : {24, 16, 8, 0}) pseudo.push_back(static_cast<uint8_t>(len >> s));
  pseudo.insert(pseudo.end(), {0, 0, 0, proto});
  uint16_t c = static_cast<uint16_t>(~Sum(b.data() + sub, b.size() - sub, Sum(pseudo.data(), pseudo.size())));
  if (c == 0 && proto == 17) c = 0xFFFF;  // zero means "no checksum" for UDP
  b[at] = c >> 8;
  b[at + 1] = c & 0xFF;
}

size_t ChecksumAt(uint8_t proto) { return proto == 6 ? 16 : proto == 58 ? 2 : 6; }

// A packet of `proto` with random addresses, ports and payload and valid
// checksums.
Bytes RandomPacket(std::mt19937& rng, bool v6, uint8_t proto) {
  const size_t sub = v6 ? 40 : 20;
  const size_t thl = proto == 6 ? 20 : 8;
  Bytes b(sub + thl + rng() % 40);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  const size_t len = b.size();
  if (v6) {
    b[0] = 0x60;
    b[4] = static_cast<uint8_t>((len - 40) >> 8);
    b[5] = static_cast<uint8_t>(len - 40);
    b[6] = proto;
  } else {
    b[0] = 0x45;
    b[2] = static_cast<uint8_t>(len >> 8);
    b[3] = static_cast<uint8_t>(len);
    b[6] = b[7] = 0;
    b[9] = proto;
  }
  if (proto == 6) b[sub + 12] = 0x50;
  if (proto == 17) {
    b[sub + 4] = static_cast<uint8_t>((len - sub) >> 8);
    b[sub + 5] = static_cast<uint8_t>(len - sub);
  }
  Seal(b, v6, proto, sub, sub + ChecksumAt(proto));
  return b;
}

Addr RandomAddr(std::mt19937& rng, bool v6, const Bytes& pkt, int off) {
  if (!v6) return Addr::From4({uint8_t(rng()), uint8_t(rng()), uint8_t(rng()), uint8_t(rng())});
  std::array<uint8_t, 16> a;
  // Often change a single word, as a rewrite within one prefix does.
  std::copy(pkt.begin() + off, pkt.begin() + off + 16, a.begin());
  const int words = rng() % 2 ? 1 : 8;
  for (int w = 0; w < words; ++w) {
    const int at = words == 1 ? int(rng() % 8) : w;
    a[2 * at] = uint8_t(rng());
    a[2 * at + 1] = uint8_t(rng());
  }
  return Addr::From16(a);
}

TEST(UpdateAddrTest, PatchedChecksumsVerify) {
  std::mt19937 rng(1);
  Parsed p;
  for (bool v6 : {false, true}) {
    for (uint8_t proto : v6 ? std::vector<uint8_t>{6, 17, 58} : std::vector<uint8_t>{6, 17}) {
      for (int i = 0; i < 300; ++i) {
        Bytes pkt = RandomPacket(rng, v6, proto);
        const size_t sub = v6 ? 40 : 20;
        ASSERT_TRUE(TransportOK(pkt, v6, proto, sub));
        p.Decode(pkt);
        ASSERT_EQ(p.IPProto, proto);
        const auto sport = p.Src.port(), dport = p.Dst.port();
        const bool src = i % 2 == 0;
        const Addr a = RandomAddr(rng, v6, pkt, src ? (v6 ? 8 : 12) : (v6 ? 24 : 16));
        src ? UpdateSrcAddr(&p, a) : UpdateDstAddr(&p, a);
        SCOPED_TRACE(::testing::Message() << "v6=" << v6 << " proto=" << int(proto) << " case " << i);
        if (!v6) {
          ASSERT_TRUE(IP4HeaderOK(pkt));
        }
        ASSERT_TRUE(TransportOK(pkt, v6, proto, sub));
        // The record follows the packet.
        Parsed again;
        again.Decode(pkt);
        EXPECT_EQ(again.Src, p.Src);
        EXPECT_EQ(again.Dst, p.Dst);
        EXPECT_EQ(p.Src.port(), sport);
        EXPECT_EQ(p.Dst.port(), dport);
      }
    }
  }
}

Bytes SealedV4(uint8_t proto, const Bytes& transport, size_t checksum_at) {
  Bytes b(20 + transport.size(), 0);
  b[0] = 0x45;
  b[3] = static_cast<uint8_t>(20 + transport.size());
  b[8] = 64;
  b[9] = proto;
  const uint8_t src[] = {100, 64, 0, 1}, dst[] = {100, 64, 0, 2};
  std::copy(src, src + 4, b.begin() + 12);
  std::copy(dst, dst + 4, b.begin() + 16);
  std::copy(transport.begin(), transport.end(), b.begin() + 20);
  Seal(b, false, proto, 20, 20 + checksum_at);
  return b;
}

TEST(UpdateAddrTest, TCP4SourceAndCaptureMeta) {
  Bytes tcp(20, 0);
  tcp[1] = 80;
  tcp[3] = 22;
  tcp[12] = 0x50;
  tcp[13] = packet::kTCPSyn;
  Bytes pkt = SealedV4(6, tcp, 16);
  Parsed p;
  p.Decode(pkt);
  UpdateSrcAddr(&p, MustParseAddr("10.1.2.3"));
  EXPECT_TRUE(IP4HeaderOK(pkt));
  EXPECT_TRUE(TransportOK(pkt, false, 6, 20));
  EXPECT_EQ(Bytes(pkt.begin() + 12, pkt.begin() + 16), (Bytes{10, 1, 2, 3}));
  EXPECT_TRUE(p.CaptureMeta.DidSNAT);
  EXPECT_FALSE(p.CaptureMeta.DidDNAT);
  EXPECT_EQ(p.CaptureMeta.OriginalSrc, MustParseAddrPort("100.64.0.1:80"));
  EXPECT_EQ(p.Src, MustParseAddrPort("10.1.2.3:80"));

  UpdateDstAddr(&p, MustParseAddr("10.9.9.9"));
  EXPECT_TRUE(p.CaptureMeta.DidDNAT);
  EXPECT_EQ(p.CaptureMeta.OriginalDst, MustParseAddrPort("100.64.0.2:22"));
  EXPECT_TRUE(IP4HeaderOK(pkt));
  EXPECT_TRUE(TransportOK(pkt, false, 6, 20));
}

TEST(UpdateAddrTest, ICMP4OnlyHeaderChecksumChanges) {
  Bytes icmp = {8, 0, 0, 0, 0, 1, 0, 1, 'x'};
  icmp[2] = 0x12;  // whatever: the ICMP checksum must not be touched
  icmp[3] = 0x34;
  Bytes pkt = SealedV4(1, Bytes(icmp.size(), 0), 2);
  std::copy(icmp.begin(), icmp.end(), pkt.begin() + 20);
  Parsed p;
  p.Decode(pkt);
  UpdateDstAddr(&p, MustParseAddr("100.100.100.100"));
  EXPECT_TRUE(IP4HeaderOK(pkt));
  EXPECT_EQ(Bytes(pkt.begin() + 20, pkt.end()), icmp);
}

// Over IPv4 a zero UDP checksum means "none" and must stay so.
TEST(UpdateAddrTest, UDP4ZeroChecksumStaysZero) {
  Bytes pkt = SealedV4(17, Bytes{0, 53, 0, 53, 0, 9, 0, 0, 'q'}, 6);
  pkt[26] = pkt[27] = 0;
  Parsed p;
  p.Decode(pkt);
  UpdateSrcAddr(&p, MustParseAddr("192.0.2.7"));
  EXPECT_TRUE(IP4HeaderOK(pkt));
  EXPECT_EQ(pkt[26], 0);
  EXPECT_EQ(pkt[27], 0);
}

TEST(UpdateAddrTest, UDP6LastWordOnly) {
  std::mt19937 rng(7);
  Bytes pkt = RandomPacket(rng, true, 17);
  Parsed p;
  p.Decode(pkt);
  std::array<uint8_t, 16> a;
  std::copy(pkt.begin() + 24, pkt.begin() + 40, a.begin());
  a[15] ^= 0x5A;
  const Bytes before(pkt.begin(), pkt.begin() + 40 + 6);
  UpdateDstAddr(&p, Addr::From16(a));
  EXPECT_TRUE(TransportOK(pkt, true, 17, 40));
  // Only the last address byte and the checksum changed.
  Bytes after(pkt.begin(), pkt.begin() + 40 + 6);
  after[39] ^= 0x5A;
  EXPECT_EQ(after, before);
}

TEST(UpdateAddrTest, GREChecksumOnlyWithFlagsByte) {
  // Transport byte 0 of 0x01 marks the checksum at bytes 4-5; anything else
  // leaves the GRE bytes alone.
  for (uint8_t flags : {0x01, 0x80}) {
    Bytes gre = {flags, 0, 0x08, 0x00, 0xAB, 0xCD, 0, 0};
    Bytes pkt = SealedV4(47, Bytes(8, 0), 4);
    std::copy(gre.begin(), gre.end(), pkt.begin() + 20);
    Parsed p;
    p.Decode(pkt);
    UpdateSrcAddr(&p, MustParseAddr("100.64.0.9"));
    EXPECT_TRUE(IP4HeaderOK(pkt));
    const bool touched = pkt[24] != 0xAB || pkt[25] != 0xCD;
    EXPECT_EQ(touched, flags == 0x01) << int(flags);
  }
}

TEST(UpdateAddrTest, FragmentsAndShortTransportsKeepTheirBytes) {
  // A later TCP fragment: only the IP header is patched.
  Bytes pkt = SealedV4(6, Bytes(24, 0), 16);
  std::fill(pkt.begin() + 20, pkt.end(), 0x77);
  pkt[6] = 0x00;
  pkt[7] = 0x20;  // offset 32
  pkt[10] = pkt[11] = 0;
  const uint16_t h = static_cast<uint16_t>(~Sum(pkt.data(), 20));
  pkt[10] = h >> 8;
  pkt[11] = h & 0xFF;
  Parsed p;
  p.Decode(pkt);
  ASSERT_EQ(int(p.IPProto), 255);
  UpdateSrcAddr(&p, MustParseAddr("1.2.3.4"));
  EXPECT_TRUE(IP4HeaderOK(pkt));
  EXPECT_EQ(Bytes(pkt.begin() + 20, pkt.end()), Bytes(24, 0x77));
}

TEST(UpdateAddrDeathTest, WrongFamilyAborts) {
  std::mt19937 rng(3);
  Bytes v6 = RandomPacket(rng, true, 6);
  Bytes v4 = RandomPacket(rng, false, 6);
  Parsed p6, p4;
  p6.Decode(v6);
  p4.Decode(v4);
  EXPECT_DEATH(UpdateSrcAddr(&p6, MustParseAddr("1.2.3.4")), "UpdateSrcAddr: cannot write IPv4 address to v6 packet");
  EXPECT_DEATH(UpdateSrcAddr(&p4, MustParseAddr("::1")), "UpdateSrcAddr: cannot write IPv6 address to v4 packet");
  EXPECT_DEATH(UpdateDstAddr(&p6, MustParseAddr("1.2.3.4")), "UpdateDstAddr: cannot write IPv4 address to v6 packet");
  EXPECT_DEATH(UpdateDstAddr(&p4, MustParseAddr("::1")), "UpdateDstAddr: cannot write IPv6 address to v4 packet");
  EXPECT_DEATH(UpdateDstAddr(&p4, Addr()), "UpdateDstAddr: invalid address");
}

}  // namespace
}  // namespace halvern::checksum
