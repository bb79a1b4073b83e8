// The login page against devnet-svc: local validation, the service's
// refusals, the code countdown on a fake clock, guest and Google sign-in.
#include "app/ui/account/login_page.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/ui/account/account_test_util.h"
#include "app/ui/account/forgot_password_page.h"

namespace velmora::ui {
namespace {

using std::chrono::seconds;

// Tests act on the page opened last, through `page_`. It is a plain pointer, so a test that
// destroys the widget tree has to leave it alone afterwards.
class LoginPageTest : public AccountTest {
 protected:
  // Each call mounts a new page and moves `page_` to it, while `signedIn_` keeps counting over the
  // whole test. The page gets whatever service `auth_` points at now, so a test that needs another
  // one calls `Build` first.
  LoginPage* Open(bool registerForm) {
    page_ = new LoginPage(LoginPageDeps{*auth_, *prefs_, clock_, *texts_, [this] { ++signedIn_; }, registerForm});
    Mount(page_);
    return page_;
  }
  void Click(const char* name) { Find<QPushButton>(page_, name)->click(); }
  QString Text(const char* name) { return Find<QPushButton>(page_, name)->text(); }
  QString FieldError(const char* name) { return Find<FormField>(page_, name)->errorText(); }
  // Waits on both flags, since a code request raises `sending` and the other requests raise
  // `busy`. The flags go up inside the click itself, so calling this right after `Click` cannot
  // pass before the request has begun.
  bool Settled() {
    return Until([this] { return !page_->busy() && !page_->sending(); });
  }

