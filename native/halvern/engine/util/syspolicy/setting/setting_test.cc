/*
 * Checks the text and JSON forms of scopes, origins, raw values and raw items, and the rules for
 * error texts, definitions and platform lists. The round-trip tests build or parse a value, write
 * it out and read it back, which ties each writer to its reader. Expected output and many error
 * messages are compared as exact strings, so a change of wording in the code needs a change here.
 * The tests share no fixture and can run in any order.
 */
#include "util/syspolicy/setting/setting.h"

#include <gtest/gtest.h>

namespace halvern::setting {
namespace {

TEST(PolicyScopeTest, ParseAndPrint) {
  struct Case {
    const char* text;
    Scope kind;
    const char* user;
    const char* profile;
    const char* printed;
  };
  // The printed form can differ from the input: letter case is normalised, and a device level
  // above a user is dropped, so "Device/User(u)" prints as "User(u)". A level may also come
  // without an ID, and an ID may itself contain brackets.
  const Case ok[] = {
      {"Device", kDeviceSetting, "", "", "Device"},
      {"device", kDeviceSetting, "", "", "Device"},
      {"user(alice)", kUserSetting, "alice", "", "User(alice)"},
      {"Profile(p)/User(u)", kUserSetting, "u", "p", "Profile(p)/User(u)"},
      {"Device/User(u)", kUserSetting, "u", "", "User(u)"},
      {"User(a)b", kUserSetting, "a", "", "User(a)"},
      {"Profile/User", kUserSetting, "", "", "User"},
      {"Profile(p1)", kProfileSetting, "", "p1", "Profile(p1)"},
      {"User(a(b))", kUserSetting, "a(b)", "", "User(a(b))"},
  };
  for (const Case& c : ok) {
    PolicyScope s;
    Error err = s.UnmarshalText(c.text);
    // An Error converts to true when it holds a failure, so ASSERT_FALSE means success here and in
    // the tests below.
    ASSERT_FALSE(err) << c.text << ": " << err.Message();
    EXPECT_EQ(s.Kind(), c.kind) << c.text;
    EXPECT_EQ(s.UserID(), c.user) << c.text;
    EXPECT_EQ(s.ProfileID(), c.profile) << c.text;
    EXPECT_EQ(s.String(), c.printed) << c.text;
    // Every valid scope survives writing and parsing.
    PolicyScope again;
    ASSERT_FALSE(again.UnmarshalText(s.MarshalText())) << c.text;
    // Compared with the parsed scope and not with the input text, which need not be in its printed
    // form.
    EXPECT_EQ(again, s) << c.text;
  }
  struct Bad {
    const char* text;
    const char* err;
  };
  // Hierarchy and bracket errors quote the whole text, while an unknown level name is quoted
  // alone: "Profile(p)/Gr(x)" reports just "Gr".
  const Bad bad[] = {
      {"User(u)/Profile(p)", "invalid scope hierarchy: User(u)/Profile(p)"},
      {"Device/Device", "invalid scope hierarchy: Device/Device"},
      {"Device(x)", "the device scope must not have an ID: Device(x)"},
      {"User(x", "\"User(x\" is not a valid scope string"},
      {"Group", "\"Group\" is not a valid scope"},
      {"Profile(p)/Gr(x)", "\"Gr\" is not a valid scope"},
  };
  for (const Bad& b : bad) {
    PolicyScope s;
    Error err = s.UnmarshalText(b.text);
    ASSERT_TRUE(err) << b.text;
    EXPECT_EQ(err.Message(), b.err);
  }
  EXPECT_EQ(PolicyScope(kUserSetting, "u1", "").String(), "User(u1)");
  EXPECT_EQ(DefaultScope(), kDeviceScope);
}

TEST(ScopeDeathTest, UnknownValuesAbort) {
  // This style starts the test binary afresh for each death check instead of continuing in a bare
  // fork, which could hang on a lock held by another thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(Scope(5).String(), "unreachable");
  // 8 is the first number past kDurationValue, so a new type with that value needs a new number
  // here.
  EXPECT_DEATH(Type(8).String(), "unreachable");
}

TEST(OriginTest, TextAndJSON) {
  Origin plain(PolicyScope(kUserSetting, "u", ""));
  Origin named(PolicyScope(kProfileSetting, "", "p"), "MDM");
  EXPECT_EQ(plain.String(), "User(u)");
  EXPECT_EQ(named.String(), "MDM (Profile(p))");
  // The j delimiter is needed because the JSON contains a closing bracket followed by a quote,
  // which would end a plain raw string early.
  EXPECT_EQ(plain.MarshalJSON(), R"j({"Scope":"User(u)"})j");
  EXPECT_EQ(named.MarshalJSON(), R"j({"Name":"MDM","Scope":"Profile(p)"})j");
  Origin back;
  ASSERT_FALSE(back.UnmarshalJSON(named.MarshalJSON()));
  EXPECT_EQ(back, named);
  // The JSON is well formed, so the failure comes from parsing the scope text.
  EXPECT_TRUE(back.UnmarshalJSON(R"j({"Scope":"Team"})j"));
}

TEST(RawValueTest, JSON) {
  struct Case {
    const char* in;
    const char* out;
    const char* text;
  };
  // 18446744073709551615 is the largest unsigned 64-bit number. It would lose digits if it passed
  // through a double. The null row is the one whose output differs from its input.
  const Case cases[] = {
      {R"j("abc")j", R"j("abc")j", "abc"},
      {"42", "42", "42"},
      {"18446744073709551615", "18446744073709551615", "18446744073709551615"},
      {"true", "true", "true"},
      {R"j(["a","b"])j", R"j(["a","b"])j", "[a b]"},
      {"null", "[]", "[]"},
  };
  for (const Case& c : cases) {
    RawValue v;
    Error err = v.UnmarshalJSON(c.in);
    ASSERT_FALSE(err) << c.in << ": " << err.Message();
    EXPECT_TRUE(v.IsSet());
    EXPECT_EQ(v.MarshalJSON(), c.out) << c.in;
    EXPECT_EQ(v.String(), c.text) << c.in;
  }
  for (const char* bad : {"{}", "-1", "1.5", "[1]", "tru", "", "\"unterminated"}) {
    // Starting from a set value proves that a failed read clears it. A fresh value would be unset
    // anyway.
    RawValue v = RawValue::Of(std::string("kept?"));
    EXPECT_TRUE(v.UnmarshalJSON(bad)) << bad;
    EXPECT_FALSE(v.IsSet()) << bad;
  }
  RawValue v;
  EXPECT_EQ(v.UnmarshalJSON("{\"a\":1}").Message(), "unexpected token: {");
  EXPECT_EQ(RawValue().MarshalJSON(), "null");
}

TEST(RawItemTest, TextAndJSON) {
  Origin o(PolicyScope(kUserSetting, "u", ""), "GPO");
  RawItem value(RawValue::Of(uint64_t{7}), nullptr, o);
  EXPECT_EQ(value.String(), "7 - {GPO (User(u))}");
  RawItem failed(RawValue(), NewErrorText("bad \"value\""), std::nullopt);
  EXPECT_EQ(failed.String(), "Error{\"bad \\\"value\\\"\"}");
  EXPECT_EQ(RawItem().String(), "(empty[any])");

  EXPECT_EQ(value.MarshalJSON(), R"j({"Value":7,"Origin":{"Name":"GPO","Scope":"User(u)"}})j");
  EXPECT_EQ(failed.MarshalJSON(), R"j({"Error":"bad \"value\""})j");
  EXPECT_EQ(RawItem().MarshalJSON(), "{}");

