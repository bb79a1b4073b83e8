// The sign-in gate against devnet-svc (a closed port for a service that is
// down), with a fake connection and a fake clock for the retries.
#include "app/ui/shell/auth_gate.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>

#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "app/l10n/window_localizations.h"
#include "app/l10n/localization_scope.h"
#include "app/services/svc_test_util.h"
#include "app/state/tunnel_test_util.h"
#include "app/ui/kit/notice_host.h"
#include "app/ui/shell/auth_scope.h"
#include "app/util/fake_ui_clock.h"
#include "host/runner/secret_store.h"
#include "host/testing/temp_dir.h"

namespace velmora::shell {
namespace {

using nlohmann::json;
using services::AuthUser;
using std::chrono::milliseconds;
using std::chrono::seconds;
using util::Pending;
using util::Unit;

template <typename F>
bool Until(F done) {
  // Real time, not clock_: the wait lets network replies arrive while the fake clock, and with it
  // the gate's retry timer, stands still.
  const auto deadline = std::chrono::steady_clock::now() + seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  return true;
}

// Runs the gate over real service classes and a fake tunnel. SetUp builds the services; a test
// then stores a sign-in or sets faults as it needs and calls Open last, because the gate's
// constructor starts the bootstrap at once.
class GateTest : public services::SvcTest {
 protected:
  void SetUp() override {
    services::SvcTest::SetUp();
    // A skip in the base set-up returns only from that function, so without this check the code
    // would go on to use svc_.
    if (IsSkipped()) return;
    Build("http://" + svc_->http, true);
  }
  void Build(const std::string& base, bool autoConnect) {
    // The gate holds references to the services replaced below, so its tree goes first. gate_ and
    // home_ are not valid again until the next Open().
    root_.reset();
    store_ = std::make_shared<util::MemoryPrefStore>(
        std::map<std::string, util::PrefValue, std::less<>>{{"velmora.autoConnectOnLaunch", autoConnect}});
    prefs_ = state::AppPrefs::load(store_);
    api_ = std::make_unique<services::ApiClient>(base, clock_, QList<QSslCertificate>{}, [](std::string_view) {});
    creds_ = std::make_unique<services::CredentialStore>(runner::NewFileSecretStore(tmp_ / "secrets"), tmp_ / "auth");
    // The gate never signs in through the browser.
    auto none = [] { return Pending<std::string>::Ready(""); };
    auth_ = std::make_unique<services::AuthService>(*api_, *creds_, none, none);
    devices_ = std::make_unique<services::DeviceService>(store_);
  }
  // A stored sign-in: the token and the user record.
  void Store(const std::string& token) {
    AuthUser user{7, "ana@example.test", false, "2026-01-01T00:00:00Z"};
    ASSERT_TRUE(util::WaitFor(creds_->write(services::CredentialKey::token, token)));
    ASSERT_TRUE(util::WaitFor(creds_->write(services::CredentialKey::user, util::DumpJson(user.toJson()))));
    api_->setToken(token);
    // The next Open() hands this to the gate as the last known user, which is what makes it start
    // on the home page.
    initial_ = user;
  }
  void Open() {
    // A test may open more than once: the former root and its gate are destroyed here, while the
    // services and the tunnel carry on.
    root_ = std::make_unique<QWidget>();
    l10n::LocalizationScope::Install(
        root_.get(), l10n::resolveLocalizations(l10n::AppLocale{QStringLiteral("en"), std::nullopt, std::nullopt}));
    // The notices run on the same fake clock as the retries, so one Advance moves both.
    kit::NoticeHost::Install(root_.get(), &clock_);
    home_ = new QWidget;
    gate_ = new AuthGate(AuthGateDeps{*auth_, *api_, *devices_, tunnel_, *prefs_, clock_, initial_,
                                                    [this](QWidget*, bool) {
                                                      // Written to the tunnel's own log, so that one list
                                                      // shows the order of the tunnel's steps and the
                                                      // page.
                                                      tunnel_.log.push_back("login page");
                                                      // Sampled as the page opens: true only if the
                                                      // client's token was already gone by then.
                                                      signedOutAtLogin_ = !api_->token().has_value();
                                                      if (onLoginPage_) return onLoginPage_();
                                                      return Pending<Unit>::Ready(Unit{});
                                                    }},
                                       home_, root_.get());
  }
  void Fault(const std::string& path, const std::string& fault, int delay_ms = 0) {
    ASSERT_EQ(svc_->Admin("POST", "/admin/faults", json{{"path", path}, {"fault", fault}, {"delay_ms", delay_ms}}.dump())
                  .status,
              200);
  }
  // Empty when no notice is shown; otherwise the label texts joined without a separator.
  QString NoticeText() {
    QFrame* n = kit::NoticeHost::Of(root_.get())->current();
    if (n == nullptr) return {};
    QString all;
    for (QLabel* l : n->findChildren<QLabel*>()) all += l->text();
    return all;
  }

