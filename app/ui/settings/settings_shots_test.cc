// Screenshots of the settings, features and public access pages, their
// dialogs, the language sheet and the legal page, for a reviewer; pixel
// checks on the colours that carry meaning (the amber write lock, the green
// hosting icon).
#include <QApplication>
#include <QPushButton>
#include <QScrollArea>

#include "app/ui/kit/bottom_sheet.h"
#include "app/ui/settings/desk_host_card.h"
#include "app/ui/settings/features_page.h"
#include "app/ui/settings/general_settings.h"
#include "app/ui/settings/network_access_card.h"
#include "app/ui/settings/public_access_page.h"
#include "app/ui/settings/settings_page.h"
#include "app/ui/settings/settings_test_util.h"

namespace velmora::settings {
namespace {

using kit::Brightness;

struct Size {
  int w, h;
};
// One width below the 720 pixels at which the settings header changes, and two above it.
constexpr Size kSizes[] = {{365, 480}, {760, 620}, {1000, 680}};
constexpr Brightness kThemes[] = {Brightness::kLight, Brightness::kDark};
constexpr const char* kLanguages[] = {"en", "zh"};

// Pixels of exactly that colour inside the widget's place in the shot.
int CountColor(const QImage& shot, const QWidget& root, const QWidget& child, QRgb color) {
  // Clipped to the image so that pixel() is never asked for a point outside it; a widget wholly
  // outside counts 0. The rectangle is used as image coordinates without scaling.
  const QRect r = kit::RectIn(root, child).intersected(shot.rect());
  int n = 0;
  for (int y = r.top(); y <= r.bottom(); ++y) {
    // The mask drops the alpha byte, and each match adds 1. Only exact colours count, so blended
    // edge pixels do not.
    for (int x = r.left(); x <= r.right(); ++x) n += (shot.pixel(x, y) & 0xFFFFFF) == (color & 0xFFFFFF);
  }
  return n;
}

// A fixed list for the public access page, filled by the fixture. Refreshing, toggling and
// deleting report success but leave the list as it is, and creating fails, so a shot cannot change
// what later ones show.
class EmptyTunnels final : public PublicTunnels {
 public:
  std::vector<services::PublicTunnel> list;
  const std::vector<services::PublicTunnel>& tunnels() const override { return list; }
  bool loading() const override { return false; }
  bool canCreateTunnel() const override { return true; }
  Pending<Unit> refresh() override { return Pending<Unit>::Ready(Unit()); }
  Pending<services::PublicTunnel> createTunnel(int, const std::string&) override {
    return Pending<services::PublicTunnel>::Ready(halvern::Error::New("not in shots"));
  }
  Pending<Unit> toggleEnabled(const services::PublicTunnel&, bool) override { return Pending<Unit>::Ready(Unit()); }
  Pending<Unit> deleteTunnel(const services::PublicTunnel&) override { return Pending<Unit>::Ready(Unit()); }
};

// The constructor sets up one device state that the tests in this file share; the tests then
// differ in the widget they mount and in what they do to it before the shot.
class SettingsShotsTest : public SettingsTest {
 protected:
  SettingsShotsTest()
      : theme_(state::ThemeController::load(store_)), locale_(state::LocaleController::load(store_)),
        startup_(store_, [](const std::string&, channel::Value) {
          return Pending<channel::MethodResult>::Ready(channel::MethodResult::Success(channel::Value(false)));
        }) {
    // A running device that hosts two viewers, shares files writably and
    // keeps an active and a failed mapping.
    connection_.SetRunning(true);
    // The same network is shared here and detected below, so it counts as a current route and is
    // not suggested again.
    connection_.statusDoc.advertiseRoutes = {"192.168.50.0/24"};
    detected_ = {{"192.168.50.0/24", util::SubnetKind::kWifi}};
    (void)util::WaitFor(prefs_->setProxyEnabled(true));
    fake_.Script("proxyStatus", {FakeReply::Text(R"({"running":true,"mode":"both","addr":"127.0.0.1:8015"})")});
    fake_.Script("meshFSStatus", {FakeReply::Text(R"({"running":true,"writable":true})")});
    fake_.Script("meshExecStatus", {FakeReply::Text(R"({"running":true})")});
    fake_.Script("deskStreamStatus", {FakeReply::Text(R"({"running":true,"supported":true})")});
    fake_.Script("deskStreamViewers",
                 {FakeReply::Text(R"({"running":true,"viewers":[{"sessionId":1,"name":"nodea"},)"
                                  R"({"sessionId":2,"name":"studio-pc","viewOnly":true}]})")});
    // Two replies for the two tryOpenMapping calls below: the first call gets local port 18000,
    // the second a refusal, which gives one active and one failed mapping.
    fake_.Script("openPortForward", {FakeReply::Text(R"({"ok":true,"token":"fw","localPort":18000})"),
                                     FakeReply::Text(R"({"ok":false,"error":"connection refused"})")});
    (void)util::WaitFor(prefs_->addPortMapping({"nodeb", 8000, 18000, "web"}));
    (void)util::WaitFor(prefs_->addPortMapping({"build-server.office.example", 5432, 15432, "postgres primary"}));
    // Runs after both mappings are stored and the replies are scripted. Pump() then lets the
    // attempts settle before a test mounts its page.
    for (const state::PortMapping& m : prefs_->portMappings()) (void)forwards_->tryOpenMapping(m);
    Pump();
    // The last value is the tunnel's enabled state, so the list has one active and one paused
    // entry.
    tunnels_.list = {{1, "blog", 8000, 20001, "https://blog.velmora.example", true},
                     {2, "demo", 3000, 20002, "https://demo.velmora.example", false}};
  }

