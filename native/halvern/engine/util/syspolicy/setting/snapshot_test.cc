/*
 * Pins the exact text, JSON, signatures and merge results of snapshots, and the containment rules
 * of scopes. The snapshot tests build items with the small helpers below, pass them through
 * Snapshot::New with options for the summary, and compare what the printing, JSON, equality and
 * merge functions give back. Expected strings are literal, so a change to key order, quoting or
 * error wording shows up here. The tests share only a constant and the helpers, so they can run in
 * any order.
 */
#include "util/syspolicy/setting/snapshot.h"

#include <gtest/gtest.h>

namespace halvern::setting {
namespace {

const PolicyScope kUserU(kUserSetting, "u", "");

// Makes an item without an error. Leaving out `o` gives it no origin, and it then prints without
// the trailing " - {...}" part.
RawItem Item(RawValue v, std::optional<Origin> o = std::nullopt) { return RawItem(std::move(v), nullptr, o); }

RawValue Str(const char* s) { return RawValue::Of(std::string(s)); }

TEST(SnapshotTest, Text) {
  const Origin mdm(kDeviceScope, "MDM");
  // The items go in as b, a, B, but the map sorts keys by bytes: B (0x42) comes before a (0x61)
  // and b (0x62), which is the order of the printed lines.
  Snapshot::Items items;
  items.emplace(pkey::Key("b"), Item(RawValue::Of(true), mdm));
  // The error text is quoted when printed, so each quote inside it gains a backslash.
  items.emplace(pkey::Key("a"), RawItem(RawValue(), NewErrorText("broken \"x\""), std::nullopt));
  items.emplace(pkey::Key("B"), Item(RawValue::Of(ptype::kHiddenByPolicy)));
  struct Case {
    SnapshotPtr s;
    const char* text;
  };
  // An origin's text wins over the scope's: with kUserU and mdm both given, the scope is User(u),
  // yet the text names MDM (Device). With items and a zero summary there is no heading line at
  // all.
  const Case cases[] = {
      {nullptr, "{Empty}"},
      {Snapshot::New({}), "{Empty}"},
      {Snapshot::New({}, kDeviceScope), "{Empty, Device}"},
      {Snapshot::New({}, mdm), "{Empty, MDM (Device)}"},
      {Snapshot::New({}, Origin(kUserU)), "{Empty, User(u)}"},
      {Snapshot::New({}, kUserU, mdm), "{Empty, MDM (Device)}"},
      {Snapshot::New(items), "B = hide\na = Error{\"broken \\\"x\\\"\"}\nb = true - {MDM (Device)}"},
      {Snapshot::New(items, mdm),
       "{MDM (Device)}\nB = hide\na = Error{\"broken \\\"x\\\"\"}\nb = true - {MDM (Device)}"},
  };
  for (const Case& c : cases) EXPECT_EQ(String(c.s.get()), c.text);
  // An origin sets the scope only when none is set yet; a summary replaces.
  EXPECT_EQ(Summary::Of(kUserU, mdm).Scope(), kUserU);
  EXPECT_EQ(Summary::Of(mdm).Scope(), kDeviceScope);
  EXPECT_EQ(Summary::Of(mdm, Summary()), Summary());
  EXPECT_EQ(Snapshot::New(items)->Keys(), (std::vector<pkey::Key>{pkey::Key("B"), pkey::Key("a"), pkey::Key("b")}));
}

TEST(SnapshotTest, JSONRoundTripsEveryKind) {
  const Origin gpo(kUserU, "GPO");
  Snapshot::Items items;
  items.emplace(pkey::Key("bool"), Item(RawValue::Of(false)));
  // This is 2^64 - 1, which a double cannot hold exactly; reading it through one would change its
  // digits and break the comparison of the JSON texts below.
  items.emplace(pkey::Key("int"), Item(RawValue::Of(uint64_t{18446744073709551615u})));
  items.emplace(pkey::Key("str"), Item(Str("x\ny"), gpo));
  items.emplace(pkey::Key("list"), Item(RawValue::Of(std::vector<std::string>{"a", "b"})));
  items.emplace(pkey::Key("dur"), Item(RawValue::Of(Duration(90 * kMinute))));
  items.emplace(pkey::Key("pref"), Item(RawValue::Of(ptype::kShowChoiceByPolicy)));
  items.emplace(pkey::Key("vis"), Item(RawValue::Of(ptype::kHiddenByPolicy)));
  items.emplace(pkey::Key("err"), RawItem(RawValue(), NewErrorText("denied"), std::nullopt));
  SnapshotPtr s = Snapshot::New(items, kUserU, gpo);

  const std::string js = MarshalJSON(s.get());
  // Each part is searched for on its own, so this check does not depend on the order of the
  // settings.
  for (const char* part : {R"j("dur":{"Value":"1h30m0s"})j", R"j("pref":{"Value":"user-decides"})j",
                           R"j("vis":{"Value":"hide"})j", R"j("int":{"Value":18446744073709551615})j",
                           R"j("Summary":{"Scope":"User(u)","Origin":{"Name":"GPO","Scope":"User(u)"}})j",
                           R"j("err":{"Error":"denied"})j"}) {
    EXPECT_NE(js.find(part), std::string::npos) << part << " in " << js;
  }
  Result<SnapshotPtr> back = UnmarshalSnapshotJSON(js);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  // The JSON texts are compared, not the snapshots with Equal: the duration is read back as a
  // string, and a different kind gives a different signature.
  EXPECT_EQ(MarshalJSON(back->get()), js);
  EXPECT_EQ((*back)->Summary(), s->Summary());
  // Kinds are taken from JSON tokens: the duration comes back as its text.
  EXPECT_EQ((*back)->Get(pkey::Key("dur"))->Value().String(), "1h30m0s");
  EXPECT_EQ((*back)->Get(pkey::Key("list"))->Value().String(), "[a b]");

  EXPECT_EQ(MarshalJSON(nullptr), "{}");
  EXPECT_EQ(MarshalJSON(Snapshot::New({}, kDeviceScope).get()), R"j({"Summary":{"Scope":"Device"}})j");

  struct Bad {
    const char* json;
    const char* err;
  };
  // The inputs fail at different depths: a value, the summary's scope, the Settings member and the
  // document itself. Whole messages are compared, so their wording is fixed here too.
  const Bad bad[] = {
      {R"j({"Settings":{"k":{"Value":{"x":1}}}})j", "unexpected token: {"},
      {R"j({"Summary":{"Scope":"Team"}})j", "\"Team\" is not a valid scope"},
      {R"j({"Settings":[]})j", "snapshot: Settings is not an object"},
      {"[]", "snapshot: want a JSON object, got array"},
  };
  for (const Bad& b : bad) {
    Result<SnapshotPtr> r = UnmarshalSnapshotJSON(b.json);
    ASSERT_FALSE(r.ok()) << b.json;
    EXPECT_EQ(r.error().Message(), b.err);
  }
}

TEST(SnapshotTest, SignatureAndEquality) {
  // The same two items are inserted in opposite orders. The signature must depend on the content
  // only, not on how the map was filled.
  Snapshot::Items ab, ba;
  ab.emplace(pkey::Key("a"), Item(Str("1")));
  ab.emplace(pkey::Key("b"), Item(Str("2")));
  ba.emplace(pkey::Key("b"), Item(Str("2")));
  ba.emplace(pkey::Key("a"), Item(Str("1")));
  SnapshotPtr x = Snapshot::New(ab, kDeviceScope);
  SnapshotPtr y = Snapshot::New(ba, kUserU);
  EXPECT_EQ(x->Sig(), y->Sig());
  EXPECT_TRUE(EqualItems(x.get(), y.get()));
  EXPECT_FALSE(Equal(x.get(), y.get()));
  EXPECT_TRUE(Equal(x.get(), Snapshot::New(ba, kDeviceScope).get()));

  // Any difference in value, kind, error or origin changes the signature.
  const std::vector<RawItem> variants = {
      Item(Str("2")), Item(RawValue::Of(uint64_t{2})), Item(Str("2"), Origin(kDeviceScope)),
      Item(Str("2"), Origin(kDeviceScope, "n")), RawItem(Str("2"), NewErrorText("e"), std::nullopt),
      Item(RawValue::Of(Duration(2))), Item(RawValue::Of(std::vector<std::string>{"2"})), Item(RawValue())};
  // Eight variants give 64 ordered pairs, of which only the 8 with i == j may be equal. The string
  // "2", the number 2 and a duration of 2 would be easy to confuse if the kind were not signed.
  // Both snapshots are built anew, so equality cannot come from comparing an object with itself.
  for (size_t i = 0; i < variants.size(); ++i) {
    for (size_t j = 0; j < variants.size(); ++j) {
      SnapshotPtr p = Snapshot::New({{pkey::Key("k"), variants[i]}});
      SnapshotPtr q = Snapshot::New({{pkey::Key("k"), variants[j]}});
      EXPECT_EQ(EqualItems(p.get(), q.get()), i == j) << i << " vs " << j;
    }
  }
  // Null counts as having no items, so the items are equal; its summary is zero while the other
  // has the scope User(u), so Equal tells them apart.
  EXPECT_TRUE(EqualItems(nullptr, Snapshot::New({}, kUserU).get()));
  EXPECT_FALSE(Equal(nullptr, Snapshot::New({}, kUserU).get()));
}

TEST(SnapshotTest, Merge) {
  const Origin dev_origin(kDeviceScope, "MDM");
  const Origin user_origin(kUserU, "Reg");
  SnapshotPtr device = Snapshot::New(
      {{pkey::Key("common"), Item(Str("device"))}, {pkey::Key("d"), Item(Str("1"))}}, dev_origin);
  SnapshotPtr user =
      Snapshot::New({{pkey::Key("common"), Item(Str("user"))}, {pkey::Key("u"), Item(Str("2"))}}, user_origin);

  SnapshotPtr du = MergeSnapshots(device, user);
  SnapshotPtr ud = MergeSnapshots(user, device);
  // The heading shows that the merged summary has a scope but no origin, since an origin would
  // print in its place.
  EXPECT_EQ(String(du.get()), "{User(u)}\ncommon = device\nd = 1\nu = 2");
  EXPECT_TRUE(Equal(du.get(), ud.get()));

  // An empty second is dropped: the first itself comes back.
  SnapshotPtr empty_user = Snapshot::New({}, kUserU);
  // Comparing shared pointers compares addresses, so an equal copy would not pass.
  EXPECT_EQ(MergeSnapshots(user, Snapshot::New({}, kDeviceScope)), user);
  EXPECT_EQ(MergeSnapshots(device, nullptr), device);
  // An empty narrower snapshot re-labels the broader items without copying.
  SnapshotPtr relabelled = MergeSnapshots(empty_user, device);
  EXPECT_EQ(&relabelled->All(), &device->All());
  // The empty side gives only its scope, User(u); the origin stays that of the device snapshot,
  // where the items come from.
  EXPECT_EQ(relabelled->Summary(), Summary::Of(kUserU, dev_origin));
  EXPECT_EQ(relabelled->Sig(), device->Sig());
}

TEST(ScopeTest, Containment) {
  const PolicyScope profile_p(kProfileSetting, "", "p");
  const PolicyScope user_in_p(kUserSetting, "u", "p");
  const PolicyScope user_v(kUserSetting, "v", "");
  struct Case {
    PolicyScope outer, inner;
    bool contains, strictly;
  };
  // The device scope contains itself, but not strictly. Profile p contains user u only when u's
  // scope names p too. kUserU and user_in_p share the user but are different scopes, so each
  // strictly contains the other.
  const Case cases[] = {
      {kDeviceScope, kDeviceScope, true, false}, {kDeviceScope, kUserU, true, true},
      {kUserU, kDeviceScope, false, false},      {profile_p, user_in_p, true, true},
      {profile_p, kUserU, false, false},         {kUserU, user_in_p, true, true},
      {kUserU, user_v, false, false},            {user_in_p, kUserU, true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Contains(c.outer, c.inner), c.contains) << c.outer.String() << " ⊇ " << c.inner.String();
    EXPECT_EQ(StrictlyContains(c.outer, c.inner), c.strictly) << c.outer.String() << " ⊃ " << c.inner.String();
  }
}

}  // namespace
}  // namespace halvern::setting
