/*
 * Checks splitting, classifying and packet building, first on hand-written bytes and then on clips
 * made by MakeClip. The clip tests run units through SplitAnnexB, ClassifyUnits and DecoderPacket,
 * then split the result again to see what the decoder would be fed. SpsPictureSize serves as a
 * check that the stored SPS is intact.
 */
#include "host/halvern/desk/render/nal_units.h"

#include <gtest/gtest.h>

#include "host/halvern/desk/render/clip_test_util.h"
#include "host/halvern/desk/render/sps_size.h"

namespace velmora::desk {
namespace {

std::vector<Bytes> Copies(const std::vector<Unit>& units) {
  std::vector<Bytes> out;
  for (Unit u : units) out.emplace_back(u.begin(), u.end());
  return out;
}

std::vector<int> H264Types(const std::vector<Unit>& units) {
  std::vector<int> t;
  // Reading u[0] relies on SplitAnnexB giving no empty units.
  for (Unit u : units) t.push_back(u[0] & 0x1F);
  return t;
}

// The same units with 3-byte start codes.
Bytes ShortStartCodes(const Bytes& frame) {
  Bytes out;
  for (Unit u : SplitAnnexB(frame)) {
    out.insert(out.end(), {0, 0, 1});
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

TEST(SplitAnnexBTest, Cases) {
  struct Case {
    const char* name;
    Bytes in;
    std::vector<Bytes> units;
  } cases[] = {
      {"none", {}, {}},
      {"no start code", {1, 2, 3, 0, 0}, {}},
      {"leading bytes ignored", {9, 9, 0, 0, 1, 0x67, 1}, {{0x67, 1}}},
      {"mixed lengths", {0, 0, 0, 1, 0x67, 2, 0, 0, 1, 0x68, 3}, {{0x67, 2}, {0x68, 3}}},
      {"adjacent start codes", {0, 0, 1, 0, 0, 0, 1, 0x65, 4}, {{0x65, 4}}},
      {"start code at the end", {0, 0, 1, 0x41, 0, 0, 1}, {{0x41}}},
  };
  // Units are copied first because spans have no equality operator, while vectors of bytes compare
  // by content.
  for (const Case& c : cases) EXPECT_EQ(Copies(SplitAnnexB(c.in)), c.units) << c.name;
}

TEST(SplitAnnexBTest, ShortStartCodesGiveTheSameUnitsAndOnlySlicesAndSetsAreFed) {
  const std::vector<Bytes> clip = MakeClip("testsrc2=size=320x240:rate=30", 2, false);
  ASSERT_EQ(clip.size(), 2u);
  for (const Bytes& frame : clip) {
    EXPECT_EQ(Copies(SplitAnnexB(ShortStartCodes(frame))), Copies(SplitAnnexB(frame)));
  }
  // libx264's first access unit: delimiter, SPS, PPS, SEI, IDR slice.
  const std::vector<Unit> units = SplitAnnexB(clip[0]);
  EXPECT_EQ(H264Types(units), (std::vector<int>{9, 7, 8, 6, 5}));
  const FrameUnits parts = ClassifyUnits(units, false);
  EXPECT_TRUE(parts.HasCompleteParameterSets(false));
  // The same units fail the HEVC check because an H.264 stream leaves vps unset.
  EXPECT_FALSE(parts.HasCompleteParameterSets(true));
  // Types 9 and 6 match no branch in ClassifyUnits, so the five units shrink to three.
  EXPECT_EQ(H264Types(SplitAnnexB(DecoderPacket(parts))), (std::vector<int>{7, 8, 5}));
  EXPECT_EQ(SpsPictureSize(*parts.sps, false)->width, 320);
  EXPECT_EQ(SpsPictureSize(*parts.sps, false)->height, 240);
}

TEST(ClassifyUnitsTest, HevcKindsAndTheLastParameterSetWins) {
  const std::vector<Bytes> clip = MakeClip("testsrc2=size=320x240:rate=30", 1, true);
  ASSERT_EQ(clip.size(), 1u);
  const FrameUnits parts = ClassifyUnits(SplitAnnexB(clip[0]), true);
  ASSERT_TRUE(parts.HasCompleteParameterSets(true));
  EXPECT_EQ(SpsPictureSize(*parts.sps, true)->width, 320);
  EXPECT_EQ(SpsPictureSize(*parts.sps, true)->height, 240);
  const Bytes fed = DecoderPacket(parts);
  std::vector<int> types;
  for (Unit u : SplitAnnexB(fed)) types.push_back((u[0] >> 1) & 0x3F);
  // Type 20 is a slice, as it falls in the 0 to 31 range, and DecoderPacket puts it after the
  // three sets.
  EXPECT_EQ(types, (std::vector<int>{32, 33, 34, 20}));  // no delimiter, no SEI

  // Types in order are 7, 7, 9, 6 and 1. The second SPS replaces the first, 9 and 6 are dropped,
  // and 0x41 & 0x1F = 1 is the only slice.
  const Bytes twice = {0, 0, 1, 0x67, 1, 0, 0, 1, 0x67, 2, 0, 0, 1, 0x09, 0, 0, 1, 0x06, 5, 0, 0, 1, 0x41, 7};
  const FrameUnits h264 = ClassifyUnits(SplitAnnexB(twice), false);
  EXPECT_EQ(*h264.sps, (Bytes{0x67, 2}));
  EXPECT_FALSE(h264.pps);
  ASSERT_EQ(h264.slices.size(), 1u);
  EXPECT_EQ(h264.slices[0][0], 0x41);
  // A one-byte HEVC unit is ignored.
  EXPECT_TRUE(ClassifyUnits(SplitAnnexB(Bytes{0, 0, 1, 0x02}), true).slices.empty());
}

TEST(SpsPictureSizeTest, CutShortIsNone) {
  // Both inputs stop inside the SPS, so no size can be read and the result must be empty.
  EXPECT_FALSE(SpsPictureSize(Bytes{0x67, 66}, false));
  EXPECT_FALSE(SpsPictureSize(Bytes{0x42, 0x01, 0x01}, true));
}

}  // namespace
}  // namespace velmora::desk
