/*
 * Checks SplitHostPort on forms it must split and on forms it must refuse.
 */
#include "net/netio/host_port.h"

#include <gtest/gtest.h>

namespace halvern::netio {
namespace {

TEST(SplitHostPortTest, Forms) {
  auto ok = [](std::string_view s, std::string host, std::string port) {
    auto r = SplitHostPort(s);
    ASSERT_TRUE(r.ok()) << s << ": " << r.error().Message();
    EXPECT_EQ(r->first, host);
    EXPECT_EQ(r->second, port);
  };
  ok("1.2.3.4:80", "1.2.3.4", "80");
  ok("[::1]:443", "::1", "443");
  ok("[fe80::1%eth0]:1", "fe80::1%eth0", "1");
  ok(":80", "", "80");
  // In order: no colon, unbracketed IPv6, no port, text after the bracket, an unclosed bracket, a
  // closing bracket without an opening one.
  for (const char* bad : {"1.2.3.4", "::1:80", "[::1]", "[::1]x:80", "[::1", "a]:80"}) {
    EXPECT_FALSE(SplitHostPort(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace halvern::netio
