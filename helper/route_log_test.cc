#include "helper/route_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "host/testing/temp_dir.h"

#include "qvtime/fake_clock.h"

namespace velmora::helper {
namespace {

namespace fs = std::filesystem;

using hosttest::ReadFile;

class RouteLogTest : public ::testing::Test {
 protected:
  RouteLog Log() { return RouteLog(dir_.path().string(), clock_); }

  hosttest::TempDir dir_{"velmora-route-log"};
  std::shared_ptr<halvern::qvtime::FakeClock> clock_ =
      halvern::qvtime::FakeClock::New(halvern::Time::Unix(1740837909, 0));  // 2025-03-01 14:05:09 UTC
};

TEST_F(RouteLogTest, LinesCarryTheUtcTimeAndAreAppended) {
  Log().Append("route add 100.64.0.0/10");
  clock_->Advance(std::chrono::seconds(61));
  Log().Append("100% done");
  EXPECT_EQ(ReadFile(dir_ / "route.log"),
            "2025-03-01 14:05:09 +0000 route add 100.64.0.0/10\n2025-03-01 14:06:10 +0000 100% done\n");
  struct stat st {};
  ASSERT_EQ(stat((dir_ / "route.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(RouteLogTest, NeverWritesThroughALinkOrIntoAnotherName) {
  const fs::path target = dir_ / "target";
  std::ofstream(target) << "kept";
  fs::create_symlink(target, dir_ / "route.log");
  Log().Append("through a symlink");
  EXPECT_EQ(ReadFile(target), "kept");

  fs::remove(dir_ / "route.log");
  fs::create_hard_link(target, dir_ / "route.log");
  Log().Append("through a hard link");
  EXPECT_EQ(ReadFile(target), "kept");

  fs::remove(dir_ / "route.log");
  ASSERT_EQ(mkfifo((dir_ / "route.log").c_str(), 0600), 0);
  Log().Append("into a pipe nobody reads");  // must not block

  RouteLog(target.string(), clock_).Append("a file for a directory");
  EXPECT_EQ(ReadFile(target), "kept");
}

}  // namespace
}  // namespace velmora::helper
