/*
 * Checks payloading and reassembly without a network: synthetic NAL units go through a Packetizer,
 * and its packets, some left out on purpose, go straight into a Depacketizer. The Format table
 * lets one test body cover both codecs. Further tests use H.264 or hand-made bytes for a missing
 * marker, a damaged aggregate and the splitting of start codes. A depacketizer keeps state between
 * packets, so each loss scenario starts with a new one.
 */
#include "platform/rtp/payload.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "platform/rtp/annexb.h"

namespace halvern::rtp {
namespace {

// The header bytes followed by a pattern that counts with the position, so a lost or swapped
// fragment shows in the comparison. Neighbouring pattern bytes differ by one, so they never hold
// two zeros in a row and cannot form a start code.
Bytes Nal(std::initializer_list<uint8_t> header, size_t size, uint8_t fill) {
  Bytes n(header);
  while (n.size() < size) n.push_back(uint8_t(fill + n.size()));
  return n;
}

Bytes AnnexB(const std::vector<Bytes>& nals) {
  Bytes out;
  for (const Bytes& n : nals) AppendAnnexB(out, n);
  return out;
}

struct Format {
  const char* name;
  Codec codec;
  uint8_t pt;
  Bytes aud, vps, sps, pps, idr;
  int aggregate_type, fragment_type;
  // Bytes in front of the data in a fragment: the payload header, one byte in H.264 and two in
  // H.265, then the FU header.
  size_t fragment_overhead;
};

int PayloadType(Codec c, const Bytes& p) { return c == Codec::kH264 ? (p[0] & 0x1F) : ((p[0] >> 1) & 0x3F); }

std::vector<Format> Formats() {
  return {
      {"h264", Codec::kH264, 96, Nal({0x09, 0xF0}, 2, 0), {}, Nal({0x67, 0x42}, 20, 1), Nal({0x68, 0xCE}, 6, 2),
       Nal({0x65, 0x88}, 5000, 3), 24, 28, 2},
      {"hevc", Codec::kHEVC, 97, Nal({0x46, 0x01, 0x50}, 3, 0), Nal({0x40, 0x01}, 24, 4), Nal({0x42, 0x01}, 40, 1),
       Nal({0x44, 0x01}, 8, 2), Nal({0x26, 0x01}, 5000, 3), 48, 49, 3},
  };
}

TEST(Payload, KeyFrameGoesAsOneAggregateAndFragmentsAndComesBackWithoutTheDelimiter) {
  for (const Format& f : Formats()) {
    SCOPED_TRACE(f.name);
    std::vector<Bytes> nals = {f.aud};
    if (!f.vps.empty()) nals.push_back(f.vps);
    nals.insert(nals.end(), {f.sps, f.pps, f.idr});
    auto seq = std::make_shared<Sequencer>(65530);
    Packetizer pz(f.codec, f.pt, 0xD5000001, seq);
    const std::vector<Packet> pkts = pz.Packetize(AnnexB(nals), RtpTimestamp{90000});

    // Fragments leave out the NAL unit's own header, which is fragment_overhead - 1 bytes, so the
    // H.264 unit of 5000 bytes has 4999 to send. The remaining terms round the division up.
    const size_t frags = (f.idr.size() - f.fragment_overhead + 1 + (kMaxPayload - f.fragment_overhead) - 1) /
                         (kMaxPayload - f.fragment_overhead);
    ASSERT_EQ(pkts.size(), 1 + frags);
    EXPECT_EQ(PayloadType(f.codec, pkts[0].payload), f.aggregate_type);
    for (size_t i = 0; i < pkts.size(); ++i) {
      const Packet& p = pkts[i];
      EXPECT_LE(p.payload.size(), kMaxPayload);
      EXPECT_EQ(p.header.payload_type, f.pt);
      EXPECT_EQ(p.header.timestamp, RtpTimestamp{90000});
      EXPECT_EQ(p.header.marker, i + 1 == pkts.size());
      EXPECT_EQ(p.header.seq, RtpSeq{65530} + int(i));  // through the wrap
      if (i == 0) continue;
      EXPECT_EQ(PayloadType(f.codec, p.payload), f.fragment_type);
      // The FU header is the last overhead byte; its top bit marks the first fragment and the next
      // bit the last.
      const uint8_t fu = p.payload[f.fragment_overhead - 1];
      EXPECT_EQ(bool(fu & 0x80), i == 1) << i;
      EXPECT_EQ(bool(fu & 0x40), i + 1 == pkts.size()) << i;
    }

    auto dp = NewDepacketizer(f.codec);
    std::optional<Bytes> au;
    for (const Packet& p : pkts) au = dp->Push(p);
    ASSERT_TRUE(au.has_value());
    nals.erase(nals.begin());
    EXPECT_EQ(*au, AnnexB(nals));
    EXPECT_EQ(dp->dropped(), 0u);
  }
}

TEST(Payload, LostFragmentDropsTheWholeUnitAndKeepsTheRest) {
  for (const Format& f : Formats()) {
    SCOPED_TRACE(f.name);
    Packetizer pz(f.codec, f.pt, 1, std::make_shared<Sequencer>(0));
    const Bytes small = f.codec == Codec::kH264 ? Nal({0x41, 0x9A}, 300, 9) : Nal({0x02, 0x01}, 300, 9);
    const std::vector<Packet> pkts = pz.Packetize(AnnexB({f.sps, f.pps, f.idr, small}), RtpTimestamp{1});
    // Five packets are the aggregate, at least three fragments and the small unit, so the three
    // losses below hit different fragments.
    ASSERT_GE(pkts.size(), 5u);
    struct Loss {
      const char* name;
      size_t lost;  // index of the lost packet
    };
    for (const Loss& loss : {Loss{"start", 1}, Loss{"middle", 2}, Loss{"end", pkts.size() - 2}}) {
      SCOPED_TRACE(loss.name);
      auto dp = NewDepacketizer(f.codec);
      std::optional<Bytes> au;
      for (size_t i = 0; i < pkts.size(); ++i) {
        if (i != loss.lost) au = dp->Push(pkts[i]);
      }
      ASSERT_TRUE(au.has_value());
      EXPECT_EQ(*au, AnnexB({f.sps, f.pps, small}));
      EXPECT_GE(dp->dropped(), 1u);
    }
  }
}

TEST(Payload, AccessUnitWithoutItsMarkerIsDroppedAtTheNextTimestamp) {
  const Format f = Formats()[0];
  Packetizer pz(f.codec, f.pt, 1, std::make_shared<Sequencer>(0));
  const Bytes p_slice = Nal({0x41, 0x9A}, 100, 1);
  std::vector<Packet> first = pz.Packetize(AnnexB({p_slice, p_slice}), RtpTimestamp{100});
  std::vector<Packet> second = pz.Packetize(AnnexB({p_slice}), RtpTimestamp{200});
  auto dp = NewDepacketizer(f.codec);
  // The packet with the marker, first[1], is never pushed, so the result below must hold one slice
  // and not two.
  EXPECT_FALSE(dp->Push(first[0]).has_value());
  auto au = dp->Push(second[0]);
  ASSERT_TRUE(au.has_value());
  EXPECT_EQ(*au, AnnexB({p_slice}));
}

TEST(Payload, DamagedAggregateAddsNothing) {
  auto dp = NewDepacketizer(Codec::kH264);
  Packet p;
  p.header.marker = true;
  // The first unit is whole, 3 bytes behind its size, yet it must not be kept: the aggregate
  // counts as one drop and the marker finishes nothing.
  p.payload = {24, 0, 3, 0x67, 1, 2, 0, 9, 0x68};  // second unit claims 9 bytes, has 1
  EXPECT_FALSE(dp->Push(p).has_value());
  EXPECT_EQ(dp->dropped(), 1u);
}

TEST(AnnexB, SplitsThreeAndFourByteStartCodes) {
  // Zeros before a start code or at the end of the stream belong to no NAL unit, so the second
  // unit ends at 2 and the third at 3.
  const Bytes s = {0, 0, 0, 1, 0x67, 1, 0, 0, 1, 0x68, 2, 0, 0, 0, 0, 1, 0x65, 3, 0};
  const std::vector<ByteView> nals = SplitAnnexB(s);
  ASSERT_EQ(nals.size(), 3u);
  EXPECT_EQ(Bytes(nals[0].begin(), nals[0].end()), (Bytes{0x67, 1}));
  EXPECT_EQ(Bytes(nals[1].begin(), nals[1].end()), (Bytes{0x68, 2}));
  EXPECT_EQ(Bytes(nals[2].begin(), nals[2].end()), (Bytes{0x65, 3}));
}

}  // namespace
}  // namespace halvern::rtp