  LoginPage* page_ = nullptr;
  // A count rather than a flag, so that expecting 1 also catches a callback that runs twice.
  int signedIn_ = 0;
};

TEST_F(LoginPageTest, ShortPasswordsAndBadAddressesAreRefusedBeforeAnyRequest) {
  const std::string email = Seed("seven@example.test", "12345678");
  for (bool registerForm : {false, true}) {
    Open(registerForm);
    Type(page_, "loginPage.email", QString::fromStdString(email));
    Type(page_, "loginPage.code", "123456");
    // Seven characters, one short of the limit. The address and the six-character code are fine,
    // which leaves the password as the one field to refuse in either mode.
    Type(page_, "loginPage.password", "1234567");
    Click("loginPage.submit");
    EXPECT_FALSE(page_->busy());
    EXPECT_EQ(FieldError("loginPage.password"), "At least 8 characters");
  }
  Open(false);
  Type(page_, "loginPage.email", "no-at-sign.example");
  Type(page_, "loginPage.password", "12345678");
  Click("loginPage.submit");
  EXPECT_FALSE(page_->busy());
  EXPECT_EQ(FieldError("loginPage.email"), "Not a valid email");
  // Spaces alone are trimmed to nothing, so the message is the one for an empty field and not the
  // one for a malformed address.
  Type(page_, "loginPage.email", "   ");
  Click("loginPage.submit");
  EXPECT_EQ(FieldError("loginPage.email"), "Required");

  // The same address with a space on each side is accepted. The stored last address is compared
  // with the bare `email`, which shows that the trimmed form is what gets remembered.
  Type(page_, "loginPage.email", QString::fromStdString(" " + email + " "));
  Click("loginPage.submit");
  EXPECT_TRUE(page_->busy());
  EXPECT_FALSE(Find<QPushButton>(page_, "loginPage.guest")->isEnabled());
  ASSERT_TRUE(Settled());
  EXPECT_EQ(signedIn_, 1);
  EXPECT_EQ(prefs_->lastLoginEmail(), email);
}

TEST_F(LoginPageTest, RefusedCredentialsShowTheLocalisedMessageAndTheModeSwitchClearsIt) {
  Seed("ana@example.test", "right-password");
  Open(false);
  // The address exists and the wrong password is long enough for the local check, so the refusal
  // can only come from the service.
  Type(page_, "loginPage.email", "ana@example.test");
  Type(page_, "loginPage.password", "wrong-password");
  Click("loginPage.submit");
  ASSERT_TRUE(Settled());
  EXPECT_EQ(signedIn_, 0);
  ASSERT_TRUE(page_->errorCard()->isVisibleTo(page_));
  EXPECT_EQ(page_->errorCard()->message(), "email or password is incorrect");

  // Switching modes drops the error but keeps what was typed, so a user who chose the wrong form
  // need not start over.
  Click("loginPage.modeSwitch");
  EXPECT_TRUE(page_->registerMode());
  EXPECT_FALSE(page_->errorCard()->isVisibleTo(page_));
  EXPECT_EQ(Find<FormField>(page_, "loginPage.email")->text(), "ana@example.test");
  EXPECT_EQ(Find<FormField>(page_, "loginPage.password")->text(), "wrong-password");
  EXPECT_EQ(Text("loginPage.submit"), "Create account");
}

TEST_F(LoginPageTest, RegisterModeStartsEmptyAndSignInModeWithTheLastAddress) {
  ASSERT_TRUE(util::WaitFor(prefs_->setLastLoginEmail("last@example.test")));
  // The address is already stored when the register form opens, so its empty field is due to the
  // mode and not to a missing preference.
  Open(true);
  EXPECT_EQ(Find<FormField>(page_, "loginPage.email")->text(), "");
  Open(false);
  EXPECT_EQ(Find<FormField>(page_, "loginPage.email")->text(), "last@example.test");
}

TEST_F(LoginPageTest, ACodeCountsDownForAMinuteAndRegistersTrimmed) {
  halvern::svc::SvcProgram* mail = MailSvc();
  ASSERT_NE(mail, nullptr);
  // The page has to talk to the service that can mail, so the stack is rebuilt on it before
  // `Open`. The fixture's usual service refuses code requests, as the test on unmailed codes
  // shows.
  Build("http://" + mail->http);
  Open(true);
  Type(page_, "loginPage.email", "new-user@example.test");
  Click("loginPage.sendCode");
  ASSERT_TRUE(Settled());
  ASSERT_FALSE(page_->errorCard()->isVisibleTo(page_)) << page_->errorCard()->message().toStdString();
  EXPECT_EQ(Text("loginPage.sendCode"), "Resend in 60s");
  EXPECT_FALSE(Find<QPushButton>(page_, "loginPage.sendCode")->isEnabled());
  // The label counts what is left: 60 - 59 = 1, still disabled. One more second brings it to 0,
  // which restores the first label and enables the button. The fake clock makes this take no real
  // time.
  clock_.Advance(seconds(59));
  EXPECT_EQ(Text("loginPage.sendCode"), "Resend in 1s");
  clock_.Advance(seconds(1));
  EXPECT_EQ(Text("loginPage.sendCode"), "Send code");
  EXPECT_TRUE(Find<QPushButton>(page_, "loginPage.sendCode")->isEnabled());

  // The admin endpoint stands in for the mailbox: it tells which code was sent to this address.
  const std::string code =
      nlohmann::json::parse(mail->Admin("GET", "/admin/codes?email=new-user@example.test").body)["code"];
  Type(page_, "loginPage.code", QString::fromStdString("  " + code + " "));
  Type(page_, "loginPage.password", "a-new-password");
  Click("loginPage.submit");
  ASSERT_TRUE(Settled());
  EXPECT_EQ(signedIn_, 1) << page_->errorCard()->message().toStdString();
}

TEST_F(LoginPageTest, SixLettersPassTheCodeCheckAndTheServiceJudgesThem) {
  Open(true);
  Type(page_, "loginPage.email", "letters@example.test");
  // The local check accepts six characters of any kind, digits or not. `busy` right after the
  // click proves that the request went out instead of stopping at the field.
  Type(page_, "loginPage.code", "abcdef");
  Type(page_, "loginPage.password", "12345678");
  Click("loginPage.submit");
  EXPECT_TRUE(page_->busy());
  ASSERT_TRUE(Settled());
  EXPECT_EQ(page_->errorCard()->message(), "The code is incorrect or expired");
  EXPECT_EQ(page_->errorCard()->hint(), "request a new code and try again");
}

TEST_F(LoginPageTest, ACodeThatCannotBeMailedStartsNoCountdown) {
  Open(true);
  Type(page_, "loginPage.email", "nomail@example.test");
  Click("loginPage.sendCode");
  ASSERT_TRUE(Settled());
  // The countdown starts on success only. After a refusal the button keeps its first label, so the
  // user can try again at once.
  EXPECT_EQ(page_->countdown(), 0);
  EXPECT_EQ(page_->errorCard()->message(), "Email isn't configured on this server");
  EXPECT_EQ(Text("loginPage.sendCode"), "Send code");
}

TEST_F(LoginPageTest, AGuestSignInSaysWhichGuest) {
  Open(false);
  Click("loginPage.guest");
  ASSERT_TRUE(Settled());
  EXPECT_EQ(signedIn_, 1);
  // The id comes from the service layer, so the notice has to name the account that was really
  // made.
  const std::optional<services::AuthUser> user = *util::WaitFor(auth_->currentUser())->value();
  ASSERT_TRUE(user.has_value());
  EXPECT_EQ(Notice(), QString("Signed in as guest (id=%1)").arg(user->id));
}

TEST_F(LoginPageTest, GoogleSignInOutcomes) {
  // Refusing consent is the user's own choice, so the page returns to rest without an error and
  // without a sign-in. The next click on the same page shows that it can be used again.
  svc_->Admin("POST", "/admin/faults", R"({"path":"/oauth/consent","fault":"deny"})");
  Open(false);
  Click("loginPage.google");
  ASSERT_TRUE(Settled());
  EXPECT_EQ(signedIn_, 0);
  EXPECT_FALSE(page_->errorCard()->isVisibleTo(page_));

  idToken_ = "not-a-token";
  Click("loginPage.google");
  ASSERT_TRUE(Settled());
  EXPECT_EQ(page_->errorCard()->message(), "Google couldn't verify this sign-in");
  EXPECT_EQ(page_->errorCard()->hint(), "try signing in with Google again");

  // The bad token is taken away before the rebuild, so the last message is due to the missing
  // Google setup alone.
  idToken_.reset();
  Build("http://" + svc_->http, /*withGoogle=*/false);
  Open(false);
  Click("loginPage.google");
  ASSERT_TRUE(Settled());
  EXPECT_EQ(page_->errorCard()->message(), "Google sign-in is not configured");
}

TEST_F(LoginPageTest, AClosedPageRunsNoCallback) {
  Seed("slow@example.test", "12345678");
  // The delay holds the answer back for 300 ms, which leaves time to destroy the page while its
  // request is still running.
  svc_->Admin("POST", "/admin/faults", R"({"path":"/api/v1/auth/login","fault":"delay","delay_ms":300})");
  Open(false);
  Type(page_, "loginPage.email", "slow@example.test");
  Type(page_, "loginPage.password", "12345678");
  Click("loginPage.submit");
  ASSERT_TRUE(page_->busy());
  // This destroys the page, so from here on the test looks only at `api_` and `signedIn_`.
  root_.reset();
  // The sign-in still completes in the service layer.
  EXPECT_TRUE(Until([this] { return api_->token().has_value(); }));
  // Runs what is still queued, so that a late callback would have been counted before the check
  // below.
  util::RunQueued();
  EXPECT_EQ(signedIn_, 0);
}

TEST_F(LoginPageTest, ForgotPasswordOpensOnTheStack) {
  Open(false);
  Click("loginPage.forgot");
  EXPECT_EQ(stack_->depth(), 1);
  EXPECT_NE(dynamic_cast<ForgotPasswordPage*>(stack_->currentWidget()), nullptr);
}

}  // namespace
}  // namespace velmora::ui
