// The update flow offscreen, with its offers from devnet-svc and the app
// host faked: when the automatic check runs, which buttons each dialog
// offers, skipping, retrying after a failure, the host's refusal, the exit
// 200 ms after the child windows were closed, the settings entry; a copy
// that the package manager updates; the dialogs' shots.
#include "app/ui/update/update_flow.h"

#include <QApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSslCertificate>
#include <filesystem>
#include <fstream>
#include <string_view>

#include "app/bridge/halvern/testing/fake_channel_host.h"
#include "app/l10n/app_localizations.h"
#include "app/services/svc_test_util.h"
#include "app/services/update/release_test_util.h"
#include "app/ui/kit/notice_host.h"
#include "app/ui/kit/screenshot_test_util.h"
#include "app/ui/update/update_check_entry.h"
#include "app/ui/update/update_dialogs.h"
#include "app/util/fake_ui_clock.h"
#include "app/util/pref_store.h"
#include "app/util/test_wait.h"
#include "gtest/gtest.h"

namespace velmora::update {
namespace {

namespace fs = std::filesystem;
using bridge::testing::FakeChannelHost;
using bridge::testing::FakeReply;
using nlohmann::json;

// Drives whole flows against the fake host, with preferences in memory and time under the test's
// control. The exit and the closing of child windows are only recorded in `events_`, so a flow
// that succeeds does not end the test process.
class UpdateFlowTest : public ReleaseSvcTest {
 protected:
  void SetUp() override {
    ReleaseSvcTest::SetUp();
    // A skip in the base's SetUp returns only from that function, so it has to be checked again
    // before the rest is built.
    if (IsSkipped()) return;
    bridge::Halvern::Attach(fake_.host(), "http://127.0.0.1:1");
    fake_.Open(0);
    prefs_ = state::AppPrefs::load(std::make_shared<util::MemoryPrefStore>());
    window_ = std::make_unique<QWidget>();
    setup_.Install(window_.get());
    kit::NoticeHost::Install(window_.get(), &clock_);
    // Qt lays the window out and treats it as shown without putting it on a screen.
    window_->setAttribute(Qt::WA_DontShowOnScreen);
    window_->resize(365, 480);
    window_->show();
    // A fixed local time makes the distance to a stored check exact.
    now_ = QDateTime(QDate(2026, 12, 28), QTime(12, 0));
  }
  void TearDown() override {
    // The window goes first and takes its dialogs with it. Then the host is detached, because
    // `fake_` is a member and is destroyed with the fixture.
    window_.reset();
    bridge::Halvern::Attach(nullptr, "");
  }
  // `installKind` stays empty, so `runningInstallKind()` decides. Tests that expect an offer count
  // on it not answering `debianPackage`.
  UpdateFlowDeps Deps() {
    return {.controller = controller_.get(),
            .halvern = &bridge::Halvern::instance(0),
            .clock = &clock_,
            .now = [this] { return now_; },
            .closeAllSubWindows = [this] { events_.push_back("closeAllSubWindows"); },
            .exit = [this](int code) { events_.push_back("exit " + std::to_string(code)); }};
  }
  // The content is the same for each release; tests vary the version and the extra switches.
  void Publish(const std::string& version, std::vector<std::string> extra = {}) {
    ReleaseSvcTest::Publish(version, std::string(40000, 'a'), std::move(extra));
  }
  // Runs the event loop and the fake host until pred holds (at most 30 s).
  template <typename Pred>
  bool Until(Pred pred) {
    // This limit is real time, on purpose apart from `clock_`, which tests move by hand.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!pred() && std::chrono::steady_clock::now() < deadline) {
      fake_.RunPending();
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    // Asked once more, so a condition met during the last pass counts even when the deadline has
    // gone by.
    return pred();
  }
  // Searches all descendants of `window_` and gives null when no such dialog exists. Tests that
  // run several flows rely on a closed dialog no longer being found.
  template <typename D>
  D* Dialog() {
    return window_->findChild<D*>();
  }
  // Counts the recorded requests for the release manifest since the service began recording. Tests
  // therefore compare it with a value read earlier instead of with a fixed number.
  size_t ManifestReads() const {
    size_t n = 0;
    for (const json& r : svc_->Admin("GET", "/admin/recorded").Json()) n += r["path"] == "/api/v1/release/latest";
    return n;
  }
  // Flows run until pending is done or a dialog is open.
  NewVersionDialog* Offer(bool manual) {
    // Kept in the fixture so that a test can wait for the flow's end after it has clicked a
    // button. Null is returned when the flow ended without an offer.
    flow_ = startUpdateFlow(window_.get(), manual, *prefs_, Deps());
    Until([&] { return flow_->done() || Dialog<NewVersionDialog>() != nullptr; });
    return Dialog<NewVersionDialog>();
  }

