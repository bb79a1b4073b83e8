#include "net/netio/dialer.h"

#include <gtest/gtest.h>

#include <string>

namespace halvern::netio {
namespace {

TEST(DialerTest, ResolvesNamesAndKeepsToTheFamily) {
  auto ln = ListenTCP(netip::MustParseAddrPort("127.0.0.1:0"));
  ASSERT_TRUE(ln.ok()) << ln.error().Message();
  const std::string port = std::to_string((*ln)->LocalAddr().ip.port());

  auto c = Dialer{.keep_alive = kSecond}.DialContext(Background(), "tcp4", "localhost:" + port);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ((*c)->RemoteAddr().ip.String(), "127.0.0.1:" + port);

  struct Case {
    const char *network, *address, *error;
  } cases[] = {
      {"tcp6", "127.0.0.1:1", "dial tcp6 127.0.0.1:1: address 127.0.0.1: no suitable address"},
      {"tcp", "127.0.0.1:http", "dial tcp 127.0.0.1:http: invalid port"},
      {"udp", "127.0.0.1:1", "dial udp: unknown network"},
      {"tcp", "127.0.0.1", "address 127.0.0.1: missing port in address"},
  };
  for (const Case& tc : cases) {
    auto r = Dialer{}.DialContext(Background(), tc.network, tc.address);
    ASSERT_FALSE(r.ok()) << tc.address;
    EXPECT_EQ(r.error().Message(), tc.error);
  }
}

}  // namespace
}  // namespace halvern::netio
