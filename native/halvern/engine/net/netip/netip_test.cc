/*
 * Checks Addr, AddrPort and Prefix through their public interface, mostly with tables whose rows
 * pair an input with the exact result wanted. The parsing tables feed each accepted text back
 * through String and the parser, so one row covers both the canonical form and the round trip.
 * Error tables compare the whole message, which makes the wording part of the contract. The
 * ordering tests list values in ascending order and check Compare, sorting and hashing against
 * that list. Tests share no state, so they can run in any order.
 */
#include "net/netip/netip.h"

#include <algorithm>
#include <random>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "base/sprintf.h"

namespace halvern::netip {
namespace {

// `in` and `want` differ where the parser accepts more than String prints: upper case, leading
// zeros in a group, uncompressed zero runs, or hex in place of a dotted tail.
TEST(AddrTest, ParseAndFormat) {
  struct Case {
    std::string_view in, want;
    int family;
  };
  const Case cases[] = {
      {"1.2.3.4", "1.2.3.4", 4},
      {"0.0.0.0", "0.0.0.0", 4},
      {"255.255.255.255", "255.255.255.255", 4},
      {"::", "::", 6},
      {"::1", "::1", 6},
      {"1::", "1::", 6},
      {"FD7A:115C:A1E0::1", "fd7a:115c:a1e0::1", 6},
      {"2001:0db8:0:0:0:0:2:1", "2001:db8::2:1", 6},
      // A single zero group is not compressed.
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1", 6},
      // Longest run wins; the first on a tie.
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3", 6},
      {"1:0:0:2:0:0:3:4", "1::2:0:0:3:4", 6},
      {"0:0:1:0:0:0:0:0", "0:0:1::", 6},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8", 6},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4", 6},
      {"::ffff:0102:0304", "::ffff:1.2.3.4", 6},
      {"::ffff:1.2.3.4%eth0", "::ffff:1.2.3.4%eth0", 6},
      {"::1.2.3.4", "::102:304", 6},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304", 6},
      {"fe80::1%eth0", "fe80::1%eth0", 6},
      {"::%x", "::%x", 6},
  };
  for (const Case& c : cases) {
    // Adds the input to the report of each check below, which would otherwise show just the
    // mismatching values.
    SCOPED_TRACE(c.in);
    auto a = ParseAddr(c.in);
    ASSERT_TRUE(a.ok()) << a.error().Message();
    EXPECT_EQ(a->String(), c.want);
    // An invalid address maps to 0 here, so a parse that succeeded but gave no family would fail
    // the row.
    EXPECT_EQ(a->Is4() ? 4 : a->Is6() ? 6 : 0, c.family);
    auto back = ParseAddr(a->String());
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, *a);
    // Formatting with %v has to give the same text as String.
    EXPECT_EQ(Sprintf("%v", *a), c.want);
  }
  EXPECT_EQ(Addr().String(), "invalid IP");
  // The expanded form pads each group to four digits and keeps the zone. IPv4 has no longer
  // spelling and prints as usual.
  EXPECT_EQ(MustParseAddr("fe80::1%eth0").StringExpanded(), "fe80:0000:0000:0000:0000:0000:0000:0001%eth0");
  EXPECT_EQ(MustParseAddr("10.0.0.1").StringExpanded(), "10.0.0.1");
}

