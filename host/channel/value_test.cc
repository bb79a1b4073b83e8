#include "host/channel/value.h"

#include <gtest/gtest.h>

namespace velmora::channel {
namespace {

TEST(ValueReaders, TakeTheKindAskedForElseTheDefault) {
  const Value args = Map{{"name", "n1"},   {"port", int64_t{8080}}, {"on", true},
                         {"big", int64_t{1} << 40}, {"neg", int64_t{-2147483648LL}},
                         {"real", 1.5},    {"nothing", nullptr}};
  EXPECT_EQ(Text(args, "name"), "n1");
  EXPECT_EQ(Text(args, "port", "d"), "d");
  EXPECT_EQ(Text(args, "missing", "d"), "d");
  EXPECT_EQ(Int32(args, "port"), 8080);
  EXPECT_EQ(Int32(args, "neg"), -2147483648);
  EXPECT_EQ(Int32(args, "big", 7), 7);  // outside int32 counts as missing
  EXPECT_EQ(Int64(args, "big"), int64_t{1} << 40);
  EXPECT_EQ(Int32(args, "real", 3), 3);
  EXPECT_EQ(Int64(args, "name", 4), 4);
  EXPECT_TRUE(Bool(args, "on"));
  EXPECT_TRUE(Bool(args, "nothing", true));
  EXPECT_FALSE(Bool(args, "port"));
}

TEST(ValueReaders, NonMapArgumentsGiveEveryDefault) {
  for (const Value& args : {Value(), Value("text"), Value(List{Value(1)}), Value(int64_t{5})}) {
    EXPECT_EQ(Text(args, "k", "d"), "d");
    EXPECT_EQ(Int32(args, "k", -1), -1);
    EXPECT_EQ(Int64(args, "k", -1), -1);
    EXPECT_TRUE(Bool(args, "k", true));
  }
}

}  // namespace
}  // namespace velmora::channel
