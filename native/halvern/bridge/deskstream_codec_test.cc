#include "halvern/bridge/deskstream_codec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvern::bridge {
namespace {

TEST(DeskCodec, Spellings) {
  EXPECT_EQ(deskNormalizeCodec("  H.265 \t"), "hevc");
  EXPECT_EQ(deskNormalizeCodec("AVC"), "h264");
  EXPECT_EQ(deskNormalizeCodec("x264"), "");
  EXPECT_EQ(deskNormalizeCodec("auto"), "");
  EXPECT_EQ(deskNormalizeCodec(""), "");
  EXPECT_EQ(deskCodecSet({"h265", "HEVC", "vp9"}), (std::set<std::string>{"hevc"}));
}

TEST(DeskCodec, VoteRows) {
  const std::vector<std::string> both = {"h264", "hevc"};
  struct Case {
    const char* name;
    std::vector<std::string> encode;
    std::vector<deskViewerCodecCaps> viewers;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"one viewer unable to decode HEVC voids every vote", both, {{both, "hevc"}, {{"h264"}, "hevc"}}, "h264"},
      {"a tie goes to the first voter's codec", both, {{both, "h264"}, {both, "hevc"}}, "h264"},
      {"the other order", both, {{both, "hevc"}, {both, "h264"}}, "hevc"},
      {"majority", both, {{both, "h264"}, {both, "hevc"}, {both, "hevc"}}, "hevc"},
      {"an empty decode list prevents HEVC", both, {{both, "hevc"}, {{}, ""}}, "h264"},
      {"no votes: HEVC when all can", both, {{both, "auto"}}, "hevc"},
      {"an encoder without H.264 voids its votes, the fallback stays H.264", {"hevc"}, {{both, "h264"}, {{"h264"}, ""}}, "h264"},
      {"an encoder naming nothing encodes H.264", {}, {{both, "hevc"}}, "h264"},
      {"no viewers", both, {}, "h264"},
  };
  for (const Case& c : cases) EXPECT_EQ(deskNegotiateCodec(c.encode, c.viewers), c.want) << c.name;
}

TEST(DeskCodec, DowngradeHoldsUntilReset) {
  const std::vector<std::string> both = {"h264", "hevc"};
  bool downgraded = false;
  deskCodecChoice c = deskChooseHostCodec(both, "hevc", {{both, "hevc"}, {{"h264"}, ""}}, &downgraded);
  EXPECT_EQ(c.codec, "h264");
  EXPECT_TRUE(c.change);
  EXPECT_TRUE(downgraded);
  c = deskChooseHostCodec(both, "h264", {{both, "hevc"}, {both, "hevc"}}, &downgraded);
  EXPECT_EQ(c.codec, "h264") << "the H.264 viewer left, others joined: still pinned";
  EXPECT_FALSE(c.change);
  downgraded = false;  // the last session closed
  c = deskChooseHostCodec(both, "h264", {{both, "hevc"}}, &downgraded);
  EXPECT_EQ(c.codec, "hevc");
  EXPECT_TRUE(c.change);
}

TEST(DeskCodec, ViewerAnnouncesFromItsSink) {
  std::string problem;
  EXPECT_EQ(deskLocalDecodeCodecs(R"({"decodeCodecs":["HEVC"]})", &problem), (std::vector<std::string>{"h264", "hevc"}));
  EXPECT_EQ(deskLocalDecodeCodecs(R"({"decodeCodecs":["h264"]})", &problem), (std::vector<std::string>{"h264"}));
  EXPECT_TRUE(problem.empty());
  EXPECT_EQ(deskLocalDecodeCodecs("garbage", &problem), (std::vector<std::string>{"h264"}));
  EXPECT_FALSE(problem.empty());
}

TEST(DeskCodec, PacketizerFollowsTheCodecAndKeepsTheSequence) {
  auto seq = std::make_shared<rtp::Sequencer>(65535);
  auto h264 = newDeskPacketizer("h264", 0x12345, seq);
  auto hevc = newDeskPacketizer("hevc", 0x12345, seq);
  const std::vector<uint8_t> idr = {0, 0, 0, 1, 0x65, 1, 2, 3};
  const std::vector<uint8_t> hevc_idr = {0, 0, 0, 1, 0x26, 1, 2, 3};
  const auto a = h264->Packetize(idr, rtp::RtpTimestamp{1});
  const auto b = hevc->Packetize(hevc_idr, rtp::RtpTimestamp{2});
  EXPECT_EQ(a[0].header.payload_type, 96);
  EXPECT_EQ(b[0].header.payload_type, 97);
  EXPECT_EQ(a[0].header.seq, rtp::RtpSeq{65535});
  EXPECT_EQ(b[0].header.seq, rtp::RtpSeq{0});
  EXPECT_EQ(b[0].header.ssrc, 0xD5002345u);
}

}  // namespace
}  // namespace halvern::bridge
