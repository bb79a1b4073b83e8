// The title bar's buttons and menus for each kind of host, the display
// badge and names, the power, lock and privacy dialogs, view-only with the
// privacy screen on and a button held, mute and quality, and screenshots.
#include <gtest/gtest.h>

#include <QDialog>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QLabel>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QToolButton>
#include <QWidgetAction>

#include <future>
#include <string>
#include <vector>

#include "app/l10n/app_localizations.h"
#include "app/ui/desk/desk_screenshot_file.h"
#include "app/ui/desk/desk_test_util.h"
#include "app/ui/kit/confirm_dialog.h"
#include "app/util/test_wait.h"

namespace velmora::desk {
namespace {

using bridge::testing::FakeReply;
using Names = std::vector<QString>;

// The connect reply of a host with sound and file transfer and no list of displays. Tests change
// single fields of it where they need another kind of host.
util::Json HostSession(const std::string& platform, bool hostSvc) {
  return {{"ok", true},           {"sessionId", 1},     {"width", 1920},          {"height", 1080},
          {"platform", platform}, {"hostSvc", hostSvc}, {"audioSupported", true}, {"fileRecv", true}};
}

struct DeskMenusTest : test::DeskPageFixture {
  // The order counts: the old page goes first, and the reply and the preference are in place
  // before the new page opens. The closing Sent() discards the messages of the opening, so a test
  // sees only what it causes itself.
  void OpenHost(const std::string& os, util::Json session, bool viewOnly = false) {
    page.reset();
    fake.Script("deskStreamConnect", {FakeReply::Text(util::DumpJson(session))});
    prefs->setDeskViewOnly(viewOnly);
    Run();
    Open(os);
    Sent();
  }
  // The shown dialog of that type, or nullptr.
  template <typename D>
  D* Shown(const char* name = nullptr) const {
    // Hidden dialogs are passed over, because one that was just closed may still be among the
    // page's children.
    for (D* d : page->findChildren<D*>()) {
      if (d->isVisible() && (name == nullptr || d->objectName() == name)) return d;
    }
    return nullptr;
  }
  // The entries' texts of a bar menu, in order.
  Names MenuTexts(QWidget* button) {
    Names texts;
    QMenu* menu = OpenMenu(button);
    if (menu == nullptr) return texts;
    for (QAction* a : menu->actions()) {
      auto* w = qobject_cast<QWidgetAction*>(a);
      // Entries are told by their data, which leaves out headers and dividers. The text is read
      // from the row widget, as the action itself is given none.
      if (w != nullptr && a->data().isValid()) texts.push_back(w->defaultWidget()->accessibleName());
    }
    menu->hide();
    Run();
    return texts;
  }
  // Sent() hands over the messages since its last call, so this reports only new power actions and
  // also uses up any other message waiting there.
  std::vector<std::string> PowerSent() {
    std::vector<std::string> out;
    for (const util::Json& m : Sent()) {
      if (m["t"] == "hid.power") out.push_back(m["action"]);
    }
    return out;
  }
};

TEST_F(DeskMenusTest, ButtonsAndMenuEntriesFollowTheHost) {
  // The case with three displays also lacks files and audio, so it shows that those two buttons go
  // when the host does not support them.
  util::Json displays = HostSession("linux", false);
  displays["fileRecv"] = false;
  displays["audioSupported"] = false;
  displays["displays"] = {{{"id", 10}, {"primary", true}}, {{"id", 11}}, {{"id", 12}, {"name", "Projector"}}};
  // Display 11 is second of three, which is where the badge "2/3" further down comes from.
  displays["displayId"] = 11;
  const Names all = {"deskActionViewOnly",   "deskActionTextInput",  "deskActionSpecialKeys",
                     "deskActionSendFiles",  "deskActionAudio",      "deskActionQuality",
                     "deskActionScreenshot", "deskActionFullscreen", "deskActionMore"};
  // What remains in view-only mode: the two typing buttons are gone and everything else stays.
  const Names viewing = {"deskActionViewOnly",   "deskActionSendFiles",  "deskActionAudio", "deskActionQuality",
                         "deskActionScreenshot", "deskActionFullscreen", "deskActionMore"};
  const Names basics = {"stats", "zoom", "reset", "clipboard"};
  const Names swap = {"swap_auto", "swap_on", "swap_off"};
  const Names power = {"power_shutdown", "power_reboot", "power_lock", "power_logout"};
  const auto join = [](std::initializer_list<Names> parts) {
    Names out;
    for (const Names& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const struct {
    const char* name;
    std::string os;
    util::Json session;
    bool viewOnly;
    Names buttons, more, audio;
  } cases[] = {
      {"windows without its service",
       "windows",
       HostSession("windows", false),
       false,
       all,
       join({basics, power}),
       {"hostMute", "playSound"}},
      {"windows with its service",
       "windows",
       HostSession("windows", true),
       false,
       all,
       join({basics, {"privacy"}, power}),
       {"hostMute", "playSound"}},
      // This viewer's Control reaches a Mac as Command: there the swap matters.
      {"macOS in automatic swap",
       "macos",
       HostSession("darwin", false),
       false,
       all,
       join({basics, swap, power}),
       {"playSound"}},
      {"linux", "linux", HostSession("linux", false), false, all, basics, {"playSound"}},
      {"view-only macOS", "macos", HostSession("darwin", true), true, viewing, basics, {"playSound"}},
      {"view-only windows", "windows", HostSession("windows", true), true, viewing, basics, {"hostMute", "playSound"}},
      {"three displays",
       "linux",
       displays,
       false,
       {"deskActionDisplay", "deskActionViewOnly", "deskActionTextInput", "deskActionSpecialKeys", "deskActionQuality",
        "deskActionScreenshot", "deskActionFullscreen", "deskActionMore"},
       basics,
       {}},
  };
  // Every case opens a page of its own. The last one stays open after the loop and the checks
  // below depend on it, so the case with three displays must remain last.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OpenHost(c.os, c.session, c.viewOnly);
    EXPECT_EQ(TitleActionNames(), c.buttons);
    EXPECT_EQ(MenuValues(TitleAction("deskActionMore")), c.more);
    // An empty list means that there is no audio button to open; its absence is already covered by
    // the comparison of the buttons.
    if (!c.audio.empty()) {
      EXPECT_EQ(MenuValues(TitleAction("deskActionAudio")), c.audio);
    }
  }

  // The last host: its badge and the names of displays without one.
  QLabel* badge = TitleAction("deskActionDisplay")->findChild<QLabel*>("deskDisplayBadge");
  ASSERT_NE(badge, nullptr);
  EXPECT_EQ(badge->text(), "2/3");
  // One example for each naming rule: 10 is primary without a name, 11 has neither, and 12 brings
  // its own name.
  EXPECT_EQ(MenuTexts(TitleAction("deskActionDisplay")), (Names{"Display 1", "Display", "Projector"}));
  ASSERT_TRUE(ChooseMenuEntry(TitleAction("deskActionDisplay"), "12"));
  const auto calls = fake.CallsOf("deskStreamSendInput");
  EXPECT_EQ(util::Json::parse(channel::Text(calls.back().arguments, "msgJSON")),
            util::Json({{"t", "ctl.display_select"}, {"display", 12}}));
  EXPECT_EQ(badge->text(), "2/3");  // the host's next statistics move the badge, not the choice
}

// Covers both ways to treat a missing service: an explanation for three of the actions, a question
// for the lock.
TEST_F(DeskMenusTest, AWindowsHostWithoutItsServiceAsksBeforeLockingAndRefusesTheRest) {
  OpenHost("windows", HostSession("windows", false));
  QWidget* more = TitleAction("deskActionMore");
  for (const char* action : {"power_shutdown", "power_reboot", "power_logout"}) {
    SCOPED_TRACE(action);
    ASSERT_TRUE(ChooseMenuEntry(more, action));
    QDialog* inform = Shown<QDialog>("deskInformDialog");
    ASSERT_NE(inform, nullptr);
    EXPECT_EQ(inform->windowTitle(), "Lock-screen service required");
    // Closed before the next round, so that the dialog found then is a new one and not this one
    // still showing.
    inform->accept();
    Run();
  }
  // Checked once after the loop: none of the three actions may have reached the host.
  EXPECT_TRUE(PowerSent().empty());

  ASSERT_TRUE(ChooseMenuEntry(more, "power_lock"));
  auto* ask = Shown<kit::ConfirmDialog>();
  ASSERT_NE(ask, nullptr);
  EXPECT_EQ(ask->windowTitle(), "Lock-screen service not installed");
  EXPECT_EQ(ask->confirmButton()->text(), "Lock");
  // The question alone must send nothing; the command is expected only after the click below.
  EXPECT_TRUE(PowerSent().empty());
  ask->confirmButton()->click();
  Run();
  EXPECT_EQ(PowerSent(), std::vector<std::string>{"lock"});
}

TEST_F(DeskMenusTest, AHostWithTheServiceLocksAtOnceAndAsksForTheRest) {
  // A Windows host with its service and a Mac take the same path, as only Windows without the
  // service is treated differently.
  for (const auto& [os, platform] : {std::pair<std::string, std::string>{"windows", "windows"}, {"macos", "darwin"}}) {
    SCOPED_TRACE(platform);
    OpenHost(os, HostSession(platform, true));
    QWidget* more = TitleAction("deskActionMore");
    ASSERT_TRUE(ChooseMenuEntry(more, "power_lock"));
    EXPECT_EQ(Shown<kit::ConfirmDialog>(), nullptr);
    // Reading the lock here also clears it, so the empty result after the cancelled restart proves
    // that no restart was sent.
    EXPECT_EQ(PowerSent(), std::vector<std::string>{"lock"});

    ASSERT_TRUE(ChooseMenuEntry(more, "power_reboot"));
    auto* ask = Shown<kit::ConfirmDialog>();
    ASSERT_NE(ask, nullptr);
    EXPECT_EQ(ask->windowTitle(), "Power: nodeb");
    EXPECT_EQ(ask->confirmButton()->text(), "Restart");
    ask->cancelButton()->click();
    Run();
    EXPECT_TRUE(PowerSent().empty());
    ASSERT_TRUE(ChooseMenuEntry(more, "power_reboot"));
    Shown<kit::ConfirmDialog>()->confirmButton()->click();
    Run();
    EXPECT_EQ(PowerSent(), std::vector<std::string>{"reboot"});
  }
}

// Goes through three stages: a cancelled question, a confirmed one that the host accepts, and a
// switch-off that it refuses. The flag may move only in the second.
TEST_F(DeskMenusTest, ThePrivacyScreenAsksOnlyToTurnOnAndFollowsTheEngine) {
  OpenHost("windows", HostSession("windows", true));
  QWidget* more = TitleAction("deskActionMore");
  ASSERT_TRUE(ChooseMenuEntry(more, "privacy"));
  auto* ask = Shown<kit::ConfirmDialog>();
  ASSERT_NE(ask, nullptr);
  EXPECT_EQ(ask->windowTitle(), "Turn on the privacy screen?");
  ask->cancelButton()->click();
  Run();
  EXPECT_TRUE(Sent().empty());
  EXPECT_FALSE(page->state()._privacyOn);

  ASSERT_TRUE(ChooseMenuEntry(more, "privacy"));
  Shown<kit::ConfirmDialog>()->confirmButton()->click();
  Run();
  EXPECT_EQ(Sent(), std::vector<util::Json>{util::Json({{"t", "hid.privacy"}, {"on", true}})});
  EXPECT_TRUE(page->state()._privacyOn);

  // From here on the host refuses, which shows that the flag waits for the answer and does not
  // follow the click.
  fake.Script("deskStreamSendInput", {FakeReply::Text(R"({"ok":false})")});
  ASSERT_TRUE(ChooseMenuEntry(more, "privacy"));
  EXPECT_EQ(Shown<kit::ConfirmDialog>(), nullptr);  // turning it off asks nothing
  EXPECT_EQ(Sent(), std::vector<util::Json>{util::Json({{"t", "hid.privacy"}, {"on", false}})});
  EXPECT_TRUE(page->state()._privacyOn);  // the host said no: still on
}

// Enters view-only in the hardest state, with the privacy screen on and a mouse button held, and
// checks the order of the calls and not just their presence.
TEST_F(DeskMenusTest, ViewOnlyTurnsThePrivacyScreenOffThenLetsTheButtonsGo) {
  OpenHost("windows", HostSession("windows", true));
  ASSERT_TRUE(ChooseMenuEntry(TitleAction("deskActionMore"), "privacy"));
  Shown<kit::ConfirmDialog>()->confirmButton()->click();
  Run();
  // The middle of the shown video is certain to lie on the picture, so the press counts as input
  // for the host.
  const QPointF mid = page->shownVideoRect()->center();
  page->_onPointerDown({0, PointerKind::kMouse, mid, mid, kSecondaryButton});
  Sent();
  // Remembers the length of the call log, so the loop below looks only at calls caused by the
  // button.
  const size_t before = fake.calls().size();

  qobject_cast<QToolButton*>(TitleAction("deskActionViewOnly"))->click();
  Run();
  std::vector<std::string> order;
  for (size_t i = before; i < fake.calls().size(); ++i) {
    const bridge::testing::LoggedCall& c = fake.calls()[i];
    if (c.method == "deskStreamSendInput") {
      const util::Json m = util::Json::parse(channel::Text(c.arguments, "msgJSON"));
      // Joins the kind of message and its event, if it has one: a release becomes "hid.mouse up",
      // while the privacy message stays "hid.privacy".
      order.push_back(m["t"].get<std::string>() + (m.contains("ev") ? " " + m["ev"].get<std::string>() : ""));
    } else if (c.method == "deskStreamSetViewOnly") {
      order.push_back("view-only");
    }
  }
  // The release has to come before "view-only", since input is dropped from then on. One held
  // button gives exactly one release.
  EXPECT_EQ(order, (std::vector<std::string>{"hid.privacy", "hid.mouse up", "view-only"}));
  EXPECT_TRUE(page->state()._viewOnly);
  EXPECT_FALSE(page->state()._privacyOn);
  EXPECT_EQ(page->state()._buttons, 0);
  EXPECT_TRUE(prefs->deskViewOnly());
  EXPECT_EQ(NoticeText(), QStringLiteral("View-only mode is on — mouse and keyboard input are disabled"));
  EXPECT_EQ(TitleAction("deskActionTextInput"), nullptr);

  // The button is looked up again, because the change of mode rebuilt the title bar.
  qobject_cast<QToolButton*>(TitleAction("deskActionViewOnly"))->click();
  Run();
  EXPECT_FALSE(page->state()._viewOnly);
  // The default of true makes the check fail if the argument is missing, so a call without it
  // cannot pass for one that turned the mode off.
  EXPECT_FALSE(channel::Bool(fake.CallsOf("deskStreamSetViewOnly").back().arguments, "on", true));
  EXPECT_FALSE(prefs->deskViewOnly());
}

// Refusals come first, then the same choices with a willing host, so each flag is seen both
// staying and moving.
TEST_F(DeskMenusTest, MuteAndQualityChangeOnlyWhatTheEngineAccepted) {
  OpenHost("windows", HostSession("windows", true));
  QWidget* audio = TitleAction("deskActionAudio");
  fake.Script("deskStreamSendInput", {FakeReply::Text(R"({"ok":false})")});
  ASSERT_TRUE(ChooseMenuEntry(audio, "playSound"));
  ASSERT_TRUE(ChooseMenuEntry(TitleAction("deskActionAudio"), "hostMute"));
  // Both choices were refused, so neither the flags nor the saved preference may have changed.
  EXPECT_FALSE(page->state()._audioMuted);
  EXPECT_FALSE(page->state()._hostMuted);
  EXPECT_FALSE(prefs->deskAudioMuted());

  // The button's face: a speaker, muted while either side is.
  const auto face = [this] { return TitleAction("deskActionAudio")->findChild<QLabel*>()->pixmap().toImage(); };
  // Taken before anything is muted. The faces are compared as pictures, since the label keeps only
  // a pixmap and not the icon's name.
  const QImage sounding = face();
  fake.Script("deskStreamSendInput", {FakeReply::Text(R"({"ok":true})")});
  ASSERT_TRUE(ChooseMenuEntry(TitleAction("deskActionAudio"), "hostMute"));
  EXPECT_TRUE(page->state()._hostMuted);
  EXPECT_FALSE(prefs->deskAudioMuted());  // the remote computer's mute is not kept
  const QImage hostMuted = face();
  EXPECT_NE(hostMuted, sounding);
  ASSERT_TRUE(ChooseMenuEntry(TitleAction("deskActionAudio"), "hostMute"));
  // Unmuting must bring back the very same picture as at the start.
  EXPECT_EQ(face(), sounding);
  ASSERT_TRUE(ChooseMenuEntry(TitleAction("deskActionAudio"), "playSound"));
  EXPECT_TRUE(page->state()._audioMuted);
  EXPECT_TRUE(prefs->deskAudioMuted());
  EXPECT_EQ(face(), hostMuted);  // the same muted speaker for the local side

  // The tier must arrive in three places: the page's state, the store, and the last message to the
  // host, which is sent after the store has answered.
  ASSERT_TRUE(ChooseMenuEntry(TitleAction("deskActionQuality"), "speed"));
  EXPECT_EQ(page->state()._quality, "speed");
  EXPECT_EQ(state::AppPrefs::deskVideoQuality(*store), "speed");
  const util::Json last =
      util::Json::parse(channel::Text(fake.CallsOf("deskStreamSendInput").back().arguments, "msgJSON"));
  EXPECT_EQ(last, util::Json({{"t", "ctl.quality"}, {"tier", "speed"}}));
}

// The file name comes from the given time: 29 December 2026, 07:53:01 becomes 20261229-075301. The
// second shot finds that name taken and gets " (2)". The folder does not exist beforehand, so the
// first write also has to create it.
TEST(DeskScreenshotFileTest, TwoShotsInOneSecondGetDistinctNamesAndAFailureLeavesNoFile) {
  QTemporaryDir tmp;
  const QString folder = tmp.filePath("Downloads/Velmora");
  const QDateTime at(QDate(2026, 12, 29), QTime(7, 53, 1));
  const halvern::Result<QString> first = writeScreenshotFile(folder, at, "one");
  const halvern::Result<QString> second = writeScreenshotFile(folder, at, "two");
  ASSERT_TRUE(first.ok()) << first.error().Message();
  ASSERT_TRUE(second.ok()) << second.error().Message();
  EXPECT_EQ(*first, folder + "/velmora-20261229-075301.png");
  EXPECT_EQ(*second, folder + "/velmora-20261229-075301 (2).png");
  QFile one(*first);
  ASSERT_TRUE(one.open(QIODevice::ReadOnly));
  EXPECT_EQ(one.readAll(), "one");  // not overwritten

  // A plain file stands where the parent folder should be, so the folder cannot be made. Only this
  // file may be left afterwards.
  QFile blocker(tmp.filePath("file"));
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  EXPECT_FALSE(writeScreenshotFile(tmp.filePath("file/Velmora"), at, "x").ok());
  EXPECT_EQ(QDir(tmp.path()).entryList(QDir::Files), QStringList{"file"});
}

// The write waits for a thread of the pool: it runs on none of the caller's.
TEST(DeskScreenshotFileTest, IsWrittenOnThePoolAndAnsweredOnTheGuiThread) {
  QTemporaryDir tmp;
  const QString folder = tmp.filePath("Velmora");
  const QDateTime at(QDate(2026, 12, 29), QTime(7, 53, 1));
  QThreadPool pool;
  // With a single thread, occupied by the task below, the write has to queue until the promise is
  // fulfilled. The test thus controls when it starts.
  pool.setMaxThreadCount(1);
  std::promise<void> release;
  // share() yields a future that can be copied along with the task.
  pool.start([held = release.get_future().share()] { held.wait(); });
  const util::Pending<QString> saved = writeScreenshotFileOn(pool, folder, at, "png");
  // Gives queued work on this thread its chance. If the write ran here, the folder would exist by
  // now and the two checks below would fail.
  util::RunQueued();
  EXPECT_FALSE(saved.done());
  EXPECT_FALSE(QDir(folder).exists());
  // Frees the only thread, so the queued write can run at last and its answer can be awaited.
  release.set_value();
  const std::optional<halvern::Result<QString>> outcome = util::WaitFor(saved);
  ASSERT_TRUE(outcome.has_value());
  ASSERT_TRUE(outcome->ok()) << outcome->error().Message();
  QFile shot(**outcome);
  ASSERT_TRUE(shot.open(QIODevice::ReadOnly));
  EXPECT_EQ(shot.readAll(), "png");
}

// The first shot has no frame to save and must end in an error notice. The two after it must leave
// two files, of which the notice reveals one.
TEST_F(DeskMenusTest, AScreenshotLandsInDownloadsAndCanBeRevealed) {
  QTemporaryDir tmp;
  downloads = tmp.path();
  OpenHost("linux", HostSession("linux", false));
  auto* shoot = qobject_cast<QToolButton*>(TitleAction("deskActionScreenshot"));
  shoot->click();
  Run();
  EXPECT_EQ(NoticeText(), QStringLiteral("No picture yet — try again once the remote screen appears"));
  EXPECT_EQ(NoticeRole(), "notice-error");

  // Four bytes are enough, as the frame is written as it comes and not decoded.
  fake.Script("deskStreamGrabFrame", {FakeReply::Of(channel::Bytes{0x89, 'P', 'N', 'G'})});
  const QString saved = "Screenshot saved to Downloads/Velmora";
  shoot->click();
  Run();
  // Run() alone does not suffice, because the file is written on a pool thread; the wait ends as
  // soon as the notice appears.
  ASSERT_TRUE(util::WaitUntil([&] { return NoticeText() == saved; }, std::chrono::seconds(30)));
  shoot->click();
  Run();
  const auto shots = [&] { return QDir(tmp.filePath("Velmora")).entryList(QDir::Files); };
  // The notice already shows this text from the shot before, so the second one is recognised by
  // the number of files.
  ASSERT_TRUE(util::WaitUntil([&] { return shots().size() == 2; }, std::chrono::seconds(30)));
  util::RunQueued();
  const QStringList files = shots();  // the same second or not, both are kept
  EXPECT_EQ(NoticeText(), saved);
  ASSERT_NE(NoticeAction(), nullptr);
  NoticeAction()->click();
  ASSERT_EQ(revealed.size(), 1u);
  // Which of the two files the notice stands for is left open; it must be one that exists in the
  // folder.
  EXPECT_TRUE(files.contains(QFileInfo(revealed[0]).fileName()));
}

TEST_F(DeskMenusTest, AScreenshotThatCannotBeWrittenIsReported) {
  QTemporaryDir tmp;
  QFile blocker(tmp.filePath("file"));
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  // The page appends its own subfolder to this path, and beneath a plain file that must fail.
  downloads = tmp.filePath("file");  // no folder can be made in it
  OpenHost("linux", HostSession("linux", false));
  fake.Script("deskStreamGrabFrame", {FakeReply::Of(channel::Bytes{0x89, 'P', 'N', 'G'})});
  qobject_cast<QToolButton*>(TitleAction("deskActionScreenshot"))->click();
  Run();
  // Waits for the kind of notice first, so the text is compared only once the failure has been
  // reported.
  ASSERT_TRUE(util::WaitUntil([&] { return NoticeRole() == "notice-error"; }, std::chrono::seconds(30)));
  EXPECT_EQ(NoticeText(), deskTexts(page.get()).deskStreamScreenshotFailed());
  // Lists folders as well as files, so a half-made subfolder would be noticed too.
  EXPECT_EQ(QDir(tmp.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{"file"});
}

}  // namespace
}  // namespace velmora::desk
