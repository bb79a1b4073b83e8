/*
 * Pins the DNS name helpers down with tables of inputs and exact outputs, error texts included, so
 * a change of wording there fails here. Parsing into FQDN bounds length and characters but keeps
 * case, label checks use the narrower hostname alphabet, and the sanitizer turns free text into a
 * label that those checks accept, or into an empty string.
 */
#include "util/dnsname/dnsname.h"

#include <gtest/gtest.h>

#include "util/vizerror/vizerror.h"

namespace halvern::dnsname {
namespace {

TEST(DNSNameTest, ToFQDN) {
  struct Case {
    std::string in;
    std::string want;  // FQDN or error text
    bool ok;
  };
  const std::string label63(63, 'a'), label64(64, 'a');
  std::string name253;  // 4 labels of 63 plus a label of 1, joined by dots: 253 bytes
  // Each round adds 63 + 1 bytes, 192 in all, and the 61-byte tail brings the name to exactly 253.
  for (int i = 0; i < 3; ++i) name253 += label63 + ".";
  name253 += std::string(61, 'b');
  ASSERT_EQ(name253.size(), 253u);
  // One leading dot is tolerated, as in ".a.b". The 253-byte limit does not count the trailing
  // dot: name253 passes with and without it, and one more letter fails. UTF-8 letters pass, while
  // space, tab and 0x7f do not.
  const Case cases[] = {
      {"", ".", true},
      {".", ".", true},
      {"...", R"("" is not a valid DNS label)", false},
      {".a.b", "a.b.", true},
      {"a.b.", "a.b.", true},
      {"Foo.Example", "Foo.Example.", true},
      {"a b.c", R"("a b.c" contains invalid character ' ')", false},
      {"a\tb.", R"("a\tb." contains invalid character '\t')", false},
      {"a\x7f", R"("a\x7f" contains invalid character '\x7f')", false},
      {"caf\xc3\xa9.example", "caf\xc3\xa9.example.", true},
      {name253, name253 + ".", true},
      {name253 + "b", "\"" + name253 + "b\" is too long to be a DNS name", false},
      {name253 + ".", name253 + ".", true},
      {label64 + ".com", "\"" + label64 + "\" is not a valid DNS label", false},
      // Only labels followed by a dot are checked, so an empty last label passes.
      {"a..", "a..", true},
      // The last label is bounded only by the total length.
      {"com." + label64, "com." + label64 + ".", true},
  };
  for (const Case& c : cases) {
    auto got = ToFQDN(c.in);
    if (c.ok) {
      ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().Message();
      EXPECT_EQ(got->String(), c.want);
    } else {
      ASSERT_FALSE(got.ok()) << c.in;
      EXPECT_EQ(got.error().Message(), c.want);
      EXPECT_NE(vizerror::As(got.error()), nullptr) << "not shown to users as is: " << c.in;
    }
  }
}

TEST(DNSNameTest, FQDNMethods) {
  const FQDN abc = *ToFQDN("a.b.c"), root = *ToFQDN(".");
  EXPECT_EQ(abc.WithoutTrailingDot(), "a.b.c");
  EXPECT_EQ(root.WithoutTrailingDot(), "");
  EXPECT_EQ(abc.Parent().String(), "b.c.");
  // A single label and the root both have the empty FQDN as parent, not ".", so a walk up by
  // Parent() ends on an empty string.
  EXPECT_EQ(FQDN("c.").Parent().String(), "");
  EXPECT_EQ(root.Parent().String(), "");
  EXPECT_EQ(abc.NumLabels(), 3);
  EXPECT_EQ(root.NumLabels(), 0);
  EXPECT_TRUE(FQDN("b.c.").Contains(abc));
  // Containment goes by whole labels: "ab.c." ends in the bytes "b.c." but lies beside that zone,
  // not in it.
  EXPECT_FALSE(FQDN("b.c.").Contains(FQDN("ab.c.")));
  EXPECT_TRUE(abc.Contains(abc));
  EXPECT_TRUE(root.Contains(abc));
  EXPECT_FALSE(abc.Contains(FQDN("b.c.")));
  EXPECT_NE(FQDN("A.b."), FQDN("a.b."));  // no case folding
}

TEST(DNSNameTest, ValidLabel) {
  struct Case {
    std::string label, want;
  };
  const Case cases[] = {
      {"a", ""},
      {"A-9", ""},
      {"xn--bcher-kva", ""},
      {"", "empty DNS label"},
      {"-a", R"("-a" is not a valid DNS label: must start with a letter or number)"},
      {"a-", R"("a-" is not a valid DNS label: must end with a letter or number)"},
      {"a_b", R"("a_b" is not a valid DNS label: contains invalid character '_')"},
      {std::string(64, 'a'), "\"" + std::string(64, 'a') + "\" is too long, max length is 63 bytes"},
  };
  for (const Case& c : cases) {
    // An empty message stands for success, so `want` serves both outcomes, and each failure must
    // also be a vizerror.
    const Error err = ValidLabel(c.label);
    EXPECT_EQ(err.Message(), c.want) << c.label;
    EXPECT_EQ(vizerror::As(err) != nullptr, !c.want.empty()) << c.label;
  }
  EXPECT_EQ(ValidLabelLike("abcd", 3).Message(), R"("abcd" is too long, max length is 3 bytes)");
}

TEST(DNSNameTest, SanitizeHostname) {
  struct Case {
    std::string in, want;
  };
  // Suffixes are matched by exact case, so "Host.LOCAL" keeps its ending as "host-local".
  // Apostrophes and non-ASCII bytes are dropped, whereas spaces, dots, "@" and "_" become hyphens;
  // runs of hyphens stay, and only the ends are trimmed.
  const Case cases[] = {
      {"John's MacBook Pro.local", "johns-macbook-pro"},
      {"box.lan.local", "box"},
      {"Mac.localdomain", "mac"},
      {"Host.LOCAL", "host-local"},
      {"__", ""},
      {"", ""},
      {"--a  b--", "a--b"},
      {"a@b_c.d", "a-b-c-d"},
      {"\xc3\xa9t\xc3\xa9", "t"},
      {std::string(70, 'x'), std::string(63, 'x')},
      // The cut to 63 bytes happens first; trailing non-alphanumerics then go.
      {std::string(62, 'x') + "-y", std::string(62, 'x')},
  };
  for (const Case& c : cases) {
    const std::string got = SanitizeHostname(c.in);
    EXPECT_EQ(got, c.want) << c.in;
    if (!got.empty()) {
      // Error converts to true when it holds a failure, so EXPECT_FALSE means the label is valid.
      EXPECT_FALSE(ValidLabel(got)) << c.in;
    }
  }
  // The first name loses all three suffixes from the right. In the next one .lan comes off last,
  // and .local is not tried again after it.
  EXPECT_EQ(TrimCommonSuffixes("x.lan.localdomain.local"), "x");
  EXPECT_EQ(TrimCommonSuffixes("x.local.lan"), "x.local");
}

TEST(DNSNameTest, SuffixesAndLabels) {
  struct Case {
    std::string_view name, suffix;
    bool has;
    std::string_view trimmed;
  };
  // A match needs at least one label in front of the suffix, so "b.c." does not have the suffix
  // "b.c". TrimSuffix drops the name's trailing dot even without a match: "x.y." with "z" gives
  // "x.y".
  const Case cases[] = {
      {"a.b.c.", "b.c", true, "a"},
      {"a.b.c.", ".b.c.", true, "a"},
      {"b.c.", "b.c", false, "b.c"},
      {"ab.c", "b.c", false, "ab.c"},
      {"x.y.", "z", false, "x.y"},
      {"x.y", "", false, "x.y"},
      {"a.b", ".", false, "a.b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HasSuffix(c.name, c.suffix), c.has) << c.name << " " << c.suffix;
    EXPECT_EQ(TrimSuffix(c.name, c.suffix), c.trimmed) << c.name << " " << c.suffix;
  }
  EXPECT_EQ(FirstLabel("host.example.com"), "host");
  EXPECT_EQ(FirstLabel("host"), "host");
}

}  // namespace
}  // namespace halvern::dnsname
