/*
 * Checks QVMP messages by building IP packets with Generate or Marshal, decoding them into a
 * Parsed and asking its readers what they hold. The reading tests lay the payload bytes out by
 * hand, so the wire format is pinned apart from the code that writes it. The reject, pong and
 * advertisement tests marshal a record and read it back. Several tests reuse one Parsed across
 * Decode calls, so an expectation speaks of the packet decoded last.
 */
#include "net/packet/qvmp.h"

#include <gtest/gtest.h>

#include <vector>

#include "net/packet/packet.h"

namespace halvern::packet {
namespace {

using netip::AddrPort;
using netip::MustParseAddr;
using netip::MustParseAddrPort;
using Bytes = std::vector<uint8_t>;

// In the reject tests A originates the flow and B refuses it, so the message itself runs from B to
// A.
const netip::Addr kA4 = MustParseAddr("100.64.0.1");
const netip::Addr kB4 = MustParseAddr("100.64.0.2");
const netip::Addr kA6 = MustParseAddr("fd7a:115c:a1e0::1");
const netip::Addr kB6 = MustParseAddr("fd7a:115c:a1e0::2");

// The IP version follows src alone, so both addresses must be of one family.
Bytes QVMP(const netip::Addr& src, const netip::Addr& dst, const Bytes& payload) {
  Result<Bytes> r = src.Is4() ? Generate(IP4Header(ipproto::kQVMP, 0, src, dst), payload)
                              : Generate(IP6Header(ipproto::kQVMP, 0, src, dst), payload);
  return *r;
}

// Bytes after the first hold fill + i, cut to 8 bits, so neighbours differ and a reader that is
// off by one shows up. Payload('p', 9, 0x10) gives 'p', 0x11, 0x12 and so on up to 0x18; n = 0
// gives an empty payload.
Bytes Payload(uint8_t kind, size_t n, uint8_t fill = 0) {
  Bytes b(n, fill);
  if (n > 0) b[0] = kind;
  for (size_t i = 1; i < n; ++i) b[i] = static_cast<uint8_t>(fill + i);
  return b;
}

TEST(QVMPReadTest, PingPongAndDiscoLengths) {
  Parsed p;
  for (const auto& [src, dst] : {std::pair(kA4, kB4), std::pair(kA6, kB6)}) {
    SCOPED_TRACE(src.String());
    Bytes pkt = QVMP(src, dst, Payload('p', 8));
    p.Decode(pkt);
    // Decodes as QVMP, but one byte short of a ping.
    EXPECT_FALSE(p.AsQVMPPing().second);

    pkt = QVMP(src, dst, Payload('p', 9, 0x10));
    p.Decode(pkt);
    auto [data, ok] = p.AsQVMPPing();
    ASSERT_TRUE(ok);
    EXPECT_EQ(data, (std::array<uint8_t, 8>{0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18}));
    // Nine bytes would be long enough for a pong without a port, so it is the kind byte that
    // refuses this one.
    EXPECT_FALSE(p.AsQVMPPong().second);
    EXPECT_FALSE(p.AsQVMPDiscoAdvertisement().second);

    // A pong may end before its port. Lengths 9 and 10 still read, with port 0: at 10 the lone
    // byte in the port's place is not taken for half a port. At 12 the byte past the port is
    // ignored.
    for (size_t n : {9, 10, 11, 12}) {
      Bytes pong = Payload('o', n);
      // 0x1F90 is 8080, high byte first.
      if (n >= 11) pong[9] = 0x1F, pong[10] = 0x90;
      pkt = QVMP(src, dst, pong);
      p.Decode(pkt);
      auto [r, pok] = p.AsQVMPPong();
      ASSERT_TRUE(pok) << n;
      EXPECT_EQ(r.Data[0], 1);
      EXPECT_EQ(r.Data[7], 8);
      EXPECT_EQ(r.PeerAPIPort, n >= 11 ? 8080 : 0) << n;
      EXPECT_EQ(r.IPHeader, nullptr);
    }

    // Kind byte plus 31 key bytes, one short of a key. The refused read must also hand back an
    // empty record, not a partly filled one.
    pkt = QVMP(src, dst, Payload('a', 32));
    p.Decode(pkt);
    auto [none, nok] = p.AsQVMPDiscoAdvertisement();
    EXPECT_FALSE(nok);
    EXPECT_FALSE(none.Src.IsValid());
    EXPECT_TRUE(none.Key.IsZero());

    pkt = QVMP(src, dst, Payload('a', 33, 0x40));
    p.Decode(pkt);
    auto [ad, aok] = p.AsQVMPDiscoAdvertisement();
    ASSERT_TRUE(aok);
    EXPECT_EQ(ad.Src, src);
    EXPECT_EQ(ad.Dst, dst);
    // The key starts at payload byte 1, so its first byte is 0x40 + 1 and its last is 0x40 + 32 =
    // 0x60.
    EXPECT_EQ(ad.Key.Raw32()[0], 0x41);
    EXPECT_EQ(ad.Key.Raw32()[31], 0x60);
  }

  // The right bytes under another protocol are not a message.
  Bytes udp = *Generate(IP4Header(ipproto::kUDP, 0, kA4, kB4), Payload('p', 17));
  p.Decode(udp);
  EXPECT_FALSE(p.AsQVMPPing().second);
}

TEST(QVMPReadTest, RejectLengthsAndFlags) {
  // The ports are 0x04d2 = 1234 and 0x0050 = 80. A missing flags byte means not broken; 0x02
  // leaves maybe_broken false and 0x03 sets it, so the lowest bit decides and the other one is
  // ignored.
  const struct {
    Bytes payload;
    bool ok, maybe_broken;
  } cases[] = {
      {{'!', 6, 'A', 0x04, 0xd2, 0x00, 0x50}, true, false},
      {{'!', 6, 'A', 0x04, 0xd2, 0x00}, false, false},
      {{'!', 6, 'A', 0x04, 0xd2, 0x00, 0x50, 0x02}, true, false},
      {{'!', 6, 'A', 0x04, 0xd2, 0x00, 0x50, 0x03}, true, true},
      {{'p', 6, 'A', 0x04, 0xd2, 0x00, 0x50}, false, false},
  };
  Parsed p;
  for (const auto& c : cases) {
    // The reader leaves the protocol check to its caller, so a UDP carrier
    // shows its own length check, below the decoder's QVMP minimum too.
    Bytes carried(8, 0);
    // The eight zeros take the place of the UDP header, so Payload() begins at the kind byte.
    carried.insert(carried.end(), c.payload.begin(), c.payload.end());
    Bytes pkt = *Generate(IP4Header(ipproto::kUDP, 0, kB4, kA4), carried);
    p.Decode(pkt);
    ASSERT_EQ(p.Payload().size(), c.payload.size());
    auto [h, ok] = p.AsCorvaneRejectedHeader();
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(h.MaybeBroken, c.maybe_broken);
    if (!ok) {
      EXPECT_FALSE(h.IPSrc.IsValid());
      continue;
    }
    EXPECT_EQ(h.IPSrc, kB4);
    EXPECT_EQ(h.IPDst, kA4);
    // The payload carries only ports; the addresses come from the IP header, turned round. The
    // packet goes from B to A, so the flow's source is A with the first port and its destination
    // is B with the second.
    EXPECT_EQ(h.Src, MustParseAddrPort("100.64.0.1:1234"));
    EXPECT_EQ(h.Dst, MustParseAddrPort("100.64.0.2:80"));
    EXPECT_EQ(int(h.Proto), 6);
    EXPECT_EQ(h.Reason, kRejectACL);
  }
}

TEST(RejectTest, LenMarshalRoundTrip) {
  // The lengths are the IP header plus seven payload bytes, 20 + 7 = 27 or 40 + 7 = 47, and one
  // more when the flags byte is present.
  const struct {
    netip::Addr ipsrc, ipdst;
    AddrPort src, dst;
    bool maybe_broken;
    int len;
  } cases[] = {
      {kB4, kA4, AddrPort(kA4, 41641), AddrPort(kB4, 443), false, 27},
      {kB4, kA4, AddrPort(kA4, 41641), AddrPort(kB4, 443), true, 28},
      {kB6, kA6, AddrPort(kA6, 5), AddrPort(kB6, 22), false, 47},
      {kB6, kA6, AddrPort(kA6, 5), AddrPort(kB6, 22), true, 48},
  };
  Parsed p;
  for (const auto& c : cases) {
    CorvaneRejectedHeader h;
    h.IPSrc = c.ipsrc;
    h.IPDst = c.ipdst;
    h.Src = c.src;
    h.Dst = c.dst;
    h.Proto = ipproto::kTCP;
    h.Reason = kRejectHostFirewall;
    h.MaybeBroken = c.maybe_broken;
    EXPECT_EQ(h.Len(), c.len);
    // The payload argument is empty because the record's own Marshal writes the IP header and the
    // whole message.
    auto pkt = Generate(h, {});
    ASSERT_TRUE(pkt.ok()) << pkt.error().Message();
    EXPECT_EQ(int(pkt->size()), c.len);
    p.Decode(*pkt);
    ASSERT_EQ(int(p.IPProto), 99);
    auto [got, ok] = p.AsCorvaneRejectedHeader();
    ASSERT_TRUE(ok);
    EXPECT_EQ(got.IPSrc, c.ipsrc);
    EXPECT_EQ(got.IPDst, c.ipdst);
    EXPECT_EQ(got.Src, c.src);
    EXPECT_EQ(got.Dst, c.dst);
    EXPECT_EQ(int(got.Proto), 6);
    EXPECT_EQ(got.Reason, kRejectHostFirewall);
    EXPECT_EQ(got.MaybeBroken, c.maybe_broken);
  }
}

TEST(RejectTest, MarshalErrors) {
  CorvaneRejectedHeader h;
  h.IPSrc = kB4;
  h.IPDst = kA4;
  h.Dst = AddrPort(kB4, 80);
  // With Src unset there is no family to choose an IP header by, so only the seven message bytes
  // count.
  EXPECT_EQ(h.Len(), 7);
  Bytes buf(27, 0xAA);
  EXPECT_EQ(h.Marshal(buf), errBogusSrcIP());
  EXPECT_EQ(errBogusSrcIP().Message(), "bogus src IP");
  // The refusal comes before the first write, so the caller's buffer keeps its old bytes.
  EXPECT_EQ(buf, Bytes(27, 0xAA));

  h.Src = AddrPort(kA4, 1);
  // One byte less than the 27 this message needs.
  Bytes small(26, 0xAA);
  EXPECT_EQ(h.Marshal(small), errSmallBuffer());

  // An IPv4 flow whose message addresses are IPv6: the length and the header
  // agree on IPv4, and the family mismatch is reported, not dropped.
  h.IPSrc = kB6;
  h.IPDst = kA6;
  EXPECT_EQ(h.Len(), 27);
  auto r = Generate(h, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), errWrongFamily());
}

TEST(RejectTest, Text) {
  CorvaneRejectedHeader h;
  h.Src = MustParseAddrPort("100.64.0.1:1234");
  h.Dst = MustParseAddrPort("100.64.0.2:80");
  h.Proto = ipproto::kTCP;
  h.Reason = kRejectACL;
  EXPECT_EQ(h.String(), "QVMP-reject-flow{TCP 100.64.0.1:1234 > 100.64.0.2:80}: acl");

  // 0x42 has no name and falls back to hex, 0x0a pins the padding to two digits, and zero prints
  // as a number too although IsZero reports it.
  const struct {
    uint8_t b;
    const char* text;
  } reasons[] = {{'A', "acl"},
                 {'F', "host-ip-forwarding-unavailable"},
                 {'S', "shields"},
                 {'T', "app-connector-transit-ip-unknown"},
                 {'W', "host-firewall"},
                 {0x42, "0x42"},
                 {0x0a, "0x0a"},
                 {0, "0x00"}};
  for (const auto& r : reasons) EXPECT_EQ(CorvaneRejectReason(r.b).String(), r.text);
  EXPECT_TRUE(CorvaneRejectReason().IsZero());
  EXPECT_FALSE(kRejectShields.IsZero());
}

TEST(PongTest, MarshalBehindPingHeader) {
  // Answer a v6 ping the way the tunnel does: the ping's header turned round.
  Bytes ping = QVMP(kA6, kB6, Payload('p', 9, 0x30));
  Parsed p;
  p.Decode(ping);
  auto [data, ok] = p.AsQVMPPing();
  ASSERT_TRUE(ok);
  // The pong gets a header object of its own, since p is decoded again below while pong still
  // holds it.
  auto ip = std::make_shared<IP6Header>(p.IP6Header());
  ip->ToResponse();
  QVMPPongReply pong;
  pong.IPHeader = ip;
  pong.Data = data;
  pong.PeerAPIPort = 41641;
  // 40 bytes of IPv6 header and 11 of pong.
  EXPECT_EQ(pong.Len(), 51);
  auto pkt = Generate(pong, {});
  ASSERT_TRUE(pkt.ok()) << pkt.error().Message();
  p.Decode(*pkt);
  EXPECT_EQ(p.Src.addr(), kB6);
  EXPECT_EQ(p.Dst.addr(), kA6);
  auto [r, pok] = p.AsQVMPPong();
  ASSERT_TRUE(pok);
  EXPECT_EQ(r.Data, data);
  EXPECT_EQ(r.PeerAPIPort, 41641);

  Bytes small(50);
  EXPECT_EQ(pong.Marshal(small), errSmallBuffer());
  // With no IPHeader set Marshal has to fail, even though the buffer has ample room.
  QVMPPongReply headless;
  Bytes buf(64);
  EXPECT_TRUE(headless.Marshal(buf));
}

TEST(DiscoAdvertisementTest, MarshalAndRead) {
  for (const auto& [src, dst] : {std::pair(kA4, kB4), std::pair(kA6, kB6)}) {
    // The key bytes run from 0xC0 to 0xDF without a repeat, so a shifted or cut key cannot compare
    // equal.
    std::array<uint8_t, 32> raw;
    for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<uint8_t>(0xC0 + i);
    QVMPDiscoKeyAdvertisement ad{.Src = src, .Dst = dst, .Key = key::DiscoPublicFromRaw32(raw)};
    auto pkt = ad.Marshal();
    ASSERT_TRUE(pkt.ok());
    // 53 bytes over IPv4 and 73 over IPv6.
    EXPECT_EQ(pkt->size(), (src.Is4() ? 20u : 40u) + 33u);
    Parsed p;
    p.Decode(*pkt);
    EXPECT_EQ(int(p.IPProto), 99);
    auto [got, ok] = p.AsQVMPDiscoAdvertisement();
    ASSERT_TRUE(ok);
    EXPECT_EQ(got.Src, src);
    EXPECT_EQ(got.Dst, dst);
    EXPECT_EQ(got.Key, ad.Key);
  }
}

}  // namespace
}  // namespace halvern::packet