  RawItem back;
  ASSERT_FALSE(back.UnmarshalJSON(R"j({"Value":["x"],"Error":"e","Origin":{"Scope":"Device"}})j"));
  // The error takes the place of the value in the text, but the next check shows that the value
  // itself is still held.
  EXPECT_EQ(back.String(), "Error{\"e\"} - {Device}");
  EXPECT_EQ(back.Value().String(), "[x]");
  // Reading into an item already in use must replace it whole. If the old error "e" survived, the
  // text would still begin with Error{"e"}.
  ASSERT_FALSE(back.UnmarshalJSON(value.MarshalJSON()));
  EXPECT_EQ(back.String(), value.String());
  EXPECT_TRUE(back.UnmarshalJSON(R"j({"Value":{}})j"));
}

TEST(ErrorTextTest, MaybeErrorText) {
  EXPECT_EQ(MaybeErrorText(Error()), nullptr);
  // Wrapping with %w keeps the inner error findable, so the wrapped form counts as not configured
  // too.
  EXPECT_EQ(MaybeErrorText(Errorf("reading: %w", ErrNotConfigured())), nullptr);
  EXPECT_EQ(MaybeErrorText(ErrNoSuchKey()), nullptr);
  Error et = Error(NewErrorText("policy broken"));
  auto same = MaybeErrorText(et);
  ASSERT_NE(same, nullptr);
  // The same object is handed back, not a copy with equal text.
  EXPECT_EQ(same.get(), et.impl());
  auto made = MaybeErrorText(ErrTypeMismatch());
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->Message(), "type mismatch");
}

