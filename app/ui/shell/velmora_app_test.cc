/*
 * Runs the whole application root in a window that is not put on a screen, with a fake tunnel,
 * tray, clock and channel host, and with services set up offline. The fixture attaches the fakes,
 * builds the root and puts it into the window; its destructor takes the window down before what
 * lies under it. The tests act from outside, through the window, the tray menu or the root's
 * public methods, and read the results from the preferences, the page stack and the tunnel's count
 * of disconnects.
 */
#include "app/services/offline_services_test_util.h"
#include "app/ui/shell/velmora_app.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QPointer>
#include <QShortcut>
#include <QTimer>
#include <QVBoxLayout>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <system_error>
#include <vector>

#include "app/bridge/halvern/testing/fake_channel_host.h"
#include "app/state/tunnel_test_util.h"
#include "app/ui/account/login_page.h"
#include "app/ui/kit/page_stack.h"
#include "app/ui/kit/screenshot_test_util.h"
#include "app/ui/shell/auth_gate.h"
#include "app/util/fake_ui_clock.h"
#include "app/util/pref_store.h"
#include "app/util/test_wait.h"
#include "host/testing/temp_dir.h"

namespace velmora::shell {
namespace {

using std::chrono::milliseconds;

// Keeps the tray's menu, so that a test can choose its entries.
class MenuTray final : public runner::TrayBackend {
 public:
  void SetToolTip(const QString&) override {}
  void SetEntries(std::vector<runner::TrayEntry> e) override { entries = std::move(e); }
  void Show() override {}
  // Reports an empty icon as a failure.
  bool SetIcon(const QIcon& icon) override { return !icon.isNull(); }
  void Hide() override {}
  void SetOnClick(std::function<void()>) override {}

  // A key that no entry has does nothing, so a test has to check the effect of its choice.
  void Choose(const std::string& key) const {
    for (const runner::TrayEntry& e : entries) {
      if (e.key == key) e.action();
    }
  }

  std::vector<runner::TrayEntry> entries;
};

struct AppTest : ::testing::Test {
  hosttest::TempDir tmp{"root"};
  bridge::testing::FakeChannelHost fake;
  std::shared_ptr<util::MemoryPrefStore> store = std::make_shared<util::MemoryPrefStore>();
  std::unique_ptr<state::ThemeController> theme = state::ThemeController::load(store);
  std::unique_ptr<state::LocaleController> locale = state::LocaleController::load(store);
  std::unique_ptr<state::AppPrefs> prefs = state::AppPrefs::load(store);
  util::FakeUiClock clock;
  MenuTray trayBackend;
  // Borrowed: the root owns the tunnel, so this is valid until the window is reset.
  state::FakeTunnel* tunnel = nullptr;
  std::unique_ptr<QWidget> window;
  VelmoraApp* app = nullptr;

