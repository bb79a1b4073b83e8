#include "halvern/bridge/deskstream_seal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvern::bridge {
namespace {
namespace relay_seal_test {

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

struct Pair {
  deskRelayKey key = deskRelayKey::random();
  std::shared_ptr<deskRelaySeal> host = *deskRelaySeal::create(key, deskSealSide::host);
  std::shared_ptr<deskRelaySeal> viewer = *deskRelaySeal::create(key, deskSealSide::viewer);
};

TEST(DeskRelaySeal, KeyBase64RoundTripsAndRefusesAnythingElse) {
  const deskRelayKey k = deskRelayKey::random();
  const std::string b64 = k.base64();
  ASSERT_EQ(b64.size(), 44u);
  Result<deskRelayKey> back = deskRelayKey::fromBase64(b64);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->base64(), b64);
  EXPECT_NE(deskRelayKey::random().base64(), b64);
  const std::string short_key(43, 'A');
  for (const std::string& bad : {std::string(), short_key, std::string(44, 'A'), b64.substr(0, 43) + "!",
                                 std::string(44, '=')}) {
    EXPECT_FALSE(deskRelayKey::fromBase64(bad).ok()) << bad;
  }
}

TEST(DeskRelaySeal, SealsWithTwentyFourBytesAndOpensOnTheOtherSide) {
  Pair p;
  const std::vector<uint8_t> rtp = Bytes("an rtp packet");
  Result<std::vector<uint8_t>> sealed = p.host->seal(rtp);
  ASSERT_TRUE(sealed.ok());
  EXPECT_EQ(sealed->size(), rtp.size() + kDeskSealOverhead);
  EXPECT_EQ(std::search(sealed->begin(), sealed->end(), rtp.begin(), rtp.end()), sealed->end())
      << "the packet is not in clear";
  Result<std::vector<uint8_t>> opened = p.viewer->open(*sealed);
  ASSERT_TRUE(opened.ok()) << opened.error().Message();
  EXPECT_EQ(*opened, rtp);
  Result<std::vector<uint8_t>> empty = p.viewer->open(*p.host->seal({}));
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(p.viewer->dropped(), 0u);
}

TEST(DeskRelaySeal, DropsWhatDoesNotOpen) {
  Pair p;
  const std::vector<uint8_t> sealed = *p.host->seal(Bytes("frame"));
  std::vector<uint8_t> flipped = sealed;
  flipped[10] ^= 1;
  std::vector<uint8_t> counter_changed = sealed;
  counter_changed[7] ^= 1;
  const Pair other;
  const std::vector<uint8_t> other_key = *other.host->seal(Bytes("frame"));
  const std::vector<uint8_t> own_side = *p.viewer->seal(Bytes("frame"));
  const std::vector<uint8_t> too_short(sealed.begin(), sealed.begin() + 23);
  int n = 0;
  for (const auto& bad : {flipped, counter_changed, other_key, own_side, too_short}) {
    EXPECT_FALSE(p.viewer->open(bad).ok()) << "case " << n;
    EXPECT_EQ(p.viewer->dropped(), uint64_t(++n));
  }
  EXPECT_TRUE(p.viewer->open(sealed).ok()) << "failures mark nothing in the window";
}

TEST(DeskRelaySeal, ReplayWindow) {
  Pair p;
  std::vector<std::vector<uint8_t>> sent;
  for (int i = 0; i < 1100; i++) sent.push_back(*p.host->seal(Bytes("x")));
  EXPECT_TRUE(p.viewer->open(sent[5]).ok());
  EXPECT_FALSE(p.viewer->open(sent[5]).ok()) << "a repeat";
  EXPECT_TRUE(p.viewer->open(sent[2]).ok()) << "late but inside the window";
  EXPECT_TRUE(p.viewer->open(sent[1029]).ok()) << "a jump: counter 5 is now 1,024 behind";
  EXPECT_FALSE(p.viewer->open(sent[5]).ok()) << "out of the window";
  EXPECT_TRUE(p.viewer->open(sent[6]).ok()) << "1,023 behind";
  EXPECT_FALSE(p.viewer->open(sent[6]).ok());
  EXPECT_FALSE(p.viewer->open(sent[1029]).ok());
  EXPECT_TRUE(p.viewer->open(sent[1099]).ok());
  EXPECT_TRUE(p.viewer->open(sent[1030]).ok()) << "marks survive the shift";
  EXPECT_FALSE(p.viewer->open(sent[1029]).ok()) << "marks survive the shift";
  EXPECT_EQ(p.viewer->dropped(), 5u);
}

}  // namespace relay_seal_test
}  // namespace
}  // namespace halvern::bridge
