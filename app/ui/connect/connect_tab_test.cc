// The connect tab over the real connection controller, driven by a
// scripted engine (FakeChannelHost) and devnet-svc: the action button of
// each state, the dot, the sign-in link and its safety check, the banner.
#include "app/ui/connect/connect_tab.h"

#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QVBoxLayout>

#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "app/l10n/localization_scope.h"
#include "app/l10n/window_localizations.h"
#include "app/state/tunnel_controller_test_util.h"
#include "app/ui/kit/notice_host.h"

namespace velmora::connect {
namespace {

using state::FakeReply;
using state::json;

class RecordingLauncher final : public services::UrlLauncher {
 public:
  std::vector<QUrl> opened;
  util::Pending<bool> open(const QUrl& url) override {
    opened.push_back(url);
    return util::Pending<bool>::Ready(true);
  }
};

class ConnectTabTest : public state::TunnelControllerTest {
 protected:
  void SetUp() override {
    state::TunnelControllerTest::SetUp();
    if (IsSkipped()) return;
    texts_ = l10n::resolveLocalizations(l10n::AppLocale{QStringLiteral("en"), std::nullopt, std::nullopt});
    Make();
  }
  void TearDown() override {
    root_.reset();
    state::TunnelControllerTest::TearDown();
  }
  // The tab in a window `width` wide, under a scope signed in or out, or
  // under none.
  void Open(int width, std::optional<bool> signedIn) {
    root_ = std::make_unique<QWidget>();
    root_->resize(width, 680);
    l10n::LocalizationScope::Install(root_.get(), texts_);
    kit::NoticeHost::Install(root_.get(), &clock_);
    if (signedIn) {
      ui::AuthScope::Publish(root_.get(), {.signedIn = *signedIn, .signIn = [this](bool) {
                                             ++signIns_;
                                             return util::Pending<util::Unit>::Ready(util::Unit{});
                                           }});
    }
    auto* layout = new QVBoxLayout(root_.get());
    tab_ = new ConnectTab({*controller_, *prefs_, bridge::Halvern::instance(state::kEngineToken), services().publicAccess(), launcher_,
                           {services().auth(), *texts_, [] { return QString("my-box"); }},
                           [this](int d) { navigated_.push_back(d); }, [] {}, [this] { ++settingsOpened_; }});
    layout->addWidget(tab_);
    root_->show();
    Pump();
  }
  QString ButtonText() { return tab_->statusCard()->actionRow()->button()->label(); }
  QString Notice() {
    QFrame* notice = kit::NoticeHost::Of(root_.get())->current();
    QString all;
    if (notice) {
      for (auto* label : notice->findChildren<QLabel*>()) all += label->text();
    }
    return all;
  }

