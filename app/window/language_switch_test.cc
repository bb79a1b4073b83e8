// A change of language chosen on the main window's preferences page: the
// home page makes its pages again in the new language while the page that
// asked for it, and its listeners, are still on the way out.
#include "app/services/offline_services_test_util.h"
#include "app/window/settings_page.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>

#include <filesystem>
#include <memory>

#include "app/bridge/halvern/testing/fake_channel_host.h"
#include "app/l10n/localization_scope.h"
#include "app/l10n/window_localizations.h"
#include "app/state/controller_tunnel.h"
#include "app/ui/kit/page_stack.h"
#include "app/ui/shell/home_page.h"
#include "app/util/fake_ui_clock.h"
#include "app/util/pref_store.h"
#include "app/util/test_wait.h"
#include "host/testing/temp_dir.h"

namespace velmora::window {
namespace {

struct LanguageSwitchTest : ::testing::Test {
  hosttest::TempDir tmp{"language-switch"};
  bridge::testing::FakeChannelHost fake;
  std::shared_ptr<util::MemoryPrefStore> store = std::make_shared<util::MemoryPrefStore>();
  std::unique_ptr<state::ThemeController> theme = state::ThemeController::load(store);
  std::unique_ptr<state::LocaleController> locale = state::LocaleController::load(store);
  std::unique_ptr<state::AppPrefs> prefs = state::AppPrefs::load(store);
  util::FakeUiClock clock;
  services::DesktopStartupService startup{store, [](const std::string&, channel::Value) {
                                            return util::Pending<channel::MethodResult>::Ready(
                                                channel::MethodResult::Success(channel::Value(false)));
                                          }};
  std::unique_ptr<state::ControllerTunnel> tunnel;
  std::unique_ptr<kit::PageStack> stack;
  shell::HomePage* home = nullptr;
  util::ChangeNotifier::ListenerId relabel = 0;

  LanguageSwitchTest() {
    fake.Open(0);
    bridge::Halvern::Attach(fake.host(), "");
    services::ConfigureOffline(store, tmp.path());
    services::AppServices& s = services::AppServices::of(0);
    bridge::Halvern& halvern = bridge::Halvern::instance(0);
    tunnel = std::make_unique<state::ControllerTunnel>(
        std::make_unique<state::TunnelController>(halvern, s, *prefs, clock));
    auto settings = [this, &halvern, &s](shell::HomePage& h) {
      const SettingsWindowDeps deps{WindowFeatures::Of(h, tunnel->controller(), halvern, *prefs, s.publicAccess()),
                                    halvern, *prefs, *theme, *locale, startup, {}};
      return NewSettingsPage(deps, l10n::resolveLocalizations(locale->locale()));
    };
    home = new shell::HomePage({*tunnel, *theme, *locale, *prefs, nullptr, clock,
                                [](shell::HomePage&) { return new QWidget; }, nullptr, nullptr, settings});
    stack = std::make_unique<kit::PageStack>(home);
    // As the app's root: it listens before the pages are made.
    relabel = locale->AddListener([this] {
      l10n::LocalizationScope::Install(stack.get(), l10n::resolveLocalizations(locale->locale()));
      home->relabel();
    });
    l10n::LocalizationScope::Install(stack.get(), l10n::resolveLocalizations(locale->locale()));
    stack->setAttribute(Qt::WA_DontShowOnScreen);
    stack->resize(760, 620);
    stack->show();
    Pump();
  }
  ~LanguageSwitchTest() override {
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
};

TEST_F(LanguageSwitchTest, FiveLanguagesInARowFromThePreferencesPage) {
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