// An input can break several rules at once, so these rows also fix which one is reported.
TEST(AddrTest, ParseErrors) {
  struct Case {
    std::string_view in, want;
  };
  // The "(at ...)" tail quotes the input from the point where parsing stopped: "1..2.3" stops at
  // the second dot and quotes ".2.3". An embedded IPv4 address fills two of the eight groups, so
  // at most six may come before it, and the row with seven is refused. Likewise "1:2:3:4::5:6:7:8"
  // already has eight groups, which leaves "::" nothing to stand for.
  const Case cases[] = {
      {"", R"(ParseAddr(""): unable to parse IP)"},
      {"abc", R"(ParseAddr("abc"): unable to parse IP)"},
      {"1.2.3", R"(ParseAddr("1.2.3"): IPv4 address too short)"},
      {"1.2.3.4.5", R"(ParseAddr("1.2.3.4.5"): IPv4 address too long)"},
      {"01.2.3.4", R"(ParseAddr("01.2.3.4"): IPv4 field has octet with leading zero)"},
      {"1.2.3.00", R"(ParseAddr("1.2.3.00"): IPv4 field has octet with leading zero)"},
      {"256.1.1.1", R"(ParseAddr("256.1.1.1"): IPv4 field has value >255)"},
      {"1..2.3", R"(ParseAddr("1..2.3"): IPv4 field must have at least one digit (at ".2.3"))"},
      {"1.2.3.", R"(ParseAddr("1.2.3."): IPv4 field must have at least one digit (at "."))"},
      {"1.2.3.4x", R"(ParseAddr("1.2.3.4x"): unexpected character (at "x"))"},
      {"1.2.3.4%eth0", R"(ParseAddr("1.2.3.4%eth0"): unexpected character (at "%eth0"))"},
      {"%eth0", R"(ParseAddr("%eth0"): missing IPv6 address)"},
      {"fe80::1%", R"(ParseAddr("fe80::1%"): zone must be a non-empty string)"},
      {"1:2:3", R"(ParseAddr("1:2:3"): address string too short)"},
      {"1:2:3:4:5:6:7:8:9", R"(ParseAddr("1:2:3:4:5:6:7:8:9"): trailing garbage after address (at "9"))"},
      {"1::2::3", R"(ParseAddr("1::2::3"): multiple :: in address (at ":3"))"},
      {"1:2:3:4::5:6:7:8", R"(ParseAddr("1:2:3:4::5:6:7:8"): the :: must expand to at least one field of zeros)"},
      {"12345::", R"(ParseAddr("12345::"): each colon-separated field must have at most 4 hex digits (at "12345::"))"},
      {"1:", R"(ParseAddr("1:"): colon must be followed by more characters (at ":"))"},
      {"1:2:3:4:5:6:7:g", R"(ParseAddr("1:2:3:4:5:6:7:g"): each colon-separated field must have at least one digit (at "g"))"},
      {"1:2x", R"(ParseAddr("1:2x"): unexpected character, want colon (at "x"))"},
      {"::ffff:1.2.3", R"(ParseAddr("::ffff:1.2.3"): IPv4 address too short)"},
      {"::ffff:01.2.3.4", R"(ParseAddr("::ffff:01.2.3.4"): IPv4 field has octet with leading zero)"},
      {"1:2:3:4:5:6:7:1.2.3.4",
       R"(ParseAddr("1:2:3:4:5:6:7:1.2.3.4"): embedded IPv4 address must replace the final 2 fields of the address (at "1.2.3.4"))"},
      {"1:2:3:4:5:6:7::1.2.3.4",
       R"(ParseAddr("1:2:3:4:5:6:7::1.2.3.4"): too many hex fields to fit an embedded IPv4 at the end of the address (at "1.2.3.4"))"},
      {"::1.2.3.4x", R"(ParseAddr("::1.2.3.4x"): unexpected character (at "x"))"},
  };
  for (const Case& c : cases) {
    auto a = ParseAddr(c.in);
    // The streamed text is evaluated only when the assertion fails, so `a` is not dereferenced
    // while it holds an error.
    ASSERT_FALSE(a.ok()) << c.in << " parsed as " << a->String();
    EXPECT_EQ(a.error().Message(), c.want);
  }
}

