// The terminal window's page offscreen: chips, badge, the failure views,
// the window's close, and screenshots of each in both themes and languages.
#include "app/ui/terminal/remote_ssh_page.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>
#include <memory>

#include "app/ui/kit/notice_host.h"
#include "app/ui/kit/screenshot_test_util.h"
#include "app/ui/terminal/mesh_exec_guide.h"
#include "app/ui/terminal/terminal_session.h"
#include "app/ui/terminal/terminal_tab_chip.h"
#include "app/ui/terminal/terminal_test_util.h"
#include "app/util/fake_ui_clock.h"
#include "app/util/test_wait.h"

namespace velmora::terminal {
namespace {

using namespace std::chrono_literals;
using kit::Brightness;

// Crossed with kLanguages in nested loops, so a looping test runs its body 2 x 2 = 4 times.
constexpr kit::Brightness kBrightnesses[] = {Brightness::kLight, Brightness::kDark};
constexpr const char* kLanguages[] = {"en", "zh"};

// The page is a child of root, which deletes it, so page dangles once root is gone. Moving a
// Window leaves the heap-held root at its address, which the close callback made in Open relies
// on.
struct Window {
  std::unique_ptr<QWidget> root = std::make_unique<QWidget>();
  RemoteSshPage* page = nullptr;
};

// The backend, the clock and the preferences belong to the fixture, not to a window: a second Open
// in one test finds the sessions that the first window saved. Windows are locals of the test
// bodies and die before these members, as the page requires of its clock.
struct RemoteSshPageTest : ::testing::Test {
  std::shared_ptr<test::FakeMeshExec> fake = std::make_shared<test::FakeMeshExec>();
  util::FakeUiClock clock;
  std::shared_ptr<util::MemoryPrefStore> prefs = std::make_shared<util::MemoryPrefStore>();
  bridge::PeerInfo peer;

  RemoteSshPageTest() {
    peer.id = "node-b";
    peer.hostname = "nodeb";
    peer.fqdn = "nodeb.corv.test";
    peer.os = "linux";
  }

  // Pending answers are settled here, while the clock still exists, because a detach run holds a
  // bare pointer to the clock and goes on after its page is gone.
  ~RemoteSshPageTest() override { Renew(); }
  // A new set of remote shells, the old one's pending answers given up.
  void Renew() {
    fake->Deliver();
    fake->DropPending();
    fake = std::make_shared<test::FakeMeshExec>();
  }