  kit::ShotSetup setup_{kit::Brightness::kLight, "en"};
  FakeChannelHost fake_;
  std::unique_ptr<state::AppPrefs> prefs_;
  std::unique_ptr<QWidget> window_;
  QDateTime now_;
  // In call order, since the exit has to come after the child windows are closed.
  std::vector<std::string> events_;
  std::optional<util::Pending<util::Unit>> flow_;
};

TEST_F(UpdateFlowTest, AutomaticCheckAtMostEveryFourHours) {
  Publish("1.0.3");
  // The same format that `maybeAutoCheckOnLaunch` writes, so the stored text can be compared
  // directly further down.
  const auto at = [](const QDateTime& t) { return t.toString("yyyy-MM-ddTHH:mm:ss.zzz").toStdString(); };
  // 3 h 59 min is 14340 s, below the limit of 14400 s, so no check is due.
  ASSERT_TRUE(util::WaitFor(prefs_->setUpdateLastCheckAt(at(now_.addSecs(-(3 * 3600 + 59 * 60))))).has_value());
  const size_t before = ManifestReads();
  maybeAutoCheckOnLaunch(window_.get(), *prefs_, Deps());
  util::RunQueued();
  EXPECT_EQ(ManifestReads(), before);
  EXPECT_EQ(Dialog<NewVersionDialog>(), nullptr);

  // A time in the future counts as recent too.
  ASSERT_TRUE(util::WaitFor(prefs_->setUpdateLastCheckAt(at(now_.addSecs(3600)))).has_value());
  // One hour ahead gives -3600 s, which is below the limit as well.
  maybeAutoCheckOnLaunch(window_.get(), *prefs_, Deps());
  EXPECT_EQ(Dialog<NewVersionDialog>(), nullptr);

  // Exactly 14400 s is no longer below the limit, so this one runs.
  ASSERT_TRUE(util::WaitFor(prefs_->setUpdateLastCheckAt(at(now_.addSecs(-4 * 3600)))).has_value());
  maybeAutoCheckOnLaunch(window_.get(), *prefs_, Deps());
  // Read before the event loop runs again, so the value cannot depend on how the check ends.
  EXPECT_EQ(prefs_->updateLastCheckAt(), at(now_)) << "stored before the check runs";
  ASSERT_TRUE(Until([&] { return Dialog<NewVersionDialog>() != nullptr; }));
  EXPECT_EQ(ManifestReads(), before + 1);
}

// The preference is tested before anything else, so the time of the last check is not stored
// either.
TEST_F(UpdateFlowTest, OffDoesNothing) {
  // A store of its own, filled before loading, leaves the fixture's preferences as they are.
  auto store = std::make_shared<util::MemoryPrefStore>(
      std::map<std::string, util::PrefValue, std::less<>>{{"velmora.updateAutoCheckEnabled", false}});
  std::unique_ptr<state::AppPrefs> off = state::AppPrefs::load(store);
  Publish("1.0.3");
  const size_t before = ManifestReads();
  maybeAutoCheckOnLaunch(window_.get(), *off, Deps());
  util::RunQueued();
  EXPECT_EQ(ManifestReads(), before);
  EXPECT_EQ(off->updateLastCheckAt(), "");
}

// The flows run one after another on one controller and one set of preferences. Each has to be
// done before the next starts, and what the first one stores decides what the later ones offer.
TEST_F(UpdateFlowTest, ButtonsSkipAndIgnore) {
  Publish("1.0.3", {"--notes-en", "Faster start."});
  NewVersionDialog* d = Offer(false);
  ASSERT_NE(d, nullptr);
  EXPECT_NE(d->skipButton(), nullptr);
  EXPECT_NE(d->laterButton(), nullptr);
  d->skipButton()->click();
  ASSERT_TRUE(Until([&] { return flow_->done(); }));
  // The flow itself only reads this preference; the skip button's click is what stores it.
  EXPECT_EQ(prefs_->updateIgnoredVersion(), "1.0.3");
  EXPECT_EQ(controller_->phase(), UpdatePhase::idle);

  // Ignored: the automatic check is silent, the manual one offers it
  // without the skip button.
  EXPECT_EQ(Offer(false), nullptr);
  d = Offer(true);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->skipButton(), nullptr);
  d->laterButton()->click();
  ASSERT_TRUE(Until([&] { return flow_->done(); }));

