/*
 * Checks where temporary directories are made and when they disappear. TmpdirIs changes the TMPDIR
 * variable of the whole process and puts the earlier state back when its scope ends, so the tests
 * do not affect one another.
 */
#include "base/basetest/temp_dir.h"

#include <stdlib.h>

#include <fstream>
#include <optional>
#include <string>

#include "gtest/gtest.h"

namespace halvern::basetest {
namespace {

namespace fs = std::filesystem;

// Points TMPDIR at a value for as long as it lives.
class TmpdirIs {
 public:
  explicit TmpdirIs(const char* value) {
    // Copied into a string because the setenv below may invalidate the pointer from getenv. An
    // empty old_ records that the variable was not set.
    if (const char* old = getenv("TMPDIR")) old_ = old;
    value ? setenv("TMPDIR", value, 1) : unsetenv("TMPDIR");
  }
  ~TmpdirIs() { old_ ? setenv("TMPDIR", old_->c_str(), 1) : unsetenv("TMPDIR"); }

 private:
  std::optional<std::string> old_;
};

TEST(TempDirTest, GoesWithEverythingInIt) {
  fs::path kept;
  {
    TempDir dir("basetest");
    kept = dir.path();
    fs::create_directories(dir / "a" / "b");
    std::ofstream(dir / "a" / "b" / "file") << "x";
    ASSERT_TRUE(fs::is_directory(kept));
  }
  EXPECT_FALSE(fs::exists(kept));
}

TEST(TempDirTest, IsMadeUnderTmpdir) {
  TempDir outer("outer");
  // Declared after outer, so TMPDIR is restored before outer's directory is removed.
  TmpdirIs tmpdir(outer.str().c_str());
  EXPECT_EQ(TempRoot(), outer.path());
  TempDir inner("inner");
  EXPECT_EQ(inner.path().parent_path(), outer.path());
  EXPECT_EQ(inner.path().filename().string().rfind("inner-", 0), 0u);
}

TEST(TempDirTest, FallsBackToTmp) {
  // An unset variable and an empty one must both lead to /tmp.
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    TmpdirIs tmpdir(value);
    EXPECT_EQ(TempRoot(), fs::path("/tmp"));
  }
}

TEST(TempDirTest, AMovedDirectoryGoesOnceWithItsLastOwner) {
  TempDir first("moved");
  const fs::path p = first.path();
  TempDir second = std::move(first);
  EXPECT_TRUE(first.path().empty());
  EXPECT_EQ(second.path(), p);
  {
    TempDir third("other");
    const fs::path other = third.path();
    // Assignment deletes third's own directory at once, while p changes hands and stays until the
    // inner scope ends.
    third = std::move(second);
    EXPECT_FALSE(fs::exists(other));
    EXPECT_TRUE(fs::is_directory(p));
  }
  EXPECT_FALSE(fs::exists(p));
}

}  // namespace
}  // namespace halvern::basetest