  Window Open(Brightness brightness = Brightness::kDark, const char* language = "en") {
    Window w;
    kit::ShotSetup setup(brightness, language);
    setup.Install(w.root.get());
    kit::NoticeHost::Install(w.root.get(), &clock);
    auto* layout = new QVBoxLayout(w.root.get());
    layout->setContentsMargins(0, 0, 0, 0);
    QWidget* root = w.root.get();
    w.page = new RemoteSshPage(fake, peer, prefs, clock, [root] { root->close(); }, root);
    layout->addWidget(w.page);
    // Keeps the window off the screen while isVisible() still answers as for a shown one, which
    // the close and badge checks depend on. It has to be set before show().
    w.root->setAttribute(Qt::WA_DontShowOnScreen);
    w.root->resize(800, 550);
    w.root->show();
    Pump();
    return w;
  }
  // Settles chains of answers: an open reply makes the session send a resize, and a detach sends
  // its next close from the reply to the last one, so one round is not enough. The clock does not
  // move here, so polls and reconnects wait for Tick.
  void Pump() {
    for (int i = 0; i < 20; ++i) {
      fake->Deliver();
      util::RunQueued();
    }
  }
  // The clock moves first, which fires the due timers and sends their reads; Pump then delivers
  // the replies.
  void Tick(std::chrono::milliseconds by) {
    clock.Advance(by);
    Pump();
  }
  // Finds a chip by the tab's title, which stays the same while the label follows the working
  // directory. Gives nullptr when no chip has that name.
  static TerminalTabChip* Chip(const Window& w, const QString& title) {
    return w.page->findChild<TerminalTabChip*>("terminal-tab-" + title);
  }
  static std::string Bytes(const std::string& s) { return QByteArray::fromStdString(s).toBase64().toStdString(); }
  // Prints the working directory as a shell's prompt would.
  void ReportCwd(const Window& w, const std::string& uri) {
    // The active tab is the one that is polled, so the report has to go to its token. The tick
    // makes the poll fetch it; Pump alone would leave the bytes in the fake.
    fake->Print(w.page->sessions().activeTab()->token, "\033]7;" + uri + "\a$ ");
    Tick(50ms);
  }
  static void Key(QWidget* target, int key, Qt::KeyboardModifiers mods, const QString& text = {}) {
    QKeyEvent e(QEvent::KeyPress, key, mods, text);
    QApplication::sendEvent(target, &e);
  }
};

TEST_F(RemoteSshPageTest, ThreeTabsWithDirectoryChipsAndAConnectingBadge) {
  for (Brightness brightness : kBrightnesses) {
    for (const char* language : kLanguages) {
      Renew();
      prefs = std::make_shared<util::MemoryPrefStore>();
      Window w = Open(brightness, language);
      ReportCwd(w, "file:///");
      w.page->findChild<QToolButton*>("terminal-new")->click();
      Pump();
      ReportCwd(w, "file:///C:/");
      w.page->findChild<QToolButton*>("terminal-new")->click();
      Pump();
      ReportCwd(w, "file:///home/user/");
      // From here opens go unanswered. Set before the switch, or Pump would complete the resume.
      fake->hold_opens = true;
      // Back to the first tab, whose resume is still out: the badge shows.
      w.page->sessions().switchTab(w.page->sessions().tabs()[0].get());
      Pump();
      const QString first = w.page->sessions().tabs()[0]->title;
      EXPECT_EQ(Chip(w, first)->label()->text(), "/");
      EXPECT_EQ(Chip(w, w.page->sessions().tabs()[1]->title)->label()->text(), "C:\\");
      EXPECT_EQ(Chip(w, w.page->sessions().tabs()[2]->title)->label()->text(), "user");
      EXPECT_EQ(Chip(w, first)->toolTip(), first + QString::fromUtf8(" · /"));
      EXPECT_TRUE(Chip(w, first)->active());
      // A resume of an established tab shows no badge; a first connection does.
      EXPECT_FALSE(w.page->badge()->isVisible());
      // Lets the held resume finish, then holds again before the click, so that the new tab's
      // first connection is the one left hanging.
      fake->hold_opens = false;
      fake->ReleaseOpens();
      fake->hold_opens = true;
      w.page->findChild<QToolButton*>("terminal-new")->click();
      Pump();
      EXPECT_TRUE(w.page->badge()->isVisible());
      const auto* texts = l10n::AppLocalizations::of(w.page);
      EXPECT_EQ(w.page->badge()->findChildren<QLabel*>().back()->text(), texts->sshConnecting());
      for (QSize size : {QSize(800, 550), QSize(500, 350)}) {
        const QImage shot =
            kit::TakeShot(*w.root, {"terminal", "tabs", size.width(), size.height(), brightness, language});
        if (size.width() < 800) continue;  // the new chip lies beyond the narrow bar's edge
        // The active chip's green bottom border.
        const QRect chip = kit::RectIn(*w.root, *Chip(w, w.page->sessions().activeTab()->title));
        // Both probes read the same pixel row, the bottom edge of the active chip, each at the
        // centre column of its own chip, so they differ in the chip alone.
        EXPECT_EQ(shot.pixel(chip.center().x(), chip.bottom()), kChipActiveBorder);
        EXPECT_NE(shot.pixel(kit::RectIn(*w.root, *Chip(w, first)).center().x(), chip.bottom()), kChipActiveBorder);
      }
      // Answers the held open while its page is still there, before the next round's Renew drops
      // what is pending.
      fake->hold_opens = false;
      fake->ReleaseOpens();
    }
  }
}

TEST_F(RemoteSshPageTest, AnOpenErrorInRedThenEnterReconnects) {
  for (Brightness brightness : kBrightnesses) {
    for (const char* language : kLanguages) {
      Renew();
      // One error for one open: the first connection fails, and the open that Enter causes finds
      // the list used up and succeeds.
      fake->open_errors = {"permission denied"};
      Window w = Open(brightness, language);
      TerminalTab* tab = w.page->sessions().activeTab();
      ASSERT_TRUE(tab->stopped);
      EXPECT_TRUE(w.page->reconnectButton()->isVisible());
      kit::TakeShot(*w.root, {"terminal", "open-error", 500, 350, brightness, language});
      const QImage shot = kit::TakeShot(*w.root, {"terminal", "open-error", 800, 550, brightness, language});
      // The "!" in the first cell is painted in the theme's red.
      halvern::terminal::TerminalView* view = w.page->terminalView();
      const QSizeF cell = view->cellSize();
      // The first cell in root coordinates. toAlignedRect rounds outwards, so a fractional cell
      // size cuts off no part of the glyph.
      const QRect bang = QRectF(QPointF(view->mapTo(w.root.get(), QPoint(0, 0))), cell).toAlignedRect();
      // The reddest pixel of the glyph's cell, antialiased as it may be.
      int redness = -255;
      for (int y = bang.top(); y <= bang.bottom(); ++y) {
        for (int x = bang.left(); x <= bang.right(); ++x) {
          const QColor c = shot.pixelColor(x, y);
          // Red minus the stronger of the other two channels: a grey or white pixel gives 0 and
          // (200, 40, 50) gives 150. The maximum over the cell is kept because antialiasing may
          // leave few pixels in the full colour.
          redness = std::max(redness, c.red() - std::max(c.green(), c.blue()));
        }
      }
      EXPECT_GT(redness, 60) << "no red in the first cell " << bang.x() << "," << bang.y();
      Key(view, Qt::Key_Return, Qt::NoModifier, "\r");
      Pump();
      EXPECT_TRUE(w.page->sessions().activeTab()->established);
      EXPECT_FALSE(w.page->reconnectButton()->isVisible());
    }
  }
}

TEST_F(RemoteSshPageTest, AnEndedTabShowsItsGreyLine) {
  for (Brightness brightness : kBrightnesses) {
    for (const char* language : kLanguages) {
      Renew();
      Window w = Open(brightness, language);
      bridge::MeshExecReadResult end;
      end.data = Bytes("$ exit\r\n");
      // The length of the decoded data: six bytes for "$ exit", then CR and LF.
      end.cursor = 8;
      end.status = "exited";
      fake->read_results.push_back(end);
      Tick(50ms);
      const TerminalTab& tab = *w.page->sessions().activeTab();
      ASSERT_TRUE(tab.exited);
      // Row 2, because the shell's own line is on row 0, its line break moves to row 1 and the end
      // line starts with another break. SGR 90, bright black, is palette index 8.
      EXPECT_EQ(tab.terminal->cell(2, 0).fg.index, 8);  // the grey of "--- session ended ---"
      kit::TakeShot(*w.root, {"terminal", "ended", 800, 550, brightness, language});
      kit::TakeShot(*w.root, {"terminal", "ended", 500, 350, brightness, language});
    }
  }
}

TEST_F(RemoteSshPageTest, CtrlShiftWDetachesEverySessionAndAReopenRestoresThem) {
  auto w = std::make_unique<Window>(Open());
  w->page->findChild<QToolButton*>("terminal-new")->click();
  Pump();
  w->page->findChild<QToolButton*>("terminal-new")->click();
  Pump();
  const std::string token = w->page->sessions().activeTab()->token;
  // Ctrl+W is the shell's.
  Key(w->page->terminalView(), Qt::Key_W, Qt::ControlModifier, "\x17");
  Pump();
  EXPECT_TRUE(w->root->isVisible());
  ASSERT_FALSE(fake->writes.empty());
  EXPECT_EQ(fake->writes.back().second, "\x17");

  // The page catches this chord. Detaching closes the connections, so the fake has no open session
  // left, but it sends no terminate, so the shells live on.
  Key(w->page->terminalView(), Qt::Key_W, Qt::ControlModifier | Qt::ShiftModifier);
  Pump();
  EXPECT_FALSE(w->root->isVisible());
  EXPECT_TRUE(fake->terminates.empty());
  EXPECT_TRUE(fake->sessions.empty());

  // The token is in the sessions' store and nowhere else: not in another
  // preference, a widget's name, tooltip or text.
  for (const auto& [key, value] : prefs->Snapshot()) {
    if (key == "velmora.terminalSessions.v1") {
      EXPECT_NE(std::get<std::string>(value).find(token), std::string::npos);
    } else if (const auto* text = std::get_if<std::string>(&value)) {
      EXPECT_EQ(text->find(token), std::string::npos) << key;
    }
  }
  const QString qtoken = QString::fromStdString(token);
  for (const QWidget* child : w->root->findChildren<QWidget*>()) {
    EXPECT_FALSE(child->objectName().contains(qtoken));
    EXPECT_FALSE(child->toolTip().contains(qtoken));
    if (const auto* label = qobject_cast<const QLabel*>(child)) {
      EXPECT_FALSE(label->text().contains(qtoken));
    }
  }
  w.reset();

  Window again = Open();
  EXPECT_EQ(again.page->sessions().tabs().size(), 3u);
  EXPECT_EQ(again.page->sessions().activeTab()->token, token);
  // A saved tab opens with restore set, and openSession then asks for output from cursor 0, since
  // the new terminal is empty.
  EXPECT_TRUE(fake->opens.back().restore);
}

TEST_F(RemoteSshPageTest, ATapOnAChipSwitchesAndEachTabKeepsItsOwnTerminal) {
  Window w = Open();
  fake->Print(w.page->sessions().activeTab()->token, "first tab\r\n");
  Tick(50ms);
  w.page->findChild<QToolButton*>("terminal-new")->click();
  Pump();
  ASSERT_EQ(w.page->terminalView()->objectName(), "Terminal 2");
  TerminalTabChip* chip = Chip(w, "Terminal 1");
  const QPointF at(10, 10);
  // A release with no press before it is enough, as the chip switches on the release.
  QMouseEvent release(QEvent::MouseButtonRelease, at, chip->mapToGlobal(at), Qt::LeftButton, Qt::NoButton,
                      Qt::NoModifier);
  QApplication::sendEvent(chip, &release);
  Pump();
  EXPECT_EQ(w.page->sessions().activeTab()->title, "Terminal 1");
  EXPECT_EQ(w.page->terminalView()->objectName(), "Terminal 1");
  EXPECT_EQ(fake->opens.back().resumeToken, w.page->sessions().activeTab()->token);
  EXPECT_TRUE(Chip(w, "Terminal 1")->active());
  EXPECT_FALSE(Chip(w, "Terminal 2")->active());
}

TEST_F(RemoteSshPageTest, EndingTheLastTabClosesTheWindow) {
  Window w = Open();
  // Unlike the window shortcut, the chip's close button sends a terminate, and with no tab left
  // the page closes the window.
  w.page->findChild<QToolButton*>("terminal-close-" + w.page->sessions().activeTab()->title)->click();
  Pump();
  EXPECT_EQ(fake->terminates.size(), 1u);
  EXPECT_FALSE(w.root->isVisible());
}

// The table expects true when the text speaks of dialling and also names a network cause, in upper
// or lower case: "connection refused" without "dial" and "dial failed" without a cause both give
// false.
TEST(MeshExecGuideTest, UnreachableOnlyForDialErrors) {
  struct Case {
    const char* error;
    bool unreachable;
  };
  for (const Case& c : {Case{"dial tcp 100.64.0.2:22: connect: connection refused", true},
                        Case{"connection refused", false}, Case{"DIAL tcp: i/o TIMEOUT", true},
                        Case{"dial tcp: connect: no route to host", true}, Case{"dial: network is unreachable", true},
                        Case{"dial timed out", true}, Case{"dial failed", false}, Case{"", false}}) {
    EXPECT_EQ(isMeshExecUnreachable(c.error), c.unreachable) << c.error;
  }
}

// The system name is matched without regard to case. Windows and macOS get a download button,
// Linux gets the label with build instructions, and an unknown or empty name gets neither.
TEST(MeshExecGuideTest, TheDownloadTileFollowsThePeersSystem) {
  struct Case {
    const char* os;
    TargetOs target;
  };
  for (const Case& c : {Case{"windows", TargetOs::kWindows}, Case{"Darwin", TargetOs::kMacos},
                        Case{"DARWIN", TargetOs::kMacos}, Case{"macOS", TargetOs::kMacos},
                        Case{"Linux", TargetOs::kLinux}, Case{"freebsd", TargetOs::kOther}, Case{"", TargetOs::kOther}}) {
    EXPECT_EQ(targetOsOf(c.os), c.target) << c.os;
    bridge::PeerInfo peer;
    peer.hostname = "nas";
    peer.os = c.os;
    // Declared before the dialog so that it is destroyed after it; in the other order the parent
    // would delete a child that lives on the stack.
    QWidget parent;
    kit::ShotSetup(Brightness::kLight, "en").Install(&parent);
    MeshExecGuideDialog dialog(peer, &parent);
    const bool onLinux = c.target == TargetOs::kLinux;
    EXPECT_EQ(dialog.downloadButton() != nullptr, c.target != TargetOs::kOther && !onLinux) << c.os;
    auto* build = dialog.findChild<QLabel*>("mesh-exec-linux-build");
    EXPECT_EQ(build != nullptr, onLinux) << c.os;
    if (build) {
      EXPECT_TRUE(build->text().contains("scripts/run")) << build->text().toStdString();
    }
  }
}

TEST(MeshExecGuideTest, OnlyTryAgainAnswersTrue) {
  bridge::PeerInfo peer;
  peer.hostname = "nas";
  peer.os = "darwin";
  for (int way = 0; way < 3; ++way) {
    QWidget parent;
    kit::ShotSetup(Brightness::kLight, "en").Install(&parent);
    // Empty until the callback runs, so an answer that never comes fails the comparison below,
    // where a plain false would pass for two of the three ways.
    std::optional<bool> answer;
    showMeshExecSetupGuide(&parent, peer, [&](bool a) { answer = a; });
    auto* dialog = parent.findChild<MeshExecGuideDialog*>();
    ASSERT_NE(dialog, nullptr);
    if (way == 0) dialog->tryAgainButton()->click();
    if (way == 1) dialog->dismissButton()->click();
    if (way == 2) dialog->reject();  // Escape or the window's close button
    util::RunQueued();
    EXPECT_EQ(answer, way == 0) << way;
  }
}

TEST(MeshExecGuideTest, Screenshots) {
  bridge::PeerInfo peer;
  peer.hostname = "nodeb";
  peer.os = "linux";
  for (Brightness brightness : kBrightnesses) {
    for (const char* language : kLanguages) {
      QWidget parent;
      kit::ShotSetup setup(brightness, language);
      setup.Install(&parent);
      MeshExecGuideDialog dialog(peer, &parent);
      // Takes the larger value in each direction: a hint of 520 x 280 gives 520 x 300, so a long
      // text can widen the shot and a short one keeps the minimum.
      const QSize size = dialog.sizeHint().expandedTo(QSize(508, 300));
      kit::TakeShot(dialog, {"terminal", "setup-guide", size.width(), size.height(), brightness, language});
      EXPECT_TRUE(dialog.findChild<QLabel*>("mesh-exec-guide-title")->text() == setup.texts().meshExecGuideTitle());
    }
  }
}

}  // namespace
}  // namespace velmora::terminal
