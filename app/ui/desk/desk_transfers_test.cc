// File transfers in the viewer: sending picked and dropped files, the
// card's rows and header, clearing finished rows, a new session's list,
// drag-out outcomes announced once, and the drag-out's button handling.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDropEvent>
#include <QMimeData>
#include <QProgressBar>
#include <QToolButton>
#include <QUrl>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "app/ui/desk/desk_test_util.h"
#include "app/ui/desk/desk_transfers.h"

namespace velmora::desk {
namespace {

using bridge::DeskFileTransfer;
using bridge::testing::FakeReply;
using namespace std::chrono_literals;

constexpr int64_t kMiB = 1024 * 1024;

DeskFileTransfer Transfer(std::string status, std::string dir = "up") {
  DeskFileTransfer t;
  t.id = "t1";
  t.name = "report.pdf";
  t.status = std::move(status);
  t.dir = std::move(dir);
  return t;
}

TEST(DeskTransferTextsTest, StatusDetailAndBarOfARow) {
  const l10n::AppLocalizations& en = deskTexts(nullptr);
  DeskFileTransfer running = Transfer("running");
  running.totalBytes = 64 * kMiB;
  running.sentBytes = 12 * kMiB;
  running.speedBps = 5 * kMiB;
  DeskFileTransfer batch = Transfer("running");
  batch.filesTotal = 5;
  batch.filesDone = 2;
  DeskFileTransfer four = Transfer("done");
  four.filesTotal = four.filesDone = 4;
  DeskFileTransfer skipped = Transfer("done");
  skipped.filesTotal = 1;
  skipped.skipped = 2;
  DeskFileTransfer failed = Transfer("failed");
  failed.error = "no space left on the host";
  failed.filesTotal = 3;
  const struct {
    DeskFileTransfer t;
    QString status, detail;
    bool indeterminate, cancellable;
  } cases[] = {
      {running, "Transferring", QStringLiteral("12.0 MB / 64.0 MB · 5.0 MB/s"), false, true},
      {batch, "Transferring", "2/5", true, true},
      {Transfer("running"), "Transferring", "Transferring", true, true},
      {Transfer("queued"), "Waiting", "", true, true},
      {four, "Done", "4/4", false, false},
      {skipped, "Done", "2 skipped", false, false},
      {failed, "Failed", "no space left on the host", false, false},
      {Transfer("canceled"), "Canceled", "", false, false},
      {Transfer("paused"), "paused", "", false, true},
      {Transfer("queued", "down"), "Waiting", "", true, true},
      {Transfer("running", "down"), QStringLiteral("Bringing files over…"), "Transferring", true, true},
      {Transfer("drag", "down"), QStringLiteral("Waiting for a local drop…"), "", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.t.status + " " + c.t.dir);
    EXPECT_EQ(transferStatusLabel(c.t, en), c.status);
    EXPECT_EQ(transferDetail(c.t, en), c.detail);
    EXPECT_EQ(transferIndeterminate(c.t), c.indeterminate);
    EXPECT_EQ(transferCancellable(c.t), c.cancellable);
  }
  EXPECT_EQ(transferStatusColor(failed), kTransferFailed);
  EXPECT_EQ(transferStatusColor(four), kTransferDone);
  EXPECT_EQ(transferStatusColor(Transfer("canceled")), kTransferDim);
}

struct DeskTransfersTest : test::DeskPageFixture {
  util::Json transfers = util::Json::array();  // what the next poll lists

  DeskTransfersTest() {
    fake.On("deskFileTransfersPoll", [this](const bridge::testing::LoggedCall&) {
      return FakeReply::Text(util::DumpJson({{"transfers", transfers}}));
    });
  }

