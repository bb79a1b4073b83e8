/*
 * Checks how keys find their values in a Context: by the identity of the key, then by the exact
 * type stored. Named keys, their copies and zero keys are each set on a child of the background
 * context and read back. The small structs stand for caller types with a fixed printed name.
 */
#include "util/ctxkey/ctxkey.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

namespace halvern::ctxkey {
namespace {

// kTypeName is the text a key of this type prints when it has no name of its own.
struct RequestID {
  static constexpr std::string_view kTypeName = "qvweb.RequestID";
  std::string id;
};

// The explicit bool conversion lets IsZero recognise an empty function, so New stores no default
// for it.
struct LogFn {
  static constexpr std::string_view kTypeName = "logger.Logf";
  std::function<void()> f;
  explicit operator bool() const { return static_cast<bool>(f); }
};

TEST(KeyTest, DefaultUntilSetEvenWithZero) {
  auto max_size = New<int64_t>("httpbody.maxSize", 1048576);
  auto [v, ok] = max_size.ValueOk(Background());
  EXPECT_EQ(v, 1048576);
  EXPECT_FALSE(ok);
  Context c = max_size.WithValue(Background(), 0);
  // The stored 0 wins over the default 1048576, and true tells it apart from an unset key.
  EXPECT_EQ(max_size.ValueOk(c), std::make_pair(int64_t{0}, true));
  EXPECT_EQ(max_size.String(), "httpbody.maxSize");

  auto reason = New<std::string>("X-Corvane-Reason", "");
  EXPECT_EQ(reason.ValueOk(Background()), std::make_pair(std::string(), false));
}

TEST(KeyTest, KeysWithEqualNamesAreDistinct) {
  auto a = New<std::string>("same", "");
  auto b = New<std::string>("same", "");
  Context c = a.WithValue(Background(), "from a");
  EXPECT_EQ(a.Value(c), "from a");
  EXPECT_FALSE(b.ValueOk(c).second);
  // A copy shares the name_ pointer, and that address is the context key.
  auto a_copy = a;
  EXPECT_EQ(a_copy.Value(c), "from a");
}

TEST(KeyTest, ZeroKeysOfOneTypeShareASlot) {
  Key<RequestID> k1, k2;
  Context c = k1.WithValue(Background(), RequestID{"r1"});
  EXPECT_EQ(k2.Value(c).id, "r1");
  EXPECT_EQ(k1.String(), "qvweb.RequestID");
  // A zero key of another type does not see it.
  EXPECT_FALSE(Key<std::string>().ValueOk(c).second);
}

TEST(KeyTest, TypeMustMatchExactly) {
  // A value of another type stored under the zero key's slot is not taken.
  Context c = WithValue(Background(), &ctxkey_internal::kZeroKeyTag<int64_t>, std::any(int32_t{1}));
  // The slot is found, but it holds an int32_t, so the type check fails and the zero value comes
  // back with false.
  EXPECT_EQ(Key<int64_t>().ValueOk(c), std::make_pair(int64_t{0}, false));

  auto n = New<int64_t>("n", 7);
  Context c2 = n.WithValue(Background(), 3);
  Context masked = Key<int32_t>().WithValue(c2, 5);
  EXPECT_EQ(n.Value(masked), 3);  // found through the parent chain
}

TEST(KeyTest, EmptyNameUsesTheTypeName) {
  auto logf = New<LogFn>("", LogFn{});
  EXPECT_EQ(logf.String(), "logger.Logf");
  EXPECT_FALSE(logf.Value(Background()));  // a null default is not stored
  EXPECT_EQ(Sprintf("%v", logf), "logger.Logf");
}

}  // namespace
}  // namespace halvern::ctxkey
