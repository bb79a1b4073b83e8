// AuthService against devnet-svc, its credentials in the private-file
// secure store.
#include "app/services/auth_service.h"

#include <filesystem>
#include <fstream>
#include <regex>

#include "app/services/api_error.h"
#include "app/services/google_oauth.h"
#include "app/services/svc_test_util.h"
#include "app/util/fake_ui_clock.h"
#include "gtest/gtest.h"
#include "host/testing/temp_dir.h"

namespace velmora::services {
namespace {

using halvern::Result;
using nlohmann::json;
using util::Unit;

// Runs the service on a real ApiClient, CredentialStore and GoogleOAuth, with the devnet-svc of
// SvcTest as the server. auth_ keeps references to the client and the store, and its Google
// callback reaches oauth_, so it is declared after all three and destroyed before them.
class AuthServiceTest : public SvcTest {
 protected:
  void SetUp() override {
    SvcTest::SetUp();
    // A skip in the base SetUp only returns from that function, so it has to be checked here
    // before svc_ is used.
    if (IsSkipped()) return;
    Build("http://" + svc_->http);
  }
  // A test may call this again to change the server address. The folders under tmp_ stay, so the
  // new service finds the credentials the old one stored; events_ is kept too.
  void Build(const std::string& base) {
    // The service goes first because it refers to the store and the client. Destroying the store
    // then waits for its queued calls.
    auth_.reset();
    store_.reset();
    api_ = std::make_unique<ApiClient>(base, clock_, QList<QSslCertificate>{}, [](std::string_view) {});
    store_ = std::make_unique<CredentialStore>(runner::NewFileSecretStore(tmp_ / "secrets"), tmp_ / "auth");
    oauth_ = std::make_unique<GoogleOAuth>(
        OAuthConfig{.clientId = "velmora-devnet",
                    .clientSecret = "unused-here",
                    .authorizationEndpoint = "http://" + svc_->http + "/oauth/authorize",
                    .tokenEndpoint = "http://" + svc_->http + "/oauth/token"},
        launcher_, clock_, [] {});
    // The engine answers without an id here, so the service has to create the device id itself.
    auth_ = std::make_unique<AuthService>(
        *api_, *store_, [] { return util::Pending<std::string>::Ready(""); },
        [this] { return oauth_->idToken(); });
    auth_->listen([this](AuthEvent e) { events_.push_back(e); });
  }
  // Events are delivered through the event loop, so the queued calls run first. The exchange
  // empties the list: each call returns only what arrived since the one before.
  std::vector<AuthEvent> Events() {
    util::RunQueued();
    return std::exchange(events_, {});
  }

