// performUpdate on an installed release: the target is the release folder,
// a program outside one is unsupported, the helper's refusal is
// "update_failed", and an accepted update starts the relauncher first.
#include "host/halvern/helper_update_service.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "gtest/gtest.h"

namespace velmora::core {
namespace {

namespace fs = std::filesystem;

// Runs the service against a made-up install tree, with recording lambdas in place of the helper
// and the spawner, so nothing is installed or started.
TEST(HelperUpdateService, TargetsTheInstalledRelease) {
  // The process id in the name keeps test processes running at the same time out of each other's
  // tree.
  const fs::path root = fs::temp_directory_path() / ("helper-update-service-" + std::to_string(getpid()));
  fs::create_directories(root / "releases/1.0.2/bin");
  // ReleaseDirOf only needs this to be a regular file; it does not read the JSON.
  std::ofstream(root / "releases/1.0.2/velmora-release.json") << R"({"id":"velmora","version":"1.0.2"})";
  const std::string program = (root / "releases/1.0.2/bin/velmora").string();
  EXPECT_EQ(ReleaseDirOf(program), (root / "releases/1.0.2").string());
  // Fails on the first name test: the program's folder is "1.0.2", not "bin".
  EXPECT_EQ(ReleaseDirOf((root / "releases/1.0.2/velmora").string()), std::nullopt);
  // Here "bin" matches, but the folder above /usr is the root, not "releases".
  EXPECT_EQ(ReleaseDirOf("/usr/bin/velmora"), std::nullopt);

  std::vector<std::string> asked, spawned;
  // Starts as no error. The lambda captures it by reference, so assigning it later changes what
  // the helper answers.
  halvern::Error refusal;
  HelperUpdateService s({.perform =
                             [&](const std::string& staging, const std::string& target, int32_t pid) {
                               asked = {staging, target, std::to_string(pid)};
                               return refusal;
                             },
                         .spawn =
                             [&](const std::vector<std::string>& argv) {
                               spawned = argv;
                               return halvern::Error();
                             },
                         .log = {}});
  EXPECT_EQ(s.PerformUpdate("/s.tar.zst", "/usr/bin/velmora", 42),
            (ChannelError{"unsupported", "In-app updates require an installed release"}));
  // An unsupported target has to be turned down before the helper is asked.
  EXPECT_TRUE(asked.empty());

  EXPECT_EQ(s.PerformUpdate("/s.tar.zst", program, 42), std::nullopt);
  EXPECT_EQ(asked, (std::vector<std::string>{"/s.tar.zst", (root / "releases/1.0.2").string(), "42"}));
  // current/bin/velmora does not exist in the tree; the service builds the path without checking
  // it.
  EXPECT_EQ(spawned, (std::vector<std::string>{(root / "current/bin/velmora").string(), "--await-update=42"}));

  // Cleared so that the last check sees only what the refused call spawned.
  spawned.clear();
  refusal = halvern::Error::New("The staged app failed code-signature verification");
  EXPECT_EQ(s.PerformUpdate("/s.tar.zst", program, 42),
            (ChannelError{"update_failed", "The staged app failed code-signature verification"}));
  EXPECT_TRUE(spawned.empty());
  fs::remove_all(root);
}

}  // namespace
}  // namespace velmora::core