  AppTest() {
    fake.Open(0);
    // Comes before the root is built, whose dependencies ask for instance(0).
    bridge::Halvern::Attach(fake.host(), "");
    // No service; the gate ends signed out
    services::ConfigureOffline(store, tmp.path());
    auto controller = std::make_unique<state::FakeTunnel>();
    tunnel = controller.get();
    window = std::make_unique<QWidget>();
    window->setAttribute(Qt::WA_DontShowOnScreen);
    auto* layout = new QVBoxLayout(window.get());
    layout->setContentsMargins(0, 0, 0, 0);
    app = new VelmoraApp({*theme, *prefs, *locale, services::AppServices::of(0), bridge::Halvern::instance(0), clock,
                          std::move(controller), std::nullopt, &trayBackend,
                          [] { return util::Pending<util::Unit>::Ready(util::Unit{}); },
                          [](HomePage&) { return new QWidget; }});
    // Gives the root its parent, and the ParentChange event this causes makes it watch the window.
    layout->addWidget(app);
    window->resize(760, 620);
    window->show();
    // Lets the constructor's zero timer have its turn, which makes the tray.
    util::RunQueued();
  }
  ~AppTest() override {
    // First, because the root and its pages still use the services and the channel released below.
    window.reset();
    services::AppServices::Release(0);
    bridge::Halvern::Attach(nullptr, "");
  }
};

TEST_F(AppTest, AResizeBurstStoresTheLastSizeOnce300msAfterIt) {
  // The fixture's own resize to 760 is stored here, so the burst starts with no timer pending.
  clock.Advance(milliseconds(1000));
  for (int i = 0; i < 20; i++) {
    window->resize(800 + i, 640);
    util::RunQueued();
    // 100 ms is less than the 300 ms wait, so each resize replaces the timer before it can fire.
    clock.Advance(milliseconds(100));
    EXPECT_EQ(prefs->windowWidth(), 760) << "during the burst";
  }
  // The loop already let 100 ms pass after the last resize, so this makes 299 and the next step
  // 300. The last width is 800 + 19 = 819.
  clock.Advance(milliseconds(199));
  EXPECT_EQ(prefs->windowWidth(), 760);
  clock.Advance(milliseconds(1));
  util::RunQueued();
  EXPECT_EQ(prefs->windowWidth(), 819);
  EXPECT_EQ(prefs->windowHeight(), 640);
}

TEST_F(AppTest, CtrlWAndCloseHideTheWindow) {
  for (QShortcut* s : app->findChildren<QShortcut*>()) {
    if (s->key() == QKeySequence(Qt::CTRL | Qt::Key_W)) emit s->activated();
  }
  EXPECT_FALSE(window->isVisible());
  // Shown again so that refusing the close has a visible window to hide, apart from the shortcut's
  // path.
  window->show();
  EXPECT_FALSE(window->close()) << "closing is refused";
  EXPECT_FALSE(window->isVisible());
  EXPECT_NE(window->findChild<VelmoraApp*>(), nullptr) << "and nothing is destroyed";
}

TEST_F(AppTest, TheEndOfTheAppDisconnectsOnce) {
  app->shutdownOnExit();
  // Returns at the flag set by the first call. That one relies on the fake tunnel answering by
  // itself, as nothing moves the clock towards the 3 second limit meanwhile.
  app->shutdownOnExit();
  EXPECT_EQ(tunnel->disconnects, 1);
  EXPECT_TRUE(app->shuttingDown());
}

// The application ends (its event loop returns, as at the end of the
// desktop session) while the tray's quit still waits for its disconnect:
// that must not disconnect a second time. In a child process, as the quit
// arms its guard that ends the process.
TEST_F(AppTest, TheAppEndingDuringTheTraysQuitDisconnectsOnce) {
  // In this style the child starts the test program again and builds its own fixture, instead of
  // going on from a fork of this one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // One disconnect exits with 11, a second one with 12, so each outcome has its own code.
  constexpr int kCounted = 10;  // + disconnects; the guard's end is exit code 0
  EXPECT_EXIT(
      {
        ASSERT_NE(app->tray(), nullptr);
        tunnel->hang_disconnect = true;
        QTimer::singleShot(0, [this] { trayBackend.Choose("quit"); });
        // Once the quit's disconnect hangs, the loop ends; whatever waits
        // on the fake clock goes on.
        QTimer ticks;
        QObject::connect(&ticks, &QTimer::timeout, [this] {
          // Waits for the tray's disconnect to begin, so that the application ends in the middle
          // of the quit.
          if (tunnel->disconnects > 0) QCoreApplication::quit();
          // Thirty ticks make 3000 ms, so a wrong second disconnect would run into its limit and
          // be counted instead of hanging the child.
          clock.Advance(milliseconds(100));
        });
        ticks.start(5);
        QCoreApplication::exec();
        const int code = kCounted + tunnel->disconnects;
        // _exit runs no destructors: the child's own folder goes here.
        std::error_code ec;
        std::filesystem::remove_all(tmp.path(), ec);
        _exit(code);
      },
      ::testing::ExitedWithCode(kCounted + 1), "");
}

// The gate's sign-in opens the login page over it, in the form asked for,
// and ends once the page closes.
TEST_F(AppTest, SignInPushesTheLoginPageUntilItCloses) {
  auto* stack = app->findChild<kit::PageStack*>();
  ASSERT_NE(stack, nullptr);
  // The second round also shows that the first left the stack empty, as the depth has to be 1
  // again.
  for (bool registerForm : {false, true}) {
    SCOPED_TRACE(registerForm ? "register" : "sign in");
    util::Pending<util::Unit> done = app->gate()->signIn(registerForm);
    util::RunQueued();
    ASSERT_EQ(stack->depth(), 1);
    auto* login = stack->findChild<ui::LoginPage*>();
    ASSERT_NE(login, nullptr);
    EXPECT_EQ(login->registerMode(), registerForm);
    EXPECT_FALSE(done.done());
    // login dangles once the page is deleted; the QPointer turns null and can still be asked.
    const QPointer<ui::LoginPage> page(login);
    emit login->closeRequested();
    util::RunQueued();
    // Deferred deletes wait for an outer event loop, which a test body does not have, so they are
    // sent by type here.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(stack->depth(), 0);
    EXPECT_TRUE(page.isNull());
    const auto ended = util::WaitFor(done);
    EXPECT_TRUE(ended && ended->ok());
  }
}

TEST_F(AppTest, SplashScreenshot) {
  for (kit::Brightness b : {kit::Brightness::kLight, kit::Brightness::kDark}) {
    kit::ShotSetup setup(b, "en");
    std::unique_ptr<QWidget> splash(NewBootstrapSplash());
    const QImage shot = kit::TakeShot(*splash, {"splash", "bootstrap", 760, 620, b, "en"});
    // The most common colour of the top 100 rows is the background, and it has to follow the
    // brightness of this round.
    EXPECT_EQ(kit::DominantColor(shot, QRect(0, 0, 760, 100)), kit::themeRoles(b).surface);
  }
}

}  // namespace
}  // namespace velmora::shell
