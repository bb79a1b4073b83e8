// GoogleOAuth against devnet-svc's OAuth provider, the browser played by
// curl.
#include "app/services/google_oauth.h"

#include <QCoreApplication>
#include <QProcess>
#include <QTcpSocket>
#include <QUrlQuery>
#include <fstream>

#include "app/services/svc_test_util.h"
#include "app/util/fake_ui_clock.h"
#include "gtest/gtest.h"
#include "host/testing/temp_dir.h"

namespace velmora::services {
namespace {

using halvern::Result;
using nlohmann::json;

// curl's output while the event loop runs (the listener answers on this
// thread).
std::string CurlHere(const QStringList& args) {
  // Blocking in a plain waitForFinished would deadlock: curl waits for an answer that the listener
  // can give only from this event loop. So the loop alternates short turns of both, for at most 30
  // s.
  QProcess p;
  p.start("curl", args);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (p.state() != QProcess::NotRunning && std::chrono::steady_clock::now() < deadline) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    p.waitForFinished(1);
  }
  return p.readAllStandardOutput().toStdString();
}

class GoogleOAuthTest : public SvcTest {
 protected:
  void SetUp() override {
    SvcTest::SetUp();
    // The base SetUp may skip the test; svc_ must not be used after that.
    if (IsSkipped()) return;
    config_ = OAuthConfig{.clientId = "velmora-devnet",
                          .clientSecret = "unused-here",
                          .authorizationEndpoint = "http://" + svc_->http + "/oauth/authorize",
                          .tokenEndpoint = "http://" + svc_->http + "/oauth/token"};
    // Counting the refocus calls shows whether the window was brought back.
    oauth_ = std::make_unique<GoogleOAuth>(config_, launcher_, clock_, [this] { refocused_++; });
  }
  static std::string Param(const QUrl& url, const char* name) {
    return QUrlQuery(url).queryItemValue(name, QUrl::FullyDecoded).toStdString();
  }
  // Null when r holds a token, so each test asserts on it before reading the code or message.
  static const GoogleOAuthException* OAuthFailure(const Result<std::string>& r) {
    return r.ok() ? nullptr : halvern::As<GoogleOAuthException>(r.error());
  }

