/*
 * Checks the choice of form and the answers the chosen form gives. The first test pins hand-picked
 * sets to their expected form, with addresses that must and must not match. The second compares
 * random sets with a plain loop over Prefix::Contains, whichever form was picked, so a change to
 * the thresholds in FormFor breaks the first test but not the second.
 */
#include "net/ipset/ipset.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace halvern::ipset {
namespace {

using internal::Form;
using netip::MustParseAddr;
using netip::MustParsePrefix;

std::vector<netip::Prefix> Prefixes(std::initializer_list<std::string_view> texts) {
  std::vector<netip::Prefix> out;
  for (auto t : texts) out.push_back(MustParsePrefix(t));
  return out;
}

TEST(ContainsIPFuncTest, FormsAndAnswers) {
  struct Case {
    std::vector<netip::Prefix> set;
    Form form;
    // Addresses the built function must accept, and ones it must refuse.
    std::vector<std::string_view> in, out;
  };
  // The sets sit on both sides of the boundaries: seven single addresses stay a hash set, while
  // six and a /24 become a table. The refused addresses cover IPv4-mapped and zoned forms of
  // addresses that would match without the mapping or the zone.
  const Case cases[] = {
      {{}, Form::kNone, {}, {"0.0.0.0", "::", "100.64.0.1"}},
      {Prefixes({"100.64.0.1/32"}), Form::kOneAddr, {"100.64.0.1"}, {"100.64.0.2", "::ffff:100.64.0.1"}},
      {Prefixes({"100.64.0.1/32", "fd7a::1/128"}), Form::kTwoAddrs, {"100.64.0.1", "fd7a::1"}, {"fd7a::1%eth0"}},
      {Prefixes({"1.0.0.1/32", "1.0.0.2/32", "1.0.0.3/32", "1.0.0.4/32", "1.0.0.5/32", "1.0.0.6/32", "::7/128"}),
       Form::kAddrSet,
       {"1.0.0.6", "::7"},
       {"1.0.0.7", "::ffff:1.0.0.1"}},
      {Prefixes({"10.0.0.0/8"}), Form::kOnePrefix, {"10.1.2.3"}, {"11.0.0.0", "::ffff:10.1.2.3"}},
      {Prefixes({"10.0.0.0/8", "fe80::/10"}), Form::kPrefixScan, {"10.0.0.1", "fe80::1"}, {"fe80::1%eth0", "9.9.9.9"}},
      {Prefixes({"1.0.0.1/32", "1.0.0.2/32", "1.0.0.3/32", "1.0.0.4/32", "1.0.0.5/32", "1.0.0.6/32", "2.0.0.0/24"}),
       Form::kPrefixTable,
       {"1.0.0.5", "2.0.0.255"},
       {"2.0.1.0", "1.0.0.7", "::ffff:2.0.0.1"}},
      {Prefixes({"0.0.0.0/0", "::/0", "1.0.0.0/8", "2.0.0.0/8", "3.0.0.0/8", "4.0.0.0/8", "5.0.0.0/8"}),
       Form::kPrefixTable,
       {"255.255.255.255", "ffff::1", "::"},
       {"fe80::1%eth0"}},
  };
  for (const Case& c : cases) {
    const std::string what = testing::PrintToString(c.set.size()) + " prefixes";
    EXPECT_EQ(internal::FormFor(c.set), c.form) << what;
    std::vector<netip::Prefix> set = c.set;
    const ContainsIPFunc f = NewContainsIPFunc(set);
    set.clear();  // the test keeps its own copy
    for (auto a : c.in) EXPECT_TRUE(f(MustParseAddr(a))) << what << " " << a;
    for (auto a : c.out) EXPECT_FALSE(f(MustParseAddr(a))) << what << " " << a;
    EXPECT_FALSE(f(netip::Addr())) << what;
  }
}

// Every form must answer as a plain scan of Prefix::Contains does.
TEST(ContainsIPFuncTest, AgreesWithLinearScanOnRandomSets) {
  // A fixed seed makes the rounds repeat, so a reported round number can be reproduced.
  std::mt19937_64 rng(7);
  auto random_addr = [&](bool v6) {
    if (!v6) return netip::Addr::From4({10, static_cast<uint8_t>(rng() % 4), static_cast<uint8_t>(rng()),
                                        static_cast<uint8_t>(rng())});
    std::array<uint8_t, 16> b{0xfd, 0x7a};
    b[14] = static_cast<uint8_t>(rng() % 4);
    b[15] = static_cast<uint8_t>(rng());
    return netip::Addr::From16(b);
  };
  for (int round = 0; round < 300; ++round) {
    std::vector<netip::Prefix> set;
    // 0 to 19 prefixes, which spans the empty set, the scan and the table.
    const int n = static_cast<int>(rng() % 20);
    for (int i = 0; i < n; ++i) {
      const bool v6 = rng() % 2;
      // IPv6 lengths run from 112 to 128 and IPv4 lengths from 16 to 32, so single addresses occur
      // among wider prefixes.
      const int bits = v6 ? 112 + static_cast<int>(rng() % 17) : 16 + static_cast<int>(rng() % 17);
      set.push_back(random_addr(v6).Prefix(bits).value());
    }
    const ContainsIPFunc f = NewContainsIPFunc(set);
    for (int i = 0; i < 200; ++i) {
      const netip::Addr a = random_addr(rng() % 2);
      bool want = false;
      for (const auto& p : set) want = want || p.Contains(a);
      ASSERT_EQ(f(a), want) << "round " << round << " addr " << a.String();
    }
  }
}

}  // namespace
}  // namespace halvern::ipset