  void Poll() { Advance(500ms); }
  FileTransfersCard* Card() const { return page->transfersCard(); }
  std::vector<std::string> SentPaths(size_t call = 0) const {
    const auto calls = fake.CallsOf("deskFileSend");
    if (call >= calls.size()) return {};
    return util::Json::parse(channel::Text(calls[call].arguments, "pathsJSON")).get<std::vector<std::string>>();
  }
  void ScriptDragOutHost() {
    fake.Script("deskStreamConnect", {FakeReply::Text(util::DumpJson({{"ok", true},
                                                                      {"sessionId", 1},
                                                                      {"width", 1920},
                                                                      {"height", 1080},
                                                                      {"platform", "windows"},
                                                                      {"dragOut", true}}))});
  }
  // The left button pressed in the middle of the picture, then the pointer leaves.
  void PressAndLeave() {
    const QPointF mid = page->shownVideoRect()->center();
    page->_onPointerDown({0, PointerKind::kMouse, mid, mid, kPrimaryButton});
    Sent();
    page->_handleExit({});
    Run();
  }
};

TEST_F(DeskTransfersTest, PickedAndDroppedFilesGoOutInOneSend) {
  Open();
  picked = {"/home/me/a.txt", "/home/me/b.txt"};
  qobject_cast<QToolButton*>(TitleAction("deskActionSendFiles"))->click();
  Run();
  EXPECT_EQ(SentPaths(0), (std::vector<std::string>{"/home/me/a.txt", "/home/me/b.txt"}));

  QMimeData mime;
  mime.setUrls(
      {QUrl::fromLocalFile("/tmp/1.png"), QUrl::fromLocalFile("/tmp/2.png"), QUrl::fromLocalFile("/tmp/3.png")});
  QDropEvent drop(QPointF(500, 300), Qt::CopyAction, &mime, Qt::NoButton, Qt::NoModifier);
  static_cast<QObject*>(page.get())->event(&drop);
  Run();
  EXPECT_EQ(SentPaths(1), (std::vector<std::string>{"/tmp/1.png", "/tmp/2.png", "/tmp/3.png"}));
  EXPECT_EQ(NoticeText(), "");  // success shows nothing: the poll brings the rows

  picked.clear();
  qobject_cast<QToolButton*>(TitleAction("deskActionSendFiles"))->click();
  Run();
  EXPECT_EQ(Calls("deskFileSend"), 2u);
}

TEST_F(DeskTransfersTest, AHostThatTakesNoFilesIgnoresADrop) {
  fake.Script("deskStreamConnect", {FakeReply::Text(R"({"ok":true,"sessionId":1,"width":800,"height":600})")});
  Open();
  QMimeData mime;
  mime.setUrls(
      {QUrl::fromLocalFile("/tmp/1.png"), QUrl::fromLocalFile("/tmp/2.png"), QUrl::fromLocalFile("/tmp/3.png")});
  QDropEvent drop(QPointF(400, 300), Qt::CopyAction, &mime, Qt::NoButton, Qt::NoModifier);
  static_cast<QObject*>(page.get())->event(&drop);  // straight to the page, as if it were a target
  Run();
  EXPECT_EQ(Calls("deskFileSend"), 0u);
  EXPECT_EQ(TitleAction("deskActionSendFiles"), nullptr);
}

TEST_F(DeskTransfersTest, AFailedSendSaysSo) {
  const struct {
    FakeReply reply;
    QString notice;
  } cases[] = {
      {FakeReply::Text(R"({"ok":false,"error":""})"), "Failed to send files"},
      {FakeReply::Text(R"({"ok":false,"error":"the host's folder is full"})"), "the host's folder is full"},
      {FakeReply::Error("channel", "engine gone"), "Failed to send files"},
  };
  Open();
  for (const auto& c : cases) {
    fake.Script("deskFileSend", {c.reply});
    page->_sendLocalPaths({"/tmp/x"});
    Run();
    EXPECT_EQ(NoticeText(), c.notice);
    EXPECT_EQ(NoticeRole(), "notice-error");
    ClearNotice();
  }
}

TEST_F(DeskTransfersTest, TheCardShowsEachRowAndClearsOnlyFinishedOnes) {
  Open();
  transfers = {
      {{"id", "a"},
       {"name", "movie.mkv"},
       {"status", "running"},
       {"totalBytes", 64 * kMiB},
       {"sentBytes", 12 * kMiB},
       {"speedBps", 5 * kMiB}},
      {{"id", "b"}, {"name", "notes.txt"}, {"status", "failed"}, {"error", "permission denied"}},
      {{"id", "c"}, {"name", "photos"}, {"isDir", true}, {"status", "done"}, {"filesTotal", 4}, {"filesDone", 4}}};
  Poll();
  ASSERT_TRUE(Card()->isVisibleTo(page.get()));
  EXPECT_EQ(Card()->title()->text(), "/home/ada/Downloads");
  EXPECT_TRUE(Card()->dismiss()->isVisibleTo(Card()));
  EXPECT_EQ(Card()->width(), 380);
  const std::vector<FileTransferRow*> rows = Card()->rows();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]->detail()->text(), QStringLiteral("12.0 MB / 64.0 MB · 5.0 MB/s"));
  EXPECT_EQ(rows[0]->bar()->maximum(), 1000);  // a value, not the running animation
  EXPECT_EQ(rows[0]->bar()->value(), 187);
  ASSERT_NE(rows[0]->cancel(), nullptr);
  EXPECT_EQ(rows[1]->status()->text(), "Failed");
  EXPECT_EQ(rows[1]->status()->palette().color(QPalette::WindowText).rgba(), kTransferFailed);
  EXPECT_EQ(rows[1]->detail()->text(), "permission denied");
  EXPECT_EQ(rows[1]->detail()->palette().color(QPalette::WindowText).rgba(), kTransferFailed);
  EXPECT_EQ(rows[1]->cancel(), nullptr);
  EXPECT_EQ(rows[2]->detail()->text(), "4/4");

  rows[0]->cancel()->click();
  Run();
  ASSERT_EQ(Calls("deskFileCancel"), 1u);
  EXPECT_EQ(channel::Text(fake.CallsOf("deskFileCancel")[0].arguments, "transferId"), "a");

  Card()->dismiss()->click();
  Run();
  ASSERT_EQ(Card()->rows().size(), 1u);
  EXPECT_TRUE(Card()->rows()[0]->isVisibleTo(Card()));  // made while the card was on screen
  EXPECT_GT(Card()->height(), Card()->rows()[0]->height());
  EXPECT_FALSE(Card()->dismiss()->isVisibleTo(Card()));
  Poll();  // the engine still lists the cleared ones
  EXPECT_EQ(Card()->rows().size(), 1u);
  EXPECT_EQ(page->state()._transfers->front().id, "a");
}

TEST_F(DeskTransfersTest, ANewSessionsFirstPollReplacesTheList) {
  bool lose = false;
  int64_t nextSession = 1;
  fake.On("deskStreamStats", [&lose](const bridge::testing::LoggedCall&) {
    const bool lost = std::exchange(lose, false);
    return FakeReply::Text(lost ? R"({"ok":false,"error":"gone"})" : R"({"ok":true,"width":1920,"height":1080})");
  });
  fake.On("deskStreamConnect", [&nextSession](const bridge::testing::LoggedCall&) {
    return FakeReply::Text(util::DumpJson(
        {{"ok", true}, {"sessionId", nextSession++}, {"width", 1920}, {"height", 1080}, {"fileRecv", true}}));
  });
  Open();
  transfers = {{{"id", "old"}, {"name", "a"}, {"status", "running"}}};
  Poll();
  ASSERT_EQ(Card()->rows().size(), 1u);
  lose = true;
  Advance(1s);
  Advance(2s);  // the reconnect opens session 2
  ASSERT_EQ(page->state()._sessionId, 2);
  transfers = {{{"id", "new"}, {"name", "b"}, {"status", "queued"}}};
  Poll();
  ASSERT_EQ(page->state()._transfers->size(), 1u);
  EXPECT_EQ(page->state()._transfers->front().id, "new");
  EXPECT_EQ(page->state()._transfersSession, 2);
}

TEST_F(DeskTransfersTest, DragOutOutcomesAreAnnouncedOnce) {
  ScriptDragOutHost();
  Open();
  transfers = {{{"id", "d1"},
                {"name", "a.txt"},
                {"dir", "down"},
                {"status", "done"},
                {"landed", "saved"},
                {"saveDir", "/home/me/Downloads"}}};
  Poll();
  EXPECT_EQ(NoticeText(), "Saved to /home/me/Downloads");
  ASSERT_NE(NoticeAction(), nullptr);
  EXPECT_EQ(NoticeAction()->text(), "Open folder");
  EXPECT_EQ(Card()->title()->text(), QStringLiteral("Remote → this computer"));
  NoticeAction()->click();
  Run();
  EXPECT_EQ(revealed, std::vector<QString>{"/home/me/Downloads"});
  for (int i = 0; i < 3; ++i) Poll();
  EXPECT_EQ(NoticeText(), "");  // the same transfer in later polls is not announced again

  transfers.push_back({{"id", "d2"}, {"name", "b.txt"}, {"dir", "down"}, {"status", "done"}, {"landed", "dropped"}});
  Poll();
  EXPECT_EQ(NoticeText(), "");  // dropped into a local folder: the user saw where
  transfers.push_back({{"id", "d3"}, {"name", "c.txt"}, {"dir", "down"}, {"status", "running"}});
  Poll();
  transfers.back()["status"] = "failed";
  Poll();
  EXPECT_EQ(NoticeText(), "Failed to bring the remote files to this computer");
}

TEST_F(DeskTransfersTest, ADragOutWithoutFilesPressesTheButtonAgainOrLetsItGo) {
  ScriptDragOutHost();
  fake.Script("deskDragOut",
              {FakeReply::Held(channel::MethodResult::Success(std::string(R"({"ok":true,"paths":[]})")))});
  Open();
  PressAndLeave();
  EXPECT_TRUE(Sent().empty());  // the primary button stays down on the host
  ASSERT_TRUE(page->dragOutHint()->isVisibleTo(page.get()));
  EXPECT_EQ(page->dragOutHint()->text()->text(), QStringLiteral("Reading the files dragged from the remote computer…"));
  ASSERT_TRUE(fake.Release("deskDragOut"));
  Run();
  EXPECT_FALSE(page->dragOutHint()->isVisibleTo(page.get()));
  EXPECT_TRUE(page->state()._dragOutRepress);
  // The next move inside the area, the button still held, presses it again first.
  const QPointF mid = page->shownVideoRect()->center();
  page->_onPointerMove({0, PointerKind::kMouse, mid, mid, kPrimaryButton});
  std::vector<util::Json> sent = Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["ev"], "down");
  EXPECT_EQ(sent[1]["ev"], "move");
  EXPECT_TRUE(page->state()._mouseDown);

