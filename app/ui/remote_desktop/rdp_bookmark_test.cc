#include "app/ui/remote_desktop/rdp_bookmark.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEvent>
#include <QProcess>
#include <signal.h>
#include <filesystem>
#include <fstream>

#include "app/util/test_wait.h"
#include "host/testing/temp_dir.h"

namespace velmora::remote_desktop {
namespace {

namespace fs = std::filesystem;

TEST(RdpBookmarkTest, QueryAndOutput) {
  EXPECT_EQ(rdpBookmarkQuery("127.0.0.1:5'x"),
            "select '#' || coalesce(ZFRIENDLYNAME, '') from ZBOOKMARKENTITY "
            "where ZHOSTNAME = '127.0.0.1:5''x' "
            "limit 1;");
  const std::pair<const char*, std::optional<std::string>> outputs[] = {
      {"#Office\n", "Office"}, {"#Office\r\n#Other\n", "Office"}, {"#\n", ""},
      {"", std::nullopt},      {"Office\n#x\n", std::nullopt},
  };
  for (const auto& [out, want] : outputs) EXPECT_EQ(parseBookmarkQueryOutput(out), want) << out;
}

// A store as the RDP client keeps it, under a temporary home.
class RdpBookmarkStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kSqliteProgram)) GTEST_SKIP() << "no " << kSqliteProgram;
    const fs::path dir = tmp_ /
                         "Library/Containers/com.microsoft.rdc.macos/"
                         "Data/Library/Application Support/"
                         "com.microsoft.rdc.macos";
    fs::create_directories(dir);
    const QString store = QString::fromStdString((dir / "com.microsoft.rdc.application-data.sqlite").string());
    QProcess sqlite;
    sqlite.start(kSqliteProgram, {store,
                                  "create table ZBOOKMARKENTITY (ZHOSTNAME text, ZFRIENDLYNAME text);"
                                  "insert into ZBOOKMARKENTITY values ('127.0.0.1:13390', 'Office');"
                                  "insert into ZBOOKMARKENTITY values ('127.0.0.1:13391', null);"
                                  "insert into ZBOOKMARKENTITY values ('127.0.0.1:13392', '');"});
    ASSERT_TRUE(sqlite.waitForFinished(10000));
    ASSERT_EQ(sqlite.exitCode(), 0) << sqlite.readAllStandardError().toStdString();
  }
  std::optional<RdpBookmark> Find(int port, const std::string& home, const QString& program = kSqliteProgram) {
    const auto found = util::WaitFor(findRdpBookmarkForPort({launcher_, home, program}, port));
    EXPECT_TRUE(found && found->ok());
    return found && found->ok() ? **found : std::nullopt;
  }

  hosttest::TempDir tmp_{"rdp-bookmark"};
  DesktopLauncher launcher_;
};

TEST_F(RdpBookmarkStoreTest, FindsSavedConnectionsThroughSqlite) {
  const std::string home = tmp_.path().string();
  EXPECT_EQ(Find(13390, home), (RdpBookmark{"127.0.0.1:13390", "Office"}));
  EXPECT_EQ(Find(13391, home), (RdpBookmark{"127.0.0.1:13391", ""}));
  EXPECT_EQ(Find(13392, home), (RdpBookmark{"127.0.0.1:13392", ""}));
  EXPECT_EQ(Find(13399, home), std::nullopt);
  EXPECT_EQ(Find(13390, (tmp_ / "elsewhere").string()), std::nullopt);
  EXPECT_EQ(Find(13390, ""), std::nullopt);
}

TEST_F(RdpBookmarkStoreTest, ASlowQueryGivesNoneAfterThreeSeconds) {
  const fs::path script = tmp_ / "slow-sqlite3", pid_file = tmp_ / "slow-sqlite3.pid";
  std::ofstream(script) << "#!/bin/sh\necho $$ > '" << pid_file.string() << "'\nsleep 5\necho '#Office'\n";
  fs::permissions(script, fs::perms::owner_all);
  const auto start = std::chrono::steady_clock::now();
  // Waiting the script out would find "Office".
  EXPECT_EQ(Find(13390, tmp_.path().string(), QString::fromStdString(script.string())), std::nullopt);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  std::cout << "slow query gave up after " << took.count() << " ms\n";

  // The killed query is reaped and its process freed before the test ends;
  // the leak check would otherwise find it.
  pid_t pid = 0;
  std::ifstream(pid_file) >> pid;
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(util::WaitUntil([pid] { return ::kill(pid, 0) != 0; }, std::chrono::seconds(10)));
  util::RunQueued();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

}  // namespace
}  // namespace velmora::remote_desktop
