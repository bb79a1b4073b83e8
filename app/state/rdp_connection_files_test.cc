/*
 * Checks the .rdp text functions on plain strings first, then the folder functions on real files
 * in a temporary directory. The fixture writes files and, unless told otherwise, names them in the
 * ledger, and it builds preferences with forwards over an in-memory store. The folder tests then
 * look at the returned count, the text left in the files and the names that still exist. Many
 * cases are near misses that differ from a match in a single respect.
 */
#include "app/state/rdp_connection_files.h"

#include <gtest/gtest.h>

#include <fstream>

#include "app/util/test_wait.h"
#include "host/testing/temp_dir.h"

namespace velmora::state {
namespace {

namespace fs = std::filesystem;
using hosttest::ReadFile;
using util::WaitFor;

TEST(RdpConnectionFilesTest, ParsesForwardEntries) {
  struct Case {
    const char* entry;
    std::optional<ParsedRdpForward> want;
  } cases[] = {
      {"10.0.0.5:3389", ParsedRdpForward{"10.0.0.5", 3389, std::nullopt}},
      {" 10.0.0.5:3389:13390 ", ParsedRdpForward{"10.0.0.5", 3389, 13390}},
      {":3389", std::nullopt},
      {"10.0.0.5:0", std::nullopt},
      {"10.0.0.5:3389:70000", std::nullopt},
      {"a:1:2:3", std::nullopt},
      {"fd7a::5:3389", std::nullopt},
      {"", std::nullopt},
      {"10.0.0.5", std::nullopt},
  };
  // The second row shows outer spaces dropped and the local port split off; the IPv6 text fails
  // because its extra colons make too many parts.
  for (const Case& c : cases) EXPECT_EQ(parseRdpForward(c.entry), c.want) << c.entry;
}

TEST(RdpConnectionFilesTest, ReadsTheLoopbackPortOfTheFirstAddressLine) {
  struct Case {
    const char* text;
    std::optional<int> want;
  } cases[] = {
      {"a:i:1\r\nfull address:s:127.0.0.1:13390\r\n", 13390},
      {"FULL ADDRESS:S: 127.0.0.1:5 \n", 5},
      {"full address:s:127.0.0.1:13390", 13390},
      {"full address:s:10.0.0.5:3389\nfull address:s:127.0.0.1:13390\n", std::nullopt},
      {"full address:s:127.0.0.1:0\n", std::nullopt},
      {"full address:s:127.0.0.1:65536\n", std::nullopt},
      {"full address:s:127.0.0.1:x1\n", std::nullopt},
      {"screen mode id:i:2\r\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parseRdpAddressPort(c.text), c.want) << c.text;
}

TEST(RdpConnectionFilesTest, RewritesEveryAddressLineInLowerCase) {
  EXPECT_EQ(rewriteRdpAddressLines("a:i:1\r\nFull Address:s:127.0.0.1:1\r\nb\nfull address:s:x\n", "127.0.0.1:2"),
            "a:i:1\r\nfull address:s:127.0.0.1:2\r\nb\nfull address:s:127.0.0.1:2\n");
  // None tells the caller that nothing needs writing, both for lines already right and for a text
  // without an address line.
  EXPECT_EQ(rewriteRdpAddressLines("full address:s:127.0.0.1:2\r\n", "127.0.0.1:2"), std::nullopt);
  EXPECT_EQ(rewriteRdpAddressLines("no address\n", "127.0.0.1:2"), std::nullopt);
}

class RdpFolderTest : public ::testing::Test {
 protected:
  // With ours = false the file gets no ledger entry and so counts as the user's own.
  void Write(const std::string& name, const std::string& text, bool ours = true) {
    std::ofstream(folder() / name, std::ios::binary) << text;
    if (ours) {
      ASSERT_TRUE(recordRdpFileWritten(folder(), name).ok());
    }
  }
  fs::path folder() const { return tmp_.path(); }
  // symlink_status looks at the entry itself, so a link is found even if its target is gone.
  bool Exists(const std::string& name) const { return fs::exists(fs::symlink_status(folder() / name)); }

  // Each add is awaited, so the forwards are in place before a sweep reads them.
  std::unique_ptr<AppPrefs> Prefs(const std::vector<std::pair<std::string, int>>& forwards) {
    auto prefs = AppPrefs::load(std::make_shared<util::MemoryPrefStore>());
    for (const auto& [key, port] : forwards) EXPECT_TRUE(WaitFor(prefs->addRdpForward(key, port))->ok());
    return prefs;
  }

  hosttest::TempDir tmp_{"rdp-files"};
};

TEST_F(RdpFolderTest, PatchesOnlyFilesWhoseAddressLineEndsInTheOldPort) {
  const std::string crlf =
      "screen mode id:i:2\r\nfull "
      "address:s:127.0.0.1:13390\r\nsession bpp:i:32\r\n";
  Write("win.rdp", crlf);
  Write("caps.RDP", "FULL ADDRESS:S:127.0.0.1:13390\nx:i:1\n");
  // The first line alone would not match; the second makes the file match, and then both lines are
  // rewritten, the one with another host included.
  Write("both.rdp", "FULL ADDRESS:S:10.0.0.5:3389\r\nfull address:s:127.0.0.1:13390\r\n");
  Write("tail.rdp",
        "x:i:1\nfull address:s:127.0.0.1:13390");  // no line end after the port
  Write("longer.rdp", "full address:s:127.0.0.1:133901\n");
  Write("notes.txt", "full address:s:127.0.0.1:13390\n");
  // Entries of subfolders are not looked at, so deep.rdp keeps the old port.
  fs::create_directory(folder() / "sub");
  std::ofstream(folder() / "sub" / "deep.rdp") << "full address:s:127.0.0.1:13390\n";

  // The search is exact: a key in capitals is only rewritten along with a
  // file that also holds the exact form.
  EXPECT_EQ(patchRdpFilesForLocalPort(folder(), 13391, 13390), 2);
  EXPECT_EQ(ReadFile(folder() / "win.rdp"),
            "screen mode id:i:2\r\nfull address:s:127.0.0.1:13391\r\nsession "
            "bpp:i:32\r\n");
  EXPECT_EQ(ReadFile(folder() / "caps.RDP"), "FULL ADDRESS:S:127.0.0.1:13390\nx:i:1\n");
  EXPECT_EQ(ReadFile(folder() / "both.rdp"), "full address:s:127.0.0.1:13391\r\nfull address:s:127.0.0.1:13391\r\n");
  EXPECT_EQ(ReadFile(folder() / "tail.rdp"), "x:i:1\nfull address:s:127.0.0.1:13390");
  EXPECT_EQ(ReadFile(folder() / "longer.rdp"), "full address:s:127.0.0.1:133901\n");
  EXPECT_EQ(ReadFile(folder() / "notes.txt"), "full address:s:127.0.0.1:13390\n");
  EXPECT_EQ(ReadFile(folder() / "sub" / "deep.rdp"), "full address:s:127.0.0.1:13390\n");
}

TEST_F(RdpFolderTest, PatchWithEqualZeroPortsOrNoFolderTouchesNothing) {
  Write("win.rdp", "full address:s:127.0.0.1:13390\n");
  // In turn: equal ports, a zero new port, a zero old port and a negative new port.
  for (const auto& [next, old] : {std::pair{13390, 13390}, {0, 13390}, {13391, 0}, {-1, 13390}}) {
    EXPECT_EQ(patchRdpFilesForLocalPort(folder(), next, old), 0) << next << " " << old;
  }
  EXPECT_EQ(patchRdpFilesForLocalPort(folder() / "missing", 13391, 13390), 0);
  EXPECT_EQ(ReadFile(folder() / "win.rdp"), "full address:s:127.0.0.1:13390\n");
}

TEST_F(RdpFolderTest, SweepDeletesOnlyOurFilesWithoutALivePort) {
  Write("live.rdp", "full address:s:127.0.0.1:13390\r\n");
  Write("orphan.rdp", "full address:s:127.0.0.1:13500\r\n");
  Write("elsewhere.rdp", "full address:s:10.0.0.5:3389\r\n");
  Write("noaddress.rdp", "screen mode id:i:2\r\n");
  Write("users.rdp", "full address:s:127.0.0.1:13500\r\n", /*ours=*/false);
  Write("target.txt", "full address:s:127.0.0.1:13500\r\n", /*ours=*/false);
  // The link is named in the ledger and its target holds a port without a forward, so only its not
  // being a regular file keeps it from being deleted.
  fs::create_symlink(folder() / "target.txt", folder() / "link.rdp");
  ASSERT_TRUE(recordRdpFileWritten(folder(), "link.rdp").ok());
  fs::create_directory(folder() / "sub");
  std::ofstream(folder() / "sub" / "orphan.rdp") << "full address:s:127.0.0.1:13500\n";

  // Ports 13390 and 13600 are live, 13500 is not. Of the entries that lead to 13500, only
  // orphan.rdp is a regular .rdp file that is named in the ledger and lies directly in the folder.
  auto prefs = Prefs({{"10.0.0.5:3389", 13390}, {"10.0.0.6:3389", 13600}});
  EXPECT_EQ(pruneOrphanRdpFilesIn(*prefs, folder()), 1);
  EXPECT_FALSE(Exists("orphan.rdp"));
  for (const char* kept : {"live.rdp", "elsewhere.rdp", "noaddress.rdp", "users.rdp", "link.rdp", "target.txt"}) {
    EXPECT_TRUE(Exists(kept)) << kept;
  }
  EXPECT_TRUE(fs::exists(folder() / "sub" / "orphan.rdp"));
  EXPECT_EQ(pruneOrphanRdpFilesIn(*prefs, folder() / "missing"), 0);
}

TEST_F(RdpFolderTest, AGivenUpForwardNoLongerBacksItsFile) {
  Write("live.rdp", "full address:s:127.0.0.1:13390\r\n");
  auto prefs = Prefs({{"10.0.0.5:3389", 13390}});
  EXPECT_EQ(pruneOrphanRdpFilesIn(*prefs, folder()), 0);
  // The forward is not removed, only marked as given up, yet port 13390 stops being live and the
  // next sweep deletes the file.
  ASSERT_TRUE(WaitFor(prefs->updateRdpForwardMeta("10.0.0.5:3389", [](const std::optional<ForwardMeta>&) {
                return ForwardMeta{.gaveUp = true};
              }))->ok());
  EXPECT_EQ(pruneOrphanRdpFilesIn(*prefs, folder()), 1);
  EXPECT_FALSE(Exists("live.rdp"));
}

TEST_F(RdpFolderTest, TheLedgerNamesEachFileOnce) {
  ASSERT_TRUE(recordRdpFileWritten(folder(), "a.rdp").ok());
  ASSERT_TRUE(recordRdpFileWritten(folder(), "a.rdp").ok());
  ASSERT_TRUE(recordRdpFileWritten(folder(), "b.rdp").ok());
  EXPECT_EQ(ReadFile(folder() / kWrittenLedger), "a.rdp\nb.rdp\n");
  // A missing folder is not created for the ledger; the call reports the failure.
  EXPECT_FALSE(recordRdpFileWritten(folder() / "missing", "a.rdp").ok());
}

}  // namespace
}  // namespace velmora::state
