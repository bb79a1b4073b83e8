/*
 * Puts a real home page in a page stack, with a fake tunnel, a fake clock and preferences held in
 * memory, and checks its layout, keyboard paths, badges and overlays. Make() builds a window for
 * most tests; those that need their own factories or languages build page and stack by hand. The
 * pattern is to change the tunnel, the size or the selection, let queued work and the fake clock
 * run, and then read the page. Without that middle step the page may still show its earlier state.
 */
#include "app/ui/shell/home_page.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QPushButton>
#include <QShortcut>

#include <memory>

#include "app/state/tunnel_test_util.h"
#include "app/ui/kit/page_stack.h"
#include "app/ui/kit/screenshot_test_util.h"
#include "app/util/fake_ui_clock.h"
#include "app/util/pref_store.h"
#include "app/util/test_wait.h"

namespace velmora::shell {
namespace {

using std::chrono::milliseconds;

// Runs what the page binds to those keys, as the shortcut map would.
void Press(QWidget* page, QKeyCombination keys) {
  // Emitting the signal needs neither focus nor an active window, and does not look at the
  // shortcut's context. Keys bound to nothing pass silently, so a caller has to check the effect.
  for (QShortcut* s : page->findChildren<QShortcut*>()) {
    if (s->isEnabled() && s->key() == QKeySequence(keys)) emit s->activated();
  }
}

struct HomeTest : ::testing::Test {
  // Declared first because the three loads below use it in their initializers, and members are
  // made in order of declaration. The windows are locals of the tests, so they are gone before
  // these members are.
  std::shared_ptr<util::MemoryPrefStore> store = std::make_shared<util::MemoryPrefStore>();
  std::unique_ptr<state::ThemeController> theme = state::ThemeController::load(store);
  std::unique_ptr<state::LocaleController> locale = state::LocaleController::load(store);
  std::unique_ptr<state::AppPrefs> prefs = state::AppPrefs::load(store);
  state::FakeTunnel tunnel;
  util::FakeUiClock clock;
  kit::ShotSetup setup{kit::Brightness::kLight, "en"};

