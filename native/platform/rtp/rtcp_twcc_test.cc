/*
 * Checks transport-wide feedback without a network, by recording made-up arrivals, building
 * feedback, marshalling it and parsing the bytes back. The table-driven round trip compares the
 * parsed packets with the built ones field by field, then turns reference times and deltas back
 * into arrival times and holds those against the input. Further tests cover what the recorder
 * remembers between two Build calls, how the parser steps over other RTCP packets in a compound,
 * and which malformed bytes or unencodable deltas are refused.
 */
#include "platform/rtp/rtcp_twcc.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/rtp/wire.h"

namespace halvern::rtp {
namespace {

constexpr uint32_t kSender = 0x564C5F46;
// kVideoSSRCBase with 7 in its low bits, the form SessionSSRC gives.
constexpr uint32_t kMedia = 0xD5000007;
// Deliberately no multiple of the 250 µs delta unit: it lies 206 µs past one, so the round trip
// also exercises rounding.
constexpr int64_t kEpochUs = 1'700'000'000'123'456;
// The reference time wraps after 2^24 steps of 64 ms.
constexpr int64_t kReferenceWrapUs = (int64_t(1) << 24) * kReferenceUnitUs;

struct Arrival {
  uint16_t seq;
  int64_t at_us;  // after kEpochUs
};

// What the feedback says arrived: sequence number -> arrival µs modulo the
// reference-time wrap, and the sequence numbers reported lost.
struct Decoded {
  std::map<uint16_t, int64_t> received;
  std::vector<uint16_t> lost;
};

// Each packet restarts the clock at its own reference time. Deltas then add up over the received
// entries in sequence order, and a lost entry leaves the clock alone.
Decoded DecodeAll(const std::vector<TransportFeedback>& packets) {
  Decoded d;
  for (const TransportFeedback& fb : packets) {
    int64_t at = int64_t(fb.reference_time) * kReferenceUnitUs;
    for (const PacketStatus& p : fb.packets) {
      if (!p.received) {
        d.lost.push_back(p.seq);
        continue;
      }
      at += int64_t(p.delta) * kDeltaUnitUs;
      // The map spans all packets, so a number received in two of them fails here.
      EXPECT_TRUE(d.received.emplace(p.seq, at).second) << "seq " << p.seq << " reported twice";
    }
  }
  return d;
}

// Remainder that is never negative for a positive m, unlike the % operator: Mod(-1, 5) is 4, where
// -1 % 5 is -1.
int64_t Mod(int64_t v, int64_t m) { return ((v % m) + m) % m; }

struct RoundTripCase {
  std::string name;
  std::vector<Arrival> arrivals;
  std::vector<uint16_t> lost;  // expected, in report order
  // A lower bound rather than an exact count, so a case only states that a split must happen.
  size_t min_packets = 1;
};

// The cast wraps the sequence number: Run(65530, 12, ...) yields 65530 to 65535 and then 0 to 5.
std::vector<Arrival> Run(uint16_t first, int n, int64_t start_us, int64_t step_us) {
  std::vector<Arrival> out;
  for (int i = 0; i < n; ++i) out.push_back({uint16_t(first + i), start_us + i * step_us});
  return out;
}

std::vector<RoundTripCase> Cases() {
  std::vector<RoundTripCase> cases;
  cases.push_back({"SequenceWrap", Run(65530, 12, 0, 1'000), {}});
  // 11 arrives 1,000 µs after 12, so in sequence order the delta of 12 is -4 units.
  cases.push_back({"Reordering", {{10, 0}, {12, 2'000}, {11, 3'000}, {13, 3'250}}, {}});
  // 70,000 µs are 280 units, past the 255 of a one-byte delta.
  cases.push_back({"TwoByteDelta", {{100, 0}, {101, 70'000}, {102, 70'250}}, {}});
  // 8.19 s is the most two signed bytes of 250 µs hold: the next packet
  // takes a new reference time.
  cases.push_back({"GapOverTwoByteRange", {{7, 0}, {8, 9'000'000}, {9, 9'001'000}}, {}, 2});
  {
    RoundTripCase c{"AllLostRun", {{65000, 0}, {500, 40'000}}, {}};
    // The uint16_t counter wraps from 65535 to 0 on its way to 500, which lists 1,035 lost
    // numbers.
    for (uint16_t s = 65001; s != 500; ++s) c.lost.push_back(s);
    cases.push_back(std::move(c));
  }
  {
    // More arrivals than fit one packet of kMaxFeedbackSize bytes.
    RoundTripCase c{"SplitBySize", Run(1, 1'500, 0, 1'000), {}, 2};
    cases.push_back(std::move(c));
  }
  return cases;
}

TEST(TransportFeedback, RecorderRoundTrips) {
  for (const RoundTripCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    // A new recorder for each case, since the check below expects feedback counts to start at 0.
    TwccRecorder rec(kSender);
    for (const Arrival& a : c.arrivals) rec.Record(kMedia, a.seq, kEpochUs + a.at_us);
    const std::vector<TransportFeedback> built = rec.Build();
    ASSERT_GE(built.size(), c.min_packets);

    std::vector<TransportFeedback> parsed;
    Bytes compound;
    for (const TransportFeedback& fb : built) {
      Result<Bytes> wire = MarshalFeedback(fb);
      ASSERT_TRUE(wire.ok()) << wire.error().Message();
      EXPECT_LT(wire.value().size(), kMaxFeedbackSize);
      EXPECT_EQ(wire.value().size() % 4, 0u);
      // Packets go back to back into one buffer, so the parser has to find each boundary from the
      // length fields. These count 32-bit words, hence the check for multiples of 4.
      compound.insert(compound.end(), wire.value().begin(), wire.value().end());
    }
    Result<std::vector<TransportFeedback>> back = ParseTransportFeedback(compound);
    ASSERT_TRUE(back.ok()) << back.error().Message();
    ASSERT_EQ(back.value().size(), built.size());
    for (size_t i = 0; i < built.size(); ++i) {
      const TransportFeedback& b = back.value()[i];
      EXPECT_EQ(b.sender_ssrc, kSender);
      EXPECT_EQ(b.media_ssrc, kMedia);
      EXPECT_EQ(b.base_seq, built[i].base_seq);
      EXPECT_EQ(b.reference_time, built[i].reference_time);
      // The count is one byte on the wire, so the expected index is cut to 8 bits as well.
      EXPECT_EQ(b.feedback_count, uint8_t(i));
      ASSERT_EQ(b.packets.size(), built[i].packets.size());
      for (size_t k = 0; k < b.packets.size(); ++k) {
        EXPECT_EQ(b.packets[k].seq, built[i].packets[k].seq);
        EXPECT_EQ(b.packets[k].received, built[i].packets[k].received);
        EXPECT_EQ(b.packets[k].delta, built[i].packets[k].delta);
      }
    }

    const Decoded d = DecodeAll(back.value());
    EXPECT_EQ(d.lost, c.lost);
    // Equal sizes, together with the lookup of each arrival below, rule out extra received
    // entries.
    ASSERT_EQ(d.received.size(), c.arrivals.size());
    for (const Arrival& a : c.arrivals) {
      // Integer division rounds down to the delta unit: an offset of 123,456 µs becomes 123,250.
      const int64_t quantised = (kEpochUs + a.at_us) / kDeltaUnitUs * kDeltaUnitUs;
      ASSERT_TRUE(d.received.count(a.seq)) << "seq " << a.seq;
      // The 24-bit reference time repeats after about 12.4 days, so only the difference modulo
      // that span can be zero.
      EXPECT_EQ(Mod(d.received.at(a.seq) - quantised, kReferenceWrapUs), 0) << "seq " << a.seq;
    }
  }
}

TEST(TransportFeedback, LateArrivalOfReportedRangeIsDropped) {
  TwccRecorder rec(kSender);
  rec.Record(kMedia, 5, kEpochUs);
  rec.Record(kMedia, 7, kEpochUs + 1'000);
  // This report covers 5 to 7 and moves the recorder's start past 7, whatever arrives later.
  ASSERT_EQ(rec.Build().size(), 1u);
  rec.Record(kMedia, 6, kEpochUs + 2'000);  // reported lost already
  EXPECT_TRUE(rec.Build().empty());
  rec.Record(kMedia, 9, kEpochUs + 3'000);
  const std::vector<TransportFeedback> next = rec.Build();
  ASSERT_EQ(next.size(), 1u);
  // Continues after the last report: 8 lost, 9 received.
  EXPECT_EQ(next[0].base_seq, 8);
  ASSERT_EQ(next[0].packets.size(), 2u);
  EXPECT_FALSE(next[0].packets[0].received);
  EXPECT_TRUE(next[0].packets[1].received);
  // The empty Build in between used up no feedback count.
  EXPECT_EQ(next[0].feedback_count, 1);
}

TEST(TransportFeedback, CompoundSkipsOtherTypes) {
  // The negative reference time and delta check that the 24-bit and 16-bit fields are
  // sign-extended when parsed.
  TransportFeedback fb{kSender, kMedia, 40, -3, 9, {{40, true, 4}, {41, false, 0}, {42, true, -2}}};
  Result<Bytes> wire = MarshalFeedback(fb);
  ASSERT_TRUE(wire.ok());
  // A receiver report with no blocks, then a generic NACK (RTPFB FMT 1).
  Bytes compound = {0x80, 201, 0, 1, 1, 2, 3, 4, 0x81, 205, 0, 3, 1, 2, 3, 4, 5, 6, 7, 8, 0, 9, 0, 0};
  // The generic NACK shares packet type 205 with transport-wide feedback, so the parser must look
  // at the format bits too: 1 there, 15 here.
  compound.insert(compound.end(), wire.value().begin(), wire.value().end());
  Result<std::vector<TransportFeedback>> got = ParseTransportFeedback(compound);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  ASSERT_EQ(got.value().size(), 1u);
  EXPECT_EQ(got.value()[0].reference_time, -3);
  EXPECT_EQ(got.value()[0].packets[2].delta, -2);
}

TEST(TransportFeedback, MalformedInputIsRefused) {
  TransportFeedback fb{kSender, kMedia, 1, 0, 0, {{1, true, 300}, {2, true, 1}}};
  Result<Bytes> wire = MarshalFeedback(fb);
  ASSERT_TRUE(wire.ok());
  const Bytes good = wire.value();
  struct Bad {
    std::string name;
    Bytes bytes;
  };
  std::vector<Bad> bad;
  bad.push_back({"TruncatedHeader", {0x8F, 205, 0}});
  // The length field still announces the four bytes that were cut off.
  bad.push_back({"LengthPastEnd", Bytes(good.begin(), good.end() - 4)});
  Bytes version = good;
  // The top two bits hold the version, 1 instead of 2; the low bits keep format 15.
  version[0] = 0x4F;
  bad.push_back({"Version1", version});
  Bytes count = good;
  // Byte 15 is the low byte of the status count, raised from 2 to 200.
  count[15] = 200;  // statuses past the chunks
  bad.push_back({"CountPastChunks", count});
  Bytes reserved = good;
  reserved[20] = 0x60;  // run-length chunk of symbol 3
  bad.push_back({"ReservedSymbol", reserved});
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    EXPECT_FALSE(ParseTransportFeedback(b.bytes).ok());
  }

  // 40,000 units exceed the signed 16-bit maximum of 32,767, so marshalling must fail rather than
  // truncate.
  TransportFeedback wide{kSender, kMedia, 1, 0, 0, {{1, true, 40'000}}};
  EXPECT_FALSE(MarshalFeedback(wide).ok());
}

}  // namespace
}  // namespace halvern::rtp