  // A newer one is offered again; a mandatory one only to be installed.
  Publish("1.0.4", {"--mandatory"});
  // 1.0.4 is not the ignored 1.0.3, so even the automatic check offers it. The dialog is left open
  // at the end and goes with the window in TearDown.
  d = Offer(false);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->skipButton(), nullptr);
  EXPECT_EQ(d->laterButton(), nullptr);
  EXPECT_NE(d->installButton(), nullptr);
}

// Nothing is published for the first check, so it finds no update and says so. An automatic check
// would stay silent in both cases.
TEST_F(UpdateFlowTest, ManualCheckNotices) {
  flow_ = startUpdateFlow(window_.get(), true, *prefs_, Deps());
  ASSERT_TRUE(Until([&] { return flow_->done(); }));
  ASSERT_NE(kit::NoticeHost::Of(window_.get())->current(), nullptr);
  EXPECT_NE(kit::NoticeHost::Of(window_.get())->current()->findChild<QLabel*>(), nullptr);
  QStringList texts;
  for (QLabel* l : kit::NoticeHost::Of(window_.get())->current()->findChildren<QLabel*>()) texts << l->text();
  EXPECT_TRUE(texts.contains("You're already on the latest version.")) << texts.join("|").toStdString();

  // Now the check itself fails, and the notice must show the controller's own error instead of the
  // general "Update failed".
  svc_->Admin("POST", "/admin/faults", json{{"path", "/api/v1/release/latest"}, {"fault", "plain-500"}}.dump());
  flow_ = startUpdateFlow(window_.get(), true, *prefs_, Deps());
  ASSERT_TRUE(Until([&] { return flow_->done(); }));
  // Without this the texts of the first notice would still be in the list.
  texts.clear();
  for (QLabel* l : kit::NoticeHost::Of(window_.get())->current()->findChildren<QLabel*>()) texts << l->text();
  EXPECT_TRUE(texts.contains("ApiException(500, INTERNAL): upstream exploded")) << texts.join("|").toStdString();
  // The flow resets the controller only after reading its error for the notice.
  EXPECT_EQ(controller_->phase(), UpdatePhase::idle);
}

// The settings entry runs the manual flow (it offers no skip) and takes no
// second tap until that flow has ended.
TEST_F(UpdateFlowTest, TheCheckEntryRunsOneManualFlowAtATime) {
  Publish("1.0.3");
  // With the version ignored, an automatic flow would show nothing, so the dialog below proves
  // that the entry runs the manual one.
  ASSERT_TRUE(util::WaitFor(prefs_->setUpdateIgnoredVersion("1.0.3")).has_value());
  auto* entry = new UpdateCheckEntry(*l10n::AppLocalizations::of(window_.get()), *prefs_, Deps(), window_.get());
  EXPECT_EQ(entry->text(), "Check for updates");
  entry->click();
  // Checked straight after the click: the entry must be disabled before the event loop can deliver
  // a second tap.
  EXPECT_FALSE(entry->isEnabled());
  ASSERT_TRUE(Until([&] { return Dialog<NewVersionDialog>() != nullptr; }));
  NewVersionDialog* d = Dialog<NewVersionDialog>();
  EXPECT_EQ(d->skipButton(), nullptr) << "an ignored version is offered again when asked for";
  const size_t reads = ManifestReads();
  // Qt ignores `click()` on a disabled button, so the number of manifest reads must not change.
  entry->click();
  util::RunQueued();
  EXPECT_EQ(ManifestReads(), reads);
  d->laterButton()->click();
  ASSERT_TRUE(Until([&] { return entry->isEnabled(); }));
  EXPECT_EQ(controller_->phase(), UpdatePhase::idle);
}

