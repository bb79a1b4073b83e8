/*
 * Checks the views and their JSON forms on small in-memory values, with a two-field record and its
 * view standing in for real record types. Most tests build a view with one of the Of helpers, read
 * it back, then compare its JSON text or decode such text into a fresh view. The recurring concern
 * is that absent and empty stay distinct, and that copies and decoding leave an existing view
 * unchanged. Each test builds its own values, but inside the decoding tests the order matters,
 * because a view can be filled only once.
 */
#include "types/views/views.h"

#include <unordered_map>

#include <gtest/gtest.h>

#include "net/netip/netip.h"
#include "types/views/views_json.h"
#include "types/wire/record.h"

namespace halvern::views {
namespace testrecords {

// BootstrapResolution is optional so that a field view can come out absent as well as empty.
struct Resolver {
  std::string Addr;
  std::optional<std::vector<std::string>> BootstrapResolution;
};
HV_WIRE_DECLARE(Resolver);
// With kOmitEmpty an absent list leaves no key at all, which the JSON text expected in
// ElementViews relies on.
constexpr auto kResolverFields = wire::Fields(HV_WIRE_FIELD(Resolver, Addr),
                                              HV_WIRE_FIELD(Resolver, BootstrapResolution, wire::kOmitEmpty));
HV_WIRE_DEFINE(Resolver, kResolverFields)

}  // namespace testrecords

namespace {

using testrecords::Resolver;

// A record view as the view templates expect it: default construction gives the absent view, and
// it can be made from a shared pointer to a const record. SliceView::At picks its branch by that
// second constructor.
class ResolverView {
 public:
  ResolverView() = default;
  explicit ResolverView(std::shared_ptr<const Resolver> r) : ж_(std::move(r)) {}
  bool Valid() const { return ж_ != nullptr; }
  // Dereferences the pointer unchecked, so callers need Valid() first; the returned reference
  // lives only as long as the record.
  const std::string& Addr() const { return ж_->Addr; }
  Slice<std::string> BootstrapResolution() const {
    // Passes a pointer to the list inside the optional together with the record's owner, so
    // nothing is copied. A nullopt becomes a null pointer, which SliceOf turns into an absent
    // view.
    return SliceOf(ж_, ж_->BootstrapResolution ? &*ж_->BootstrapResolution : nullptr);
  }

