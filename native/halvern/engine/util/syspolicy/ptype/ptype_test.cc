/*
 * Checks the text forms of both policy value types in each direction, including an out-of-range
 * value, empty text and wrong letter case.
 */
#include "util/syspolicy/ptype/ptype.h"

#include <gtest/gtest.h>

namespace halvern::ptype {
namespace {

TEST(PreferenceOptionTest, TextForms) {
  EXPECT_EQ(kShowChoiceByPolicy.String(), "user-decides");
  EXPECT_EQ(kNeverByPolicy.MarshalText(), "never");
  EXPECT_EQ(kAlwaysByPolicy.String(), "always");
  EXPECT_EQ(PreferenceOption(9).String(), "user-decides");
  struct Case {
    const char* text;
    PreferenceOption want;
  };
  for (Case c : {Case{"never", kNeverByPolicy}, Case{"always", kAlwaysByPolicy}, Case{"Always", kShowChoiceByPolicy},
                 Case{"user-decides", kShowChoiceByPolicy}, Case{"", kShowChoiceByPolicy}}) {
    // Starts from a value other than the default, so the cases that want user-decides prove that
    // parsing overwrites the old value.
    PreferenceOption p = kNeverByPolicy;
    p.UnmarshalText(c.text);
    EXPECT_EQ(p, c.want) << c.text;
  }
}

TEST(VisibilityTest, TextForms) {
  EXPECT_EQ(kHiddenByPolicy.String(), "hide");
  EXPECT_EQ(kVisibleByPolicy.MarshalText(), "show");
  EXPECT_EQ(Visibility().String(), "show");
  Visibility v;
  v.UnmarshalText("hide");
  EXPECT_EQ(v, kHiddenByPolicy);
  // v is hidden at this point, so this shows that unmatched text resets it.
  v.UnmarshalText("HIDE");
  EXPECT_EQ(v, kVisibleByPolicy);
  EXPECT_EQ(kHiddenByPolicy.value(), 'h');
}

}  // namespace
}  // namespace halvern::ptype