TEST(AddrTest, MappedAndBytes) {
  const Addr v4 = MustParseAddr("1.2.3.4");
  const Addr mapped = MustParseAddr("::ffff:1.2.3.4");
  EXPECT_TRUE(mapped.Is6());
  EXPECT_TRUE(mapped.Is4In6());
  // Both addresses hold the same 128 bits, since IPv4 is stored in its mapped form. The family
  // alone keeps them apart.
  EXPECT_NE(mapped, v4);
  EXPECT_EQ(mapped.Unmap(), v4);
  EXPECT_EQ(v4.Unmap(), v4);
  EXPECT_EQ(mapped.As4(), v4.As4());
  // Going through the 16-byte form loses the family: From16 never unmaps, so an IPv4 address comes
  // back as mapped IPv6.
  EXPECT_EQ(Addr::From16(v4.As16()), mapped);
  EXPECT_EQ(MustParseAddr("::ffff:1.2.3.4%eth0").Unmap(), v4);  // zone dropped

  std::string bytes;
  v4.AppendBytes(bytes);
  mapped.AppendBytes(bytes);
  Addr().AppendBytes(bytes);
  // AppendBytes adds to what is already there: 4 bytes for IPv4, 16 for the mapped address and
  // none for the invalid one, 20 in all.
  ASSERT_EQ(bytes.size(), 20u);
  EXPECT_EQ(bytes.substr(0, 4), "\x01\x02\x03\x04");
  // The mapped address starts at offset 4 with ten zero bytes, which puts its ff ff marker at
  // offsets 14 and 15.
  EXPECT_EQ(bytes.substr(14, 2), "\xff\xff");

  // Starts as true so that the failing call has to write false. The next call then has to write
  // true over that.
  bool ok = true;
  EXPECT_FALSE(Addr::FromSlice(std::vector<uint8_t>(5), &ok).IsValid());
  EXPECT_FALSE(ok);
  EXPECT_EQ(Addr::FromSlice(std::vector<uint8_t>{10, 0, 0, 1}, &ok), MustParseAddr("10.0.0.1"));
  EXPECT_TRUE(ok);

  EXPECT_EQ(Addr::IPv6Loopback().String(), "::1");
  EXPECT_EQ(Addr::IPv6LinkLocalAllNodes().String(), "ff02::1");
  EXPECT_EQ(Addr::IPv4Unspecified().String(), "0.0.0.0");
  EXPECT_EQ(v4.WithZone("eth0"), v4);  // zones are IPv6 only
  // An empty zone removes the one that was there.
  EXPECT_EQ(MustParseAddr("fe80::1%eth0").WithZone(""), MustParseAddr("fe80::1"));
}

// The answers of eight predicates are packed into one mask, so a row also checks that the
// predicates it does not list return false.
TEST(AddrTest, Classification) {
  // Each flag is a separate bit, so they can be combined with | without overlap.
  constexpr unsigned kUnspec = 1, kLoop = 2, kMcast = 4, kLLU = 8, kLLM = 16, kIfLM = 32, kGlobal = 64,
                     kPriv = 128;
  struct Case {
    std::string_view in;
    unsigned want;
  };
  const Case cases[] = {
      {"0.0.0.0", kUnspec},
      {"::", kUnspec},
      {"127.0.0.5", kLoop},
      {"::ffff:127.0.0.1", kLoop},
      {"::1", kLoop},
      {"224.0.0.1", kMcast | kLLM},
      {"239.1.1.1", kMcast},
      {"ff02::1", kMcast | kLLM},
      {"ff01::1", kMcast | kIfLM},
      {"169.254.1.1", kLLU},
      {"fe80::1%eth0", kLLU},
      {"10.1.2.3", kGlobal | kPriv},
      {"172.31.0.1", kGlobal | kPriv},
      {"172.32.0.1", kGlobal},
      {"192.168.1.1", kGlobal | kPriv},
      {"::ffff:192.168.1.1", kGlobal | kPriv},
      {"fd7a:115c:a1e0::1", kGlobal | kPriv},
      {"8.8.8.8", kGlobal},
      {"255.255.255.255", 0},
      {"2001:db8::1", kGlobal},
  };
  for (const Case& c : cases) {
    const Addr a = MustParseAddr(c.in);
    const unsigned got = (a.IsUnspecified() ? kUnspec : 0u) | (a.IsLoopback() ? kLoop : 0) |
                         (a.IsMulticast() ? kMcast : 0) | (a.IsLinkLocalUnicast() ? kLLU : 0) |
                         (a.IsLinkLocalMulticast() ? kLLM : 0) | (a.IsInterfaceLocalMulticast() ? kIfLM : 0) |
                         (a.IsGlobalUnicast() ? kGlobal : 0) | (a.IsPrivate() ? kPriv : 0);
    EXPECT_EQ(got, c.want) << c.in;
  }
  // The invalid address holds the same zero bits as "::", so a predicate that looked at the bits
  // without the family would call it unspecified.
  const Addr invalid;
  EXPECT_FALSE(invalid.IsUnspecified() || invalid.IsLoopback() || invalid.IsGlobalUnicast() || invalid.IsPrivate());
}

