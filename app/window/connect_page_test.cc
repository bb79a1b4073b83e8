// The main window's home page with its connect tab and preferences page,
// over a real connection controller and a scripted engine: the tab is the
// home page's first page, shows the engine's state, and its shortcuts move
// the home page; the account menu is reachable at every width; a change of
// language from the preferences page makes the pages again.
#include "app/services/offline_services_test_util.h"
#include "app/window/connect_page.h"
#include "app/window/settings_page.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/bridge/halvern/testing/fake_channel_host.h"
#include "app/l10n/localization_scope.h"
#include "app/l10n/window_localizations.h"
#include "app/state/controller_tunnel.h"
#include "app/state/locale_controller.h"
#include "app/state/theme_controller.h"
#include "app/ui/account/account_menu.h"
#include "app/ui/connect/connect_tab.h"
#include "app/ui/kit/page_stack.h"
#include "app/util/fake_ui_clock.h"
#include "app/util/pref_store.h"
#include "app/util/test_wait.h"
#include "host/testing/temp_dir.h"

namespace velmora::window {
namespace {

class NoBrowser final : public services::UrlLauncher {
 public:
  util::Pending<bool> open(const QUrl&) override { return util::Pending<bool>::Ready(false); }
};

struct ConnectPageTest : ::testing::Test {
  hosttest::TempDir tmp{"connect-page"};
  bridge::testing::FakeChannelHost fake;
  std::shared_ptr<util::MemoryPrefStore> store = std::make_shared<util::MemoryPrefStore>();
  std::unique_ptr<state::ThemeController> theme = state::ThemeController::load(store);
  std::unique_ptr<state::LocaleController> locale = state::LocaleController::load(store);
  std::unique_ptr<state::AppPrefs> prefs = state::AppPrefs::load(store);
  util::FakeUiClock clock;
  NoBrowser launcher;
  services::DesktopStartupService startup{store, [](const std::string&, channel::Value) {
                                            return util::Pending<channel::MethodResult>::Ready(
                                                channel::MethodResult::Success(channel::Value(false)));
                                          }};
  std::unique_ptr<state::ControllerTunnel> tunnel;
  std::unique_ptr<kit::PageStack> stack;
  shell::HomePage* home = nullptr;
  util::ChangeNotifier::ListenerId relabel = 0;