  // The home page as the root of a window, under a page stack.
  struct Window {
    std::unique_ptr<kit::PageStack> stack;
    HomePage* home;
  };
  Window Make(int width, int height = 620) {
    // The null is the place of the API client, so the device list has no account nodes to fetch.
    // The empty widget is the first page.
    auto* home = new HomePage({tunnel, *theme, *locale, *prefs, nullptr, clock, [](HomePage&) { return new QWidget; }});
    Window w{std::make_unique<kit::PageStack>(home), home};
    setup.Install(w.stack.get());
    // Qt then treats the window as visible and lays it out without putting it on a screen, so the
    // isVisible() checks still mean something.
    w.stack->setAttribute(Qt::WA_DontShowOnScreen);
    w.stack->resize(width, height);
    w.stack->show();
    util::RunQueued();
    return w;
  }
};

TEST_F(HomeTest, LayoutAndSidebarBreakpoints) {
  EXPECT_TRUE(IsWideLayout(520));
  EXPECT_FALSE(IsWideLayout(519.9));
  EXPECT_TRUE(IsSidebarExpanded(735));
  EXPECT_FALSE(IsSidebarExpanded(734.9));
  struct Case {
    int width;
    bool wide, expanded;
  } cases[] = {{520, true, false}, {519, false, false}, {735, true, true}, {734, true, false}};
  for (const Case& c : cases) {
    Window w = Make(c.width);
    EXPECT_EQ(w.home->wideLayout(), c.wide) << c.width;
    EXPECT_EQ(w.home->sidebar()->isVisible(), c.wide) << c.width;
    EXPECT_EQ(w.home->navBar()->isVisible(), !c.wide) << c.width;
    // At 519 the sidebar is hidden, and its expanded state is not part of the contract.
    if (c.wide) {
      EXPECT_EQ(w.home->sidebar()->expanded(), c.expanded) << c.width;
    }
  }
}

// The automatic update check runs once, after the first frame, and not
// again when a change of language makes the pages anew; the preferences
// page comes from its factory.
TEST_F(HomeTest, AfterTheFirstFrameOnceAndTheSettingsFactory) {
  // Adds 1 for a call with the home page and 0 for a call with another widget, so a count of 1
  // also proves which widget was passed.
  int ran = 0;
  QWidget* settings = nullptr;
  auto* home = new HomePage({tunnel, *theme, *locale, *prefs, nullptr, clock, [](HomePage&) { return new QWidget; },
                             nullptr, nullptr, [&settings](HomePage&) { return settings = new QWidget; },
                             [&ran](QWidget* page) { ran += page->objectName() == "homePage"; }});
  kit::PageStack stack(home);
  setup.Install(&stack);
  stack.setAttribute(Qt::WA_DontShowOnScreen);
  stack.resize(760, 620);
  stack.show();
  EXPECT_EQ(ran, 0) << "not before the first frame";
  util::RunQueued();
  QCoreApplication::processEvents();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(home->page(4), settings);
  home->relabel();
  // Showing the window a second time would run the callback again if it were tied to each show.
  stack.hide();
  stack.show();
  QCoreApplication::processEvents();
  EXPECT_EQ(ran, 1);
  // The factory overwrites settings on each call, so this fails if page 4 still holds a widget
  // older than the last one made.
  EXPECT_EQ(home->page(4), settings) << "made again";
}

// By keyboard alone: Tab reaches every destination of the sidebar and the
// bottom bar, Enter chooses it, and Enter presses the focused button of a
// page.
TEST_F(HomeTest, TheKeyboardReachesEveryPageAndEnterPressesTheFocusedButton) {
  int pressed = 0;
  auto* home = new HomePage({tunnel, *theme, *locale, *prefs, nullptr, clock, [&pressed](HomePage&) {
                               auto* page = new QWidget;
                               auto* connect = new QPushButton("Connect", page);
                               connect->setObjectName("connect");
                               QObject::connect(connect, &QPushButton::clicked, [&pressed] { ++pressed; });
                               return page;
                             }});
  kit::PageStack stack(home);
  setup.Install(&stack);
  stack.resize(1000, 680);
  stack.show();
  // Focus needs the active window (offscreen: nothing is drawn on a screen).
  QApplication::setActiveWindow(&stack);
  util::RunQueued();
  // The ASSERT leaves this lambda, not the test: with no focused widget the failure is recorded
  // and the test goes on.
  auto key = [](int k) {
    QWidget* to = QApplication::focusWidget();
    ASSERT_NE(to, nullptr);
    QKeyEvent press(QEvent::KeyPress, k, Qt::NoModifier);
    QApplication::sendEvent(to, &press);
    util::RunQueued();
  };
  auto tabTo = [&key](const QWidget* target) {
    // The limit of 60 turns an unreachable target into a false result instead of an endless loop.
    // A target that already has the focus takes no key at all.
    for (int i = 0; i < 60 && QApplication::focusWidget() != target; i++) key(Qt::Key_Tab);
    return QApplication::focusWidget() == target;
  };
  // Ends on 0 so that the page with the connect button is showing for the next step.
  for (int i : {1, 2, 3, 4, 0}) {
    ASSERT_TRUE(tabTo(home->sidebar()->buttons()[i])) << i;
    key(Qt::Key_Return);
    EXPECT_EQ(home->currentIndex(), i);
  }
  ASSERT_TRUE(tabTo(home->page(0)->findChild<QPushButton*>("connect")));
  // Key_Enter is the keypad's key, while the sidebar got Key_Return. Outside a dialog a
  // QPushButton does not click on either by default, so this checks handling added around it.
  key(Qt::Key_Enter);
  EXPECT_EQ(pressed, 1);

  stack.resize(365, 480);
  util::RunQueued();
  ASSERT_TRUE(home->navBar()->isVisible());
  ASSERT_TRUE(tabTo(home->navBar()));
  // The bar takes the focus as one widget and moves an index inside itself. It starts at 0, the
  // page chosen last, so the first Right gives 1.
  for (int i = 1; i < kHomeDestCount; i++) {
    key(Qt::Key_Right);
    EXPECT_EQ(home->navBar()->focusedIndex(), i);
    key(Qt::Key_Return);
    EXPECT_EQ(home->currentIndex(), i);
  }
  key(Qt::Key_Right);
  EXPECT_EQ(home->navBar()->focusedIndex(), kHomeDestCount - 1) << "the last stays";
}

// The expanded sidebar is wide enough for its labels in every language.
TEST_F(HomeTest, SidebarLabelsShowWholeAtEveryExpandedWidth) {
  for (const char* language : {"en", "de", "es", "fr", "pt-BR", "ja", "ko", "zh", "zh-Hant"}) {
    for (const int width : {760, 1000}) {
      // Made before the stack, so it is destroyed after the widgets it was installed on.
      kit::ShotSetup texts(kit::Brightness::kLight, language);
      auto* home = new HomePage({tunnel, *theme, *locale, *prefs, nullptr, clock, [](HomePage&) { return new QWidget; }});
      kit::PageStack stack(home);
      texts.Install(&stack);
      stack.setAttribute(Qt::WA_DontShowOnScreen);
      stack.resize(width, 620);
      stack.show();
      util::RunQueued();
      (void)stack.grab();  // the labels are cut, or not, as they paint
      for (const NavButton* b : home->sidebar()->buttons()) {
        EXPECT_FALSE(b->labelElided()) << language << " " << width << " " << b->objectName().toStdString();
      }
    }
  }
}

TEST_F(HomeTest, TheUnseenFilesBadge) {
  Window w = Make(1000);
  // The badge is waiting minus seen and stops at 0: 3 waiting with 5 seen gives 0, not -2. The cap
  // is in the chip's text alone, so 100 stays 100 as a number and reads "99+".
  struct Case {
    int64_t waiting, seen;
    int badge;
    QString chip;
  } cases[] = {{0, 0, 0, ""}, {1, 0, 1, "1"}, {100, 0, 100, "99+"}, {3, 5, 0, ""}};
  for (const Case& c : cases) {
    tunnel.SetFiles(c.waiting, c.seen);
    // Longer than the 500 ms between rebuilds, so a change held back after the previous case has
    // been shown by now.
    clock.Advance(milliseconds(600));
    const NavButton* files = w.home->sidebar()->buttons()[2];
    EXPECT_EQ(files->badge(), c.badge) << c.waiting << "/" << c.seen;
    if (c.badge > 0) {
      EXPECT_EQ(BadgeChipText(c.badge), c.chip);
    }
    for (int i : {0, 1, 3, 4}) EXPECT_EQ(w.home->sidebar()->buttons()[i]->badge(), 0);
  }
}

TEST_F(HomeTest, NotificationsRebuildOnceThenOnceMoreAfterTheInterval) {
  Window w = Make(1000);
  // Lets the rebuilds caused by building the window finish, so that the counts below start from a
  // quiet page.
  clock.Advance(milliseconds(1000));
  const int before = w.home->rebuilds();
  tunnel.SetFiles(1, 0);
  // Moves no time and runs what is already due: the first change after a quiet spell shows at
  // once.
  clock.Advance(milliseconds(0));
  EXPECT_EQ(w.home->rebuilds(), before + 1);
  clock.Advance(milliseconds(100));
  tunnel.SetFiles(2, 0);  // 100 ms later: not yet
  clock.Advance(milliseconds(0));
  EXPECT_EQ(w.home->rebuilds(), before + 1);
  EXPECT_EQ(w.home->sidebar()->buttons()[2]->badge(), 1);
  // 100 + 400 ms puts this at 500 ms after the first rebuild, when the change held back since 100
  // ms is due.
  clock.Advance(milliseconds(400));  // the trailing rebuild shows the second change
  EXPECT_EQ(w.home->rebuilds(), before + 2);
  EXPECT_EQ(w.home->sidebar()->buttons()[2]->badge(), 2);
}

TEST_F(HomeTest, OverlayPushedPageAndShortcuts) {
  Window wide = Make(1000);
  wide.home->selectFromSidebar(3);
  wide.home->openPublicAccess();
  EXPECT_TRUE(wide.home->overlayOpen());
  // Choosing the destination that is already current still closes the overlay, and index 3 stays.
  wide.home->selectFromSidebar(3);  // the current destination again
  EXPECT_FALSE(wide.home->overlayOpen());
  wide.home->escapeBack();  // nothing open: nothing happens
  EXPECT_EQ(wide.home->currentIndex(), 3);

  wide.home->openSettings();
  int focused = 0;
  wide.home->searchFocus().AddListener([&focused] { focused++; });
  Press(wide.home, Qt::CTRL | Qt::Key_F);
  EXPECT_EQ(wide.home->currentIndex(), 1);
  // The search page is already current this time, and the signal still has to fire, hence 2 in
  // total.
  Press(wide.home, Qt::CTRL | Qt::Key_F);
  EXPECT_EQ(focused, 2);
  Press(wide.home, Qt::CTRL | Qt::Key_Comma);
  EXPECT_EQ(wide.home->currentIndex(), 4);

  // 400 is below the wide limit of 520, so public access is pushed on the stack here instead of
  // opening as an overlay.
  Window narrow = Make(400, 700);
  narrow.home->selectFromBar(2);
  narrow.home->openPublicAccess();
  EXPECT_EQ(narrow.stack->depth(), 1);
  EXPECT_FALSE(narrow.home->overlayOpen());
  // Pops the pushed page and leaves the destination alone: the index is still 2, not 0.
  narrow.home->goToConnect();
  EXPECT_EQ(narrow.stack->depth(), 0);
  EXPECT_EQ(narrow.home->currentIndex(), 2) << "back to the page that was showing";
}

TEST_F(HomeTest, Screenshots) {
  struct Size {
    int w, h;
  } sizes[] = {{365, 480}, {760, 620}, {1000, 680}};
  tunnel.SetFiles(3, 0);
  tunnel.Set(bridge::TunnelState::running, "100.64.0.5");
  for (kit::Brightness b : {kit::Brightness::kLight, kit::Brightness::kDark}) {
    for (const char* lang : {"en", "zh"}) {
      // Has to be replaced before Make(), which installs whatever setup holds at that moment.
      setup = kit::ShotSetup(b, lang);
      for (const Size& s : sizes) {
        Window w = Make(s.w, s.h);
        clock.Advance(milliseconds(600));
        const QImage shot = kit::TakeShot(*w.stack, {"home", "connect", s.w, s.h, b, lang});
        EXPECT_EQ(shot.size(), QSize(s.w, s.h));
      }
    }
  }
}

}  // namespace
}  // namespace velmora::shell
