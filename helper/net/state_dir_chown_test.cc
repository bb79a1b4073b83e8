#include "helper/net/state_dir_chown.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "host/testing/temp_dir.h"

namespace velmora::helper::net {
namespace {

namespace fs = std::filesystem;

// Which state directories a user may have changed: the user's own velmora
// data directory or below, as it really is on disk.
TEST(StateDirChown, OnlyTheUsersOwnDataDirectoryQualifies) {
  hosttest::TempDir home("chownpaths");
  const fs::path area = home / ".local/share/velmora";
  fs::create_directories(area / "state");
  fs::create_directories(home / ".local/share/velmora-old");
  fs::create_directories(home / "elsewhere");
  fs::create_symlink(home / "elsewhere", area / "out");
  fs::create_symlink(home / "elsewhere", home / "link-to-elsewhere");
  const std::string a = area.string();
  const std::string real_area = Resolved(home.path().string()) + "/.local/share/velmora";
  struct Case {
    std::string path;
    bool inside;
  } cases[] = {
      {a, true},
      {a + "/", true},
      {a + "/state", true},
      {a + "/state/../state/./", true},
      {a + "/not-yet/made", true},
      {(home / ".local/share/velmora-old").string(), false},
      {a + "/..", false},
      {a + "/out", false},  // a link inside that leads out
      {(home / "link-to-elsewhere").string(), false},
      {"/etc", false},
      {"/", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(InsideArea(Resolved(c.path), real_area), c.inside) << Resolved(c.path);
  }
}

TEST(StateDirChown, RefusalsChangeNothing) {
  hosttest::TempDir home("chownrefused");
  const AccountLookup accounts = [&](uid_t) { return std::optional<Account>(Account{home.path().string(), 4242}); };
  const LogFn log = [](const std::string&) {};
  for (int64_t uid : {0LL, -5LL, 1LL << 32}) {
    std::optional<HelperError> e = ChownStateDir((home / ".local/share/velmora").string(), uid, accounts, log);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, -1);
    EXPECT_EQ(e->message, "chownStateDir refused invalid uid " + std::to_string(uid));
  }
  std::optional<HelperError> e = ChownStateDir("/etc", 4242, accounts, log);
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, (HelperError{"HelperService", -2, "chownStateDir refused path outside velmora data area: /etc"}));
  e = ChownStateDir("/x", 4242, [](uid_t) { return std::optional<Account>(); }, log);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code, -1) << "a uid without an account";
  EXPECT_FALSE(ChownStateDir((home / ".local/share/velmora/missing").string(), 4242, accounts, log))
      << "nothing there is nothing to do";
}

}  // namespace
}  // namespace velmora::helper::net
