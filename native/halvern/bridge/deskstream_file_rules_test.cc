// The rules of desk file transfers on their own: cleaning names from the
// other side, free names, ids, speed and retention of the records, the plan
// of a local folder, the moves into the receive folder and the staging sweep.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "halvern/bridge/bridge_test_util.h"
#include "halvern/bridge/deskstream_file.h"
#include "halvern/bridge/mesh_fs_test_util.h"

namespace halvern::bridge {
namespace {
namespace file_rules_test {

using bridgetest::PathExists;

void WriteFile(const std::string& path, const std::string& bytes) { std::ofstream(path) << bytes; }
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct TempDir {
  halvern::basetest::TempDir tmp{"bridge_test"};
  std::string path = tmp.str();
};

TEST(DeskRelPathTest, CleansOrRefuses) {
  struct Case {
    std::string in, platform;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"a/b.txt", "linux", "a/b.txt"},
      {"a\\b\\c.txt", "linux", "a/b/c.txt"},
      {"././a/b", "darwin", "a/b"},
      {".\\a", "darwin", "a"},
      {"", "linux", std::nullopt},
      {".", "linux", std::nullopt},
      {"./", "linux", std::nullopt},
      {"/etc/passwd", "linux", std::nullopt},
      {"\\\\server\\share", "windows", std::nullopt},
      {".//a", "linux", std::nullopt},
      {"a//b", "linux", std::nullopt},
      {"a/", "linux", std::nullopt},
      {"a/./b", "linux", std::nullopt},
      {"../a", "linux", std::nullopt},
      {"a/../../b", "linux", std::nullopt},
      {"a\\..\\b", "darwin", std::nullopt},
      // The Windows rules apply only to a Windows host, segment by segment.
      {"d:x/con.txt", "windows", "d_x/_con.txt"},
      {"d:x/con.txt", "darwin", "d:x/con.txt"},
      {"notes./LPT1", "windows", "notes/_LPT1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sanitizeDeskRelPath(c.in, c.platform), c.want) << c.in << " on " << c.platform;
  }
}

TEST(DeskRelPathTest, WindowsNames) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a:b?.txt", "a_b_.txt"},
      {"<>\"|*x", "_____x"},
      {std::string("tab\there\x01", 9), "tab_here_"},
      {"con.txt", "_con.txt"},
      {"CON", "_CON"},
      {"nul.tar", "_nul.tar"},
      {"con.tar.gz", "con.tar.gz"},
      {"LPT9", "_LPT9"},
      {"com1.log", "_com1.log"},
      {"LPT0", "LPT0"},
      {"COM10", "COM10"},
      {"console", "console"},
      {"report. ", "report"},
      {"name .", "name"},
      {"...", "_"},
      {" ", "_"},
      {"aux. ", "_aux"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(sanitizeWindowsNameSeg(in), want) << in;
}

TEST(DeskUniqueNameTest, NextFreeNumberThenTime) {
  const Time now = Time::UnixNano(1'700'000'000'123'456'789);
  struct Case {
    std::string name;
    bool isDir;
    std::set<std::string> taken;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"report.pdf", false, {}, "report.pdf"},
      {"report.pdf", false, {"report.pdf"}, "report (1).pdf"},
      {"report.pdf", false, {"report.pdf", "report (1).pdf"}, "report (2).pdf"},
      {"photos", true, {"photos"}, "photos (1)"},
      {"v1.2", true, {"v1.2"}, "v1.2 (1)"},  // a folder keeps its whole name
      {".bashrc", false, {".bashrc"}, ".bashrc (1)"},
      {"a.tar.gz", false, {"a.tar.gz"}, "a.tar (1).gz"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(deskUniqueName(c.name, c.isDir, [&](const std::string& n) { return c.taken.contains(n); }, now), c.want)
        << c.name;
  }
  int asked = 0;
  const std::string full = deskUniqueName("report.pdf", false, [&](const std::string&) { return ++asked > 0; }, now);
  EXPECT_EQ(asked, 10'000);  // the name and 9,999 numbers
  EXPECT_EQ(full, "report (466789).pdf");  // 123,456,789 ns mod 1,000,000 plus 10,000
}

TEST(DeskXferRecordsTest, IdsShareOneCounterAcrossSendsAndDragOuts) {
  deskViewerFiles f;
  const deskViewerFiles::Batch send = f.newBatch("b", "up", {"/x/a", "/x/b"}, {"a", "b"}, nullptr);
  EXPECT_EQ(send.id, "b1");
  EXPECT_EQ(send.ids, (deskBatchIDs{"t2", "t3"}));
  const deskViewerFiles::Batch drag = f.newBatch("d", "down", {"C:\\n.txt"}, {"n.txt"}, nullptr);
  EXPECT_EQ(drag.id, "d4");
  EXPECT_EQ(drag.ids, (deskBatchIDs{"t5"}));
  const nlohmann::ordered_json poll = nlohmann::ordered_json::parse(f.pollJSON(Time::Now()));
  ASSERT_EQ(poll.size(), 3u);
  EXPECT_EQ(poll[0].dump(),
            R"({"id":"t2","name":"a","dir":"up","status":"queued","totalBytes":0,"sentBytes":0,"filesTotal":0,"filesDone":0})");
  EXPECT_EQ(poll[2]["dir"], "down");
}

TEST(DeskXferRecordsTest, SpeedIsTheMeanOfTheLastTwoIntervals) {
  deskFileTransfer x;
  const Time t0 = Time::UnixMilli(1'000'000);
  deskUpdateXferSpeedLocked(x, t0);
  EXPECT_EQ(x.speedBps, 0);  // the first poll shows none
  x.sentBytes = 4'000'000;
  deskUpdateXferSpeedLocked(x, t0.Add(std::chrono::seconds(2)));
  EXPECT_EQ(x.speedBps, 2'000'000);
  deskUpdateXferSpeedLocked(x, t0.Add(std::chrono::seconds(2)));  // no time passed: nothing changes
  EXPECT_EQ(x.speedBps, 2'000'000);
  deskUpdateXferSpeedLocked(x, t0.Add(std::chrono::seconds(4)));
  EXPECT_EQ(x.speedBps, 1'000'000);
}

TEST(DeskXferRecordsTest, PollKeepsTheNewestFiftyFinished) {
  deskViewerFiles f;
  std::vector<std::string> paths, names;
  for (int i = 0; i < 52; i++) {
    paths.push_back(Sprintf("/f%d", i));
    names.push_back(Sprintf("f%d", i));
  }
  const deskViewerFiles::Batch b = f.newBatch("b", "up", paths, names, nullptr);
  const Time t0 = Time::UnixMilli(5'000'000);
  // Finished in reverse order: the first two records finish last.
  for (size_t i = 0; i < b.ids.size(); i++) f.failXfer(b.ids[i], "x", t0.Add(std::chrono::seconds(100 - i)));
  EXPECT_EQ(nlohmann::ordered_json::parse(f.pollJSON(t0)).size(), 52u);
  const nlohmann::ordered_json after = nlohmann::ordered_json::parse(f.pollJSON(t0));
  ASSERT_EQ(after.size(), 50u);
  EXPECT_EQ(after[0]["id"], b.ids[0]);
  EXPECT_EQ(after[49]["id"], b.ids[49]);
}

TEST(DeskXferRecordsTest, AFinalRecordNeverChanges) {
  deskViewerFiles f;
  int cancelled = 0;
  const deskViewerFiles::Batch b = f.newBatch("b", "up", {"/a", "/b", "/c"}, {"a", "b", "c"}, [&] { cancelled++; });
  f.storeXferCancel(b.ids[0], [&] { cancelled += 10; });
  f.cancel(b.ids[0], Time::Now());
  EXPECT_EQ(cancelled, 10);
  const std::string at_cancel = f.pollJSON(Time::Now());
  f.failXfer(b.ids[0], "late error", Time::Now());
  f.finishXferUnlessCanceled(b.ids[0], Time::Now());
  f.addXferBytes(b.ids[0], 65536);  // a copy still draining when the cancel came
  f.bumpSkipped(b.ids[0]);
  f.fileDoneOne(b.ids[0]);
  EXPECT_EQ(f.status(b.ids[0]), "canceled");
  EXPECT_EQ(f.pollJSON(Time::Now()), at_cancel);
  f.cancel(b.ids[0], Time::Now());
  EXPECT_EQ(cancelled, 10);

  // The close cancels the batch once and the started item; the queued one
  // is the batch's to fail.
  ASSERT_TRUE(f.markXferRunning(b.ids[1], deskSendPlan{}, Time::Now()));
  f.cancelAll(Time::Now());
  f.cancelAll(Time::Now());
  EXPECT_EQ(cancelled, 11);
  EXPECT_EQ(f.status(b.ids[1]), "canceled");
  EXPECT_EQ(f.status(b.ids[2]), "queued");
  const std::string poll = f.pollJSON(Time::Now());
  EXPECT_EQ(poll.find("error"), std::string::npos) << poll;
}

TEST(DeskSendPlanTest, FolderSkipsLinksAndSockets) {
  TempDir d;
  const std::string root = d.path + "/photos";
  ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((root + "/sub").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((root + "/empty").c_str(), 0755), 0);
  WriteFile(root + "/b.jpg", "bbb");
  WriteFile(root + "/sub/a.jpg", "a");
  ASSERT_EQ(::symlink("/etc/passwd", (root + "/link").c_str()), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  const std::string sp = root + "/sock";
  ASSERT_LT(sp.size(), sizeof sa.sun_path);
  std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", sp.c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ::close(sock);

  Result<deskSendPlan> plan = deskPlanSend(root);
  ASSERT_TRUE(plan.ok()) << plan.error().Message();
  EXPECT_TRUE(plan->isDir);
  EXPECT_EQ(plan->skipped, 2);
  EXPECT_EQ(plan->totalBytes, 4);
  ASSERT_EQ(plan->files.size(), 2u);
  EXPECT_EQ(plan->files[0].rel, "b.jpg");
  EXPECT_EQ(plan->files[1].rel, "sub/a.jpg");

  EXPECT_EQ(deskPlanSend(root + "/link").error().Message(), "link: only files and folders can be sent");
  EXPECT_EQ(deskPlanSend(root + "/none").error().Message(), "stat none: No such file or directory");
}

TEST(DeskMoveTest, NeverReplacesWhatIsThere) {
  TempDir d;
  const std::string inbox = d.path + "/inbox";
  ASSERT_EQ(::mkdir(inbox.c_str(), 0755), 0);
  WriteFile(inbox + "/notes.txt", "theirs");
  WriteFile(d.path + "/notes.txt", "mine");
  // A file that appeared under the chosen name stays as it was.
  EXPECT_TRUE(Is(moveTree(d.path + "/notes.txt", inbox + "/notes.txt"), errDeskTargetExists()));
  EXPECT_EQ(ReadFile(inbox + "/notes.txt"), "theirs");

  Result<std::string> saved = deskMoveToFreeName(d.path + "/notes.txt", inbox, false);
  ASSERT_TRUE(saved.ok()) << saved.error().Message();
  EXPECT_EQ(*saved, inbox + "/notes (1).txt");
  EXPECT_EQ(ReadFile(*saved), "mine");
  EXPECT_FALSE(PathExists(d.path + "/notes.txt"));

  ASSERT_EQ(::mkdir((d.path + "/photos").c_str(), 0755), 0);
  WriteFile(d.path + "/photos/a.jpg", "a");
  ASSERT_EQ(::mkdir((inbox + "/photos").c_str(), 0755), 0);
  saved = deskMoveToFreeName(d.path + "/photos", inbox, true);
  ASSERT_TRUE(saved.ok()) << saved.error().Message();
  EXPECT_EQ(*saved, inbox + "/photos (1)");
  EXPECT_EQ(ReadFile(inbox + "/photos (1)/a.jpg"), "a");

  EXPECT_NE(moveTree(d.path + "/gone", inbox + "/gone").Message().find("No such file"), std::string::npos);
}

TEST(DeskStagingTest, SweepRemovesWhatIsADayOld) {
  TempDir d;
  const auto aged = [&](const std::string& name, std::chrono::hours age) {
    const std::string p = d.path + "/" + name;
    ASSERT_EQ(::mkdir(p.c_str(), 0755), 0);
    WriteFile(p + "/f", "x");
    const int64_t t = Time::Now().Add(-age).Unix();
    const timespec ts[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
  };
  aged("batch-old", std::chrono::hours(25));
  aged("batch-new", std::chrono::hours(1));
  deskSweepStaleStaging(d.path, Time::Now());
  EXPECT_FALSE(PathExists(d.path + "/batch-old"));
  EXPECT_TRUE(PathExists(d.path + "/batch-new/f"));
}

TEST(DeskStagingTest, RootFollowsTheCacheFolder) {
  TempDir d;
  bridgetest::ScopedHome home;
  const char* old = std::getenv("XDG_CACHE_HOME");
  const std::string saved = old ? old : "";
  ::setenv("XDG_CACHE_HOME", d.path.c_str(), 1);
  EXPECT_EQ(deskDragStageRoot().value(), d.path + "/Velmora/dragout");
  ::unsetenv("XDG_CACHE_HOME");
  EXPECT_EQ(deskDragStageRoot().value(), home.dir() + "/.cache/Velmora/dragout");
  EXPECT_TRUE(PathExists(home.dir() + "/.cache/Velmora/dragout"));
  if (old) ::setenv("XDG_CACHE_HOME", saved.c_str(), 1);
}

}  // namespace file_rules_test
}  // namespace
}  // namespace halvern::bridge
