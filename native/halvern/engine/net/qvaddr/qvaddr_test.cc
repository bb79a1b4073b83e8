/*
 * Pins the address plan as text and checks the helpers at the edges of each range. Two small
 * converters turn lists of texts into prefixes and back, so expected lists can be written as
 * strings and order is compared along with content. Invalid prefixes and IPv4-mapped addresses
 * recur through the tests because several helpers treat them differently from plain IPv4.
 */
#include "net/qvaddr/qvaddr.h"

#include <thread>

#include <gtest/gtest.h>

namespace halvern::qvaddr {
namespace {

using netip::MustParseAddr;
using netip::MustParsePrefix;

// The texts must be valid; an invalid prefix can't be written this way, so tests append Prefix()
// themselves.
std::vector<Prefix> Prefixes(std::initializer_list<std::string_view> texts) {
  std::vector<Prefix> out;
  for (auto t : texts) out.push_back(MustParsePrefix(t));
  return out;
}

std::vector<std::string> Texts(const std::vector<Prefix>& ps) {
  std::vector<std::string> out;
  for (const Prefix& p : ps) out.push_back(p.String());
  return out;
}

TEST(QvaddrTest, Ranges) {
  EXPECT_EQ(CGNATRange().String(), "100.64.0.0/10");
  EXPECT_EQ(ChromeOSVMRange().String(), "100.115.92.0/23");
  EXPECT_EQ(CorvaneServiceIP().String(), "100.100.100.100");
  EXPECT_EQ(CorvaneServiceIPv6().String(), "fd7a:115c:a1e0::53");
  EXPECT_EQ(CorvaneULARange().String(), "fd7a:115c:a1e0::/48");
  EXPECT_EQ(CorvaneViaRange().String(), "fd7a:115c:a1e0:b1a::/64");
  // A single zero group is not shortened to "::".
  EXPECT_EQ(Corvane4To6Range().String(), "fd7a:115c:a1e0:ab12:4843:cd96:6200:0/104");
  EXPECT_EQ(Texts(DefaultRoutes()), (std::vector<std::string>{"0.0.0.0/0", "::/0"}));

  // Concurrent first callers agree on one value.
  const Prefix* seen[4] = {};
  std::vector<std::thread> ts;
  for (auto& s : seen) ts.emplace_back([&s] { s = &Corvane4To6Range(); });
  for (auto& t : ts) t.join();
  for (auto* s : seen) EXPECT_EQ(s, &Corvane4To6Range());
}

TEST(QvaddrTest, Membership) {
  struct Case {
    std::string_view ip;
    bool corvane, corvane4;
  };
  const Case cases[] = {
      {"100.64.0.1", true, true},         {"::ffff:100.64.0.1", true, false}, {"fd7a:115c:a1e0::1", true, false},
      {"100.115.92.5", false, false},     {"100.128.0.1", false, false},      {"fd7a:115c:a1e1::1", false, false},
      {"100.127.255.255", true, true},    {"10.0.0.1", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsCorvaneIP(MustParseAddr(c.ip)), c.corvane) << c.ip;
    EXPECT_EQ(IsCorvaneIPv4(MustParseAddr(c.ip)), c.corvane4) << c.ip;
  }
  EXPECT_FALSE(IsCorvaneIP(Addr()));

  EXPECT_TRUE(PrefixIs4(MustParsePrefix("1.0.0.0/8")));
  // An IPv4-mapped prefix counts as IPv6, and the invalid prefix below belongs to neither family.
  EXPECT_TRUE(PrefixIs6(MustParsePrefix("::ffff:1.0.0.0/104")));
  EXPECT_FALSE(PrefixIs4(Prefix()) || PrefixIs6(Prefix()));

  const auto list = Prefixes({"10.0.0.0/8", "fd00::/8"});
  EXPECT_TRUE(PrefixesContainsIP(list, MustParseAddr("fd00::1")));
  EXPECT_FALSE(PrefixesContainsIP(list, MustParseAddr("::ffff:10.0.0.1")));

  const auto addrs = Prefixes({"10.0.0.1/32", "fd7a:115c:a1e0::5/128", "100.64.0.9/32", "100.64.0.7/32",
                               "fd7a:115c:a1e0::6/128"});
  auto [v4, v6] = FirstCorvaneAddrs(addrs);
  EXPECT_EQ(v4.String(), "100.64.0.9");
  EXPECT_EQ(v6.String(), "fd7a:115c:a1e0::5");
  auto [n4, n6] = FirstCorvaneAddrs(Prefixes({"fd7a:115c:a1e0::5/128"}));
  EXPECT_FALSE(n4.IsValid());
  EXPECT_EQ(n6.String(), "fd7a:115c:a1e0::5");
}

TEST(QvaddrTest, ExitRoutes) {
  // One default route isn't enough for the plural check, which needs both families in whatever
  // order.
  EXPECT_FALSE(ContainsExitRoutes(Prefixes({"0.0.0.0/0"})));
  EXPECT_TRUE(ContainsExitRoutes(Prefixes({"::/0", "10.0.0.0/8", "0.0.0.0/0"})));
  EXPECT_TRUE(ContainsExitRoute(Prefixes({"10.0.0.0/0"})));
  EXPECT_FALSE(IsExitRoute(MustParsePrefix("10.0.0.0/0")));
  EXPECT_TRUE(IsExitRoute(MustParsePrefix("::/0")));

  std::vector<Prefix> plain = Prefixes({"10.0.0.0/8", "192.168.0.0/16"});
  // Moving a vector hands over its buffer, so an unchanged data pointer proves that no elements
  // were copied.
  const Prefix* data = plain.data();
  const std::vector<Prefix> same = WithoutExitRoute(std::move(plain));
  EXPECT_EQ(same.data(), data);  // the list itself, not a copy
  EXPECT_EQ(Texts(WithoutExitRoute(Prefixes({"0.0.0.0/0", "10.0.0.0/8", "::/0"}))),
            std::vector<std::string>{"10.0.0.0/8"});
  std::vector<Prefix> with_invalid = Prefixes({"0.0.0.0/0", "10.0.0.0/8"});
  // The default route forces a rebuild of the list, and that rebuild leaves the invalid prefix out
  // as well.
  with_invalid.push_back(Prefix());
  EXPECT_EQ(Texts(WithoutExitRoute(with_invalid)), std::vector<std::string>{"10.0.0.0/8"});
}

TEST(QvaddrTest, SortAndFilter) {
  std::vector<Prefix> ps = Prefixes({"10.0.0.0/16", "fd00::/8", "10.0.0.0/8", "9.0.0.0/8"});
  ps.push_back(Prefix());
  SortPrefixes(ps);
  // The invalid prefix comes first, IPv4 precedes IPv6, and at the same address the shorter /8
  // precedes the /16.
  EXPECT_EQ(Texts(ps), (std::vector<std::string>{"invalid Prefix", "9.0.0.0/8", "10.0.0.0/8", "10.0.0.0/16",
                                                 "fd00::/8"}));
  EXPECT_EQ(Texts(FilterPrefixesCopy(ps, PrefixIs4)), (std::vector<std::string>{"9.0.0.0/8", "10.0.0.0/8",
                                                                                 "10.0.0.0/16"}));
  EXPECT_TRUE(FilterPrefixesCopy(ps, [](const Prefix&) { return false; }).empty());
}

TEST(QvaddrTest, ViaAndFourToSix) {
  auto via = MapVia(7, MustParsePrefix("10.1.2.0/24"));
  ASSERT_TRUE(via.ok());
  EXPECT_EQ(via->String(), "fd7a:115c:a1e0:b1a:0:7:a01:200/120");
  EXPECT_TRUE(IsViaPrefix(*via));
  // A site ID above 16 bits fills both groups, which shows that none of its 32 bits are lost.
  EXPECT_EQ(MapVia(0xfffffffe, MustParsePrefix("0.0.0.0/0"))->String(), "fd7a:115c:a1e0:b1a:ffff:fffe::/96");
  // Mapped IPv4 is refused like other IPv6; MapVia doesn't unmap its input.
  for (std::string_view bad : {"fd00::/8", "::ffff:10.0.0.0/104"}) {
    EXPECT_EQ(MapVia(7, MustParsePrefix(bad)).error().Message(), "want IPv4 CIDR with a site ID");
  }
  EXPECT_EQ(MapVia(7, Prefix()).error().Message(), "want IPv4 CIDR with a site ID");

  EXPECT_EQ(UnmapVia(MustParseAddr("fd7a:115c:a1e0:b1a:0:7:a01:203")).String(), "10.1.2.3");
  EXPECT_EQ(UnmapVia(MustParseAddr("fd7a:115c:a1e0::1")).String(), "fd7a:115c:a1e0::1");
  // The fourth group is b1b instead of b1a, so this is the neighbouring /64.
  EXPECT_FALSE(IsViaPrefix(MustParsePrefix("fd7a:115c:a1e0:b1b::/64")));

  auto [v4, ok] = Corvane6to4(MustParseAddr("fd7a:115c:a1e0:ab12:4843:cd96:6201:203"));
  EXPECT_TRUE(ok);
  EXPECT_EQ(v4.String(), "100.1.2.3");
  EXPECT_FALSE(Corvane6to4(MustParseAddr("100.1.2.3")).second);
  // The byte before the embedded octets is 63 instead of 62, which already falls outside the /104.
  EXPECT_FALSE(Corvane6to4(MustParseAddr("fd7a:115c:a1e0:ab12:4843:cd96:6301:203")).second);
  EXPECT_FALSE(Corvane6to4(Addr()).second);
}

}  // namespace
}  // namespace halvern::qvaddr