  OAuthConfig config_;
  // oauth_ refers to the launcher and the clock, so both are declared before it and destroyed
  // after it.
  CurlLauncher launcher_;
  util::FakeUiClock clock_;
  int refocused_ = 0;
  std::unique_ptr<GoogleOAuth> oauth_;
};

// Appendix B of RFC 7636.
TEST(CodeChallenge, KnownVectorAndVerifiers) {
  EXPECT_EQ(CodeChallenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  const std::string v = NewCodeVerifier();
  EXPECT_EQ(v.size(), 64u);
  EXPECT_EQ(v.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~"), std::string::npos);
  // Two draws must differ; with 66 to the power of 64 possible values a chance match is out of the
  // question.
  EXPECT_NE(v, NewCodeVerifier());
}

TEST_F(GoogleOAuthTest, EndToEndThroughTheBrowser) {
  // Sets the consent step to approve as this address, which the sign-in at the end must report
  // back.
  svc_->Admin("POST", "/admin/faults", R"({"path":"/oauth/consent","fault":"approve-as","email":"browser@example.com"})");
  Result<std::string> token = WaitResult(oauth_->idToken());
  ASSERT_TRUE(token.ok()) << token.error().Message();
  EXPECT_EQ(refocused_, 1);
  EXPECT_EQ(Param(launcher_.last, "scope"), "openid email profile");
  // 43 characters are 32 bytes in base64url without padding.
  EXPECT_EQ(Param(launcher_.last, "state").size(), 43u);
  EXPECT_TRUE(Param(launcher_.last, "redirect_uri").starts_with("http://127.0.0.1:"));
  // The token is handed to the service's own sign-in, which shows that it is usable and not merely
  // a non-empty string.
  const halvern::svc::CurlReply signin =
      svc_->Call("POST", "/api/v1/auth/oauth/google/native", json{{"id_token", *token}}.dump());
  EXPECT_EQ(signin.status, 200) << signin.body;
  EXPECT_EQ(signin.Json()["user"]["email"], "browser@example.com");
}

TEST_F(GoogleOAuthTest, AStatelessRequestIsRefusedAndTheWaitEnds) {
  // The replacement does nothing, so no redirect arrives by itself and the test sends its own
  // request.
  launcher_.instead = [](const QUrl&) {};
  util::Pending<std::string> p = oauth_->idToken();
  // idToken launches the URL before it returns, so `last` is already set.
  const QUrl redirect(QString::fromStdString(Param(launcher_.last, "redirect_uri")));
  util::RunQueued();
  // The redirect ends in "/", so this asks for /favicon.ico with no query. CallbackParams gives an
  // empty map, the state is missing, and the answer is 400. curl's -w appends the status to the
  // page, hence the ends_with check.
  const std::string icon =
      CurlHere({"-s", "--max-time", "20", "-w", "%{http_code}", redirect.toString() + "favicon.ico"});
  EXPECT_NE(icon.find("state mismatch"), std::string::npos) << icon;
  EXPECT_TRUE(icon.ends_with("400")) << icon;
  util::RunQueued();
  // The refused request must leave the attempt waiting.
  EXPECT_FALSE(p.done());
  // Moves the fake clock by the full 120 s, so the timeout fires without a real wait.
  clock_.Advance(GoogleOAuth::kWait);
  const Result<std::string> r = WaitResult(p);
  ASSERT_NE(OAuthFailure(r), nullptr);
  EXPECT_EQ(OAuthFailure(r)->code, "canceled");
  EXPECT_EQ(OAuthFailure(r)->message, "timed out waiting for the browser");
  util::RunQueued();
  // A refused connection shows that Teardown closed the listener.
  QTcpSocket probe;
  probe.connectToHost("127.0.0.1", static_cast<quint16>(redirect.port()));
  EXPECT_FALSE(probe.waitForConnected(2000)) << "the listener's port is still open";
}

TEST_F(GoogleOAuthTest, RefusalAndFailedExchange) {
  svc_->Admin("POST", "/admin/faults", R"({"path":"/oauth/consent","fault":"deny"})");
  const Result<std::string> denied = WaitResult(oauth_->idToken());
  ASSERT_NE(OAuthFailure(denied), nullptr);
  EXPECT_EQ(OAuthFailure(denied)->code, "canceled");
  // The message is the provider's error parameter, passed on unchanged.
  EXPECT_EQ(OAuthFailure(denied)->message, "access_denied");

  // A code the provider never issued: its token endpoint answers 400.
  launcher_.instead = [](const QUrl& url) {
    const std::string callback = Param(url, "redirect_uri") + "?code=bogus&state=" +
                                 QUrl::toPercentEncoding(QString::fromStdString(Param(url, "state"))).toStdString();
    // curl is started without waiting, because its request is answered on this same thread; the
    // process object deletes itself when it finishes.
    auto* p = new QProcess();
    QObject::connect(p, &QProcess::finished, p, &QObject::deleteLater);
    p->start("curl", {"-s", "-o", "/dev/null", QString::fromStdString(callback)});
  };
  const Result<std::string> r = WaitResult(oauth_->idToken());
  ASSERT_NE(OAuthFailure(r), nullptr) << (r.ok() ? *r : r.error().Message());
  EXPECT_EQ(OAuthFailure(r)->code, "failed");
  // The 400 becomes an empty token in exchangeCode, and idToken reports that with this text.
  EXPECT_EQ(OAuthFailure(r)->message, "Google did not return an id_token");

  // An empty refocus is allowed; without a configuration the attempt ends before the browser is
  // launched.
  GoogleOAuth unconfigured(std::nullopt, launcher_, clock_, {});
  const Result<std::string> none = WaitResult(unconfigured.idToken());
  ASSERT_NE(OAuthFailure(none), nullptr);
  EXPECT_EQ(none.error().Message(), "GoogleOAuthException(failed): Google sign-in is not configured");
}

TEST(OAuthConfig, LoadChecksTheEndpoints) {
  hosttest::TempDir tmp("oauth-config");
  const std::string path = (tmp / "oauth.json").string();
  // Only the authorization endpoint is bad here, which shows that one good endpoint does not
  // excuse the other. The temporary stream closes at the end of the statement, so the file is
  // complete before Load reads it.
  std::ofstream(path) << R"({"client_id":"c","client_secret":"s","authorization_endpoint":"http://evil.example/a",)"
                         R"("token_endpoint":"https://t.example/t"})";
  EXPECT_FALSE(OAuthConfig::Load(path).ok());
  std::ofstream(path) << R"({"client_id":"c","client_secret":"s","authorization_endpoint":"https://a.example/a",)"
                         R"("token_endpoint":"https://t.example/t"})";
  Result<OAuthConfig> ok = OAuthConfig::Load(path);
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ(ok->tokenEndpoint, "https://t.example/t");
  // A missing file is an error, not an empty configuration.
  EXPECT_FALSE(OAuthConfig::Load((tmp / "missing.json").string()).ok());
}

}  // namespace
}  // namespace velmora::services