  std::shared_ptr<const l10n::AppLocalizations> texts_;
  RecordingLauncher launcher_;
  std::unique_ptr<QWidget> root_;
  ConnectTab* tab_ = nullptr;
  int signIns_ = 0;
  std::vector<int> navigated_;
  int settingsOpened_ = 0;
};

const char* const kStates[] = {"Stopped", "Starting", "Running", "NeedsLogin", "Error", "Odd"};

TEST_F(ConnectTabTest, TheActionButtonOfEachState) {
  const std::vector<std::string> signedIn = {"Connect", "Cancel", "Disconnect", "Disconnect", "Try again", "Connect"};
  const std::vector<std::string> signedOut = {"Sign in to connect", "Cancel",        "Disconnect", "Disconnect",
                                              "Sign in to connect", "Sign in to connect"};
  for (bool in : {true, false}) {
    Open(760, in);
    for (size_t i = 0; i < std::size(kStates); ++i) {
      SCOPED_TRACE(std::string(kStates[i]) + (in ? " signed in" : " signed out"));
      Emit({{"state", kStates[i]}});
      EXPECT_EQ(ButtonText().toStdString(), (in ? signedIn : signedOut)[i]);
      const bool active = i == 2 || i == 3;
      EXPECT_EQ(tab_->statusCard()->quickActions()->isVisibleTo(tab_), active);
    }
  }
  // A sign-in through the scope.
  Emit({{"state", "Stopped"}});
  tab_->statusCard()->actionRow()->button()->click();
  Pump();
  EXPECT_EQ(signIns_, 1);
  EXPECT_EQ(tab_->statusCard()->bigLine()->text(), "Sign in to connect");

  // Without a scope the button is shown and does nothing.
  Open(760, std::nullopt);
  EXPECT_EQ(ButtonText(), "Sign in to connect");
  tab_->statusCard()->actionRow()->button()->click();
  Pump();
  EXPECT_EQ(controller_->status().state, bridge::TunnelState::stopped);
}

TEST_F(ConnectTabTest, CancelTakesTheEngineDown) {
  Open(760, true);
  Emit({{"state", "Starting"}});
  const size_t downs = fake_.CallsOf("down").size();
  ASSERT_TRUE(tab_->statusCard()->actionRow()->button()->isEnabled());
  tab_->statusCard()->actionRow()->button()->click();
  Pump();
  EXPECT_GT(fake_.CallsOf("down").size(), downs);
}

TEST_F(ConnectTabTest, TheDotPulsesOnlyWhileStartingOrFailed) {
  Open(760, true);
  for (const char* s : kStates) {
    SCOPED_TRACE(s);
    Emit({{"state", s}});
    const bool pulses = std::string(s) == "Starting" || std::string(s) == "Error";
    EXPECT_EQ(tab_->statusCard()->dot()->running(), pulses);
    if (!pulses) {
      EXPECT_EQ(tab_->statusCard()->dot()->t(), 0);
    }
    EXPECT_EQ(tab_->statusCard()->dot()->color(),
              StateColors::of(std::string(s) == "Odd" ? bridge::TunnelState::unknown : controller_->status().state).color);
  }
}

TEST_F(ConnectTabTest, TheHeaderCarriesTheAccountButtonOnlyInNarrowWindows) {
  Open(519, true);
  EXPECT_TRUE(tab_->findChild<QWidget*>("connectTab.accountButton")->isVisibleTo(tab_));
  Open(520, true);
  EXPECT_FALSE(tab_->findChild<QWidget*>("connectTab.accountButton")->isVisibleTo(tab_));
}

TEST_F(ConnectTabTest, TheLoginLinkOpensOnlyWhenSafe) {
  Open(760, true);
  Emit({{"state", "Running"}, {"loginURL", "javascript:alert(1)"}});
  ASSERT_TRUE(tab_->loginCard()->isVisibleTo(tab_));  // also while running
  auto* open = tab_->findChild<QPushButton*>("connectTab.openInBrowser");
  for (const char* bad : {"javascript:alert(1)", "file:///etc/passwd", "http://example.test/login"}) {
    SCOPED_TRACE(bad);
    Emit({{"state", "NeedsLogin"}, {"loginURL", bad}});
    open->click();
    Pump();
    EXPECT_EQ(Notice(), "Couldn't open that link.");
    EXPECT_TRUE(launcher_.opened.empty());
  }
  for (const char* good : {"http://127.0.0.1:8080/a/b", "https://control.example.test/a/b"}) {
    Emit({{"state", "NeedsLogin"}, {"loginURL", good}});
    open->click();
    Pump();
  }
  ASSERT_EQ(launcher_.opened.size(), 2u);
  EXPECT_EQ(launcher_.opened[0].toString(), "http://127.0.0.1:8080/a/b");
}

TEST_F(ConnectTabTest, TheBannerFollowsTheStatusAndTheLastError) {
  Open(760, true);
  Emit({{"state", "Error"}, {"error", "boom"}});
  const QString fromStatus = tab_->bannerText();
  ASSERT_FALSE(fromStatus.isEmpty());
  tab_->findChild<QPushButton*>("connectTab.bannerClose")->click();
  Pump();
  EXPECT_EQ(tab_->bannerText(), fromStatus);  // the status still carries it

  Emit({{"state", "Stopped"}});
  EXPECT_EQ(tab_->bannerText(), "");
  // Without a session the connect fails into lastError.
  fake_.Script("up", {FakeReply::Error("up_failed", "the engine refused")});
  const size_t ups = Count("up");
  tab_->findChild<QPushButton*>("connectTab.bannerRetry")->click();
  WaitUntil([this] { return controller_->lastError().has_value(); });
  EXPECT_GT(Count("up"), ups) << "Try again connects";
  Pump();
  ASSERT_FALSE(tab_->bannerText().isEmpty());
  tab_->findChild<QPushButton*>("connectTab.bannerClose")->click();
  Pump();
  EXPECT_EQ(tab_->bannerText(), "");
}

TEST_F(ConnectTabTest, ShortcutsAndThePublicAccessTile) {
  Open(760, true);
  EXPECT_TRUE(tab_->findChild<QPushButton*>("connectTab.explorePublicAccess")->text().endsWith(
      "Share local services online"));
  EXPECT_TRUE(tab_->findChild<QPushButton*>("statusCard.devicesTile")->text().endsWith("0 online · 1 total"))
      << "this device is offline while stopped, as the devices page counts it";
  Emit({{"state", "Running"}});
  tab_->findChild<QPushButton*>("statusCard.devicesTile")->click();
  tab_->findChild<QPushButton*>("connectTab.exploreMessages")->click();
  EXPECT_EQ(navigated_, (std::vector<int>{1, 2}));
  EXPECT_TRUE(tab_->findChild<QPushButton*>("statusCard.devicesTile")->text().endsWith("1 online · 1 total"));
}

// A failed move of this device to the account leaves the code
// "device_recovery_failed", which the banner shows as words.
TEST_F(ConnectTabTest, AFailedDeviceRecoveryShowsTheRecoveryText) {
  state::TunnelControllerSeams seams;
  seams.migrateNodeCall = [](const std::string&) {
    return util::Pending<services::ConnectParams>::Ready(halvern::Error::New("migrate refused"));
  };
  seams.currentUserLookup = [] {
    return util::Pending<std::optional<services::AuthUser>>::Ready(
        services::AuthUser{5, "ada@example.com", false, "2026-01-01T00:00:00Z"});
  };
  Make(std::move(seams));
  // The account lists this device with another address: a second registration.
  fake_.Script("peers", {FakeReply::Text(json::array({{{"id", "n7DEV"}, {"ipv4", "100.64.0.99"}}}).dump())});
  Open(760, true);
  Emit(state::Running(1));
  ASSERT_EQ(controller_->lastError(), std::optional<std::string>("device_recovery_failed"));
  EXPECT_EQ(tab_->bannerText(), "Couldn't restore this device's connection. We'll keep trying automatically.");
}

TEST_F(ConnectTabTest, ThePublicAccessTileCountsTheTunnels) {
  SignInAsGuest();
  Open(760, true);
  auto* tile = tab_->findChild<QPushButton*>("connectTab.explorePublicAccess");
  EXPECT_TRUE(tile->text().endsWith("\nShare local services online")) << tile->text().toStdString();
  const std::string token = services().api().token().value_or("");
  for (int i = 0; i < 3; ++i) {
    const std::string name = "tile" + std::to_string(getpid()) + "x" + std::to_string(i);
    ASSERT_EQ(svc_->Call("POST", "/api/v1/me/tunnels", json{{"subdomain", name}, {"local_port", 8000 + i}}.dump(), token)
                  .status,
              200);
  }
  // The tab follows the service's list; it never asks for it itself.
  ASSERT_TRUE(Drive(services().publicAccess().refresh()).ok());
  EXPECT_TRUE(tile->text().endsWith("\n3 active")) << tile->text().toStdString();
}

// The rows that copy put their value on the clipboard and say so; the
// others copy nothing.
TEST_F(ConnectTabTest, TheDetailsCopyTheAddresses) {
  Open(760, true);
  Emit({{"state", "Running"}, {"ipv4", "100.64.0.7"}, {"ipv6", "fd7a:115c::7"}});
  ASSERT_NE(tab_->details(), nullptr);
  tab_->details()->toggle()->click();
  Pump();
  QGuiApplication::clipboard()->setText("before");
  std::vector<QString> copied;
  for (QPushButton* row : tab_->details()->findChildren<QPushButton*>("detailsPanel.row")) {
    const QString value = row->findChild<QLabel*>("detailsPanel.value")->text();
    row->click();
    Pump();
    if (QGuiApplication::clipboard()->text() == value) copied.push_back(value);
  }
  EXPECT_EQ(copied, (std::vector<QString>{"100.64.0.7", "fd7a:115c::7"}));
  EXPECT_TRUE(Notice().contains("IPv6")) << Notice().toStdString();
}

TEST(OpensInBrowserTest, OnlyHttpsOrLoopbackHttp) {
  EXPECT_TRUE(OpensInBrowser(QUrl("https://a.example/x")));
  EXPECT_TRUE(OpensInBrowser(QUrl("http://127.0.0.1:1/x")));
  EXPECT_TRUE(OpensInBrowser(QUrl("http://[::1]/x")));
  EXPECT_TRUE(OpensInBrowser(QUrl("http://localhost/x")));
  EXPECT_FALSE(OpensInBrowser(QUrl("http://10.0.0.1/x")));
  EXPECT_FALSE(OpensInBrowser(QUrl("file:///etc/passwd")));
  EXPECT_FALSE(OpensInBrowser(QUrl("javascript:alert(1)")));
  EXPECT_FALSE(OpensInBrowser(QUrl("https:///nohost")));
}

}  // namespace
}  // namespace velmora::connect

