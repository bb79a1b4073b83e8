/*
 * Checks the profile parser on literal texts, then the search and the launch on a temporary home
 * folder. The fixture plants files whose names fix the search order. The launch test puts a script
 * called remmina on PATH and reads back the arguments it received, while a fake launcher records
 * the calls that need no real process.
 */
#include "app/ui/remote_desktop/rdp_bookmark.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/ui/remote_desktop/remote_desktop_test_util.h"
#include "app/util/test_wait.h"
#include "host/testing/temp_dir.h"

namespace velmora::remote_desktop {
namespace {

namespace fs = std::filesystem;

// The second case combines CRLF line ends, blanks around '=', a lower-case protocol and a missing
// name, which stays empty. In the fifth, the protocol and server stand in a foreign group, so the
// profile counts as having neither.
TEST(RdpBookmarkTest, ProfilesThatNameAnRdpServer) {
  const struct {
    const char* text;
    std::optional<RdpBookmark> want;
  } cases[] = {
      {"[remmina]\nname=Office\nprotocol=RDP\nserver=127.0.0.1:13390\n", RdpBookmark{"127.0.0.1:13390", "Office", {}}},
      {"[remmina]\r\nprotocol = rdp\r\nserver = 127.0.0.1:13391\r\n", RdpBookmark{"127.0.0.1:13391", "", {}}},
      {"[remmina]\nprotocol=VNC\nserver=127.0.0.1:5900\n", std::nullopt},
      {"[remmina]\nprotocol=RDP\nname=No server\n", std::nullopt},
      // Only Remmina's own group counts.
      {"[other]\nprotocol=RDP\nserver=127.0.0.1:1\n[remmina]\nname=x\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseRemminaProfile(c.text), c.want) << c.text;
}

class RdpBookmarkStoreTest : public ::testing::Test {
 protected:
  // The first three share port 13390: the VNC one sorts first and must be skipped, and "c-office"
  // must lose to "b-office". The .txt file holds a valid profile for 13392, so finding nothing
  // there proves that the extension is checked.
  void SetUp() override {
    fs::create_directories(profiles_);
    Plant("a-vnc.remmina", "[remmina]\nprotocol=VNC\nserver=127.0.0.1:13390\n");
    Plant("b-office.remmina", "[remmina]\nname=Office\nprotocol=RDP\nserver=127.0.0.1:13390\n");
    Plant("c-office.remmina", "[remmina]\nname=Later\nprotocol=RDP\nserver=127.0.0.1:13390\n");
    Plant("d-unnamed.remmina", "[remmina]\nprotocol=RDP\nserver=127.0.0.1:13391\n");
    Plant("e-not-a-profile.txt", "[remmina]\nprotocol=RDP\nserver=127.0.0.1:13392\n");
  }
  void Plant(const std::string& name, const std::string& text) { std::ofstream(profiles_ / name) << text; }

  // Declared first because home_ and profiles_ are initialised from it, in this order.
  hosttest::TempDir tmp_{"rdp-bookmark"};
  const std::string home_ = tmp_.path().string();
  const fs::path profiles_ = tmp_ / ".local/share/remmina";
};

TEST_F(RdpBookmarkStoreTest, FindsTheFirstSavedConnectionForTheAddress) {
  EXPECT_EQ(findRdpBookmarkForPort(home_, 13390), (RdpBookmark{"127.0.0.1:13390", "Office", profiles_ / "b-office.remmina"}));
  EXPECT_EQ(findRdpBookmarkForPort(home_, 13391), (RdpBookmark{"127.0.0.1:13391", "", profiles_ / "d-unnamed.remmina"}));
  EXPECT_EQ(findRdpBookmarkForPort(home_, 13392), std::nullopt);
  // This home has no profile folder; the empty home below does not even give a path to look in.
  EXPECT_EQ(findRdpBookmarkForPort((tmp_ / "elsewhere").string(), 13390), std::nullopt);
  EXPECT_EQ(findRdpBookmarkForPort("", 13390), std::nullopt);
}

// The desktop's launcher runs `remmina` from PATH: a script there writes
// down how it was called.
TEST_F(RdpBookmarkStoreTest, OpensTheSavedConnectionWithRemmina) {
  const fs::path bin = tmp_ / "bin", calls = tmp_ / "remmina-calls";
  fs::create_directories(bin);
  // The script writes its arguments, one per line, to a .tmp file and then renames it, so once the
  // awaited file exists it is complete.
  std::ofstream(bin / "remmina") << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << calls.string() << ".tmp'\nmv '"
                                 << calls.string() << ".tmp' '" << calls.string() << "'\n";
  fs::permissions(bin / "remmina", fs::perms::owner_all);
  const QByteArray path = qgetenv("PATH");
  // In front, the script wins over an installed Remmina; the old entries stay because the script
  // itself needs mv.
  qputenv("PATH", QByteArray::fromStdString(bin.string()) + ":" + path);

  const std::optional<RdpBookmark> found = findRdpBookmarkForPort(home_, 13390);
  ASSERT_TRUE(found);
  DesktopLauncher desktop;
  EXPECT_TRUE(openRdpBookmark(desktop, *found));
  // An .rdp file goes to Remmina's editor, found on PATH.
  FakeLauncher importer;
  EXPECT_TRUE(importRdpFileWithRemmina(importer, "/tmp/nas.rdp"));
  EXPECT_EQ(importer.started, (std::vector<QStringList>{{QString::fromStdString((bin / "remmina").string()), "-e", "/tmp/nas.rdp"}}));
  qputenv("PATH", path);
  // The lookup fails before the launcher is reached, so the importer still has its one earlier
  // call.
  EXPECT_FALSE(importRdpFileWithRemmina(importer, "/tmp/nas.rdp", "remmina-not-installed"));
  EXPECT_EQ(importer.started.size(), 1u);
  // A true result only says that the program started; its output may come later.
  ASSERT_TRUE(util::WaitUntil([&] { return fs::exists(calls); }, std::chrono::seconds(10)));
  std::stringstream got;
  got << std::ifstream(calls).rdbuf();
  EXPECT_EQ(got.str(), "-c\n" + (profiles_ / "b-office.remmina").string() + "\n");

  // A client that cannot start is answered, not hidden.
  FakeLauncher refusing;
  refusing.starts = false;
  EXPECT_FALSE(openRdpBookmark(refusing, *found));
  // The attempt is recorded even though it was refused, with the plain program name where the
  // import passes a full path.
  EXPECT_EQ(refusing.started, (std::vector<QStringList>{{"remmina", "-c", QString::fromStdString(found->profile.string())}}));
}

}  // namespace
}  // namespace velmora::remote_desktop