TEST(AddrTest, NextPrevWrap) {
  // The carry has to pass from the last byte into the one before it.
  EXPECT_EQ(MustParseAddr("1.2.3.255").Next(), MustParseAddr("1.2.4.0"));
  EXPECT_FALSE(MustParseAddr("255.255.255.255").Next().IsValid());
  EXPECT_FALSE(MustParseAddr("0.0.0.0").Prev().IsValid());
  EXPECT_EQ(MustParseAddr("::ffff:ffff:ffff").Next(), MustParseAddr("::1:0:0:0"));  // stays IPv6
  // Crosses the border between the two 64-bit halves: hi 1 and lo 0 become hi 0 and lo all ones,
  // so the borrow must reach the high half.
  EXPECT_EQ(MustParseAddr("::1:0:0:0:0").Prev(), MustParseAddr("::ffff:ffff:ffff:ffff"));
  EXPECT_FALSE(MustParseAddr("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff").Next().IsValid());
  EXPECT_FALSE(MustParseAddr("::").Prev().IsValid());
  // Stepping keeps the zone.
  EXPECT_EQ(MustParseAddr("fe80::1%eth0").Next(), MustParseAddr("fe80::2%eth0"));
  EXPECT_FALSE(Addr().Next().IsValid());
}

TEST(AddrTest, OrderingAndHashing) {
  // Strictly ascending.
  const std::vector<Addr> want = {
      Addr(),
      MustParseAddr("0.0.0.0"),
      MustParseAddr("1.2.3.4"),
      MustParseAddr("255.255.255.255"),
      MustParseAddr("::"),
      MustParseAddr("::1"),
      MustParseAddr("::ffff:0.0.0.1"),
      MustParseAddr("fe80::1"),
      MustParseAddr("fe80::1%a"),
      MustParseAddr("fe80::1%b"),
      MustParseAddr("ff02::1"),
  };
  // Compares each pair in both orders, and each value with itself, so the order is checked as
  // antisymmetric and consistent with ==. Compare must return exactly -1, 0 or 1 here, not merely
  // the right sign.
  for (size_t i = 0; i < want.size(); ++i) {
    for (size_t j = 0; j < want.size(); ++j) {
      const int expect = i < j ? -1 : i > j ? 1 : 0;
      EXPECT_EQ(want[i].Compare(want[j]), expect) << want[i].String() << " vs " << want[j].String();
      EXPECT_EQ(want[i] == want[j], i == j);
    }
  }
  std::vector<Addr> shuffled = want;
  // The fixed seed gives the same shuffle on each run with a given standard library, so a failure
  // can be repeated.
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(1));
  std::sort(shuffled.begin(), shuffled.end());
  EXPECT_EQ(shuffled, want);

  // If two different addresses compared equal, the set would come out smaller than the list.
  std::unordered_set<Addr> set(want.begin(), want.end());
  EXPECT_EQ(set.size(), want.size());
  // The case of hex digits is gone after parsing, so this finds the entry that was written in
  // lower case.
  EXPECT_TRUE(set.count(MustParseAddr("FE80::1%b")));
  // The zone is part of equality: the set has zones a and b for this address, but not c.
  EXPECT_FALSE(set.count(MustParseAddr("fe80::1%c")));
  // Equal values must hash alike. The zone is held through a pointer, and two separate parses need
  // not share it, so the hash has to follow the zone's text.
  EXPECT_EQ(MustParseAddr("fe80::1%b").Hash(), MustParseAddr("fe80:0::1%b").Hash());
}