  ConnectPageTest() {
    fake.Open(0);
    bridge::Halvern::Attach(fake.host(), "");
    services::ConfigureOffline(store, tmp.path());
    services::AppServices& s = services::AppServices::of(0);
    tunnel = std::make_unique<state::ControllerTunnel>(
        std::make_unique<state::TunnelController>(bridge::Halvern::instance(0), s, *prefs, clock));
    bridge::Halvern& halvern = bridge::Halvern::instance(0);
    const ConnectPageDeps deps{tunnel->controller(), *prefs, halvern, s, launcher};
    auto settings = [this, &halvern, &s](shell::HomePage& h) {
      const SettingsWindowDeps d{WindowFeatures::Of(h, tunnel->controller(), halvern, *prefs, s.publicAccess()),
                                 halvern, *prefs, *theme, *locale, startup, {}, &s.auth()};
      return NewSettingsPage(d, l10n::resolveLocalizations(locale->locale()));
    };
    shell::HomeDeps homeDeps{*tunnel, *theme, *locale, *prefs, nullptr, clock,
                             [this, deps](shell::HomePage& h) {
                               return NewConnectPage(deps, h, l10n::resolveLocalizations(locale->locale()));
                             },
                             nullptr, nullptr, settings};
    homeDeps.auth = &s.auth();
    home = new shell::HomePage(std::move(homeDeps));
    stack = std::make_unique<kit::PageStack>(home);
    // As the app's root: it listens before the pages are made.
    relabel = locale->AddListener([this] {
      l10n::LocalizationScope::Install(stack.get(), l10n::resolveLocalizations(locale->locale()));
      home->relabel();
    });
    l10n::LocalizationScope::Install(stack.get(), l10n::resolveLocalizations(locale->locale()));
    stack->setAttribute(Qt::WA_DontShowOnScreen);
    stack->resize(1000, 680);
    stack->show();
    Pump();
  }
  ~ConnectPageTest() override {
    locale->RemoveListener(relabel);
    stack.reset();
    tunnel.reset();
    services::AppServices::Release(0);
    bridge::Halvern::Attach(nullptr, "");
  }
  void Pump() {
    for (int i = 0; i < 10; ++i) {
      fake.RunPending();
      util::RunQueued();
    }
  }
  // The visible button of that name on the current settings page or its
  // open sheet.
  QPushButton* Visible(const char* name) const {
    for (QPushButton* b : stack->findChildren<QPushButton*>(name)) {
      if (b->isVisibleTo(stack.get())) return b;
    }
    return nullptr;
  }
  connect::ConnectTab* Tab() const { return qobject_cast<connect::ConnectTab*>(home->page(0)); }
  void Click(const char* name) {
    auto* button = Tab()->findChild<QPushButton*>(name);
    ASSERT_NE(button, nullptr) << name;
    button->click();
    Pump();
  }
};

TEST_F(ConnectPageTest, TheTabIsTheFirstPageAndShowsTheEnginesState) {
  ASSERT_NE(Tab(), nullptr);
  ASSERT_TRUE(fake.Emit(0, R"({"state":"Running","ipv4":"100.64.0.7"})"));
  Pump();
  EXPECT_EQ(tunnel->status().state, bridge::TunnelState::running);
  EXPECT_EQ(Tab()->statusCard()->dot()->color(), connect::StateColors::of(bridge::TunnelState::running).color);

  home->relabel();  // a change of language makes the tab again
  ASSERT_NE(Tab(), nullptr);
  EXPECT_EQ(Tab()->statusCard()->dot()->color(), connect::StateColors::of(bridge::TunnelState::running).color);
}

TEST_F(ConnectPageTest, TheShortcutsMoveTheHomePage) {
  Click("connectTab.exploreDevices");
  EXPECT_EQ(home->currentIndex(), 1);
  Click("connectTab.exploreMessages");
  EXPECT_EQ(home->currentIndex(), 2);
  Click("connectTab.explorePublicAccess");
  EXPECT_TRUE(home->overlayOpen());
}

// Resized while hidden (behind the sign-in gate or a pushed page) and shown
// again, the tab takes the content's width beside the sidebar: the status
// card is not cut at the right.
TEST_F(ConnectPageTest, TheTabFitsTheContentAfterAResize) {
  ASSERT_TRUE(fake.Emit(0, R"({"state":"Running","ipv4":"100.64.0.7"})"));
  Pump();
  for (const QSize size : {QSize(400, 620), QSize(760, 620), QSize(1000, 680), QSize(760, 620)}) {
    home->hide();
    stack->resize(size);
    Pump();
    home->show();
    Pump();
    QWidget* content = home->findChild<QWidget*>("homeContent");
    const QRect card(Tab()->statusCard()->mapTo(content, QPoint(0, 0)), Tab()->statusCard()->size());
    EXPECT_LE(card.right(), content->width()) << size.width();
  }
}

// The account menu at every width: the connect tab's header button in a
// narrow window, the sidebar's compact one from 520 on.
TEST_F(ConnectPageTest, TheAccountMenuOpensAtEveryWidth) {
  ui::AuthScope::Publish(home, {.user = services::AuthUser{9, "", true, ""}, .signedIn = true, .isGuest = true});
  const struct {
    int width;
    const char* button;
  } cases[] = {{365, "connectTab.accountButton"}, {760, "sidebar.accountButton"}, {1000, "sidebar.accountButton"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.width);
    stack->resize(c.width, 620);
    Pump();
    std::vector<ui::AccountMenuButton*> shown;
    for (auto* b : home->findChildren<ui::AccountMenuButton*>()) {
      if (b->isVisibleTo(stack.get())) shown.push_back(b);
    }
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0]->objectName(), c.button);
    shown[0]->click();
    Pump();
    if (c.width < ui::AccountMenuButton::kPopoverMinWidth) {
      auto* cancel = stack->findChild<QPushButton*>("accountMenu.cancel");
      ASSERT_NE(cancel, nullptr) << "the sheet";
      EXPECT_NE(stack->findChild<QPushButton*>("accountMenu.signInExisting"), nullptr);
      cancel->click();
    } else {
      ASSERT_NE(shown[0]->popover(), nullptr);
      EXPECT_TRUE(shown[0]->popover()->isVisible());
      EXPECT_NE(shown[0]->popover()->findChild<QPushButton*>("accountMenu.signInExisting"), nullptr);
      QMouseEvent press(QEvent::MouseButtonPress, QPointF(2, 2), QPointF(2, 2), Qt::LeftButton, Qt::LeftButton,
                        Qt::NoModifier);
      QApplication::sendEvent(shown[0]->backdrop(), &press);
    }
    Pump();
  }
}

// A language chosen on the preferences page: the home page makes its pages
// again while the page that asked, and its listeners, are on the way out.
TEST_F(ConnectPageTest, FiveLanguagesInARowFromThePreferencesPage) {
  home->selectFromSidebar(4);
  Pump();
  const struct {
    const char* tag;
    const char* title;
  } picks[] = {{"de", "Einstellungen"}, {"en", "Preferences"}, {"zh", nullptr}, {"de", "Einstellungen"},
               {"system", "Preferences"}};
  for (const auto& pick : picks) {
    QPushButton* tile = Visible("settings.language");
    ASSERT_NE(tile, nullptr) << pick.tag;
    tile->click();
    Pump();
    QPushButton* option = Visible((std::string("language.") + pick.tag).c_str());
    ASSERT_NE(option, nullptr) << pick.tag;
    option->click();
    Pump();
    ASSERT_EQ(home->currentIndex(), 4);
    QWidget* page = home->page(4);
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->objectName(), "settingsPage");
    if (pick.title != nullptr) {
      bool titled = false;
      for (QLabel* l : page->findChildren<QLabel*>()) titled |= l->text() == pick.title;
      EXPECT_TRUE(titled) << pick.tag;
    }
  }
  EXPECT_FALSE(locale->tag().has_value());
}

}  // namespace
}  // namespace velmora::window
