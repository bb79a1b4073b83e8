#include "types/ipproto/ipproto.h"

#include <gtest/gtest.h>

#include "base/sprintf.h"

namespace halvern::ipproto {
namespace {

TEST(ProtoTest, String) {
  const struct {
    uint8_t n;
    const char* want;
  } cases[] = {
      {0, "Unknown"}, {1, "ICMPv4"}, {2, "IGMP"},   {4, "IPProto-4"}, {6, "TCP"},      {17, "UDP"},
      {33, "DCCP"},   {47, "GRE"},   {58, "ICMPv6"}, {99, "QVMP"},     {132, "SCTP"},   {200, "IPProto-200"},
      {255, "Frag"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Proto(c.n).String(), c.want) << int(c.n);
    EXPECT_EQ(Sprintf("%v", Proto(c.n)), c.want);
  }
}

}  // namespace
}  // namespace halvern::ipproto
