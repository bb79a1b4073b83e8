/*
 * Runs MkdirAll against a real temporary directory and checks the modes of the levels it makes,
 * that a file in the way survives, and which level an error names. An Error that converts to false
 * means success, so ASSERT_FALSE around a call expects it to work.
 */
#include "net/netio/mkdir_all.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/basetest/temp_dir.h"
#include "net/netio/fd.h"

namespace halvern::netio {
namespace {

namespace fs = std::filesystem;

// root_ is built from tmp_ and so must stay declared after it.
class MkdirAllTest : public ::testing::Test {
 protected:
  static mode_t Perm(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }

  const basetest::TempDir tmp_{"mkdir_all_test"};
  const fs::path root_ = tmp_.path();
};

TEST_F(MkdirAllTest, MakesMissingLevelsAndLeavesExistingOnes) {
  // The umask belongs to the whole process, so it is set to a known value and put back at the end.
  // 022 clears no bit of 0750 or 0700, so the modes arrive unchanged.
  const mode_t old = ::umask(022);
  ::chmod(root_.c_str(), 0755);
  // Doubled and trailing slashes name the same directories.
  ASSERT_FALSE(MkdirAll((root_ / "a//b/c/").string(), 0750));
  for (const char* level : {"a", "a/b", "a/b/c"}) EXPECT_EQ(Perm(root_ / level), 0750u) << level;
  EXPECT_EQ(Perm(root_), 0755u);

  ASSERT_FALSE(MkdirAll((root_ / "a/b/d").string(), 0700));
  EXPECT_EQ(Perm(root_ / "a/b"), 0750u);
  EXPECT_EQ(Perm(root_ / "a/b/d"), 0700u);
  // Asking for an existing directory with another mode succeeds and leaves 0750 in place.
  EXPECT_FALSE(MkdirAll((root_ / "a").string(), 0700));
  EXPECT_EQ(Perm(root_ / "a"), 0750u);
  ::umask(old);
}

TEST_F(MkdirAllTest, AFileInTheWayFailsAndStays) {
  std::ofstream(root_ / "f") << "keep";
  // For the two deeper paths the climb stops at "f", which exists, so all three report the same
  // level.
  for (const char* path : {"f", "f/sub", "f/sub/deeper"}) {
    const Error err = MkdirAll((root_ / path).string(), 0700);
    ASSERT_TRUE(err) << path;
    EXPECT_EQ(err.Message(), "mkdir " + (root_ / "f").string() + ": not a directory") << path;
  }
  std::ifstream in(root_ / "f");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "keep");
}

TEST_F(MkdirAllTest, SystemErrorNamesTheLevelThatFailed) {
  // A name of 300 characters is over the usual limit of 255. The "y" below it makes the failing
  // level differ from the path asked for.
  const fs::path too_long = root_ / "ok" / std::string(300, 'n');
  const Error err = MkdirAll((too_long / "y").string(), 0700);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "mkdir " + too_long.string() + ": File name too long");
  const auto* os = As<OSError>(err);
  ASSERT_NE(os, nullptr);
  EXPECT_EQ(os->errno_value(), ENAMETOOLONG);
  EXPECT_TRUE(fs::is_directory(root_ / "ok"));  // the levels before it stay made
}

}  // namespace
}  // namespace halvern::netio
