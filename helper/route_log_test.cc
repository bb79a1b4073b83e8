#include "helper/route_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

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

TEST_F(RouteLogTest, TenThousandChangesStayWithinTheCapAndOneOlderFile) {
  constexpr off_t kCap = 64 * 1024;
  RouteLog log(dir_.path().string(), clock_, kCap);
  const std::string route = "addCorvnetRoutes: added 100.64.0.0/10 via velmora0";
  for (int i = 0; i < 10000; i++) log.Append(route + " #" + std::to_string(i));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_.path())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"route.log", "route.log.1"}));
  EXPECT_LE(fs::file_size(dir_ / "route.log"), static_cast<uintmax_t>(kCap));
  EXPECT_LE(fs::file_size(dir_ / "route.log.1"), static_cast<uintmax_t>(kCap));
  // Rotation loses no line at its edge: the newest is last, the older file
  // ends where the current one starts.
  const std::string now = ReadFile(dir_ / "route.log"), older = ReadFile(dir_ / "route.log.1");
  EXPECT_TRUE(now.ends_with(route + " #9999\n"));
  const size_t first = now.find('#') + 1;
  const int next = std::stoi(now.substr(first, now.find('\n') - first));
  EXPECT_TRUE(older.ends_with(route + " #" + std::to_string(next - 1) + "\n")) << next;
}

TEST_F(RouteLogTest, RotationReplacesAPlantedOlderNameWithoutFollowingIt) {
  const fs::path target = dir_ / "target";
  std::ofstream(target) << "kept";
  fs::create_symlink(target, dir_ / "route.log.1");
  RouteLog log(dir_.path().string(), clock_, 100);
  log.Append(std::string(80, 'a'));
  log.Append(std::string(80, 'b'));
  EXPECT_EQ(ReadFile(target), "kept");
  EXPECT_FALSE(fs::is_symlink(dir_ / "route.log.1"));
  EXPECT_NE(ReadFile(dir_ / "route.log.1").find(std::string(80, 'a')), std::string::npos);
}

}  // namespace
}  // namespace velmora::helper