TEST_F(UpdateFlowTest, FailedDownloadLaterAndRetry) {
  Publish("1.0.3");
  // The pattern matches the downloads but not `/api/v1/release/latest`, so the check still
  // succeeds and the failure falls into the download.
  svc_->Admin("POST", "/admin/faults", json{{"path", "/releases/*"}, {"fault", "plain-500"}}.dump());
  NewVersionDialog* d = Offer(true);
  ASSERT_NE(d, nullptr);
  d->installButton()->click();
  ASSERT_TRUE(Until([&] { return controller_->phase() == UpdatePhase::failed; }));
  ProgressDialog* p = Dialog<ProgressDialog>();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->titleLabel()->text(), "Update failed");
  EXPECT_EQ(p->bodyLabel()->text(), "download failed (500)");
  // `isVisibleTo` asks whether the button would show along with its dialog, whatever the state of
  // the dialog itself.
  EXPECT_TRUE(p->retryButton()->isVisibleTo(p));
  const QImage failed = kit::TakeShot(*p, {"update", "progress-failed", 365, 480, kit::Brightness::kLight, "en"});
  EXPECT_FALSE(failed.isNull());

  // Retry from 0 with the fault gone: staged, handed over, then the exit.
  svc_->Admin("DELETE", "/admin/faults");
  // A null reply means the host accepted the archive, which lets the flow go on to the exit.
  fake_.Script("performUpdate", {FakeReply::Null()});
  p->retryButton()->click();
  // Read before the event loop runs, so it shows the restart and not new progress.
  EXPECT_EQ(controller_->progress(), 0);
  // Waits for the first event and not for `flow_`, which does not complete once the host has
  // accepted.
  ASSERT_TRUE(Until([&] { return !events_.empty(); }));
  ASSERT_EQ(fake_.CallsOf("performUpdate").size(), 1u);
  const std::string staged = channel::Text(fake_.CallsOf("performUpdate")[0].arguments, "stagingAppPath");
  // The name differs from the fallback `velmora.tar.zst`, so `findStagedApp` must have found this
  // archive with its signature beside it.
  EXPECT_EQ(staged, cache_ + "/velmora-update/1.0.3/staging/velmora-1.0.3-linux.tar.zst");
  EXPECT_EQ(events_, std::vector<std::string>{"closeAllSubWindows"});
  // One millisecond short of `kExitAfterHandOver`: 199 ms must not exit yet, and the next one
  // reaches 200 and does.
  clock_.Advance(std::chrono::milliseconds(199));
  EXPECT_EQ(events_.size(), 1u);
  clock_.Advance(std::chrono::milliseconds(1));
  EXPECT_EQ(events_, (std::vector<std::string>{"closeAllSubWindows", "exit 0"}));
}

// Covers the two ways back to idle after "Update now": the user gives up on a failed download, or
// the host refuses a staged archive. In both the flow completes and the app keeps running.
TEST_F(UpdateFlowTest, LaterInTheFailedDialogAndTheHostsRefusal) {
  Publish("1.0.3");
  // Here the download gets an answer with other bytes, so it fails at the hash and not at the HTTP
  // status.
  svc_->Admin("POST", "/admin/faults", json{{"path", "/releases/*"}, {"fault", "wrong-bytes"}}.dump());
  Offer(true)->installButton()->click();
  ASSERT_TRUE(Until([&] { return controller_->phase() == UpdatePhase::failed; }));
  EXPECT_EQ(Dialog<ProgressDialog>()->bodyLabel()->text(), "sha256 mismatch");
  // "Later" closes the dialog while the phase is still failed; `DownloadAndApply` then resets the
  // controller and completes the flow.
  Dialog<ProgressDialog>()->laterButton()->click();
  ASSERT_TRUE(Until([&] { return flow_->done(); }));
  EXPECT_EQ(controller_->phase(), UpdatePhase::idle);

  svc_->Admin("DELETE", "/admin/faults");
  // The error carries a message, so `RefusalText` appends it to "Update failed" after a colon.
  // With an empty message it would name the outdated service instead.
  fake_.Script("performUpdate", {FakeReply::Error("update_failed", "The staged app failed code-signature verification")});
  Offer(true)->installButton()->click();
  ASSERT_TRUE(Until([&] { return flow_->done(); }));
  QStringList texts;
  for (QLabel* l : kit::NoticeHost::Of(window_.get())->current()->findChildren<QLabel*>()) texts << l->text();
  // The host's reason, not a guess that the background component is old.
  EXPECT_TRUE(texts.contains("Update failed: The staged app failed code-signature verification"))
      << texts.join("|").toStdString();
  // A refusal returns before the child windows are closed and before the exit timer is set.
  EXPECT_TRUE(events_.empty());
  EXPECT_EQ(controller_->phase(), UpdatePhase::idle);
}

