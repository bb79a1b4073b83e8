#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/netio/pipe.h"
#include "net/netutil/conns.h"
#include "net/netutil/routes.h"

namespace halvern::netutil {
namespace {

std::string Texts(const std::vector<netip::Prefix>& v) {
  std::string out;
  for (const auto& p : v) out += (out.empty() ? "" : " ") + p.String();
  return out;
}

TEST(RoutesTest, CalcAdvertiseRoutes) {
  struct Case {
    const char* routes;
    bool advertise_default;
    const char* want;  // the sorted list, or the error text
    bool ok;
  };
  const Case cases[] = {
      {"10.0.0.0/8,192.168.1.0/24,10.0.0.0/8", false, "10.0.0.0/8 192.168.1.0/24", true},
      {"192.168.1.0/24,2001:db8::/32,10.0.0.0/24", false, "10.0.0.0/24 192.168.1.0/24 2001:db8::/32", true},
      {"", true, "0.0.0.0/0 ::/0", true},
      {"", false, "", true},
      {"0.0.0.0/0,::/0,10.0.0.0/8", false, "0.0.0.0/0 ::/0 10.0.0.0/8", true},
      {"10.0.0.1/8", false, "10.0.0.1/8 has non-address bits set; expected 10.0.0.0/8", false},
      {"10.0.0.1", false, "\"10.0.0.1\" is not a valid IP address or CIDR prefix", false},
      {"10.0.0.0/8,", false, "\"\" is not a valid IP address or CIDR prefix", false},
      {"10.0.0.0/8, 10.1.0.0/16", false, "\" 10.1.0.0/16\" is not a valid IP address or CIDR prefix", false},
      {"0.0.0.0/0", false,
       "0.0.0.0/0 advertised without its IPv6 counterpart, please also advertise ::/0", false},
      {"::/0", true, "::/0 advertised without its IPv4 counterpart, please also advertise 0.0.0.0/0", false},
      {"fd7a:115c:a1e0:b1a::/64", false, "fd7a:115c:a1e0:b1a::/64 4-in-6 prefix must be at least a /96",
       false},
  };
  for (const Case& c : cases) {
    auto r = CalcAdvertiseRoutes(c.routes, c.advertise_default);
    if (c.ok) {
      ASSERT_TRUE(r.ok()) << c.routes << ": " << r.error().Message();
      EXPECT_EQ(Texts(*r), c.want) << c.routes;
    } else {
      ASSERT_FALSE(r.ok()) << c.routes;
      EXPECT_EQ(r.error().Message(), c.want) << c.routes;
    }
  }
}

TEST(RoutesTest, ValidateViaPrefix) {
  EXPECT_FALSE(ValidateViaPrefix(netip::MustParsePrefix("fd7a:115c:a1e0:b1a:0:ffff:a00:0/120")));
  EXPECT_EQ(ValidateViaPrefix(netip::MustParsePrefix("fd7a:115c:a1e0:b1a:1:0:a00:0/120")).Message(),
            "route fd7a:115c:a1e0:b1a:1:0:a00:0/120 contains invalid site ID 00010000; must be 0xffff or less");
  EXPECT_EQ(ValidateViaPrefix(netip::MustParsePrefix("10.0.0.0/8")).Message(), "10.0.0.0/8 is not a 4-in-6 prefix");
}

TEST(ConnsTest, OneConnListener) {
  auto [a, b] = netio::Pipe(64);
  auto ln = NewOneConnListener(a);
  EXPECT_EQ(ln->LocalAddr().network, "one-conn-listener");
  EXPECT_EQ(ln->LocalAddr().String(), "one-conn-listener");
  auto c = ln->Accept();
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(*c, a);
  EXPECT_TRUE(Is(ln->Accept().error(), netio::ErrEOF()));

  auto closed = NewOneConnListener(b);
  EXPECT_FALSE(closed->Close());
  EXPECT_TRUE(Is(closed->Accept().error(), netio::ErrEOF()));
  // Close does not close the connection.
  ASSERT_TRUE(b->Write("x").ok());
}

TEST(ConnsTest, DrainBufConnReadsBufferedBytesFirst) {
  auto [a, b] = netio::Pipe(64);
  auto c = NewDrainBufConn(a, "abc");
  ASSERT_TRUE(b->Write("def").ok());
  std::string got;
  uint8_t buf[2];
  while (got.size() < 6) {
    auto n = c->Read(buf);
    ASSERT_TRUE(n.ok());
    got.append(reinterpret_cast<char*>(buf), *n);
  }
  EXPECT_EQ(got, "abcdef");
  EXPECT_EQ(NewDrainBufConn(a, ""), a);
}

TEST(ConnsTest, AltConnSplitsStreamAndAddresses) {
  auto [stream, peer] = netio::Pipe(64);
  auto [tcp, tcp_peer] = netio::Pipe(64);
  auto c = NewAltReadWriteCloserConn(stream, tcp);
  ASSERT_TRUE(c->Write("up").ok());
  uint8_t buf[2];
  ASSERT_FALSE(netio::ReadFull(*peer, buf));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 2), "up");
  EXPECT_EQ(c->LocalAddr().String(), tcp->LocalAddr().String());
  EXPECT_FALSE(c->Close());
  EXPECT_TRUE(tcp->Write("still open").ok());
}

}  // namespace
}  // namespace halvern::netutil
