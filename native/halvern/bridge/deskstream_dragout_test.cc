// Desk drag-out on the test bed: A asks B which files are being dragged out
// of B's desktop (B's extractor answers), fetches them over B's remote files
// server, and hands them to A's local drag or saves them into A's receive
// folder.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "halvern/bridge/deskstream_file_test_util.h"
#include "halvern/bridge/deskstream_iface.h"

namespace halvern::bridge {
namespace {
namespace dragout_test {

using bridgetest::PathExists;
using bridgetest::ReadTestFile;
using bridgetest::WaitUntil;
using bridgetest::WriteTestFile;

// An extractor that answers only when the test lets it.
class GatedExtractor final : public DeskDragExtractor {
 public:
  explicit GatedExtractor(std::string files) : files_(std::move(files)) {}
  Result<std::string> ExtractDragFiles() override {
    std::unique_lock l(mu_);
    asked_++;
    cv_.notify_all();
    cv_.wait_for(l, std::chrono::seconds(30), [&] { return open_; });
    return files_;
  }
  void Open() {
    std::lock_guard l(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool WaitAsked(int n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(10), [&] { return asked_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  const std::string files_;
  bool open_ = false;
  int asked_ = 0;
};

class DeskDragOutTest : public bridgetest::DeskFileFixture {
 protected:
  // Stages host paths; the batch's ids.
  std::vector<std::string> Stage(const nlohmann::ordered_json& paths) {
    const nlohmann::ordered_json r = nlohmann::ordered_json::parse(viewer()->DeskDragStage(1, paths.dump()));
    EXPECT_EQ(r["ok"], true) << r.dump();
    EXPECT_EQ(r.value("batchId", "").rfind('d', 0), 0u) << r.dump();
    return r.value("ids", std::vector<std::string>{});
  }
  std::string StageRoot() { return home.dir() + "/.cache/Velmora/dragout"; }
  const std::string hostDir = home.dir() + "/hostdesk";
};

TEST_F(DeskDragOutTest, TheHostNamesTheDraggedFiles) {
  t.drag->SetFiles(R"(["/home/u/a.txt","C:\\b"])");
  const std::string welcome = Connect();
  EXPECT_NE(welcome.find(R"("dragOut":true)"), std::string::npos) << welcome;
  EXPECT_EQ(viewer()->DeskDragOut(1), R"({"ok":true,"paths":["/home/u/a.txt","C:\\b"]})");
  t.drag->SetFiles("{not a list");
  EXPECT_EQ(viewer()->DeskDragOut(1).rfind(R"({"ok":false,"paths":null,"error":"extractor returned invalid JSON: )", 0),
            0u);
  t.drag->calls.Fail("ExtractDragFiles", Error::New("nothing is being dragged"));
  EXPECT_EQ(viewer()->DeskDragOut(1), R"({"ok":false,"paths":null,"error":"nothing is being dragged"})");
  EXPECT_EQ(viewer()->DeskDragOut(2), R"({"ok":false,"error":"session not found"})");
}

TEST_F(DeskDragOutTest, AHostWithoutExtractorOffersNoDragOut) {
  host()->SetDeskDragExtractor(nullptr);
  const std::string welcome = Connect();
  EXPECT_EQ(welcome.find("dragOut"), std::string::npos) << welcome;
  EXPECT_EQ(viewer()->DeskDragOut(1), R"({"ok":false,"error":"host does not support drag-out"})");
  EXPECT_EQ(viewer()->DeskDragStage(1, R"(["/a"])"), R"({"ok":false,"error":"host does not support drag-out"})");
}

TEST_F(DeskDragOutTest, ALateAnswerIsDroppedAfterTheTimeout) {
  auto slow = std::make_shared<GatedExtractor>(R"(["/late"])");
  host()->SetDeskDragExtractor(slow);
  Connect();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(viewer()->DeskDragOut(1), R"({"ok":false,"error":"timeout waiting for host drag-out"})");
  std::printf("timed out after %lld ms\n", static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                       std::chrono::steady_clock::now() - start)
                                                                       .count()));
  slow->Open();  // answers request 1 now, about 7 s after it was asked
  auto quick = std::make_shared<GatedExtractor>(R"(["/fresh"])");
  quick->Open();
  host()->SetDeskDragExtractor(quick);
  EXPECT_EQ(viewer()->DeskDragOut(1), R"({"ok":true,"paths":["/fresh"]})");
}

TEST_F(DeskDragOutTest, AClosedSessionAnswersTheWaitingRequest) {
  auto gated = std::make_shared<GatedExtractor>(R"(["/a"])");
  host()->SetDeskDragExtractor(gated);
  Connect();
  std::future<std::string> asked = std::async(std::launch::async, [&] { return viewer()->DeskDragOut(1); });
  ASSERT_TRUE(gated->WaitAsked(1));
  ASSERT_EQ(viewer()->DeskStreamClose(1), R"({"ok":true})");
  EXPECT_EQ(asked.get(), R"({"ok":false,"paths":null,"error":"session closed"})");
  gated->Open();
}

TEST_F(DeskDragOutTest, FetchedFilesAreSavedUnderFreeNames) {
  viewer()->SetDeskLocalDrag(nullptr);
  Connect();
  ASSERT_EQ(::mkdir(hostDir.c_str(), 0755), 0);
  WriteTestFile(hostDir + "/notes.txt", "host notes");
  WriteTestFile(home.Inbox() + "/notes.txt", "mine");

  const std::vector<std::string> ids = Stage({hostDir + "/notes.txt"});
  ASSERT_EQ(ids.size(), 1u);
  nlohmann::ordered_json x = WaitFinal(ids[0]);
  x.erase("speedBps");
  EXPECT_EQ(x.dump(), R"({"id":")" + ids[0] +
                          R"(","name":"notes.txt","dir":"down","status":"done","totalBytes":10,"sentBytes":10,)"
                          R"("filesTotal":1,"filesDone":1,"landed":"saved","saveDir":")" +
                          home.Inbox() + R"("})");
  EXPECT_EQ(ReadTestFile(home.Inbox() + "/notes (1).txt"), "host notes");
  EXPECT_EQ(ReadTestFile(home.Inbox() + "/notes.txt"), "mine");
  // The batch folder went with the save.
  EXPECT_TRUE(WaitUntil([&] { return std::filesystem::is_empty(StageRoot()); }));
}

TEST_F(DeskDragOutTest, TwoItemsOfOneNameAreBothSaved) {
  viewer()->SetDeskLocalDrag(nullptr);
  Connect();
  ASSERT_EQ(::mkdir(hostDir.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((hostDir + "/one").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((hostDir + "/two").c_str(), 0755), 0);
  WriteTestFile(hostDir + "/one/a.txt", "first");
  WriteTestFile(hostDir + "/two/a.txt", "second");
  const std::vector<std::string> ids = Stage({hostDir + "/one/a.txt", hostDir + "/two/a.txt"});
  ASSERT_EQ(ids.size(), 2u);
  for (const std::string& id : ids) EXPECT_EQ(WaitFinal(id)["landed"], "saved");
  EXPECT_EQ(ReadTestFile(home.Inbox() + "/a.txt"), "first");
  EXPECT_EQ(ReadTestFile(home.Inbox() + "/a (1).txt"), "second");
}

TEST_F(DeskDragOutTest, AFolderIsFetchedWithoutItsLinks) {
  viewer()->SetDeskLocalDrag(nullptr);
  Connect();
  ASSERT_EQ(::mkdir(hostDir.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((hostDir + "/proj").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((hostDir + "/proj/src").c_str(), 0755), 0);
  WriteTestFile(hostDir + "/proj/README", "r");
  WriteTestFile(hostDir + "/proj/src/main.cc", "int main() {}");
  ASSERT_EQ(::symlink("/etc", (hostDir + "/proj/etc").c_str()), 0);
  const nlohmann::ordered_json x = WaitFinal(Stage({hostDir + "/proj/"}).at(0));
  EXPECT_EQ(x["name"], "proj");
  EXPECT_EQ(x["status"], "done") << x.dump();
  EXPECT_EQ(x["skipped"], 1);
  EXPECT_EQ(x["isDir"], true);
  EXPECT_EQ(ReadTestFile(home.Inbox() + "/proj/src/main.cc"), "int main() {}");
  EXPECT_EQ(ReadTestFile(home.Inbox() + "/proj/README"), "r");
  EXPECT_FALSE(PathExists(home.Inbox() + "/proj/etc"));
}

TEST_F(DeskDragOutTest, ALocalDragTakesTheStagedFilesWhichStayReadable) {
  Connect();
  ASSERT_EQ(::mkdir(hostDir.c_str(), 0755), 0);
  WriteTestFile(hostDir + "/a.txt", "A");
  WriteTestFile(hostDir + "/b.txt", "B");
  // A leftover of a day ago goes, one of an hour ago stays.
  ASSERT_TRUE(deskDragStageRoot().ok());
  for (const auto& [name, hours] : std::vector<std::pair<std::string, int>>{{"old", 25}, {"recent", 1}}) {
    const std::string p = StageRoot() + "/batch-" + name;
    ASSERT_EQ(::mkdir(p.c_str(), 0755), 0);
    const int64_t at = Time::Now().Add(-std::chrono::hours(hours)).Unix();
    const timespec ts[2] = {{at, 0}, {at, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
  }
  const std::vector<std::string> ids = Stage({hostDir + "/a.txt", hostDir + "/b.txt"});
  for (const std::string& id : ids) {
    const nlohmann::ordered_json x = WaitFinal(id);
    EXPECT_EQ(x["landed"], "dragged") << x.dump();
    EXPECT_FALSE(x.contains("saveDir"));
  }
  EXPECT_FALSE(PathExists(StageRoot() + "/batch-old"));
  EXPECT_TRUE(PathExists(StageRoot() + "/batch-recent"));
  const std::vector<std::string> calls = t.local_drag->calls.Calls();
  ASSERT_EQ(calls.size(), 1u);
  const nlohmann::ordered_json staged = nlohmann::ordered_json::parse(calls[0].substr(std::string("LocalDragFiles ").size()));
  ASSERT_EQ(staged.size(), 2u);
  EXPECT_EQ(ReadTestFile(staged[0]), "A");
  EXPECT_EQ(ReadTestFile(staged[1]), "B");
  EXPECT_EQ(staged[0].get<std::string>().rfind(StageRoot() + "/batch-", 0), 0u);
  EXPECT_FALSE(PathExists(home.Inbox() + "/a.txt"));
}

TEST_F(DeskDragOutTest, ARefusedLocalDragSavesAndAWindowsPathNamesTheRecord) {
  t.local_drag->SetResult(1);
  Connect();
  ASSERT_EQ(::mkdir(hostDir.c_str(), 0755), 0);
  WriteTestFile(hostDir + "/c.txt", "C");
  const std::vector<std::string> ids = Stage({hostDir + "/c.txt", R"(C:\Users\a\Desktop\notes.txt)"});
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(WaitFinal(ids[0])["landed"], "saved");
  EXPECT_EQ(ReadTestFile(home.Inbox() + "/c.txt"), "C");
  // This host has no drive C:, so the fetch of /C:/Users/a/Desktop/notes.txt fails.
  const nlohmann::ordered_json win = WaitFinal(ids[1]);
  EXPECT_EQ(win["name"], "notes.txt");
  EXPECT_EQ(win["error"].get<std::string>().rfind("stat notes.txt: ", 0), 0u) << win.dump();
  EXPECT_EQ(viewer()->DeskDragStage(1, R"([" "])"), R"({"ok":false,"error":"no files to stage"})");
}

}  // namespace dragout_test
}  // namespace
}  // namespace halvern::bridge