 private:
  std::shared_ptr<const Resolver> ж_;
};

// Has the exact signature of MapFn's WrapFn for shared_ptr values. MapFn also calls it with a null
// pointer for a missing key, so it must accept null.
ResolverView ViewOf(const std::shared_ptr<Resolver>& r) { return ResolverView(r); }

TEST(SliceTest, AbsentVersusEmpty) {
  const Slice<int> zero;
  EXPECT_EQ(zero.Len(), 0u);
  EXPECT_TRUE(zero.IsNil());
  int visits = 0;
  zero.All([&](size_t, int) { ++visits; });
  EXPECT_EQ(visits, 0);
  EXPECT_FALSE(zero.AsSlice().has_value());
  EXPECT_EQ(*MarshalJSON(zero), "null");

  const Slice<int> empty = SliceOf(std::vector<int>{});
  EXPECT_FALSE(empty.IsNil());
  ASSERT_TRUE(empty.AsSlice().has_value());
  EXPECT_TRUE(empty.AsSlice()->empty());
  EXPECT_EQ(*MarshalJSON(empty), "[]");
  EXPECT_TRUE(SliceOf(std::optional<std::vector<int>>()).IsNil());

  // SliceEqual compares lengths and elements only, so 0 equals 0 here even though the two views
  // encode differently, as null and [].
  EXPECT_TRUE(SliceEqual(zero, empty));
  EXPECT_FALSE(SliceEqual(SliceOf(std::vector<int>{1, 2}), SliceOf(std::vector<int>{2, 1})));
  EXPECT_TRUE(SliceEqual(SliceOf(std::vector<int>{1, 2}), SliceOf(std::vector<int>{1, 2})));
}

TEST(SliceTest, ReadsAndCopies) {
  const Slice<int> v = SliceOf(std::vector<int>{1, 2, 3, 4});
  EXPECT_EQ(v.At(2), 3);
  EXPECT_TRUE(SliceContains(v, 4));
  EXPECT_FALSE(SliceContains(v, 5));
  int tested = 0;
  EXPECT_TRUE(v.ContainsFunc([&](int x) {
    ++tested;
    return x == 2;
  }));
  EXPECT_EQ(tested, 2);  // stops at the first match

  std::vector<int> seen;
  // The lambda returns bool, so Visit lets it end the walk. Index 0 gives 0 < 1 and goes on; index
  // 1 stores its element first and then returns false, so 2 is still in seen.
  v.All([&](size_t i, int x) {
    seen.push_back(x);
    return i < 1;  // stop after the second element
  });
  EXPECT_EQ(seen, (std::vector<int>{1, 2}));

  std::vector<int> copy = *v.AsSlice();
  copy[0] = 100;
  // appended is {0, 1, 2, 3, 4}, so index 1 is the copy of the view's first element. Overwriting
  // it, like copy[0], must not show through v.
  std::vector<int> appended = v.AppendTo({0});
  appended[1] = 100;
  EXPECT_EQ(v.At(0), 1);
  EXPECT_EQ(appended.size(), 5u);
  int sum = 0;
  for (int x : v) sum += x;
  EXPECT_EQ(sum, 10);
}

TEST(SliceTest, FieldViewKeepsRecordAlive) {
  auto r = std::make_shared<Resolver>();
  r->BootstrapResolution = std::vector<std::string>{"1.1.1.1"};
  const ResolverView view(r);
  const Slice<std::string> field = view.BootstrapResolution();
  // Drops only the test's own handle; view and field still share ownership of the record.
  r.reset();
  EXPECT_EQ(field.Len(), 1u);
  EXPECT_EQ(field.At(0), "1.1.1.1");

  auto absent = std::make_shared<Resolver>();
  EXPECT_TRUE(ResolverView(absent).BootstrapResolution().IsNil());
}

TEST(SliceTest, JSONDecodesOnce) {
  Slice<std::string> v;
  // An Error tests true when it holds a failure, so EXPECT_FALSE means that decoding succeeded.
  EXPECT_FALSE(UnmarshalJSON(R"(["a"])", &v));
  ASSERT_EQ(v.Len(), 1u);
  EXPECT_EQ(v.At(0), "a");
  EXPECT_EQ(UnmarshalJSON(R"(["b"])", &v).Message(), "already initialized");
  EXPECT_EQ(v.At(0), "a");

  Slice<std::string> e;
  EXPECT_FALSE(UnmarshalJSON("[]", &e));
  EXPECT_FALSE(e.IsNil());
  // A present empty list counts as filled. The check comes before the input is looked at, so even
  // null is refused.
  EXPECT_EQ(UnmarshalJSON("null", &e).Message(), "already initialized");

  Slice<std::string> z;
  // Zero bytes and null both succeed without filling z, and the failed decodings below leave it
  // absent too, so one view can serve all these cases.
  EXPECT_FALSE(UnmarshalJSON("", &z));
  EXPECT_TRUE(z.IsNil());
  EXPECT_FALSE(UnmarshalJSON("null", &z));
  EXPECT_TRUE(z.IsNil());
  EXPECT_TRUE(UnmarshalJSON("[1]", &z));  // wrong element type
  EXPECT_TRUE(z.IsNil());
  EXPECT_TRUE(UnmarshalJSON("[", &z));
  EXPECT_TRUE(z.IsNil());

  // Elements with a text form are JSON strings.
  Slice<netip::Prefix> ps;
  EXPECT_FALSE(UnmarshalJSON(R"(["10.0.0.0/8","fd7a:115c:a1e0::/48"])", &ps));
  EXPECT_EQ(*MarshalJSON(ps), R"(["10.0.0.0/8","fd7a:115c:a1e0::/48"])");
  Slice<netip::Prefix> bad;
  // An IPv4 prefix has at most 32 bits, so 33 fails. The parser's message is expected to come
  // through unchanged.
  EXPECT_EQ(UnmarshalJSON(R"(["10.0.0.0/33"])", &bad).Message(),
            R"(netip.ParsePrefix("10.0.0.0/33"): prefix length out of range)");
  EXPECT_TRUE(bad.IsNil());

  // Invalid UTF-8 is replaced, not an encoding failure.
  EXPECT_EQ(*MarshalJSON(SliceOf(std::vector<std::string>{"a\xff"})), R"(["a\ufffd"])");
}

TEST(SliceViewTest, ElementViews) {
  // Records held by value and by reference.
  const auto by_value = SliceOfViews<ResolverView>(std::vector<Resolver>{{"1.1.1.1", {}}, {"8.8.8.8", {}}});
  EXPECT_EQ(by_value.Len(), 2u);
  EXPECT_EQ(by_value.At(1).Addr(), "8.8.8.8");

  // The elements are already shared pointers, and ResolverView can't be built from a pointer to
  // such a pointer. At therefore hands the element itself to the view instead of aliasing into the
  // list.
  std::vector<std::shared_ptr<Resolver>> refs = {std::make_shared<Resolver>(Resolver{"9.9.9.9", {}})};
  const SliceView<std::shared_ptr<Resolver>, ResolverView> by_ref =
      SliceOfViews<ResolverView>(std::move(refs));
  std::vector<std::string> addrs;
  by_ref.All([&](size_t, const ResolverView& r) { addrs.push_back(r.Addr()); });
  EXPECT_EQ(addrs, std::vector<std::string>{"9.9.9.9"});
  EXPECT_EQ(*MarshalJSON(by_ref), R"([{"Addr":"9.9.9.9"}])");

  SliceView<std::shared_ptr<Resolver>, ResolverView> decoded;
  // The null element becomes a null pointer in the list and still counts towards Len().
  EXPECT_FALSE(UnmarshalJSON(R"([{"Addr":"1.0.0.1"},null])", &decoded));
  ASSERT_EQ(decoded.Len(), 2u);
  EXPECT_EQ(decoded.At(0).Addr(), "1.0.0.1");
  EXPECT_FALSE(decoded.At(1).Valid());  // an absent element stays absent
  EXPECT_EQ(UnmarshalJSON("[]", &decoded).Message(), "already initialized");
  // The extra parentheses keep the comma between the template arguments from splitting the macro's
  // argument.
  EXPECT_TRUE((SliceView<Resolver, ResolverView>().IsNil()));
}

TEST(MapTest, GetAndJSON) {
  const Map<std::string, bool> zero;
  EXPECT_TRUE(zero.IsNil());
  EXPECT_FALSE(zero.Get("x"));
  EXPECT_EQ(*MarshalJSON(zero), "null");

  const auto m = MapOf(std::map<std::string, bool>{{"a", true}, {"b", false}});
  EXPECT_EQ(m.Len(), 2u);
  EXPECT_TRUE(m.Get("a"));
  // A stored false and a missing key both read as false; only the second member of the pair tells
  // them apart.
  auto [v, ok] = m.GetOk("b");
  EXPECT_FALSE(v);
  EXPECT_TRUE(ok);
  EXPECT_FALSE(m.GetOk("c").second);
  EXPECT_EQ(*MarshalJSON(m), R"({"a":true,"b":false})");
  EXPECT_EQ(*MarshalJSON(MapOf(std::map<std::string, bool>{})), "{}");

  Map<std::string, bool> d;
  // Map has a map_type, so it isn't a ListView and the early return for empty input doesn't apply;
  // the codec sees the empty text and fails.
  EXPECT_TRUE(UnmarshalJSON("", &d));  // zero bytes are a decoding error for maps
  EXPECT_TRUE(d.IsNil());
  EXPECT_FALSE(UnmarshalJSON("null", &d));
  EXPECT_TRUE(d.IsNil());
  EXPECT_FALSE(UnmarshalJSON(R"({"x":true})", &d));
  EXPECT_TRUE(d.Get("x"));
  EXPECT_EQ(UnmarshalJSON("{}", &d).Message(), "already initialized");

  // Integer keys are written as texts.
  const auto scores = MapOf(std::map<int, double>{{1, 0.5}, {900, 2}});
  EXPECT_EQ(*MarshalJSON(scores), R"({"1":0.5,"900":2})");
  Map<int, double> back;
  EXPECT_FALSE(UnmarshalJSON(*MarshalJSON(scores), &back));
  EXPECT_EQ(back.Get(900), 2.0);
  Map<int, double> badkey;
  // The key x can't be read as an int, so the whole decoding fails.
  EXPECT_TRUE(UnmarshalJSON(R"({"x":1})", &badkey));
}

TEST(MapSliceTest, AbsentAndEmptyLists) {
  using M = std::map<std::string, std::optional<std::vector<int>>>;
  const auto ms = MapSliceOf<int>(M{{"x", std::nullopt}, {"y", std::vector<int>{}}, {"z", std::vector<int>{7}}});
  EXPECT_EQ(ms.Len(), 3u);
  EXPECT_TRUE(ms.Contains("x"));
  EXPECT_FALSE(ms.Contains("w"));
  // Two separate answers: the flag says whether the key exists, IsNil whether its list is absent.
  // x is a present key with an absent list.
  auto [x, xok] = ms.GetOk("x");
  EXPECT_TRUE(xok);
  EXPECT_TRUE(x.IsNil());
  auto [y, yok] = ms.GetOk("y");
  EXPECT_TRUE(yok);
  EXPECT_FALSE(y.IsNil());
  EXPECT_EQ(ms.GetOk("z").first.At(0), 7);
  EXPECT_FALSE(ms.GetOk("w").second);

  const std::optional<M> copy = ms.AsMap();
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(copy->size(), 3u);
  EXPECT_FALSE(copy->at("x").has_value());
  ASSERT_TRUE(copy->at("y").has_value());
  EXPECT_TRUE(copy->at("y")->empty());
  EXPECT_FALSE((MapSlice<std::string, int>().AsMap().has_value()));

  EXPECT_EQ(*MarshalJSON(ms), R"({"x":null,"y":[],"z":[7]})");
  MapSlice<std::string, int> back;
  EXPECT_FALSE(UnmarshalJSON(R"({"x":null,"y":[],"z":[7]})", &back));
  EXPECT_TRUE(back.GetOk("x").first.IsNil());
  EXPECT_FALSE(back.GetOk("y").first.IsNil());

  // The first call gives 1 < 2 and goes on, the second gives 2 < 2 and stops, so the third entry
  // is not visited.
  int walked = 0;
  ms.All([&](const std::string&, const Slice<int>&) { return ++walked < 2; });
  EXPECT_EQ(walked, 2);
}

TEST(MapFnTest, WrapsValues) {
  using M = std::map<int, std::shared_ptr<Resolver>>;
  const auto mf = MapFnOf<ResolverView>(M{{53, std::make_shared<Resolver>(Resolver{"1.1.1.1", {}})}}, &ViewOf);
  auto [v, ok] = mf.GetOk(53);
  EXPECT_TRUE(ok);
  EXPECT_EQ(v.Addr(), "1.1.1.1");
  // For the missing key MapFn wraps a zero value, here a null shared_ptr, so ViewOf returns a view
  // that isn't Valid.
  auto [missing, found] = mf.GetOk(80);
  EXPECT_FALSE(found);
  EXPECT_FALSE(missing.Valid());
  EXPECT_TRUE(mf.Has(53) && mf.Contains(53));
  EXPECT_FALSE(mf.Has(80) || mf.Contains(80));
  EXPECT_EQ(mf.Len(), 1u);
}

TEST(ValuePointerTest, Optional) {
  const ValuePointer<netip::Addr> none;
  EXPECT_FALSE(none.Valid());
  EXPECT_FALSE(none.Get().IsValid());
  EXPECT_FALSE(none.GetOk().second);
  const auto some = ValuePointerOf(std::make_shared<netip::Addr>(netip::MustParseAddr("100.64.0.1")));
  EXPECT_TRUE(some.Valid());
  EXPECT_EQ(some.Get().String(), "100.64.0.1");
  EXPECT_TRUE(some.GetOk().second);
  // A present false differs from no value: Get() returns false for both, and Valid() separates
  // them.
  const ValuePointer<bool> flag = ValuePointerOf(std::make_shared<const bool>(false));
  EXPECT_TRUE(flag.Valid());
  EXPECT_FALSE(flag.Get());
}

TEST(ByteSliceTest, CopiesAndEquality) {
  const ByteSlice<std::string> zero;
  EXPECT_TRUE(zero.Equal(std::string()));
  EXPECT_FALSE(zero.AsSlice().has_value());
  const auto b = ByteSliceOf(std::string("sig"));
  EXPECT_TRUE(b.Equal(std::string("sig")));
  // Equal compares raw bytes, so the container types on the two sides may differ.
  EXPECT_TRUE(b.Equal(std::vector<uint8_t>{'s', 'i', 'g'}));
  EXPECT_FALSE(b.Equal(std::string("si")));
  std::string copy = *b.AsSlice();
  copy[0] = 'x';
  EXPECT_TRUE(b.Equal(std::string("sig")));
  // The argument is the destination, taken by value; the view's bytes go after it.
  EXPECT_EQ(b.AppendTo("pre-"), "pre-sig");
  EXPECT_TRUE(ByteSliceOf(std::vector<uint8_t>{}).Equal(std::string()));
}

}  // namespace
}  // namespace halvern::views