// The steps build on each other through `a`: the failed read must leave the value set by the
// successful one before it, and the empty text then clears it.
TEST(AddrTest, TextMarshal) {
  Addr a = MustParseAddr("10.0.0.1");
  EXPECT_EQ(Addr().MarshalText(), "");
  EXPECT_EQ(a.MarshalText(), "10.0.0.1");
  EXPECT_TRUE(a.UnmarshalText("fe80::1%eth0").ok());
  EXPECT_EQ(a.String(), "fe80::1%eth0");
  EXPECT_TRUE(a.UnmarshalText("1.2.3").Message().find("IPv4 address too short") != std::string::npos);
  EXPECT_EQ(a.String(), "fe80::1%eth0");  // unchanged on error
  EXPECT_TRUE(a.UnmarshalText("").ok());
  EXPECT_FALSE(a.IsValid());
}

TEST(AddrPortTest, ParseAndFormat) {
  struct Case {
    std::string_view in, want;
    uint16_t port;
  };
  // Unlike an IPv4 octet, a port may have leading zeros: "0080" reads as 80 and prints without
  // them.
  const Case cases[] = {
      {"1.2.3.4:80", "1.2.3.4:80", 80},
      {"0.0.0.0:0", "0.0.0.0:0", 0},
      {"[::1]:65535", "[::1]:65535", 65535},
      {"[fe80::1%eth0]:41641", "[fe80::1%eth0]:41641", 41641},
      {"[::ffff:1.2.3.4]:80", "[::ffff:1.2.3.4]:80", 80},
      {"1.2.3.4:0080", "1.2.3.4:80", 80},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto ap = ParseAddrPort(c.in);
    ASSERT_TRUE(ap.ok()) << ap.error().Message();
    EXPECT_EQ(ap->String(), c.want);
    EXPECT_EQ(ap->port(), c.port);
    EXPECT_EQ(*ParseAddrPort(ap->String()), *ap);
  }
  EXPECT_EQ(AddrPort().String(), "invalid AddrPort");
  EXPECT_EQ(AddrPort().MarshalText(), "");
}

TEST(AddrPortTest, ParseErrors) {
  struct Case {
    std::string_view in, want;
  };
  // "::1:80" is itself a valid IPv6 address, so without brackets the port could not be told from a
  // last group. A lone ":" lacks both parts and reports the missing IP. 65536 is one more than a
  // uint16_t can hold, and a bad address passes on the ParseAddr error, which quotes the address
  // without the port.
  const Case cases[] = {
      {"1.2.3.4", "not an ip:port"},
      {"", "not an ip:port"},
      {"1.2.3.4:", "no port"},
      {":80", "no IP"},
      {":", "no IP"},
      {"[::1:80", "missing ]"},
      {"[:80", "missing ]"},
      {"1.2.3.4:65536", R"(invalid port "65536" parsing "1.2.3.4:65536")"},
      {"1.2.3.4:-1", R"(invalid port "-1" parsing "1.2.3.4:-1")"},
      {"1.2.3.4:8x", R"(invalid port "8x" parsing "1.2.3.4:8x")"},
      {"[1.2.3.4]:80", R"(invalid ip:port "[1.2.3.4]:80", square brackets can only be used with IPv6 addresses)"},
      {"::1:80", R"(invalid ip:port "::1:80", IPv6 addresses must be surrounded by square brackets)"},
      {"1.2.3.400:80", R"(ParseAddr("1.2.3.400"): IPv4 field has value >255)"},
      {"host:80", R"(ParseAddr("host"): unable to parse IP)"},
  };
  for (const Case& c : cases) {
    auto ap = ParseAddrPort(c.in);
    ASSERT_FALSE(ap.ok()) << c.in;
    EXPECT_EQ(ap.error().Message(), c.want);
  }
}

