/*
 * Exercises MkStateDir on real directories in a temporary tree, comparing the resulting modes for
 * new, existing and blocked paths. An Error converts to true when it holds a failure, so
 * ASSERT_FALSE means success.
 */
#include "paths/statedir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/basetest/temp_dir.h"

namespace halvern::paths {
namespace {

namespace fs = std::filesystem;

// Drops the file type bits, so the result compares directly with an octal mode such as 0700.
mode_t Perm(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

class StateDirTest : public ::testing::Test {
 protected:
  const basetest::TempDir dir_{"statedir_test"};
  const fs::path tmp_ = dir_.path();
};

TEST_F(StateDirTest, NewLevelsAre0700AndCorvaneIsTightened) {
  ASSERT_FALSE(MkStateDir((tmp_ / "a/b").string()));
  EXPECT_EQ(Perm(tmp_ / "a"), 0700u);
  EXPECT_EQ(Perm(tmp_ / "a/b"), 0700u);

  fs::create_directories(tmp_ / "wide/corvane");
  // The modes are set explicitly because those given by create_directories depend on the umask.
  chmod((tmp_ / "wide/corvane").c_str(), 0755);
  chmod((tmp_ / "wide").c_str(), 0755);
  ASSERT_FALSE(MkStateDir((tmp_ / "wide/corvane").string()));
  EXPECT_EQ(Perm(tmp_ / "wide/corvane"), 0700u);
  EXPECT_EQ(Perm(tmp_ / "wide"), 0755u);  // only the directory named corvane

  fs::create_directories(tmp_ / "other");
  chmod((tmp_ / "other").c_str(), 0755);
  ASSERT_FALSE(MkStateDir((tmp_ / "other").string()));
  EXPECT_EQ(Perm(tmp_ / "other"), 0755u);
}

TEST_F(StateDirTest, FileInTheWayFails) {
  fs::create_directories(tmp_);
  // The regular file blocks both calls below: first as the requested directory itself, then as a
  // parent of it.
  std::ofstream(tmp_ / "corvane") << "x";
  EXPECT_TRUE(MkStateDir((tmp_ / "corvane").string()));
  EXPECT_TRUE(MkStateDir((tmp_ / "corvane/sub").string()));
}

}  // namespace
}  // namespace halvern::paths