  hosttest::TempDir tmp_{"auth-service"};
  util::FakeUiClock clock_;
  CurlLauncher launcher_;
  std::unique_ptr<GoogleOAuth> oauth_;
  std::unique_ptr<ApiClient> api_;
  std::unique_ptr<CredentialStore> store_;
  std::unique_ptr<AuthService> auth_;
  std::vector<AuthEvent> events_;
};

// The guest account hangs on the device id, which outlives the logout. That is why the second
// sign-in must come back with the first one's user id.
TEST_F(AuthServiceTest, GuestSignInsKeepTheirDeviceId) {
  Result<AuthUser> first = WaitResult(auth_->loginAsGuest());
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_TRUE(first->isGuest);
  EXPECT_EQ(Events(), std::vector<AuthEvent>{AuthEvent::signedIn});
  EXPECT_TRUE(*WaitResult(auth_->isAuthenticated()));
  const std::optional<std::string> id = *WaitResult(store_->read(CredentialKey::deviceId));
  ASSERT_TRUE(id.has_value());
  // The third group starts with the version digit 4 and the fourth with the variant digit 8, 9, a
  // or b.
  EXPECT_TRUE(std::regex_match(*id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << *id;
  ASSERT_TRUE(WaitResult(auth_->logout()).ok());
  EXPECT_EQ(Events(), std::vector<AuthEvent>{AuthEvent::signedOut});
  EXPECT_FALSE(*WaitResult(auth_->isAuthenticated()));
  EXPECT_FALSE(WaitResult(auth_->currentUser())->has_value());
  Result<AuthUser> second = WaitResult(auth_->loginAsGuest());
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->id, first->id);
  // fetchMe announces every time.
  ASSERT_TRUE(WaitResult(auth_->fetchMe()).ok());
  ASSERT_TRUE(WaitResult(auth_->fetchMe()).ok());
  // One event from the second guest sign-in and one from each of the two fetchMe calls make three.
  EXPECT_EQ(Events(), (std::vector<AuthEvent>{AuthEvent::signedIn, AuthEvent::signedIn, AuthEvent::signedIn}));
  Result<ConnectParams> connect = WaitResult(auth_->meConnect());
  ASSERT_TRUE(connect.ok());
  EXPECT_FALSE(connect->authKey.empty());
}

// A refused reply must leave the stored token as it was and announce nothing.
TEST_F(AuthServiceTest, ASignInReplyWithoutCreatedAtKeepsThePreviousCredentials) {
  ASSERT_TRUE(WaitResult(auth_->loginAsGuest()).ok());
  const std::optional<std::string> token = *WaitResult(auth_->getToken());
  // Drops the signedIn of the first sign-in, so that the last check sees only what the failing
  // ones announce.
  Events();
  for (const char* fault : {"no-created-at", "no-token"}) {
    svc_->Admin("POST", "/admin/faults", json{{"path", "/api/v1/auth/guest"}, {"fault", fault}}.dump());
    EXPECT_FALSE(WaitResult(auth_->loginAsGuest()).ok()) << fault;
    svc_->Admin("DELETE", "/admin/faults");
  }
  EXPECT_EQ(*WaitResult(auth_->getToken()), token);
  EXPECT_TRUE(Events().empty());
}

TEST_F(AuthServiceTest, AFailingDeleteAccountClearsNothing) {
  ASSERT_TRUE(WaitResult(auth_->loginAsGuest()).ok());
  Events();
  // The guest sign-in is already done, so the fault meets only the deletion that follows.
  svc_->Admin("POST", "/admin/faults", R"({"path":"/api/v1/me","fault":"plain-500"})");
  Result<Unit> r = WaitResult(auth_->deleteAccount());
  ASSERT_FALSE(r.ok());
  ASSERT_NE(halvern::As<ApiException>(r.error()), nullptr);
  EXPECT_TRUE(*WaitResult(auth_->isAuthenticated()));
  // The token lives in two places, the store and the client, and a failed deletion must keep both.
  EXPECT_TRUE(api_->token().has_value());
  EXPECT_TRUE(Events().empty());
  svc_->Admin("DELETE", "/admin/faults");
  ASSERT_TRUE(WaitResult(auth_->deleteAccount()).ok());
  EXPECT_EQ(Events(), std::vector<AuthEvent>{AuthEvent::signedOut});
  EXPECT_FALSE(api_->token().has_value());
}

TEST_F(AuthServiceTest, LogoutWithTheServiceUnreachableStillSignsOut) {
  ASSERT_TRUE(WaitResult(auth_->loginAsGuest()).ok());
  Build("http://127.0.0.1:1");
  // The rebuilt client has not been given the stored token. Without this line the logout would
  // have nothing to send and would not try the unreachable address.
  api_->setToken(*WaitResult(auth_->getToken()));
  Events();
  ASSERT_TRUE(WaitResult(auth_->logout()).ok());
  EXPECT_FALSE(*WaitResult(auth_->isAuthenticated()));
  EXPECT_EQ(Events(), std::vector<AuthEvent>{AuthEvent::signedOut});
  // Without a token nothing is sent, and it still signs out.
  ASSERT_TRUE(WaitResult(auth_->logout()).ok());
  EXPECT_EQ(Events(), std::vector<AuthEvent>{AuthEvent::signedOut});
}

TEST_F(AuthServiceTest, GoogleSignInThroughTheBrowser) {
  svc_->Admin("POST", "/admin/faults", R"({"path":"/oauth/consent","fault":"deny"})");
  Result<AuthUser> denied = WaitResult(auth_->signInWithGoogle());
  ASSERT_FALSE(denied.ok());
  // The typed error must pass through the service unwrapped, since callers tell a cancelled
  // sign-in by its code.
  const auto* refusal = halvern::As<GoogleOAuthException>(denied.error());
  ASSERT_NE(refusal, nullptr) << denied.error().Message();
  EXPECT_EQ(refusal->code, "canceled");
  EXPECT_FALSE(*WaitResult(auth_->isAuthenticated()));
  EXPECT_TRUE(Events().empty());

  svc_->Admin("DELETE", "/admin/faults");
  svc_->Admin("POST", "/admin/faults",
              R"({"path":"/oauth/consent","fault":"approve-as","email":"g-auth@example.com"})");
  Result<AuthUser> user = WaitResult(auth_->signInWithGoogle());
  ASSERT_TRUE(user.ok()) << user.error().Message();
  EXPECT_EQ(user->email, "g-auth@example.com");
  EXPECT_FALSE(user->isGuest);
  EXPECT_EQ(Events(), std::vector<AuthEvent>{AuthEvent::signedIn});
  // The stored token and the one the client sends must be the same after a sign-in.
  EXPECT_EQ(*WaitResult(auth_->getToken()), api_->token());
  Result<AuthUser> me = WaitResult(auth_->fetchMe());
  ASSERT_TRUE(me.ok()) << me.error().Message();
  EXPECT_EQ(me->id, user->id);
}

// A user record that does not parse reads as no user rather than as an error, and isAuthenticated
// does not depend on it: the token entry is enough.
TEST_F(AuthServiceTest, AStoredUserThatIsNoJson) {
  ASSERT_TRUE(WaitResult(store_->write(CredentialKey::token, "")).ok());
  ASSERT_TRUE(WaitResult(store_->write(CredentialKey::user, "not json")).ok());
  EXPECT_FALSE(WaitResult(auth_->currentUser())->has_value());
  EXPECT_TRUE(*WaitResult(auth_->isAuthenticated()));
}

}  // namespace
}  // namespace velmora::services