TEST(AddrPortTest, Ordering) {
  const std::vector<AddrPort> want = {
      AddrPort(),
      MustParseAddrPort("1.2.3.4:1"),
      MustParseAddrPort("1.2.3.4:80"),
      MustParseAddrPort("1.2.3.5:1"),
      MustParseAddrPort("[::1]:0"),
  };
  // Writing the bound as i + 1 keeps the last index valid without subtracting from an unsigned
  // size.
  for (size_t i = 0; i + 1 < want.size(); ++i) {
    EXPECT_LT(want[i], want[i + 1]);
    EXPECT_EQ(want[i + 1].Compare(want[i]), 1);
  }
  std::unordered_set<AddrPort> set(want.begin(), want.end());
  EXPECT_EQ(set.size(), want.size());
}

TEST(PrefixTest, ParseFormatAndMask) {
  struct Case {
    std::string_view in, want, masked;
  };
  // String keeps the host bits, and only Masked clears them. A /48 keeps three groups, so ab12 is
  // cleared. For the mapped row, 96 bits of mapping plus 8 make /104 the counterpart of an IPv4
  // /8. A /65 ends one bit into the low 64-bit half, so both halves of the mask are exercised.
  const Case cases[] = {
      {"100.64.0.0/10", "100.64.0.0/10", "100.64.0.0/10"},
      {"10.1.2.3/8", "10.1.2.3/8", "10.0.0.0/8"},
      {"10.1.2.3/0", "10.1.2.3/0", "0.0.0.0/0"},
      {"10.1.2.3/32", "10.1.2.3/32", "10.1.2.3/32"},
      {"fd7a:115c:a1e0:ab12::1/48", "fd7a:115c:a1e0:ab12::1/48", "fd7a:115c:a1e0::/48"},
      {"::ffff:10.1.2.3/104", "::ffff:10.1.2.3/104", "::ffff:10.0.0.0/104"},
      {"ffff::ffff/65", "ffff::ffff/65", "ffff::/65"},
      {"::1/128", "::1/128", "::1/128"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto p = ParsePrefix(c.in);
    ASSERT_TRUE(p.ok()) << p.error().Message();
    EXPECT_EQ(p->String(), c.want);
    EXPECT_EQ(p->Masked().String(), c.masked);
    EXPECT_EQ(*ParsePrefix(p->String()), *p);
  }
  EXPECT_EQ(Prefix().String(), "invalid Prefix");
  EXPECT_EQ(Prefix().Masked(), Prefix());
  // A length out of range is not kept: 33 on an IPv4 address is reported as -1.
  EXPECT_EQ(Prefix(MustParseAddr("1.2.3.4"), 33).bits(), -1);
  EXPECT_FALSE(Prefix(MustParseAddr("1.2.3.4"), 33).IsValid());
  EXPECT_EQ(Prefix(MustParseAddr("fe80::1%eth0"), 64).String(), "fe80::1/64");  // zone dropped
  EXPECT_TRUE(Prefix(MustParseAddr("1.2.3.4"), 32).IsSingleIP());

  // Unlike the constructor, Addr::Prefix masks its result and reports a bad length as an error.
  EXPECT_EQ(MustParseAddr("10.9.8.7").Prefix(16)->String(), "10.9.0.0/16");
  EXPECT_EQ(MustParseAddr("10.9.8.7").Prefix(33).error().Message(), "prefix length 33 too large for IPv4");
  EXPECT_EQ(MustParseAddr("::1").Prefix(129).error().Message(), "prefix length 129 too large for IPv6");
  EXPECT_EQ(MustParseAddr("::1").Prefix(-1).error().Message(), "negative Prefix bits");
  // The invalid address gives a successful result holding an invalid prefix, so callers have to
  // check IsValid as well as the error.
  EXPECT_FALSE(Addr().Prefix(8)->IsValid());
}

TEST(PrefixTest, ParseErrors) {
  struct Case {
    std::string_view in, want;
  };
  // The length must be plain decimal digits without a sign or leading zeros, so "024" is refused
  // even though a port may be written "0080". 33 is well formed and fails on range, while
  // 99999999999 is reported as bad bits. An address error is nested inside the prefix error.
  const Case cases[] = {
      {"1.2.3.4/33", R"(netip.ParsePrefix("1.2.3.4/33"): prefix length out of range)"},
      {"::/129", R"(netip.ParsePrefix("::/129"): prefix length out of range)"},
      {"1.2.3.4", R"(netip.ParsePrefix("1.2.3.4"): no '/')"},
      {"1.2.3.4/", R"(netip.ParsePrefix("1.2.3.4/"): bad bits after slash: "")"},
      {"1.2.3.4/024", R"(netip.ParsePrefix("1.2.3.4/024"): bad bits after slash: "024")"},
      {"1.2.3.4/-1", R"(netip.ParsePrefix("1.2.3.4/-1"): bad bits after slash: "-1")"},
      {"1.2.3.4/+8", R"(netip.ParsePrefix("1.2.3.4/+8"): bad bits after slash: "+8")"},
      {"1.2.3.4/8x", R"(netip.ParsePrefix("1.2.3.4/8x"): bad bits after slash: "8x")"},
      {"1.2.3.4/99999999999", R"(netip.ParsePrefix("1.2.3.4/99999999999"): bad bits after slash: "99999999999")"},
      {"fe80::1%eth0/64", R"(netip.ParsePrefix("fe80::1%eth0/64"): IPv6 zones cannot be present in a prefix)"},
      {"1.2.3/24", R"(netip.ParsePrefix("1.2.3/24"): ParseAddr("1.2.3"): IPv4 address too short)"},
  };
  for (const Case& c : cases) {
    auto p = ParsePrefix(c.in);
    ASSERT_FALSE(p.ok()) << c.in;
    EXPECT_EQ(p.error().Message(), c.want);
  }
}

TEST(PrefixTest, ContainsAcrossFamilies) {
  struct Case {
    std::string_view prefix, addr;
    bool want;
  };
  // The /65 rows differ in the first bit of the low half: 7fff leaves it clear and matches, while
  // 8000 sets it and does not.
  const Case cases[] = {
      {"10.0.0.0/8", "10.255.0.1", true},
      {"10.0.0.0/8", "11.0.0.0", false},
      {"10.0.0.0/8", "::ffff:10.0.0.1", false},  // mapped is IPv6
      {"::ffff:0:0/96", "::ffff:10.0.0.1", true},
      {"::ffff:0:0/96", "10.0.0.1", false},
      {"0.0.0.0/0", "255.255.255.255", true},
      {"0.0.0.0/0", "::", false},
      {"::/0", "ffff::1", true},
      {"::/0", "0.0.0.0", false},
      {"1.2.3.4/32", "1.2.3.4", true},
      {"1.2.3.4/32", "1.2.3.5", false},
      {"fd7a:115c:a1e0::/48", "fd7a:115c:a1e0:1::1", true},
      {"fd7a:115c:a1e0::/48", "fd7a:115c:a1e1::1", false},
      {"ffff::/65", "ffff:0:0:0:7fff::", true},
      {"ffff::/65", "ffff:0:0:0:8000::", false},
      {"fe80::/10", "fe80::1%eth0", false},  // zoned addresses are never contained
      // An unmasked prefix contains what its masked form does.
      {"10.1.2.3/8", "10.200.0.0", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MustParsePrefix(c.prefix).Contains(MustParseAddr(c.addr)), c.want) << c.prefix << " " << c.addr;
  }
  EXPECT_FALSE(Prefix().Contains(MustParseAddr("1.2.3.4")));
  // Even a zero-length prefix needs an address of its own family, so the invalid address is not
  // contained.
  EXPECT_FALSE(MustParsePrefix("0.0.0.0/0").Contains(Addr()));

  struct OverlapCase {
    std::string_view a, b;
    bool want;
  };
  const OverlapCase overlaps[] = {
      {"10.0.0.0/8", "10.1.0.0/16", true},
      {"10.0.0.0/16", "10.1.0.0/16", false},
      {"0.0.0.0/0", "1.2.3.4/32", true},
      {"0.0.0.0/0", "::/0", false},
      {"::ffff:0:0/96", "1.2.3.4/32", false},
      {"fd00::/8", "fd7a::/16", true},
  };
  for (const OverlapCase& c : overlaps) {
    // Overlap is symmetric, so each pair is tried both ways round, which puts the shorter prefix
    // on either side.
    EXPECT_EQ(MustParsePrefix(c.a).Overlaps(MustParsePrefix(c.b)), c.want) << c.a << " " << c.b;
    EXPECT_EQ(MustParsePrefix(c.b).Overlaps(MustParsePrefix(c.a)), c.want) << c.b << " " << c.a;
  }
  // Two invalid prefixes compare equal, yet they cover no address and so do not overlap.
  EXPECT_FALSE(Prefix().Overlaps(Prefix()));
}

TEST(PrefixTest, OrderingEqualityAndText) {
  // Strictly ascending: masked address (family first), then length, then address.
  const std::vector<Prefix> want = {
      Prefix(),
      MustParsePrefix("9.0.0.0/24"),
      MustParsePrefix("10.0.0.0/8"),
      MustParsePrefix("10.1.2.3/8"),
      MustParsePrefix("10.0.0.0/16"),
      MustParsePrefix("10.0.0.1/16"),
      MustParsePrefix("10.0.1.0/24"),
      MustParsePrefix("::/0"),
      MustParsePrefix("fd00::/8"),
  };
  for (size_t i = 0; i < want.size(); ++i) {
    for (size_t j = 0; j < want.size(); ++j) {
      EXPECT_EQ(want[i].Compare(want[j]), i < j ? -1 : i > j ? 1 : 0) << want[i].String() << " vs " << want[j].String();
    }
  }
  std::vector<Prefix> got = want;
  std::shuffle(got.begin(), got.end(), std::mt19937(1));
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);

  // Equal only when address, family and length all match.
  EXPECT_NE(MustParsePrefix("10.1.0.0/8"), MustParsePrefix("10.0.0.0/8"));
  // The stored bits are the same on both sides, so the family has to make the difference.
  EXPECT_NE(MustParsePrefix("1.2.3.4/32"), MustParsePrefix("::ffff:1.2.3.4/128"));
  EXPECT_NE(MustParsePrefix("10.0.0.0/8"), MustParsePrefix("10.0.0.0/9"));
  std::unordered_set<Prefix> set(got.begin(), got.end());
  EXPECT_EQ(set.size(), got.size());

  Prefix p;
  EXPECT_EQ(p.MarshalText(), "");
  EXPECT_TRUE(p.UnmarshalText("100.64.0.0/10").ok());
  EXPECT_EQ(p.MarshalText(), "100.64.0.0/10");
  // A failed read must leave the earlier value in place, as the next check confirms.
  EXPECT_FALSE(p.UnmarshalText("100.64.0.0/33").ok());
  EXPECT_EQ(p.MarshalText(), "100.64.0.0/10");
}

// EXPECT_DEATH runs its statement in a child process and matches the pattern against what that
// process writes to stderr, so the abort does not end the test run.
TEST(NetipDeathTest, MustParseAborts) {
  EXPECT_DEATH(MustParseAddr("1.2.3"), "IPv4 address too short");
  EXPECT_DEATH(MustParsePrefix("1.2.3.4"), "no '/'");
  // As4 accepts mapped addresses, so this needs an IPv6 address that is not mapped.
  EXPECT_DEATH((void)MustParseAddr("::1").As4(), "As4 called on IPv6 address");
}

}  // namespace
}  // namespace halvern::netip
