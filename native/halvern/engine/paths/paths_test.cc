/*
 * Runs StateFile over a table of paths below a temporary directory. User, home and XDG values are
 * passed in, so the results do not depend on the environment variables of whoever runs the test.
 */
#include "paths/paths.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/basetest/temp_dir.h"

namespace halvern::paths {
namespace {

namespace fs = std::filesystem;

class PathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // In one tree the file's own directory exists, in the other only that directory's parent.
    // "sys/none" is never made, so all three probes fail for the path below it.
    fs::create_directories(tmp_ / "sys" / "exists" / "corvane");
    fs::create_directories(tmp_ / "sys" / "parent-only");
  }
  const basetest::TempDir dir_{"paths_test"};
  // Declared after dir_ because members are initialized in declaration order and this one reads
  // dir_.
  const fs::path tmp_ = dir_.path();
};

TEST_F(PathsTest, SystemPathWhenWritableElseUserDataDirectory) {
  const std::string in_dir = (tmp_ / "sys/exists/corvane/corvaned.state").string();
  const std::string in_parent = (tmp_ / "sys/parent-only/corvane/corvaned.state").string();
  const std::string missing = (tmp_ / "sys/none/corvane/corvaned.state").string();
  // Neither directory is created: StateFile builds paths from them without probing.
  const std::string home = (tmp_ / "home").string(), xdg = (tmp_ / "xdg").string();
  struct Case {
    std::string system;
    uid_t uid;
    std::string home, xdg;
    std::string want;
  };
  const Case cases[] = {
      {in_dir, 0, home, xdg, in_dir},        // its directory is writable
      {in_parent, 0, home, xdg, in_parent},  // the directory's parent is
      {in_parent, 1000, home, xdg, in_parent},
      {missing, 0, home, xdg, ""},  // root gets none
      {missing, 1000, home, xdg, xdg + "/corvane/corvaned.state"},
      {missing, 1000, home, "", home + "/.local/share/corvane/corvaned.state"},
      {missing, 1000, "", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StateFile({.system_path = c.system, .uid = c.uid, .home = c.home, .xdg_data_home = c.xdg}), c.want)
        << c.system << " uid " << c.uid << " home " << c.home << " xdg " << c.xdg;
  }
}

}  // namespace
}  // namespace halvern::paths
