#include "base/ascii.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/hex.h"

namespace halvern {
namespace {

TEST(AsciiTest, Trim) {
  struct Case {
    std::string_view in, cutset, left, right, both;
  };
  const Case cases[] = {
      {"", " ", "", "", ""},
      {"   ", " ", "", "", ""},
      {" \ta b\t ", " \t", "a b\t ", " \ta b", "a b"},
      {"\r\nx\r\n", " \t", "\r\nx\r\n", "\r\nx\r\n", "\r\nx\r\n"},  // only the cutset goes
      {",:v:,", ",:", "v:,", ",:v", "v"},
      {std::string_view("\0x\0", 3), " ", std::string_view("\0x\0", 3), std::string_view("\0x\0", 3),
       std::string_view("\0x\0", 3)},  // NUL is not in a cutset that does not name it
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ascii::TrimLeft(c.in, c.cutset), c.left) << c.in;
    EXPECT_EQ(ascii::TrimRight(c.in, c.cutset), c.right) << c.in;
    EXPECT_EQ(ascii::Trim(c.in, c.cutset), c.both) << c.in;
  }
}

TEST(AsciiTest, SpaceIsTheSixAsciiSpacesOnly) {
  EXPECT_EQ(ascii::TrimSpace(" \t\n\v\f\rword \t\n\v\f\r"), "word");
  // NUL, NEL and NBSP (as bytes and as UTF-8) stay.
  for (std::string_view s : {std::string_view("\0a", 2), std::string_view("\x85" "a"), std::string_view("\xa0" "a"),
                             std::string_view("\xc2\xa0" "a")}) {
    EXPECT_EQ(ascii::TrimSpace(s), s);
  }
}

TEST(AsciiTest, CaseFoldsOnlyAsciiLetters) {
  EXPECT_EQ(ascii::Lower("Content-TYPE: X@[`{"), "content-type: x@[`{");
  EXPECT_EQ(ascii::Lower("\xc3\x84\xc3\x96 \xc4"), "\xc3\x84\xc3\x96 \xc4");  // UTF-8 and Latin-1 bytes untouched

  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const Case cases[] = {
      {"", "", true},
      {"Upgrade", "uPGRADE", true},
      {"Upgrade", "Upgrades", false},
      {"@", "`", false},  // 0x40 and 0x60 differ by the case bit but are not letters
      {"[", "{", false},
      {"\xc3\x84", "\xc3\xa4", false},  // Ä and ä: not ASCII
      {"\xc4", "\xc4", true},
  };
  for (const Case& c : cases) EXPECT_EQ(ascii::EqualFold(c.a, c.b), c.equal) << c.a << " vs " << c.b;
}

TEST(HexTest, EncodesEveryByteAsTwoLowerCaseDigits) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  const std::string hex = HexEncode(all);
  ASSERT_EQ(hex.size(), 512u);
  EXPECT_EQ(hex.substr(0, 6), "000102");
  EXPECT_EQ(hex.substr(2 * 0x7e, 8), "7e7f8081");  // the sign bit of char does not matter
  EXPECT_EQ(hex.substr(506), "fdfeff");
  for (int i = 0; i < 256; ++i) EXPECT_EQ(HexValue(hex[2 * i]) * 16 + HexValue(hex[2 * i + 1]), i);

  std::string out = "id=";
  AppendHex(out, std::span<const uint8_t>());
  AppendHex(out, std::vector<uint8_t>{0xde, 0xad});
  EXPECT_EQ(out, "id=dead");
}

}  // namespace
}  // namespace halvern
