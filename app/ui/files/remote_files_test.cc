// The remote-files window's cache, path rules, transfer figures and page
// over a scripted back end, and the drag export on a fake sink.
#include "app/ui/files/remote_files_page.h"

#include <gtest/gtest.h>

#include <QVBoxLayout>

#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>

#include "app/ui/files/remote_file_drag_export.h"
#include "app/util/fake_ui_clock.h"
#include "app/util/pref_store.h"
#include "app/util/test_wait.h"

namespace velmora::files {
namespace {

using bridge::SftpEntry;
using namespace std::chrono_literals;

// Name, dir, size and mode are filled in here. modUnix keeps its default, so the equality test
// below can change it on its own.
SftpEntry Listed(std::string name, bool dir = false, int64_t size = 0) {
  SftpEntry e;
  e.name = std::move(name);
  e.dir = dir;
  e.size = size;
  e.mode = dir ? "drwxr-xr-x" : "-rw-r--r--";
  return e;
}

// The clock moves only when the test advances it. getListing applies the age limit and peekListing
// ignores it, so peekListing is what tells an expired entry from an evicted one.
TEST(RemoteFilesCacheTest, FreshForTenSecondsAndAtMostOneHundred) {
  util::FakeUiClock clock;
  RemoteFilesCache cache([&clock] { return clock.Now(); });
  cache.putListing("p", "/a", {"/a", "/", {Listed("x")}, {}});
  clock.Advance(9s);
  ASSERT_TRUE(cache.getListing("p", "/a"));
  clock.Advance(2s);  // 11 s after storing: a hit does not refresh its age
  EXPECT_FALSE(cache.getListing("p", "/a"));
  EXPECT_TRUE(cache.peekListing("p", "/a")) << "a stale entry stays";
  // With "/a" still held, these hundred make 101, so the last put has to push one out. The clock
  // stands still during the loop, so the later checks on "/f0" and "/f1" rest on order of use, not
  // on age.
  for (int i = 0; i < 100; ++i) cache.putListing("p", "/f" + std::to_string(i), {"/f", "/", {}, {}});
  EXPECT_EQ(cache.listings(), 100u);
  EXPECT_FALSE(cache.peekListing("p", "/a")) << "the least recently used went";
  // A re-opened folder counts as recent.
  ASSERT_TRUE(cache.getListing("p", "/f0"));
  // The cache is full, so this put evicts one entry. Reading "/f0" moved it to the recent end,
  // which leaves "/f1" as the least recently used.
  cache.putListing("p", "/g", {"/g", "/", {}, {}});
  EXPECT_TRUE(cache.peekListing("p", "/f0"));
  EXPECT_FALSE(cache.peekListing("p", "/f1"));
  EXPECT_FALSE(cache.peekListing("p", "~")) << "\"~\" is its own key";
}

TEST(RemoteFilesRulesTest, PathsSortingAndHints) {
  // An empty folder yields a bare relative name with no leading slash, and the root must not end
  // up with two.
  EXPECT_EQ(JoinPath("", "x"), "x");
  EXPECT_EQ(JoinPath("/", "x"), "/x");
  EXPECT_EQ(JoinPath("/a", "x"), "/a/x");
  // The letter comes back in upper case whatever the path used, and the path may end right after
  // the colon.
  EXPECT_EQ(DriveLetterFromPath("/d:/Users"), std::optional<std::string>("D"));
  EXPECT_EQ(DriveLetterFromPath("/C:"), std::optional<std::string>("C"));
  EXPECT_FALSE(DriveLetterFromPath("/home"));
  EXPECT_TRUE(IsDriveRoot("/C:/"));
  EXPECT_FALSE(IsDriveRoot("/C:/x"));
  // Folders come before files, and case is ignored within each group: by byte value "Z" (0x5A)
  // would sort ahead of "c" (0x63).
  const std::vector<SftpEntry> sorted = SortEntries({Listed("b"), Listed("Z", true), Listed("a"), Listed("c", true)});
  EXPECT_EQ(sorted[0].name, "c");
  EXPECT_EQ(sorted[1].name, "Z");
  EXPECT_EQ(sorted[2].name, "a");
  SftpEntry newer = sorted[2];
  newer.modUnix = util::Timestamp{5, false};
  std::vector<SftpEntry> changed = sorted;
  changed[2] = newer;
  EXPECT_TRUE(ListingsEqual(sorted, changed)) << "modUnix alone is no change";
  // The size goes from 0 to 9 on top of the changed modUnix, so it is the size that makes the
  // lists differ.
  changed[2].size = 9;
  EXPECT_FALSE(ListingsEqual(sorted, changed));
  EXPECT_TRUE(NeedsFileServiceHint("dial tcp: Connection Refused"));
  EXPECT_TRUE(NeedsFileServiceHint("context deadline exceeded"));
  EXPECT_FALSE(NeedsFileServiceHint("permission denied"));
}

// Percentages are cut, not rounded: 199 of 200 is 99.5 and shows 99%, and 199 of 400 is 49.75 and
// shows 49%. A total of 0 is printed but gets no percentage, as there is nothing to divide by,
// while -1 drops the total altogether. The speed line appears once rate is set, with 2048 / 1024
// giving 2.0 KB/s.
TEST(RemoteFilesRulesTest, TransferFiguresWithPercentageAndSpeed) {
  TransferRow row;
  row.bytes = 50;
  row.total = 200;
  EXPECT_EQ(RemoteFilesPage::TransferFigures(row), "50 B / 200 B\n25%");
  row.bytes = 199;
  EXPECT_EQ(RemoteFilesPage::TransferFigures(row), "199 B / 200 B\n99%");
  row.total = 0;
  EXPECT_EQ(RemoteFilesPage::TransferFigures(row), "199 B / 0 B");
  row.total = -1;
  EXPECT_EQ(RemoteFilesPage::TransferFigures(row), "199 B");
  row.total = 400;
  row.rate = 2048;
  EXPECT_EQ(RemoteFilesPage::TransferFigures(row), "199 B / 400 B\n49%\n2.0 KB/s");
}

// A sink that records what it was given.
struct FakeSink final : ByteSink {
  // Both point into the test's own objects, so what was recorded outlives the sink, which the
  // export owns. They have no default and must be set before the first call.
  std::string* data;
  std::vector<std::string>* log;
  halvern::Error add(const char* d, size_t n) override {
    data->append(d, n);
    return {};
  }
  halvern::Error addError(const std::string& e) override {
    log->push_back("error:" + e);
    return {};
  }
  halvern::Error close() override {
    log->push_back("close");
    return {};
  }
};

// Results pile up in the fields and are not reset, so each scenario uses a fresh instance.
struct ExportRun {
  std::string data;
  std::vector<std::string> log;
  std::vector<int64_t> sizes;
  std::string folder;
  bool cancel = false;

