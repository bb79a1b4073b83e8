/*
 * Checks Parse on accepted and rejected texts, then ParseFile on real files in a temporary
 * directory. Results are flattened to strings by one helper and compared in order, so both the
 * values and their sequence are fixed. The file test covers both sides of the size limit and the
 * error for a missing file.
 */
#include "net/dns/resolvconffile/resolvconffile.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/basetest/temp_dir.h"
#include "net/netio/fd.h"

namespace halvern::resolvconffile {
namespace {

// The expected name servers and search domains, in file order.
struct Want {
  std::vector<std::string> ns;
  std::vector<std::string> search;
};

std::vector<std::string> texts(const Config& c, bool search) {
  std::vector<std::string> out;
  if (search) {
    for (const auto& d : c.SearchDomains) out.push_back(d.String());
  } else {
    for (const auto& a : c.Nameservers) out.push_back(a.String());
  }
  return out;
}

TEST(ResolvConfTest, Parse) {
  // These rows cover a tab after the keyword, an IPv6 zone that is kept, a last line without a
  // newline and runs of mixed blanks. Search names come back with a trailing dot. Keywords are
  // case-sensitive, so "NAMESERVER" is ignored like "domain" and "options".
  const std::pair<const char*, Want> good[] = {
      {"nameserver 10.0.0.1 # home\n", {{"10.0.0.1"}, {}}},
      {"nameserver\tfe80::1%eth0\nnameserver 8.8.8.8", {{"fe80::1%eth0", "8.8.8.8"}, {}}},
      {"search corp.example\tfoo.example   bar\n", {{}, {"corp.example.", "foo.example.", "bar."}}},
      {"options ndots:2\n", {{}, {}}},
      {"; comment\ndomain x.example\nNAMESERVER 1.2.3.4\n\n   # nameserver 1.1.1.1\n", {{}, {}}},
  };
  for (const auto& [text, want] : good) {
    Result<Config> c = Parse(text);
    ASSERT_TRUE(c.ok()) << text << ": " << c.error().Message();
    EXPECT_EQ(texts(*c, false), want.ns) << text;
    EXPECT_EQ(texts(*c, true), want.search) << text;
  }

  // The second text need only occur in the message, because the tail of some messages comes from
  // the address and name parsers.
  const std::pair<const char*, const char*> bad[] = {
      {"nameserver1.2.3.4", "missing space after \"nameserver\" in \"nameserver1.2.3.4\""},
      {"nameserver", "missing space after \"nameserver\" in \"nameserver\""},
      {"nameservers 1.2.3.4", "missing space after \"nameserver\" in \"nameservers 1.2.3.4\""},
      {"searchx a.example", "missing space after \"search\" in \"searchx a.example\""},
      {"nameserver 1.2.3.4 5.6.7.8", "ParseAddr"},
      {"search a..b", "parsing search domain \"a..b\" in \"search a..b\": "},
      // Nothing partial: a good line before a bad one is not returned.
      {"nameserver 1.2.3.4\nnameserver x", "ParseAddr"},
  };
  for (auto [text, want] : bad) {
    Result<Config> c = Parse(text);
    ASSERT_FALSE(c.ok()) << text;
    EXPECT_NE(c.error().Message().find(want), std::string::npos) << text << ": " << c.error().Message();
  }
  // One byte over the line limit. The text is all blanks, so nothing but its length can make it
  // fail.
  EXPECT_FALSE(Parse(std::string(64 * 1024 + 1, ' ')).ok());
}

TEST(ResolvConfTest, ParseFileSizeLimit) {
  const basetest::TempDir dir("resolvconf");
  // The last accepted size and the first refused one.
  for (size_t size : {10240u, 10241u}) {
    const std::string path = (dir / ("resolv" + std::to_string(size))).string();
    std::string text = "nameserver 10.0.0.1\n";
    // The padding is one comment line. For 10240 bytes it is 10220 long after the 20-byte first
    // line, far below the line limit, so only the file size decides.
    text += std::string(size - text.size(), '#');
    // The temporary stream closes at the end of this statement, so the file has its full size
    // before ParseFile looks at it.
    std::ofstream(path, std::ios::binary) << text;
    Result<Config> c = ParseFile(path);
    if (size == 10240) {
      ASSERT_TRUE(c.ok()) << c.error().Message();
      EXPECT_EQ(texts(*c, false), std::vector<std::string>{"10.0.0.1"});
    } else {
      ASSERT_FALSE(c.ok());
      EXPECT_EQ(c.error().Message(), "unexpectedly large \"" + path + "\" file: 10241 bytes");
    }
  }
  // A missing file is the OS error, unchanged.
  const std::string missing = (dir / "no-such-resolv.conf").string();
  Result<Config> none = ParseFile(missing);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "stat " + missing + ": No such file or directory");
  // The errno must stay reachable in the error and not only in its text, since callers use it to
  // recognise a missing file.
  const auto* os = As<netio::OSError>(none.error());
  ASSERT_NE(os, nullptr);
  EXPECT_EQ(os->errno_value(), ENOENT);
}

}  // namespace
}  // namespace halvern::resolvconffile
