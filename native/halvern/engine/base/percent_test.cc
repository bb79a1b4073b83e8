/*
 * Checks PercentDecode on a table of accepted and refused inputs, then the exact error text for a
 * cut-off escape.
 */
#include "base/percent.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace halvern {
namespace {

TEST(PercentDecodeTest, DecodesEscapesAndRefusesMalformedOnes) {
  struct Case {
    std::string_view in;
    std::optional<std::string_view> want;  // none: refused
  };
  using namespace std::literals;
  // The sv suffix keeps the zero byte; a plain literal would convert to an empty view.
  for (const Case& c : {Case{"", ""}, Case{"a+b%2Bc", "a+b+c"}, Case{"%2f%2F", "//"}, Case{"%00", "\0"sv},
                        Case{"%e4%b8%ad", "\xe4\xb8\xad"}, Case{"%", {}}, Case{"ab%4", {}}, Case{"%zz", {}},
                        Case{"%4g", {}}}) {
    Result<std::string> got = PercentDecode(c.in);
    if (!c.want) {
      EXPECT_FALSE(got.ok()) << c.in;
      continue;
    }
    // Stops the test here on an error, since *got would then fail its own check.
    ASSERT_TRUE(got.ok()) << c.in;
    EXPECT_EQ(*got, *c.want) << c.in;
  }
  EXPECT_EQ(PercentDecode("ab%4").error().Message(), "invalid URL escape \"%4\"");
}

}  // namespace
}  // namespace halvern
