/*
 * Checks the string builders with hand-made records and stamps, then the public functions against
 * whatever record this build carries. The builder tests share one version text and one commit, so
 * the expected strings can be written out in full.
 */
#include "version/version.h"

#include <gtest/gtest.h>

#include <string>

namespace halvern::version {
namespace {

using version_internal::EmbeddedInfo;
using version_internal::MakeEmbeddedInfo;
using version_internal::Stamps;

// The leading space and the newline make the expected strings depend on trimming.
constexpr std::string_view kFile = " 1.104.7\n";
const std::string kRev = "0123456789abcdef0123456789abcdef01234567";

TEST(VersionTest, WithoutRevisionRecord) {
  const EmbeddedInfo none = MakeEmbeddedInfo("", "", "");
  EXPECT_FALSE(none.valid);
  EXPECT_EQ(version_internal::ShortFrom(kFile, Stamps{}, none), "1.104.7-ERR-BuildInfo");
  EXPECT_EQ(version_internal::LongFrom(kFile, Stamps{}, none), "1.104.7-ERR-BuildInfo");

  // A commit time too short for a date counts as no record.
  const EmbeddedInfo short_time = MakeEmbeddedInfo(kRev, "2026-12", "false");
  EXPECT_FALSE(short_time.valid);
  // The time is kept as given even though the record is invalid.
  EXPECT_EQ(short_time.commit_time, "2026-12");
  EXPECT_EQ(version_internal::LongFrom(kFile, Stamps{}, short_time), "1.104.7-ERR-BuildInfo");
}

TEST(VersionTest, WithRevisionRecord) {
  const EmbeddedInfo info = MakeEmbeddedInfo(kRev, "2026-12-16T04:15:00Z", "true");
  ASSERT_TRUE(info.valid);
  EXPECT_EQ(version_internal::ShortFrom(kFile, Stamps{}, info), "1.104.7-dev20261216");
  EXPECT_EQ(version_internal::LongFrom(kFile, Stamps{}, info), "1.104.7-dev20261216-g012345678-dirty");

  // A commit shorter than nine characters must appear whole, and without a dirty suffix.
  const EmbeddedInfo clean_short_rev = MakeEmbeddedInfo("abc12", "2026-12-16T04:15:00Z", "false");
  EXPECT_EQ(version_internal::LongFrom(kFile, Stamps{}, clean_short_rev), "1.104.7-dev20261216-gabc12");

  // The stamp alone adds the suffix, although the record itself is not dirty.
  Stamps dirty;
  dirty.git_dirty_stamp = true;
  EXPECT_EQ(version_internal::LongFrom(kFile, dirty, clean_short_rev), "1.104.7-dev20261216-gabc12-dirty");
}

TEST(VersionTest, StampsWinUntrimmed) {
  Stamps s;
  s.short_stamp = " 9.9.9 ";
  s.long_stamp = "9.9.9-long\n";
  // A default record is invalid, so without the stamps both calls would give the ERR-BuildInfo
  // text.
  const EmbeddedInfo none;
  EXPECT_EQ(version_internal::ShortFrom(kFile, s, none), " 9.9.9 ");
  EXPECT_EQ(version_internal::LongFrom(kFile, s, none), "9.9.9-long\n");
}

TEST(VersionTest, UnstableIsAnOddMinor) {
  struct Case {
    std::string v;
    bool unstable;
  };
  // Covers odd and even minors, a missing second dot, a minor that is no number, a suffix after
  // the patch number and an empty minor.
  for (const Case& c : {Case{"1.105.0", true}, Case{"1.104.7", false}, Case{"1.104", false},
                        Case{"1.x.0", false}, Case{"1.105.0-dev20261216", true}, Case{"1..0", false}}) {
    EXPECT_EQ(version_internal::IsUnstable(c.v), c.unstable) << c.v;
  }
}

TEST(VersionTest, ReportListsCommitAndLongVersion) {
  const EmbeddedInfo info = MakeEmbeddedInfo(kRev, "2026-12-16T04:15:00Z", "false");
  const std::string r = version_internal::ReportFrom(kFile, Stamps{}, info);
  // rfind with position 0 matches only at the start. The prefix also shows that no track line
  // comes between version and commit, and that a clean commit has no suffix.
  EXPECT_EQ(r.rfind("1.104.7-dev20261216\n  corvane commit: " + kRev + "\n  long version: ", 0), 0u) << r;
  EXPECT_EQ(r.find("track: unstable"), std::string::npos);
  EXPECT_NE(r.back(), '\n');
}

// The exact strings depend on how the build was configured, so only the relations between them are
// checked.
TEST(VersionTest, ThisBuild) {
  // Short and Long agree with each other whatever record this build has.
  const std::string& s = Short();
  EXPECT_EQ(s.rfind("1.104.7-", 0), 0u);
  if (s == "1.104.7-ERR-BuildInfo") {
    EXPECT_EQ(Long(), s);
  } else {
    // With a valid record, the long text is the short one followed by the commit and perhaps a
    // dirty suffix.
    EXPECT_EQ(Long().rfind(s + "-g", 0), 0u) << Long();
  }
  // Minor 104 is even.
  EXPECT_FALSE(IsUnstableBuild());
  EXPECT_EQ(OS(), "linux");
  EXPECT_FALSE(IsMacSys() || IsSandboxedMacOS() || IsMacGUIVariant() || IsAppleTV());
}

}  // namespace
}  // namespace halvern::version
