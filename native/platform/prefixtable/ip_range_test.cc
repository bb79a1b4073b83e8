/*
 * The split of ranges into prefixes is checked twice: against written-out edge cases, and against
 * Python over thousands of generated ranges, which pass through a file to one script and are
 * compared line by line. The set tests then build sets from overlapping, adjacent and removed
 * pieces and compare the ranges, prefixes and membership answers that come out. Lists of prefixes
 * are compared as joined text, so their order counts too.
 */
#include "platform/prefixtable/ip_range.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/basetest/temp_dir.h"
#include "platform/prefixtable/ip_set.h"

namespace halvern::prefixtable {
namespace {

using netip::Addr;
using netip::MustParseAddr;
using netip::MustParsePrefix;
using netip::Prefix;

IPRange Range(const char* from, const char* to) { return IPRange(MustParseAddr(from), MustParseAddr(to)); }

std::string Join(const std::vector<Prefix>& ps) {
  std::string out;
  for (const auto& p : ps) out += (out.empty() ? "" : " ") + p.String();
  return out;
}

TEST(IPRangeTest, CoveringPrefixes) {
  const struct {
    IPRange r;
    const char* want;
  } cases[] = {
      {Range("10.0.0.0", "10.0.0.0"), "10.0.0.0/32"},
      {Range("10.0.0.1", "10.0.0.6"), "10.0.0.1/32 10.0.0.2/31 10.0.0.4/31 10.0.0.6/32"},
      {Range("0.0.0.0", "255.255.255.255"), "0.0.0.0/0"},
      {Range("255.255.255.255", "255.255.255.255"), "255.255.255.255/32"},
      {Range("0.0.0.1", "255.255.255.255"),
       "0.0.0.1/32 0.0.0.2/31 0.0.0.4/30 0.0.0.8/29 0.0.0.16/28 0.0.0.32/27 0.0.0.64/26 0.0.0.128/25 "
       "0.0.1.0/24 0.0.2.0/23 0.0.4.0/22 0.0.8.0/21 0.0.16.0/20 0.0.32.0/19 0.0.64.0/18 0.0.128.0/17 "
       "0.1.0.0/16 0.2.0.0/15 0.4.0.0/14 0.8.0.0/13 0.16.0.0/12 0.32.0.0/11 0.64.0.0/10 0.128.0.0/9 "
       "1.0.0.0/8 2.0.0.0/7 4.0.0.0/6 8.0.0.0/5 16.0.0.0/4 32.0.0.0/3 64.0.0.0/2 128.0.0.0/1"},
      {Range("::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"), "::/0"},
      {Range("::", "7fff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"), "::/1"},
      {Range("fd7a::ffff", "fd7a::1:0"), "fd7a::ffff/128 fd7a::1:0/128"},
      {Range("fe80::1%eth0", "fe80::1"), "fe80::1/128"},
      // Invalid: families differ (a mapped address is IPv6), reversed, missing ends.
      {Range("1.2.3.4", "::ffff:1.2.3.5"), ""},
      {Range("10.0.0.2", "10.0.0.1"), ""},
      {IPRange(Addr(), MustParseAddr("1.2.3.4")), ""},
      {IPRange(), ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Join(c.r.Prefixes()), c.want) << c.r.String();
    // A valid range holds at least one address and so yields at least one prefix; an empty `want`
    // therefore marks the invalid rows.
    EXPECT_EQ(c.r.IsValid(), *c.want != '\0') << c.r.String();
  }
  EXPECT_EQ(Range("10.0.0.1", "10.0.0.6").String(), "10.0.0.1-10.0.0.6");
  EXPECT_EQ(IPRange().String(), "invalid IPRange");
  EXPECT_EQ(IPRange::FromPrefix(MustParsePrefix("10.1.2.3/16")), Range("10.1.0.0", "10.1.255.255"));
  EXPECT_EQ(IPRange::FromPrefix(MustParsePrefix("::/0")), Range("::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"));
  EXPECT_TRUE(Range("10.0.0.1", "10.0.0.6").Contains(MustParseAddr("10.0.0.6")));
  EXPECT_FALSE(Range("10.0.0.1", "10.0.0.6").Contains(MustParseAddr("10.0.0.7")));
  // The mapped address is IPv6 and stays outside even a range that covers all of IPv4.
  EXPECT_FALSE(Range("0.0.0.0", "255.255.255.255").Contains(MustParseAddr("::ffff:10.0.0.1")));
}

// An address of the family whose first `common` bits equal `base`'s and whose
// other bits are random, so that ranges span every size.
Addr Near(const Addr& base, int common, std::mt19937_64& rng) {
  const bool is4 = base.Is4();
  auto bytes = base.As16();
  // As16 holds an IPv4 address in its last four bytes, so its first bit is bit 96 of the array.
  const int skip = is4 ? 96 : 0;
  for (int bit = skip + common; bit < 128; bit++) {
    // Bits count from the top of each byte: bit 10 is mask 0x20 in byte 1.
    const uint8_t mask = uint8_t(0x80 >> (bit % 8));
    // A random bit may match the base's, so `common` is the least number of shared leading bits,
    // not the exact one.
    bytes[bit / 8] = (rng() % 2) ? (bytes[bit / 8] | mask) : (bytes[bit / 8] & ~mask);
  }
  if (!is4) return Addr::From16(bytes);
  return Addr::From4({bytes[12], bytes[13], bytes[14], bytes[15]});
}

std::vector<IPRange> RandomRanges() {
  // The fixed seed gives the same ranges on each run, so a failure can be repeated.
  std::mt19937_64 rng(20261216);
  // Random draws would hardly ever hit the first and last addresses of a family, so these are
  // listed.
  std::vector<IPRange> out = {
      Range("0.0.0.0", "255.255.255.255"), Range("0.0.0.0", "0.0.0.0"), Range("255.255.255.255", "255.255.255.255"),
      Range("::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"), Range("::", "::"),
      Range("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"),
      Range("::1", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe")};
  for (int i = 0; i < 3000; i++) {
    const bool is4 = i % 2 == 0;
    const int bit_len = is4 ? 32 : 128;
    // With no common bits the base is wholly random; the parsed address only sets the family.
    const Addr base = Near(is4 ? MustParseAddr("0.0.0.0") : MustParseAddr("::"), 0, rng);
    // Each end keeps a random number of the base's leading bits. Two independent addresses would
    // nearly always lie far apart, while here both may keep, say, 120 bits and differ only in the
    // last eight.
    Addr a = Near(base, int(rng() % (bit_len + 1)), rng), b = Near(base, int(rng() % (bit_len + 1)), rng);
    if (i % 10 == 1) b = a;  // single addresses
    // Python's summarize_address_range raises an error on reversed ends, which would end the
    // script for all ranges.
    if (b < a) std::swap(a, b);
    out.emplace_back(a, b);
  }
  return out;
}

std::string Exploded(const Prefix& p) {
  // Python's exploded form writes IPv6 in full, eight groups of four digits, so the text here has
  // to do the same; IPv4 reads alike in both.
  return (p.addr().Is4() ? p.addr().String() : p.addr().StringExpanded()) + "/" + std::to_string(p.bits());
}

// python3's ipaddress module, run once over every range, is the reference.
TEST(IPRangeTest, MatchesPythonSummarize) {
  if (system("python3 -c 'import ipaddress' >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 not available";
  const auto ranges = RandomRanges();
  const basetest::TempDir tmp("ip_range_test");
  const std::string path = (tmp / "ranges").string();
  {
    // The inner scope closes the file, and so flushes it, before python3 opens it.
    std::ofstream f(path);
    for (const auto& r : ranges) f << r.From().String() << " " << r.To().String() << "\n";
  }
  // The script stands in single quotes for the shell and so must itself use only double quotes. It
  // prints one line per range in input order, which lets line i be matched with range i.
  const std::string cmd = std::string("python3 -c '") +
                          "import ipaddress, sys\n"
                          "for line in open(sys.argv[1]):\n"
                          "  a, b = (ipaddress.ip_address(x) for x in line.split())\n"
                          "  print(\" \".join(n.network_address.exploded + \"/\" + str(n.prefixlen)"
                          " for n in ipaddress.summarize_address_range(a, b)))\n' " +
                          path;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  const int status = pclose(p);
  // An exception in the script gives a non-zero status and stops the test before partial output is
  // compared.
  ASSERT_EQ(status, 0);

  std::istringstream lines(out);
  std::string want;
  size_t i = 0;
  for (; std::getline(lines, want); i++) {
    ASSERT_LT(i, ranges.size());
    std::string got;
    for (const auto& pfx : ranges[i].Prefixes()) got += (got.empty() ? "" : " ") + Exploded(pfx);
    ASSERT_EQ(got, want) << ranges[i].String();
  }
  // Without this check, output that ends early would pass, since the loop runs only over the lines
  // it gets.
  EXPECT_EQ(i, ranges.size());
}

TEST(IPSetTest, MergesAndAnswersMembership) {
  IPSet::Builder b;
  b.AddRange(Range("10.0.0.5", "10.0.0.9"));
  b.AddPrefix(MustParsePrefix("10.0.0.0/30"));        // 0-3, adjacent to nothing
  b.AddRange(Range("10.0.0.10", "10.0.0.10"));        // adjacent: merges
  b.AddRange(Range("10.0.0.7", "10.0.0.8"));          // inside
  b.AddPrefix(MustParsePrefix("255.255.255.255/32"));
  b.AddRange(Range("255.255.255.254", "255.255.255.255"));
  b.AddPrefix(MustParsePrefix("fd7a::/127"));
  b.AddRange(Range("10.0.0.9", "10.0.0.1"));  // invalid: ignored
  const IPSet s = std::move(b).Build();

  EXPECT_EQ(s.Ranges(), (std::vector<IPRange>{Range("10.0.0.0", "10.0.0.3"), Range("10.0.0.5", "10.0.0.10"),
                                              Range("255.255.255.254", "255.255.255.255"),
                                              Range("fd7a::", "fd7a::1")}));
  // The range from .5 to .10 needs four blocks: .5 is odd and stands alone, and a /30 at .8 would
  // run on to .11.
  EXPECT_EQ(Join(s.Prefixes()),
            "10.0.0.0/30 10.0.0.5/32 10.0.0.6/31 10.0.0.8/31 10.0.0.10/32 255.255.255.254/31 fd7a::/127");
  const struct {
    const char* addr;
    bool want;
  } cases[] = {{"10.0.0.0", true},   {"10.0.0.4", false},        {"10.0.0.10", true}, {"10.0.0.11", false},
               {"9.255.255.255", false}, {"255.255.255.255", true}, {"fd7a::1", true},   {"fd7a::2", false},
               {"::ffff:10.0.0.1", false}, {"::", false}};
  for (const auto& c : cases) EXPECT_EQ(s.Contains(MustParseAddr(c.addr)), c.want) << c.addr;
  EXPECT_FALSE(s.Contains(Addr()));

  // Splitting into prefixes and merging them again must give back an equal set.
  IPSet::Builder same;
  for (const auto& p : s.Prefixes()) same.AddPrefix(p);
  EXPECT_EQ(std::move(same).Build(), s);
  EXPECT_FALSE(IPSet().Contains(MustParseAddr("10.0.0.0")));
}

TEST(IPSetTest, RemovalsApplyInOrder) {
  IPSet::Builder b;
  b.AddPrefix(MustParsePrefix("0.0.0.0/0"));
  b.AddRange(Range("10.0.0.0", "10.0.0.20"));  // overlaps the /0: both get cut
  b.RemovePrefix(MustParsePrefix("10.0.0.0/8"));
  b.AddPrefix(MustParsePrefix("10.1.2.3/32"));  // back after the removal
  b.RemovePrefix(MustParsePrefix("0.0.0.0/32"));
  b.RemovePrefix(MustParsePrefix("255.0.0.0/8"));
  b.RemovePrefix(MustParsePrefix("fd7a::/16"));  // other family: nothing to cut
  b.AddPrefix(MustParsePrefix("fd7a::/127"));
  // Takes the upper of the two addresses in fd7a::/127 and leaves fd7a:: alone.
  b.RemoveRange(Range("fd7a::1", "fd7a::1"));
  b.RemoveRange(Range("10.0.0.9", "10.0.0.1"));  // invalid: ignored
  const IPSet s = std::move(b).Build();
  EXPECT_EQ(s.Ranges(), (std::vector<IPRange>{Range("0.0.0.1", "9.255.255.255"), Range("10.1.2.3", "10.1.2.3"),
                                              Range("11.0.0.0", "254.255.255.255"), Range("fd7a::", "fd7a::")}));
  IPSet::Builder all;
  all.AddPrefix(MustParsePrefix("::/0"));
  // The removal reaches both limits of the 128-bit space, where a step beyond either end would
  // wrap.
  all.RemovePrefix(MustParsePrefix("::/0"));
  EXPECT_TRUE(std::move(all).Build().Empty());
}

}  // namespace
}  // namespace halvern::prefixtable
