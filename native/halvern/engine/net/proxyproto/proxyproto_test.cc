/*
 * Runs one table of headers through Format and compares the exact bytes, or expects an error where
 * the wanted text is empty.
 */
#include "net/proxyproto/proxyproto.h"

#include <gtest/gtest.h>

namespace halvern::proxyproto {
namespace {

// Dereferences the result unchecked, so s must be a valid address and port.
netip::AddrPort AP(const char* s) { return *netip::ParseAddrPort(s); }

TEST(ProxyProtoTest, Formats) {
  struct Case {
    int version;
    const char* src;
    const char* dst;
    std::string want;  // empty: an error
  };
  const std::string sig(kSignatureV2, kSignatureV2Len);
  // In the binary rows, port 258 is 0x0102 and appears as bytes 01 02, which pins the byte order.
  // Those strings hold zero bytes, so they are built with explicit lengths; a plain literal would
  // stop at the first zero.
  const Case cases[] = {
      {1, "100.64.1.2:41000", "100.64.0.1:8080", "PROXY TCP4 100.64.1.2 100.64.0.1 41000 8080\r\n"},
      {1, "[::ffff:1.2.3.4]:5", "127.0.0.1:80", "PROXY TCP4 1.2.3.4 127.0.0.1 5 80\r\n"},
      {1, "[fd7a:115c:a1e0::1]:443", "[::1]:80", "PROXY TCP6 fd7a:115c:a1e0::1 ::1 443 80\r\n"},
      {2, "1.2.3.4:258", "5.6.7.8:80",
       sig + std::string("\x21\x11\x00\x0c\x01\x02\x03\x04\x05\x06\x07\x08\x01\x02\x00\x50", 16)},
      {2, "[::1]:1", "[::2]:2",
       sig + std::string("\x21\x21\x00\x24", 4) + std::string(15, '\0') + "\x01" + std::string(15, '\0') + "\x02" +
           std::string("\x00\x01\x00\x02", 4)},
      {3, "1.2.3.4:1", "5.6.7.8:2", ""},
      {0, "1.2.3.4:1", "5.6.7.8:2", ""},
      {1, "1.2.3.4:1", "[::1]:2", ""},
  };
  for (const Case& c : cases) {
    auto got = Format({.version = c.version, .src = AP(c.src), .dst = AP(c.dst)});
    if (c.want.empty()) {
      EXPECT_FALSE(got.ok()) << c.version << " " << c.src;
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.version << " " << c.src;
  }
  EXPECT_EQ(Format({.version = 3, .src = AP("1.2.3.4:1"), .dst = AP("5.6.7.8:2")}).error().Message(),
            "proxyproto: unknown version 3");
  // The addresses are left at their defaults, which are invalid, so a good version alone isn't
  // enough.
  EXPECT_FALSE(Format({.version = 1}).ok());
}

}  // namespace
}  // namespace halvern::proxyproto