  // Again, and this time the button is up when the pointer comes back.
  PressAndLeave();
  ASSERT_TRUE(fake.Release("deskDragOut"));
  Run();
  page->_handleEnter({0, PointerKind::kMouse, mid, mid, 0});
  EXPECT_TRUE(Sent().empty());
  EXPECT_FALSE(page->state()._mouseDown);
  EXPECT_EQ(page->state()._buttons, 0);
}

TEST_F(DeskTransfersTest, AFailedStagingReleasesThePrimaryButtonAndSaysWhy) {
  ScriptDragOutHost();
  fake.Script("deskDragOut", {FakeReply::Text(R"({"ok":true,"paths":["C:\\Users\\ada\\a.txt"]})")});
  fake.Script("deskDragStage", {FakeReply::Text(R"({"ok":false,"error":"the file is locked"})")});
  Open();
  PressAndLeave();
  ASSERT_EQ(Calls("deskDragStage"), 1u);
  EXPECT_EQ(channel::Text(fake.CallsOf("deskDragStage")[0].arguments, "pathsJSON"), R"(["C:\\Users\\ada\\a.txt"])");
  const std::vector<util::Json> sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["ev"], "up");
  EXPECT_EQ(sent[0]["btn"], 0);
  EXPECT_EQ(QPointF(sent[0]["x"].get<double>(), sent[0]["y"].get<double>()), *page->state()._lastHostPos);
  EXPECT_EQ(NoticeText(), "the file is locked");
  EXPECT_FALSE(page->state()._dragOutBusy);
}

}  // namespace
}  // namespace velmora::desk