  // make's widget in every size, theme and language; arrange runs on each
  // before its shot.
  void Shots(const QString& screen, const QString& state, const std::function<QWidget*()>& make,
             const std::function<void()>& arrange = {}) {
    // Three sizes, two themes and two languages make 12 shots for each call.
    for (const Size& s : kSizes) {
      for (Brightness b : kThemes) {
        for (const char* lang : kLanguages) {
          // Has to come before Mount, because some of the make functions read setup_->texts() and
          // would otherwise get the previous round's language.
          UseTexts(b, lang);
          Mount<QWidget>(make, s.w, s.h, b, lang);
          // Runs on the mounted widget, since it looks up children of root_, and before the shot
          // so that its effect is in the picture.
          if (arrange) arrange();
          kit::TakeShot(*root_, {screen, state, s.w, s.h, b, lang});
        }
      }
    }
  }
  // Built anew for each page, with a new account button each time.
  SettingsPageDeps PageDeps() { return {Deps(), *theme_, *locale_, startup_, {}, [] { return new QPushButton("A"); }}; }

  std::unique_ptr<state::ThemeController> theme_;
  std::unique_ptr<state::LocaleController> locale_;
  services::DesktopStartupService startup_;
  EmptyTunnels tunnels_;
};

// Hosting on a display without XTEST: the card says what remote input lacks.
TEST_F(SettingsShotsTest, DeskHostCardWithoutXTest) {
  for (const char* lang : {"en", "de"}) {
    // This reply carries only "ok", and the fixture's deskStreamStatus reply only "running" and
    // "supported". From these the card must show its input note.
    fake_.Script("macosAccessibilityStatus", {FakeReply::Text(R"({"ok":true})")});
    UseTexts(Brightness::kLight, lang);
    auto* card = Mount<DeskStreamHostCard>([this] { return new DeskStreamHostCard(Deps()); }, 560, 420,
                                           Brightness::kLight, lang);
    ASSERT_NE(card->findChild<QWidget*>("deskHost.inputNote"), nullptr) << lang;
    kit::TakeShot(*root_, {"desk-host-card", "no-xtest", 560, 420, Brightness::kLight, lang});
  }
}

TEST_F(SettingsShotsTest, SettingsPage) {
  Shots("settings", "running", [this] { return new SettingsPage(PageDeps()); });
}

TEST_F(SettingsShotsTest, FeaturesPageWithEveryCard) {
  Shots("features", "hosting", [this] { return new FeaturesPage(Deps(), [] {}); });
  // Each card in view, narrow and wide, with the colours that carry meaning.
  for (const int width : {365, 760}) {
    for (Brightness b : kThemes) {
      for (const char* lang : kLanguages) {
        UseTexts(b, lang);
        // 2200 pixels is meant to hold the whole page without scrolling. CountColor clips to the
        // image, so an icon below its lower edge would count 0 and fail the colour checks.
        Mount<QWidget>([this] { return new FeaturesPage(Deps(), [] {}); }, width, 2200, b, lang);
        const QImage shot = kit::TakeShot(*root_, {"features", "all-cards", width, 2200, b, lang});
        QWidget* lock = root_->findChild<QWidget*>("meshFS.writable.icon");
        QWidget* host = root_->findChild<QWidget*>("deskHost.enabled.icon");
        ASSERT_NE(lock, nullptr);
        ASSERT_NE(host, nullptr);
        // More than 10 exact pixels are asked for, so a few stray ones do not pass for a coloured
        // icon.
        EXPECT_GT(CountColor(shot, *root_, *lock, kAmber), 10) << "the write lock is amber";
        EXPECT_GT(CountColor(shot, *root_, *host, kGreen), 10) << "the hosting icon is green";
        ASSERT_NE(root_->findChild<QLabel*>("deskHost.banner"), nullptr);
        // The 2 is the number of viewers in the scripted deskStreamViewers reply; the two have to
        // change together.
        EXPECT_EQ(root_->findChild<QLabel*>("deskHost.banner")->text(), setup_->texts().deskHostBannerMany(2));
      }
    }
  }
}

TEST_F(SettingsShotsTest, PublicAccessWithAnActiveAndAPausedTunnel) {
  Shots("public-access", "two-tunnels", [this] {
    // The link callback only answers true, so no browser is started. The page is made inside the
    // lambda to take the texts of the current round.
    return new PublicAccessPage({tunnels_, setup_->texts(), [](const QUrl&) { return true; }}, [] {}, true, [] {});
  });
}

TEST_F(SettingsShotsTest, TheCidrDialogWithItsErrorTheLanguageSheetAndTheLegalPage) {
  for (Brightness b : kThemes) {
    for (const char* lang : kLanguages) {
      UseTexts(b, lang);
      auto* routes = Mount<ShareLocalNetworkRoutes>([this] { return new ShareLocalNetworkRoutes(Deps()); }, 760, 620, b,
                                                    lang);
      (void)routes->addCustom();
      Pump();
      // The dialog is looked up under root_ after Pump(), while the result of addCustom() is
      // dropped: the steps below need the dialog still open.
      auto* dialog = root_->findChild<CustomCidrDialog*>();
      ASSERT_NE(dialog, nullptr);
      // The text has the right form, but its last part is 256, above 255, so the code is "octet".
      // The dialog stays open after submit() and can be shot with its error.
      dialog->field()->setText("10.0.0.256/24");
      dialog->submit();
      EXPECT_EQ(dialog->errorCode(), "octet");
      // The height is asked for after submit(), so it is that of the dialog in its error state.
      kit::TakeShot(*dialog, {"cidr-dialog", "error", 360, dialog->sizeHint().height(), b, lang});
      // Closed in every round, with Pump() after it, before the next round mounts new routes.
      dialog->reject();
      Pump();
    }
  }
  Shots("language-sheet", "open", [this] { return new SettingsPage(PageDeps()); }, [this] {
    // The sheet has to be opened again for each of the 12 mounted pages. The shot is of root_, so
    // the sheet shows only if it lies within that widget.
    root_->findChild<QPushButton*>("settings.language")->click();
    Pump();
  });
  Shots("legal", "terms", [this] {
    // termsBody joins the texts when the page is made, after UseTexts, so title and body are both
    // in the round's language.
    return new LegalPage(setup_->texts().termsTitle(), termsBody(setup_->texts()), setup_->texts());
  });
}

}  // namespace
}  // namespace velmora::settings