  // Each object is declared after those it is built from, and root_ after all the services, so on
  // destruction the gate goes before what it refers to.
  hosttest::TempDir tmp_{"gate"};
  util::FakeUiClock clock_;
  std::shared_ptr<util::MemoryPrefStore> store_;
  std::unique_ptr<state::AppPrefs> prefs_;
  std::unique_ptr<services::ApiClient> api_;
  std::unique_ptr<services::CredentialStore> creds_;
  std::unique_ptr<services::AuthService> auth_;
  std::unique_ptr<services::DeviceService> devices_;
  state::FakeTunnel tunnel_;
  std::optional<AuthUser> initial_;
  std::unique_ptr<QWidget> root_;
  QWidget* home_ = nullptr;
  AuthGate* gate_ = nullptr;  // owned by root_
  bool signedOutAtLogin_ = false;
  // What the user does on the login page; unset, they close it.
  std::function<Pending<Unit>()> onLoginPage_;
};

TEST_F(GateTest, AStoredSignInOfflineShowsHomeAndRetriesUntilASuccessResetsTheDelays) {
  // The guest sign-in supplies a token the service accepts. Store files it with the record of a
  // user who is no guest, so /me can succeed once the fault is lifted.
  ASSERT_TRUE(util::WaitFor(auth_->loginAsGuest())->ok());
  Store(*api_->token());
  Fault("/api/v1/me", "plain-500");
  Open();
  EXPECT_FALSE(gate_->splashShown()) << "home at once";
  EXPECT_EQ(gate_->signedIn(), true);
  ASSERT_TRUE(Until([&] { return gate_->retryCount() == 1; }));
  int tries = 1;
  // The first failed bootstrap has already armed the 2 s timer. The sixth delay is armed with a
  // count of 5, beyond the table's last index of 4, and so shows that 30 s repeats.
  for (int delay : {2, 5, 10, 30, 30, 30}) {
    // Stops one millisecond short to prove that nothing fires early; the millisecond added below
    // makes the retry due.
    clock_.Advance(seconds(delay) - milliseconds(1));
    util::RunQueued();
    EXPECT_EQ(gate_->retryCount(), tries) << "not before " << delay << " s";
    clock_.Advance(milliseconds(1));
    ASSERT_TRUE(Until([&] { return gate_->retryCount() == tries + 1; })) << delay;
    tries++;
    EXPECT_FALSE(gate_->splashShown());
  }
  svc_->Admin("DELETE", "/admin/faults");
  // The last failed try armed another 30 s. The success that follows puts the count back to 0.
  clock_.Advance(seconds(30));
  ASSERT_TRUE(Until([&] { return gate_->retryCount() == 0; }));
  EXPECT_EQ(tunnel_.connects, 1) << "auto-connect after the success";
}

TEST_F(GateTest, NoUserAndTheServiceDownIsSignedOutWithARetry) {
  // Replaces the services made in SetUp with ones aimed at a closed port, with automatic
  // connecting off.
  Build("http://127.0.0.1:9", false);
  Open();
  // No user was stored, so the gate has nothing to show until the guest sign-in fails.
  EXPECT_TRUE(gate_->splashShown());
  ASSERT_TRUE(Until([&] { return gate_->signedIn() == false; }));
  EXPECT_FALSE(gate_->splashShown());
  ASSERT_TRUE(gate_->errorText().has_value());
  EXPECT_EQ(NoticeText().toStdString(), *gate_->errorText());
  QFrame* first = kit::NoticeHost::Of(root_.get())->current();
  auto* retry = first->findChild<QPushButton*>("kitNoticeAction");
  ASSERT_NE(retry, nullptr);
  // A minute on the notice host's clock: a notice with a time limit would have had the chance to
  // close.
  clock_.Advance(seconds(60));
  EXPECT_EQ(kit::NoticeHost::Of(root_.get())->current(), first) << "it waits for its action";
  retry->click();
  ASSERT_TRUE(Until([&] {
    QFrame* now = kit::NoticeHost::Of(root_.get())->current();
    // A different frame means that the guest sign-in failed a second time and put up its own
    // notice, so the click did start a bootstrap.
    return now != nullptr && now != first;
  })) << "the bootstrap ran again";
  EXPECT_EQ(AuthScope::Of(home_)->signedIn, false);
}

TEST_F(GateTest, ARejectedStoredSignInContinuesAsAGuestWithANoticeAndNoConnect) {
  // The service answers and refuses this token, which is not a retriable failure, so the gate goes
  // on to the guest sign-in.
  Store("not-a-valid-token");
  Open();
  ASSERT_TRUE(Until([&] { return gate_->user() && gate_->user()->isGuest; }));
  EXPECT_EQ(gate_->signedIn(), true);
  EXPECT_EQ(NoticeText(), QStringLiteral("Your saved sign-in is no longer valid. You're now using this device as a guest."));
  // Lets queued work run first, so that a late connect would be counted before zero is expected.
  util::RunQueued();
  EXPECT_EQ(tunnel_.connects, 0);
  EXPECT_TRUE(AuthScope::Of(home_)->isGuest);
}

TEST_F(GateTest, AutoConnectOnlyWhenNeitherStartingNorRunning) {
  // Each round opens a new gate over the same tunnel; the counter is cleared first, so a connect
  // from the round before is not counted.
  for (bridge::TunnelState s : {bridge::TunnelState::stopped, bridge::TunnelState::starting,
                                bridge::TunnelState::running, bridge::TunnelState::error}) {
    tunnel_.connects = 0;
    tunnel_.Set(s);
    Open();
    ASSERT_TRUE(Until([&] { return gate_->signedIn() == true; }));
    util::RunQueued();
    const bool expected = s == bridge::TunnelState::stopped || s == bridge::TunnelState::error;
    EXPECT_EQ(tunnel_.connects, expected ? 1 : 0) << static_cast<int>(s);
  }
}

TEST_F(GateTest, SignOutOrderWithANodeDropNobodyWaitsFor) {
  Open();
  ASSERT_TRUE(Until([&] { return gate_->signedIn() == true; }));
  // Set after the sign-in and before signOut, because an empty node id makes the gate skip the
  // drop.
  tunnel_.SetNodeId("node-1");
  // The service holds this reply for 60 s, longer than the 30 s that Until allows, so a sign-out
  // that waited for it would fail the test.
  Fault("/api/v1/auth/migrate-node", "delay", 60000);
  Pending<Unit> out = gate_->signOut();
  ASSERT_TRUE(Until([&] { return out.done(); }));
  EXPECT_TRUE(out.outcome()->ok());
  EXPECT_EQ(tunnel_.log, (std::vector<std::string>{"disconnect", "clearRoutePrefs", "login page"}));
  EXPECT_TRUE(signedOutAtLogin_) << "the service sign-out came before the login page";
  EXPECT_EQ(gate_->signedIn(), false);
  const std::string recorded = svc_->Admin("GET", "/admin/recorded").body;
  // Shows that the drop was really sent, not merely left out, although the sign-out finished
  // without its reply.
  EXPECT_NE(recorded.find("migrate-node"), std::string::npos);
  // The drop's wait is cut at 3 s, while the service still holds the reply.
  const size_t armed = clock_.pending_timers();
  ASSERT_GT(armed, 0u);
  // 2999 ms leave the limit's timer armed and one more fires it. The count is compared with armed
  // - 1 rather than 0, so other pending timers do not matter.
  clock_.Advance(milliseconds(2999));
  EXPECT_EQ(clock_.pending_timers(), armed);
  clock_.Advance(milliseconds(1));
  EXPECT_EQ(clock_.pending_timers(), armed - 1);
}

// The login page that follows a sign-out: whether the user makes an account
// there or closes it, the gate ends on the home page, never on the splash.
TEST_F(GateTest, AfterASignOutTheLoginPageEndsSignedInOrSignedOutNotOnTheSplash) {
  Open();
  ASSERT_TRUE(Until([&] { return gate_->signedIn() == true; }));
  const std::string email = "new-" + std::to_string(getpid()) + "@example.test";
  // The account the user makes there (the test service mails no codes: an
  // operator's account stands in, reached by the same sign-in path).
  ASSERT_EQ(svc_->Admin("POST", "/admin/accounts", json{{"email", email}, {"password", "a-long-password"}}.dump()).status,
            200);
  // Captures email by reference, which holds because the sign-out that calls it is awaited inside
  // this test.
  onLoginPage_ = [&]() -> Pending<Unit> {
    return auth_->login(email, "a-long-password").Then([](const halvern::Result<AuthUser>& in) -> halvern::Result<Unit> {
      if (!in.ok()) return in.error();
      return Unit{};
    });
  };
  Pending<Unit> made = gate_->signOut();
  ASSERT_TRUE(Until([&] { return made.done(); }));
  EXPECT_TRUE(made.outcome()->ok()) << made.outcome()->error().Message();
  // The refresh after the page finds the new sign-in, so the state comes from the service and not
  // from the page's result.
  EXPECT_EQ(gate_->signedIn(), true);
  ASSERT_TRUE(gate_->user().has_value());
  EXPECT_EQ(gate_->user()->email, email);
  EXPECT_FALSE(gate_->splashShown());

  // Without a handler the page completes at once and signs nobody in, as if the user had closed
  // it.
  onLoginPage_ = nullptr;
  Pending<Unit> closed = gate_->signOut();
  ASSERT_TRUE(Until([&] { return closed.done(); }));
  EXPECT_EQ(gate_->signedIn(), false);
  EXPECT_FALSE(gate_->splashShown()) << "a closed login page leaves the splash with no way on";
}

}  // namespace
}  // namespace velmora::shell
