/*
 * Runs the store against real files in a temporary folder, first creating and replacing a file and
 * then failing on a path that cannot exist, and checks how the host's path follows the
 * environment.
 */
#include "host/shared/shared_state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "host/testing/temp_dir.h"

namespace velmora::helper {
namespace {

namespace fs = std::filesystem;

using hosttest::ReadFile;

class SharedStateTest : public ::testing::Test {
 protected:
  hosttest::TempDir dir_{"velmora-shared-state"};
};

TEST_F(SharedStateTest, FirstWriteMakesTheFoldersAndAShorterTextReplacesAll) {
  const fs::path file = dir_ / "a/b/velmora/velmora-status.json";
  SharedState store(file.string());
  store.Write(R"({"state":"Running","long":"xxxxxxxx"})");
  // Shorter than the first text, so leftover bytes would show if the file were overwritten in
  // place.
  store.Write(R"({"state":"Stopped"})");
  EXPECT_EQ(ReadFile(file), R"({"state":"Stopped"})");
  int entries = 0;
  for (const auto& e : fs::directory_iterator(file.parent_path())) {
    (void)e;
    entries++;
  }
  EXPECT_EQ(entries, 1) << "no temporary file is left";
}

TEST_F(SharedStateTest, AnUnwritablePlaceReportsOneLineAndKeepsWhatWasThere) {
  // A plain file where a folder is needed makes the write fail even for root, whom file
  // permissions would not stop.
  const fs::path blocker = dir_ / "file";
  std::ofstream(blocker) << "x";
  testing::internal::CaptureStderr();
  SharedState((blocker / "velmora-status.json").string()).Write("{}");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("SharedState.write: ", 0), 0u) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  EXPECT_EQ(ReadFile(blocker), "x");
}

TEST(SharedStatePaths, HostFollowsXdgDataHome) {
  // Copied into a string, because the setenv calls below may invalidate the pointer getenv gave.
  const std::string home = getenv("HOME") ? getenv("HOME") : "";
  setenv("XDG_DATA_HOME", "/x/data", 1);
  EXPECT_EQ(SharedState::HostStatusFilePath(), "/x/data/velmora/velmora-status.json");
  // A relative value must be passed over as if it were unset.
  setenv("XDG_DATA_HOME", "relative", 1);
  setenv("HOME", "/home/u", 1);
  EXPECT_EQ(SharedState::HostStatusFilePath(), "/home/u/.local/share/velmora/velmora-status.json");
  unsetenv("XDG_DATA_HOME");
  setenv("HOME", home.c_str(), 1);
}

}  // namespace
}  // namespace velmora::helper
