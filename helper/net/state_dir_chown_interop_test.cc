// The ownership change as root makes it, on a tree in a temporary home.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "helper/net/state_dir_chown.h"
#include "host/testing/temp_dir.h"

namespace velmora::helper::net {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kOwner = 4242;
constexpr gid_t kOwnerGroup = 4343;

struct stat Lstat(const fs::path& p) {
  struct stat st {};
  lstat(p.c_str(), &st);
  return st;
}

TEST(StateDirChownInterop, ChangesTheTreeButNoLinkTargetOrHardLinkedFile) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  hosttest::TempDir home("chowntree");
  const fs::path area = home / ".local/share/velmora";
  fs::create_directories(area / "state/deep");
  std::ofstream(area / "state/deep/file") << "x";
  std::ofstream(home / "outside") << "secret";
  fs::create_symlink(home / "outside", area / "state/link");
  fs::create_directories(home / "outdir");
  fs::create_symlink(home / "outdir", area / "state/dirlink");
  std::ofstream(home / "outdir/inner") << "y";
  fs::create_hard_link(home / "outside", area / "state/hard");

  std::vector<std::string> log;
  const AccountLookup accounts = [&](uid_t uid) {
    return uid == kOwner ? std::optional<Account>(Account{home.path().string(), kOwnerGroup}) : std::nullopt;
  };
  ASSERT_FALSE(ChownStateDir(area.string() + "/", kOwner, accounts, [&](const std::string& l) { log.push_back(l); }));

  for (const fs::path& p : {area, area / "state", area / "state/deep", area / "state/deep/file",
                            area / "state/link", area / "state/dirlink"}) {
    SCOPED_TRACE(p);
    EXPECT_EQ(Lstat(p).st_uid, kOwner);
    EXPECT_EQ(Lstat(p).st_gid, kOwnerGroup) << "the user's own group";
  }
  for (const fs::path& p : {home / "outside", home / "outdir", home / "outdir/inner"}) {
    EXPECT_EQ(Lstat(p).st_uid, 0u) << p << ": a link's target stays as it was";
  }
  EXPECT_EQ(Lstat(area / "state/hard").st_uid, 0u);
  EXPECT_NE(std::find(log.begin(), log.end(), "chown(" + (area / "state/hard").string() + ") skipped: 2 hard links"),
            log.end());
}

TEST(StateDirChownInterop, AStateDirectoryThatIsALinkOutIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  hosttest::TempDir home("chownlink");
  fs::create_directories(home / ".local/share");
  fs::create_directories(home / "elsewhere");
  fs::create_symlink(home / "elsewhere", home / ".local/share/velmora");
  const AccountLookup accounts = [&](uid_t) { return std::optional<Account>(Account{home.path().string(), kOwnerGroup}); };
  // A link there could lead anywhere (/etc): it is refused and changes nothing.
  std::optional<HelperError> e =
      ChownStateDir((home / ".local/share/velmora").string(), kOwner, accounts, [](const std::string&) {});
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code, -2);
  EXPECT_EQ(Lstat(home / "elsewhere").st_uid, 0u);
}

}  // namespace
}  // namespace velmora::helper::net
