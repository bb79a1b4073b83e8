#include "types/opt/opt.h"

#include <gtest/gtest.h>

#include <string>

namespace halvern::opt {
namespace {

TEST(BoolTest, StatesAndNormalisation) {
  for (const Bool& unset : {Bool(), Bool("unset")}) {
    EXPECT_EQ(unset.Get(), std::make_pair(false, false)) << unset.String();
    EXPECT_FALSE(unset.EqualBool(true));
    EXPECT_FALSE(unset.EqualBool(false));
    EXPECT_EQ(unset.Normalized(), Bool());
  }
  EXPECT_EQ(NewBool(true).String(), "true");
  EXPECT_EQ(NewBool(true).Normalized(), NewBool(true));
  Bool b;
  b.Set(false);
  EXPECT_EQ(b.String(), "false");
  EXPECT_TRUE(b.EqualBool(false));
  b.Clear();
  EXPECT_EQ(b.String(), "");
  EXPECT_EQ(Bool("yes").Get(), std::make_pair(false, false));
}

TEST(BoolTest, MarshalJSONTable) {
  struct Case {
    std::string in;
    std::string json;  // empty: an error
  };
  for (const Case& c : std::vector<Case>{
           {"", "null"}, {"unset", "null"}, {"true", "true"}, {"false", "false"},
           {"True", ""}, {"yes", ""}, {"tab\there", ""}}) {
    Result<std::string> r = Bool(c.in).MarshalJSON();
    if (c.json.empty()) {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.error().Message(), "invalid opt.Bool value " + Quote(c.in));
    } else {
      ASSERT_TRUE(r.ok()) << c.in;
      EXPECT_EQ(*r, c.json);
    }
  }
  EXPECT_EQ(Bool("tab\there").MarshalJSON().error().Message(),
            "invalid opt.Bool value \"tab\\there\"");
}

TEST(BoolTest, UnmarshalJSONTable) {
  struct Case {
    std::string raw;
    std::string want;  // the Bool's text afterwards
    std::string err;   // expected error text, empty for none
  };
  for (const Case& c : std::vector<Case>{
           {"null", "unset", ""},
           {"true", "true", ""},
           {"false", "false", ""},
           {"\"true\"", "false", R"(invalid opt.Bool value "\"true\"")"},
           {"1", "false", R"(invalid opt.Bool value "1")"},
           {"{}", "false", R"(invalid opt.Bool value "{}")"},
           {"True", "false", R"(invalid opt.Bool value "True")"},
       }) {
    Bool b = NewBool(false);  // a failed read keeps this
    Error err = b.UnmarshalJSON(c.raw);
    EXPECT_EQ(err.Message(), c.err) << c.raw;
    EXPECT_EQ(b.String(), c.want) << c.raw;
  }
}

TEST(BoolTest, EmptyRoundTripsAsUnset) {
  Bool b;
  Bool back = NewBool(true);
  ASSERT_FALSE(back.UnmarshalJSON(*b.MarshalJSON()));
  EXPECT_EQ(back.String(), "unset");
  EXPECT_EQ(back.Normalized(), b);
}

struct Scope {
  static constexpr std::string_view kTypeName = "setting.PolicyScope";
  std::string name;
  std::string String() const { return name; }
  bool Equal(const Scope& o) const { return name == o.name; }
};

TEST(ValueTest, SetClearAndEquality) {
  Value<int> a, b;
  EXPECT_TRUE(a.Equal(b));
  EXPECT_EQ(a.GetOk(), std::make_pair(0, false));
  b.Set(0);
  EXPECT_FALSE(a.Equal(b));  // set to the zero value still differs from unset
  EXPECT_FALSE(b.Equal(a));
  a = ValueOf(0);
  EXPECT_TRUE(a.Equal(b));
  a.Clear();
  EXPECT_FALSE(a.IsSet());

  EXPECT_TRUE(ValueOf(Scope{"device"}).Equal(ValueOf(Scope{"device"})));
  EXPECT_FALSE(ValueOf(Scope{"device"}).Equal(ValueOf(Scope{"user"})));
}

TEST(ValueTest, StringNamesTheTypeWhenUnset) {
  EXPECT_EQ(Value<Scope>().String(), "(empty[setting.PolicyScope])");
  EXPECT_EQ(ValueOf(Scope{"user"}).String(), "user");
  EXPECT_EQ(ValueOf(42).String(), "42");
  EXPECT_EQ(Value<std::string>().String(), "(empty[string])");
}

}  // namespace
}  // namespace halvern::opt