TEST(DefinitionTest, TextEqualityAndMaps) {
  auto a = std::make_shared<const Definition>(pkey::Key("AuthKey"), kDeviceSetting, kStringValue,
                                              PlatformList{"macos"});
  auto a2 = std::make_shared<const Definition>(pkey::Key("AuthKey"), kDeviceSetting, kStringValue,
                                               PlatformList{"windows", "macos"});
  auto a_user = std::make_shared<const Definition>(pkey::Key("AuthKey"), kUserSetting, kStringValue);
  auto all = std::make_shared<const Definition>(pkey::Key("AuthKey"), kDeviceSetting, kStringValue);
  auto b = std::make_shared<const Definition>(pkey::Key("Hide"), kProfileSetting, kVisibilityValue);
  EXPECT_EQ(String(a.get()), "Device(\"AuthKey\", String)");
  EXPECT_EQ(String(nullptr), "(nil)");
  // The two differ in platforms alone, which Equal does not compare. That is what lets
  // DefinitionMapOf merge them.
  EXPECT_TRUE(Equal(a.get(), a2.get()));
  EXPECT_FALSE(Equal(a.get(), a_user.get()));
  EXPECT_FALSE(Equal(a.get(), nullptr));
  EXPECT_TRUE(Equal(nullptr, nullptr));

  // Three definitions give two entries, since a and a2 share a key. Their platforms {macos} and
  // {windows, macos} become {macos, windows}.
  Result<DefinitionMap> m = DefinitionMapOf({a, b, a2});
  ASSERT_TRUE(m.ok()) << m.error().Message();
  EXPECT_EQ(m->size(), 2u);
  EXPECT_EQ(m->at(pkey::Key("AuthKey"))->Platforms().Names(), (std::vector<std::string>{"macos", "windows"}));
  EXPECT_EQ(a->Platforms().Names(), std::vector<std::string>{"macos"});  // inputs unchanged

  m = DefinitionMapOf({a, all});
  ASSERT_TRUE(m.ok());
  // An empty list means every platform, so merging with one must widen the result to empty and not
  // keep macos.
  EXPECT_TRUE(m->at(pkey::Key("AuthKey"))->Platforms().Names().empty());

  m = DefinitionMapOf({a, a_user});
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().Message(), "duplicate policy definition: \"AuthKey\"");

  // Expects the registry without an override, so no ScopedDefinitionsForTest may be alive at this
  // point.
  Result<std::vector<std::shared_ptr<const Definition>>> defs = Definitions();
  ASSERT_TRUE(defs.ok());
  EXPECT_TRUE(defs->empty());
}

TEST(PlatformListTest, HasCurrentAndMerge) {
  EXPECT_TRUE(PlatformList{}.HasCurrent());
  // Holds only when the tests run on Linux, where the upper-case entry must match regardless of
  // case.
  EXPECT_TRUE((PlatformList{"windows", "LINUX"}.HasCurrent()));
  EXPECT_FALSE((PlatformList{"windows", "macos"}.HasCurrent()));
  PlatformList l{"b", "a"};
  l.MergeFrom(PlatformList{"a", "A", "c"});
  // Merging is case-sensitive, unlike HasCurrent: "A" and "a" both stay, with upper case sorted
  // first, while the repeated "a" collapses.
  EXPECT_EQ(l.Names(), (std::vector<std::string>{"A", "a", "b", "c"}));
  PlatformList every;
  // A list that already covers every platform must not be narrowed to x.
  every.MergeFrom(PlatformList{"x"});
  EXPECT_TRUE(every.Names().empty());
}

TEST(TypeTest, Names) {
  EXPECT_EQ(kInvalidValue.String(), "Invalid");
  EXPECT_EQ(kPreferenceOptionValue.String(), "PreferenceOption");
  EXPECT_EQ(kDurationValue.String(), "Duration");
  // The expected text includes the JSON quotes, which RawValue::MarshalJSON relies on.
  EXPECT_EQ(MarshalDurationAsUnits(kHour + 2 * kMinute + 3 * kSecond), "\"1h2m3s\"");
  EXPECT_EQ(MarshalDurationAsUnits(1500 * kMillisecond), "\"1.5s\"");
}

}  // namespace
}  // namespace halvern::setting
