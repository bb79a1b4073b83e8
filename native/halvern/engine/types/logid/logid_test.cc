#include "types/logid/logid.h"

#include <gtest/gtest.h>

#include "types/wire/codec.h"

namespace halvern::logid {
namespace {

const std::string kHex = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(LogidTest, ParseErrorsNamePrefixLengthAndWholeCharacter) {
  std::string bad_g = kHex;
  bad_g[10] = 'g';
  std::string multibyte = kHex.substr(0, 61) + "é";  // 63 bytes: length first
  std::string multibyte64 = kHex.substr(0, 20) + "é" + kHex.substr(22);
  struct Case {
    std::string text;
    std::string want;  // after the prefix
  };
  const Case cases[] = {
      {kHex.substr(0, 63), ": invalid hex length: 63"},
      {"", ": invalid hex length: 0"},
      {multibyte, ": invalid hex length: 63"},
      {bad_g, ": invalid hex character: g"},
      {multibyte64, ": invalid hex character: é"},
      {kHex.substr(0, 63) + "\xff", ": invalid hex character: \uFFFD"},
  };
  for (const Case& c : cases) {
    PrivateID priv;
    EXPECT_EQ(priv.UnmarshalText(c.text).Message(), "logid.PrivateID" + c.want) << c.text;
    PublicID pub;
    EXPECT_EQ(pub.UnmarshalText(c.text).Message(), "logid.ParsePublicID" + c.want) << c.text;
    EXPECT_EQ(ParsePrivateID(c.text).error().Message(), "logid.ParsePrivateID" + c.want) << c.text;
    EXPECT_TRUE(priv.IsZero()) << "a failed parse must leave the ID alone";
  }
}

TEST(LogidTest, TextFormsAndOrder) {
  std::string upper = kHex;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  auto id = ParsePrivateID(upper);
  ASSERT_TRUE(id.ok()) << id.error().Message();
  EXPECT_EQ(id->String(), kHex) << "output is always lower case";
  EXPECT_EQ(id->bytes()[0], 0x01);
  std::string buf = "id=";
  id->AppendText(buf);
  EXPECT_EQ(buf, "id=" + kHex);

  auto json = wire::Marshal(*id);
  ASSERT_TRUE(json.ok());
  EXPECT_EQ(*json, "\"" + kHex + "\"");
  PrivateID back;
  ASSERT_FALSE(wire::Unmarshal(*json, &back));
  EXPECT_EQ(back, *id);

  PrivateID zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.Compare(*id), -1);
  EXPECT_EQ(id->Compare(zero), 1);
  EXPECT_EQ(id->Compare(*id), 0);
  EXPECT_TRUE(zero.Less(*id));
}

TEST(LogidTest, PublicIDIsSHA256EvenForZero) {
  EXPECT_EQ(PrivateID().Public().String(), "66687aadf862bd776c8fc18b8e9f8e20089714856ee233b3902a591d0d5f2925");
  EXPECT_FALSE(PrivateID().Public().IsZero());
}

TEST(LogidTest, NewPrivateIDIsShapedLikeACurve25519Key) {
  for (int i = 0; i < 32; ++i) {
    auto id = NewPrivateID();
    ASSERT_TRUE(id.ok());
    EXPECT_EQ(id->bytes()[0] & 0x07, 0);
    EXPECT_EQ(id->bytes()[31] & 0xc0, 0x40);
  }
  EXPECT_NE(NewPrivateID()->String(), NewPrivateID()->String());
}

}  // namespace
}  // namespace halvern::logid