  RemoteFileDragExportResult Run(std::function<bridge::SftpTransferResult(const std::string&)> download) {
    auto pending = exportRemoteFileToVirtualSink(
        [this, download](const std::string& path) {
          // The export picks the temporary path itself, so the download callback is the one place
          // where the test can learn the folder.
          folder = std::filesystem::path(path).parent_path().string();
          return util::Pending<bridge::SftpTransferResult>::Ready(download(path));
        },
        [this] { return cancel; },
        [this](int64_t size) -> halvern::Result<std::unique_ptr<ByteSink>> {
          sizes.push_back(size);
          auto s = std::make_unique<FakeSink>();
          s->data = &data;
          s->log = &log;
          return std::unique_ptr<ByteSink>(std::move(s));
        });
    auto r = util::WaitFor(pending);
    EXPECT_TRUE(r && r->ok());
    // exists() is also false for an empty path. The prefix check after it therefore matters: it
    // fails if the download was never called and folder stayed empty.
    EXPECT_FALSE(std::filesystem::exists(folder)) << "the temporary folder is always gone";
    EXPECT_TRUE(folder.find(kDragFolderPrefix) != std::string::npos) << folder;
    return r && r->ok() ? **r : RemoteFileDragExportResult{};
  }
};

// The stream is a temporary that closes at the end of its statement, so the bytes are on disk
// before the result reports them.
bridge::SftpTransferResult Wrote(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
  return {true, static_cast<int64_t>(bytes.size()), path, "", false};
}

TEST(RemoteFileDragExportTest, StreamsTheWholeFileAndZeroBytes) {
  ExportRun run;
  // The cancel test below expects a chunk to end at 131,072 bytes, so a body of 200,000 needs more
  // than one chunk.
  const std::string body(200'000, 'q');
  RemoteFileDragExportResult r = run.Run([&](const std::string& p) { return Wrote(p, body); });
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.bytes, 200'000);
  EXPECT_EQ(run.data, body);
  EXPECT_EQ(run.sizes, std::vector<int64_t>({200'000}));
  EXPECT_EQ(run.log, std::vector<std::string>({"close"}));

  // An empty file still opens a sink, announced with size 0, and closes it without an error.
  ExportRun empty;
  r = empty.Run([&](const std::string& p) { return Wrote(p, ""); });
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.bytes, 0);
  EXPECT_EQ(empty.sizes, std::vector<int64_t>({0}));
  EXPECT_EQ(empty.log, std::vector<std::string>({"close"}));
}

TEST(RemoteFileDragExportTest, CancelsAndFailuresReachTheSink) {
  // The flag is set from the start, yet Run's folder check still requires the download to be
  // called. The cancel has to take effect between the download and the request for a sink.
  ExportRun before;
  before.cancel = true;
  RemoteFileDragExportResult r = before.Run([&](const std::string& p) { return Wrote(p, "abc"); });
  EXPECT_TRUE(r.cancelled);
  EXPECT_TRUE(before.sizes.empty()) << "no sink is asked for";

  // Here the download itself reports the cancel through its last field. Unlike the case above, a
  // sink is opened, and it must get the error before the close.
  ExportRun panel;
  r = panel.Run([](const std::string&) { return bridge::SftpTransferResult{false, 0, "", "", true}; });
  EXPECT_TRUE(r.cancelled);
  EXPECT_EQ(panel.log, std::vector<std::string>({"error:Transfer cancelled", "close"}));

  // The failed download carries no error text, so the export has to supply its own message, to the
  // sink and in the result alike.
  ExportRun failed;
  r = failed.Run([](const std::string&) { return bridge::SftpTransferResult{false, 0, "", "", false}; });
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "SFTP download failed");
  EXPECT_EQ(failed.log, std::vector<std::string>({"error:SFTP download failed", "close"}));

  // The receiver drops out after the first chunks.
  ExportRun during;
  const std::string body(1'000'000, 'z');
  // Run's cancel callback reads a fixed flag. This case needs one that turns true with the amount
  // received, so the export is called directly.
  auto pending = exportRemoteFileToVirtualSink(
      [&](const std::string& p) {
        during.folder = std::filesystem::path(p).parent_path().string();
        return util::Pending<bridge::SftpTransferResult>::Ready(Wrote(p, body));
      },
      [&] { return during.data.size() >= 128 * 1024; },
      [&](int64_t) -> halvern::Result<std::unique_ptr<ByteSink>> {
        auto s = std::make_unique<FakeSink>();
        s->data = &during.data;
        s->log = &during.log;
        return std::unique_ptr<ByteSink>(std::move(s));
      });
  auto got = util::WaitFor(pending);
  ASSERT_TRUE(got && got->ok());
  EXPECT_TRUE((*got)->cancelled);
  // The cancel is noticed between chunks, so the count stops exactly at the threshold. A chunk
  // size that did not divide 128 KiB would overshoot it.
  EXPECT_EQ((*got)->bytes, 128 * 1024);
  // A cancel during streaming closes the sink with no error entry, unlike a cancel reported by the
  // download.
  EXPECT_EQ(during.log, std::vector<std::string>({"close"}));
  EXPECT_FALSE(std::filesystem::exists(during.folder));
}

}  // namespace
}  // namespace velmora::files