namespace velmora::connect {
namespace {

class TogglesTest : public ConnectTabTest {
 protected:
  void ProxyIs(bool running) {
    fake_.Script("proxyStatus",
                 {FakeReply::Text(running ? R"({"running":true,"mode":"both","addr":"127.0.0.1:8015"})"
                                          : R"({"running":false})")});
  }
};

TEST_F(TogglesTest, TheSystemProxySwitchFollowsTheLocalProxy) {
  ProxyIs(false);
  Open(760, true);
  NetworkToggles* toggles = tab_->toggles();
  EXPECT_FALSE(toggles->proxySwitch()->isEnabled());
  toggles->ToggleSystemProxy(true);  // should a change reach it anyway
  Pump();
  EXPECT_EQ(Notice(), "Turn on the local network proxy first.");
  EXPECT_FALSE(prefs_->proxySystemProxyEnabled());
  EXPECT_TRUE(fake_.CallsOf("setSystemProxy").empty());

  ASSERT_TRUE(util::WaitFor(prefs_->setProxySystemProxyEnabled(true)));
  Pump();
  EXPECT_TRUE(toggles->proxySwitch()->isEnabled());  // it can always be switched off
  toggles->proxySwitch()->click();
  Pump();
  ASSERT_EQ(fake_.CallsOf("setSystemProxy").size(), 1u);
  EXPECT_EQ(channel::Text(fake_.CallsOf("setSystemProxy")[0].arguments, "proxyUrl"), "");
  EXPECT_FALSE(prefs_->proxySystemProxyEnabled());

  // Neither applied nor available: stays off, and says why.
  ProxyIs(true);
  fake_.Script("setSystemProxy", {FakeReply::Text(R"({"applied":false,"available":false})")});
  ASSERT_TRUE(util::WaitFor(prefs_->setUseSystemTun(false)));  // any change asks for the proxy again
  Pump();
  ASSERT_TRUE(toggles->proxySwitch()->isEnabled());
  toggles->proxySwitch()->click();
  Pump();
  EXPECT_EQ(channel::Text(fake_.CallsOf("setSystemProxy").back().arguments, "proxyUrl"), "127.0.0.1:8015");
  EXPECT_FALSE(prefs_->proxySystemProxyEnabled());
  EXPECT_EQ(Notice(), texts_->proxySystemProxyUnavailable());
}

TEST_F(TogglesTest, TunChangesSayWhenTheyTakeEffectOnlyWhileRunning) {
  Open(760, true);
  const bool before = prefs_->useSystemTun();
  tab_->toggles()->tunSwitch()->click();
  Pump();
  EXPECT_EQ(prefs_->useSystemTun(), !before);
  EXPECT_EQ(Notice(), "");
  Emit(state::Running(1));
  tab_->toggles()->tunSwitch()->click();
  Pump();
  EXPECT_TRUE(Notice().startsWith("TUN ")) << Notice().toStdString();
}

TEST_F(TogglesTest, TheRemoteCommandsHint) {
  fake_.Script("meshExecStatus", {FakeReply::Text(R"({"running":false})")});
  Open(760, true);
  Emit(state::Running(1));
  ASSERT_TRUE(tab_->nudge()->isVisibleTo(tab_));
  // Not running with an error: the hint stays and says it.
  fake_.Script("enableMeshExec", {FakeReply::Text(R"({"running":false,"error":"port in use"})")});
  tab_->nudge()->findChild<QPushButton*>("meshExecNudge.enable")->click();
  Pump();
  EXPECT_EQ(Notice(), "port in use");
  EXPECT_TRUE(tab_->nudge()->isVisibleTo(tab_));
  fake_.Script("enableMeshExec", {FakeReply::Text(R"({"running":true})")});
  tab_->nudge()->findChild<QPushButton*>("meshExecNudge.enable")->click();
  Pump();
  EXPECT_EQ(Notice(), "Remote commands enabled");
  EXPECT_TRUE(prefs_->meshExecEnabled());
  EXPECT_TRUE(prefs_->seenMeshExecNudge());
  EXPECT_FALSE(tab_->nudge()->isVisibleTo(tab_));
}

TEST_F(TogglesTest, TheHintStaysAwayOnceDismissed) {
  fake_.Script("meshExecStatus", {FakeReply::Text(R"({"running":false})")});
  Open(760, true);
  Emit(state::Running(1));
  tab_->nudge()->findChild<QPushButton*>("meshExecNudge.dismiss")->click();
  Pump();
  EXPECT_TRUE(prefs_->seenMeshExecNudge());
  EXPECT_FALSE(tab_->nudge()->isVisibleTo(tab_));
}

// The preference on is the feature on, whatever the engine said before the
// connection turned the service on.
TEST_F(TogglesTest, RemoteCommandsOnKeepTheHintAway) {
  ASSERT_TRUE(util::WaitFor(prefs_->setMeshExecEnabled(true)));
  for (const FakeReply& reply : {FakeReply::Error("unavailable", "no service"), FakeReply::Text(R"({"running":false})")}) {
    fake_.Script("meshExecStatus", {reply});
    Open(760, true);
    Emit(state::Running(1));
    EXPECT_FALSE(tab_->nudge()->isVisibleTo(tab_));
  }
}

}  // namespace
}  // namespace velmora::connect
