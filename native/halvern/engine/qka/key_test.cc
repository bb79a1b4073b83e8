/*
 * Pins the limits and exact messages of key validation, the independence of cloned keys, and the
 * encoded bytes of a key. Most validation cases change one thing in a valid key, so the expected
 * message can be traced to that change.
 */
#include <gtest/gtest.h>

#include "qka/key.h"

namespace halvern::qka {
namespace {

Key ValidKey() {
  Key k;
  k.Kind = KeyKind::k25519;
  k.Votes = 1;
  k.Public = std::vector<uint8_t>(32, 5);
  return k;
}

TEST(KeyTest, StaticValidate) {
  // Each case edits a fresh valid key, so cases cannot affect one another.
  auto with = [](auto change) {
    Key k = ValidKey();
    change(k);
    return k;
  };
  // An empty want means the key is valid. The metadata limit counts names and values together: 2 +
  // 499 + 1 + 10 = 512 passes, and one more byte fails. The case with two faults pins the order in
  // which they are reported.
  const struct {
    const char* name;
    Key key;
    std::string want;
  } cases[] = {
      {"valid", ValidKey(), ""},
      {"4096 votes", with([](Key& k) { k.Votes = 4096; }), ""},
      {"4097 votes", with([](Key& k) { k.Votes = 4097; }), "excessive key weight: 4097 > 4096"},
      {"0 votes before the kind", with([](Key& k) { k.Votes = 0, k.Kind = KeyKind::kInvalid; }),
       "key votes must be non-zero"},
      {"512 bytes of metadata", with([](Key& k) { k.Meta = {{"ab", std::string(499, 'x')}, {"c", "0123456789"}}; }),
       ""},
      {"513 bytes of metadata", with([](Key& k) { k.Meta = {{"ab", std::string(500, 'x')}, {"c", "0123456789"}}; }),
       "key metadata too big (513 > 512)"},
      {"kind 0", with([](Key& k) { k.Kind = KeyKind::kInvalid; }), "unrecognized key kind: invalid"},
      {"kind 7", with([](Key& k) { k.Kind = static_cast<KeyKind>(7); }), "unrecognized key kind: Key?<7>"},
      // The public key's length is left to verification.
      {"31-byte public key", with([](Key& k) { k.Public.pop_back(); }), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.key.StaticValidate().Message(), c.want) << c.name;
}

TEST(KeyTest, IDAndClone) {
  Key k = ValidKey();
  // A 31-byte key shows that ID returns the bytes without checking their length.
  k.Public.resize(31);
  EXPECT_EQ(*k.ID(), k.Public);
  Key invalid;
  EXPECT_EQ(invalid.ID().error().Message(), "unknown key kind: invalid");

  Key orig = ValidKey();
  orig.Meta = {{"a", "b"}};
  Key c = orig.Clone();
  // Changes both the map and the byte vector of the clone, since either could be shared by a
  // shallow copy.
  c.Meta["a"] = "changed";
  c.Public[0] = 9;
  EXPECT_EQ(orig.Meta.at("a"), "b");
  EXPECT_EQ(orig.Public[0], 5);
}

TEST(KeyTest, Encoding) {
  Key k = ValidKey();
  k.Votes = 300;
  // Inserted out of order: the encoding must still put "a" before "bb". The 300 votes exceed one
  // byte, so they appear as 19 01 2c, which is 1 * 256 + 44.
  k.Meta = {{"bb", "1"}, {"a", ""}};
  // {1: 1, 2: 300, 3: h'05..', 12: {"a": "", "bb": "1"}}
  std::vector<uint8_t> want = {0xa4, 0x01, 0x01, 0x02, 0x19, 0x01, 0x2c, 0x03, 0x58, 0x20};
  want.insert(want.end(), 32, 5);
  for (int b : {0x0c, 0xa2, 0x61, int('a'), 0x60, 0x62, int('b'), int('b'), 0x61, int('1')}) want.push_back(static_cast<uint8_t>(b));
  EXPECT_EQ(k.Serialize(), want);
  Key back;
  ASSERT_FALSE(back.Unserialize(want));
  EXPECT_EQ(back, k);
  // No public key is written as null; empty metadata is left out.
  EXPECT_EQ(Key().Serialize(), (std::vector<uint8_t>{0xa3, 0x01, 0x00, 0x02, 0x00, 0x03, 0xf6}));
}

}  // namespace
}  // namespace halvern::qka
