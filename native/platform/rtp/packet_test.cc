/*
 * Checks the packet codec by building a packet with two extension elements, comparing chosen wire
 * bytes and parsing it back. Refusals are tested by damaging one field of a good packet at a time.
 * The last test covers sequence and timestamp comparison across their wrap.
 */
#include "platform/rtp/packet.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/rtp/wire.h"

namespace halvern::rtp {
namespace {

// Uses sequence number 65535 and two elements of 14 and 2 bytes, both small enough for the
// one-byte form.
Packet DeskPacket(size_t payload) {
  Packet p;
  p.header.marker = true;
  p.header.payload_type = kPayloadTypeH264;
  p.header.seq = RtpSeq{65535};
  p.header.timestamp = RtpTimestamp{135000};
  p.header.ssrc = SessionSSRC(kVideoSSRCBase, 0x10007);
  const uint8_t frame[14] = {0, 0, 0, 9, 0, 0, 0, 0, 0, 0x16, 0xE3, 0x60, 3, 2};
  const uint8_t twcc[2] = {0x12, 0x34};
  EXPECT_FALSE(p.SetExtension(kExtFrame, frame));
  EXPECT_FALSE(p.SetExtension(kExtTransportSeq, twcc));
  p.payload.assign(payload, 0xAB);
  return p;
}

TEST(Packet, DeskPacketRoundTripsAtItsLargestSize) {
  const Packet p = DeskPacket(kMaxPayload);
  const Bytes wire = p.Marshal();
  // 12 bytes of fixed header, 4 of extension header, 20 of elements and the payload make 1124, so
  // the payload is 1088.
  ASSERT_EQ(wire.size(), 1124u);
  EXPECT_EQ(wire.size(), p.MarshalSize());
  // Extension header: profile 0xBEDE, 5 words; element bytes 0x1D and 0x21, two zero pad bytes.
  EXPECT_EQ(wire[0], 0x90);
  EXPECT_EQ(wire[1], 0x80 | 96);
  EXPECT_EQ(wire[12], 0xBE);
  EXPECT_EQ(wire[13], 0xDE);
  EXPECT_EQ(wire[15], 5);
  // 0x1D is id 1 with 14 bytes, stored as 13. It fills offsets 16 to 30, which puts the next
  // element's header at 31.
  EXPECT_EQ(wire[16], 0x1D);
  EXPECT_EQ(wire[31], 0x21);
  EXPECT_EQ(wire[34], 0);
  EXPECT_EQ(wire[35], 0);
  EXPECT_EQ(wire[8], 0xD5);
  EXPECT_EQ(wire[10], 0x00);
  EXPECT_EQ(wire[11], 0x07);

  Packet back;
  ASSERT_EQ(Parse(wire, &back), DropReason::kNone);
  EXPECT_TRUE(back.header.marker);
  EXPECT_EQ(back.header.seq, RtpSeq{65535});
  EXPECT_EQ(back.header.timestamp, RtpTimestamp{135000});
  ASSERT_EQ(back.header.extensions.size(), 2u);
  EXPECT_EQ(back.FindExtension(kExtFrame)->data, p.FindExtension(kExtFrame)->data);
  EXPECT_EQ(back.FindExtension(kExtTransportSeq)->data, (Bytes{0x12, 0x34}));
  EXPECT_EQ(back.payload, p.payload);
  EXPECT_EQ(back.Marshal(), wire);
}

TEST(Packet, LongElementSwitchesToTwoByteForm) {
  Packet p = DeskPacket(10);
  const Bytes big(40, 7);
  // Both the id above 14 and the 40 bytes rule out the one-byte form; the elements set earlier
  // must survive the switch.
  ASSERT_FALSE(p.SetExtension(20, big));
  EXPECT_EQ(p.header.extension_profile, kProfileTwoByte);
  Packet back;
  ASSERT_EQ(Parse(p.Marshal(), &back), DropReason::kNone);
  ASSERT_NE(back.FindExtension(20), nullptr);
  EXPECT_EQ(back.FindExtension(20)->data, big);
  EXPECT_EQ(back.FindExtension(kExtTransportSeq)->data, (Bytes{0x12, 0x34}));
  EXPECT_TRUE(p.SetExtension(0, big));
  EXPECT_TRUE(p.SetExtension(3, Bytes(256, 1)));
}

TEST(Packet, RefusesWhatItCannotReadWithItsReason) {
  // 40 bytes long: 36 of header and 4 of payload. The damaged copies below rely on these offsets.
  const Bytes good = DeskPacket(4).Marshal();
  struct Case {
    const char* name;
    Bytes wire;
    DropReason want;
  };
  Bytes bad_version = good;
  // Version 1, with the extension bit still set.
  bad_version[0] = 0x50;
  Bytes csrc = good;
  csrc[0] |= 0x0F;  // 15 CSRCs claimed, 60 bytes, but the packet is shorter
  csrc.resize(40);
  Bytes words = good;
  words[15] = 200;  // the extension claims 800 bytes
  Bytes element = good;
  element[31] = 0x2F;  // id 2 claims 16 bytes where 4 are left
  Bytes padding = good;
  padding[0] |= 0x20;
  // The last byte now claims 200 bytes of padding where only 4 follow the header.
  padding.back() = 200;
  const std::vector<Case> cases = {
      {"empty", {}, DropReason::kShortHeader},
      {"11 bytes", Bytes(good.begin(), good.begin() + 11), DropReason::kShortHeader},
      {"version", bad_version, DropReason::kBadVersion},
      {"csrc", csrc, DropReason::kShortCSRC},
      {"extension header cut", Bytes(good.begin(), good.begin() + 14), DropReason::kShortExtension},
      {"extension words", words, DropReason::kShortExtension},
      {"element overruns", element, DropReason::kBadExtension},
      {"padding", padding, DropReason::kBadPadding},
  };
  for (const Case& c : cases) {
    Packet out;
    // A marker value that must still be there after each refusal.
    out.payload = {1};
    EXPECT_EQ(Parse(c.wire, &out), c.want) << c.name;
    EXPECT_EQ(out.payload, Bytes{1}) << c.name << ": written on refusal";
    EXPECT_NE(DropReasonText(c.want), "unknown");
  }
}

TEST(Seq, CompareAcrossTheWrap) {
  EXPECT_EQ(RtpSeq{65535} + 1, RtpSeq{0});
  EXPECT_TRUE(RtpSeq{0}.After(RtpSeq{65535}));
  EXPECT_TRUE(RtpSeq{65535}.Before(RtpSeq{0}));
  EXPECT_FALSE(RtpSeq{10}.After(RtpSeq{10}));
  // The difference is taken modulo 65536: from 65534 to 2 is four steps forward.
  EXPECT_EQ(RtpSeq{2} - RtpSeq{65534}, 4);
  EXPECT_TRUE(RtpTimestamp{5}.After(RtpTimestamp{0xFFFFFFF0}));
  Sequencer s(65535);
  EXPECT_EQ(s.Next(), RtpSeq{65535});
  EXPECT_EQ(s.Next(), RtpSeq{0});
}

}  // namespace
}  // namespace halvern::rtp