TEST_F(UpdateFlowTest, DialogShots) {
  Publish("1.0.3", {"--notes-en", "Faster start and smaller downloads.", "--notes-zh", "启动更快，下载更小。"});
  // "Later" does not mark the version as ignored, so the second language is offered the same
  // release by another automatic flow.
  for (const char* lang : {"en", "zh"}) {
    kit::ShotSetup setup(kit::Brightness::kLight, lang);
    setup.Install(window_.get());
    // An automatic flow, so that the shot includes the skip button, which a manual one leaves out.
    NewVersionDialog* d = Offer(false);
    ASSERT_NE(d, nullptr) << lang;
    kit::TakeShot(*d, {"update", "new-version", 365, 480, kit::Brightness::kLight, lang});
    d->laterButton()->click();
    ASSERT_TRUE(Until([&] { return flow_->done(); }));
  }
}

// A copy of the Debian package checks nothing, and the manual check says
// where its updates come from, in every locale.
TEST_F(UpdateFlowTest, PackageManagerCopy) {
  // A release is there to be found, so the missing dialog and the unchanged count come from the
  // install kind and not from a lack of updates.
  Publish("1.0.3");
  UpdateFlowDeps deps = Deps();
  deps.installKind = [] { return InstallKind::debianPackage; };
  const size_t before = ManifestReads();
  maybeAutoCheckOnLaunch(window_.get(), *prefs_, deps);
  util::RunQueued();
  EXPECT_EQ(Dialog<NewVersionDialog>(), nullptr);

  for (const char* lang : {"en", "de", "es", "fr", "ja", "ko", "pt-BR", "zh", "zh-Hant"}) {
    kit::ShotSetup setup(kit::Brightness::kLight, lang);
    setup.Install(window_.get());
    flow_ = startUpdateFlow(window_.get(), true, *prefs_, deps);
    ASSERT_TRUE(Until([&] { return Dialog<PackageManagerDialog>() != nullptr; })) << lang;
    PackageManagerDialog* d = Dialog<PackageManagerDialog>();
    // Each language is compared with its own localized text; English is also compared word for
    // word below.
    EXPECT_EQ(d->bodyLabel()->text(), l10n::AppLocalizations::of(window_.get())->updateFromPackageManager()) << lang;
    if (std::string_view(lang) == "en") {
      EXPECT_EQ(d->bodyLabel()->text(),
                "Velmora was installed by your system's package manager, and its updates come through it too: use "
                "your software updater, or run sudo apt upgrade.");
      EXPECT_EQ(d->okButton()->text(), "OK");
    }
    kit::TakeShot(*d, {"update", "package-manager", 365, 480, kit::Brightness::kLight, lang});
    // The flow stays pending as long as the dialog is open and completes through its OK button.
    EXPECT_FALSE(flow_->done());
    d->okButton()->click();
    ASSERT_TRUE(Until([&] { return flow_->done(); })) << lang;
  }
  // Counted from before the automatic check, so it covers that one and the manual check in each
  // language.
  EXPECT_EQ(ManifestReads(), before) << "no check at all";
  EXPECT_TRUE(events_.empty());
}

TEST(FindStagedApp, Table) {
  // The process id in the name keeps test processes running at the same time out of each other's
  // folder.
  const fs::path dir = fs::temp_directory_path() / ("find-staged-" + std::to_string(getpid()));
  fs::remove_all(dir);
  // The folder does not exist yet, which must give the fallback path and not an exception.
  EXPECT_EQ(findStagedApp(dir.string()), dir.string() + "/velmora.tar.zst");
  // Each candidate fails one condition: the folder has a `.sig` beside it but is no regular file,
  // and the unsigned file has no `.sig`. The fallback is still the answer.
  fs::create_directories(dir / "folder.tar.zst");
  std::ofstream(dir / "unsigned.tar.zst") << "x";
  std::ofstream(dir / "folder.tar.zst.sig") << "s";
  EXPECT_EQ(findStagedApp(dir.string()), dir.string() + "/velmora.tar.zst");
  // The first entry that meets both conditions. It is found by its ending and its signature,
  // whatever the rest of its name.
  std::ofstream(dir / "other-name.tar.zst") << "x";
  std::ofstream(dir / "other-name.tar.zst.sig") << "s";
  EXPECT_EQ(findStagedApp(dir.string()), (dir / "other-name.tar.zst").string());
  fs::remove_all(dir);
}

}  // namespace
}  // namespace velmora::update
