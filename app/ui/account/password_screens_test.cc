// The forgot-password page and the change-password dialog against
// devnet-svc (a mailing one for the codes; a closed port for a service
// that is down).
#include <gtest/gtest.h>


#include <memory>
#include <optional>
#include <string>

#include "app/ui/account/account_test_util.h"
#include "app/ui/account/change_password_dialog.h"
#include "app/ui/account/forgot_password_page.h"

namespace velmora::ui {
namespace {

using std::chrono::seconds;

// The page removes itself from the stack after a successful reset, so the fixture holds it by a
// `QPointer` that turns null when it goes.
class ForgotPasswordTest : public AccountTest {
 protected:
  ForgotPasswordPage* Open() {
    // The mounted widget is only a blank base. The page goes on the stack above it, as in the app,
    // so that depth 0 later means it has closed itself.
    Mount(new QWidget);
    page_ = new ForgotPasswordPage(*auth_, clock_, *texts_);
    (void)stack_->Push(page_);
    return page_;
  }
  bool Settled() {
    // A page that is gone counts as settled. The null test has to come first, because the flags
    // are read through the pointer.
    return Until([this] { return page_.isNull() || (!page_->sending() && !page_->resetting()); });
  }
  std::string CodeOf(halvern::svc::SvcProgram& svc, const std::string& email) {
    // An answer without a code gives an empty string, so the test fails on its own checks and not
    // on a missing key.
    return nlohmann::json::parse(svc.Admin("GET", "/admin/codes?email=" + email).body).value("code", "");
  }

  QPointer<ForgotPasswordPage> page_;
};

TEST_F(ForgotPasswordTest, AnEmptyAddressIsSentAndTheRefusalShown) {
  Open();
  // Nothing was typed, yet the request is sent: asking for a code has no local address check here.
  // The refusal therefore shows in the error card and the field's own error stays empty.
  Find<QPushButton>(page_, "forgotPasswordPage.sendCode")->click();
  ASSERT_TRUE(Settled());
  EXPECT_EQ(Find<FormField>(page_, "forgotPasswordPage.email")->errorText(), "");
  EXPECT_EQ(page_->errorCard()->message(), "This email doesn't look right");
  EXPECT_FALSE(page_->codeSent());
  EXPECT_EQ(page_->countdown(), 0);
}

TEST_F(ForgotPasswordTest, AResetWithAMailedCodeThenSignsInWithTheNewPassword) {
  halvern::svc::SvcProgram* mail = MailSvc();
  ASSERT_NE(mail, nullptr);
  Build("http://" + mail->http);
  mail->Admin("POST", "/admin/accounts", R"({"email":"reset@example.test","password":"old-password"})");
  Open();
  Type(page_, "forgotPasswordPage.email", "reset@example.test");
  // The Return key in the address field asks for a code just as the button does.
  emit Find<FormField>(page_, "forgotPasswordPage.email")->edit()->returnPressed();
  ASSERT_TRUE(Settled());
  ASSERT_TRUE(page_->codeSent()) << page_->errorCard()->message().toStdString();
  EXPECT_EQ(page_->countdown(), 60);
  EXPECT_EQ(Find<QPushButton>(page_, "forgotPasswordPage.sendCode")->text(), "Resend in 60s");
  // The countdown blocks the keyboard's submit too.
  emit Find<FormField>(page_, "forgotPasswordPage.email")->edit()->returnPressed();
  EXPECT_FALSE(page_->sending());
  // At 0 the label reads "Resend code", since a code has been sent from this page. The login page
  // goes back to "Send code" at the same point.
  clock_.Advance(seconds(60));
  EXPECT_EQ(Find<QPushButton>(page_, "forgotPasswordPage.sendCode")->text(), "Resend code");

  // The reset validates the address again.
  Type(page_, "forgotPasswordPage.email", "edited-without-at");
  // The code is looked up under the address it was mailed to, not the one now in the field. The
  // spaces around it must be trimmed for the reset below to succeed.
  Type(page_, "forgotPasswordPage.code", QString::fromStdString(" " + CodeOf(*mail, "reset@example.test") + " "));
  Type(page_, "forgotPasswordPage.password", "new-password ");
  Find<QPushButton>(page_, "forgotPasswordPage.reset")->click();
  // The reset stops at the address field and no request leaves, so the same code is still good for
  // the second try.
  EXPECT_FALSE(page_->resetting());
  EXPECT_EQ(Find<FormField>(page_, "forgotPasswordPage.email")->errorText(), "Not a valid email");

  Type(page_, "forgotPasswordPage.email", "reset@example.test");
  Find<QPushButton>(page_, "forgotPasswordPage.reset")->click();
  EXPECT_TRUE(page_->resetting());
  // Success pops the page, so the test waits for an empty stack. If the reset fails the page stays
  // there and its error message is printed.
  ASSERT_TRUE(Until([this] { return stack_->depth() == 0; })) << page_->errorCard()->message().toStdString();
  EXPECT_EQ(Notice(), "Password changed. Sign in with your new password.");
  // The password was sent untrimmed.
  EXPECT_TRUE(services::WaitResult(auth_->login("reset@example.test", "new-password ")).ok());
}

TEST_F(ForgotPasswordTest, AServiceThatIsDownCannotBeReached) {
  // The rebuild comes before `Open` because the page is handed the service that `auth_` points at
  // when it is made.
  Build("http://127.0.0.1:1");
  Open();
  Type(page_, "forgotPasswordPage.email", "down@example.test");
  Find<QPushButton>(page_, "forgotPasswordPage.sendCode")->click();
  ASSERT_TRUE(Settled());
  EXPECT_EQ(page_->errorCard()->message(), "Could not reach the server");
  EXPECT_EQ(page_->errorCard()->hint(), "check your network connection and try again");
}

class ChangePasswordTest : public AccountTest {
 protected:
  // A failed ASSERT in this helper, or in `OpenDialog`, ends only the helper. The failure is
  // recorded, but the calling test goes on.
  void SignIn(const std::string& email, const std::string& password) {
    Seed(email, password);
    ASSERT_TRUE(services::WaitResult(auth_->login(email, password)).ok());
  }
  void OpenDialog() {
    Mount(new QWidget);
    // `Ask` returns at once with an answer that arrives later. The dialog itself is not returned,
    // so it is looked up among the children of `root_`.
    answer_ = ChangePasswordDialog::Ask(root_.get(), *auth_, *texts_);
    dialog_ = root_->findChild<ChangePasswordDialog*>();
    ASSERT_NE(dialog_, nullptr);
  }
  void Fill(const QString& current, const QString& next) {
    Type(dialog_, "changePasswordDialog.current", current);
    Type(dialog_, "changePasswordDialog.new", next);
  }
  bool Settled() {
    return Until([this] { return dialog_.isNull() || !dialog_->busy(); });
  }

  // Holds a finished answer of none until `OpenDialog` replaces it, so it cannot be mistaken for a
  // change (true) or a cancel (false).
  util::Pending<std::optional<bool>> answer_ = util::Pending<std::optional<bool>>::Ready(std::nullopt);
  QPointer<ChangePasswordDialog> dialog_;
};

TEST_F(ChangePasswordTest, SevenCharactersAreRefusedAndEightAccepted) {
  SignIn("change@example.test", "old-password");
  OpenDialog();
  Fill("old-password", "1234567");
  Find<QPushButton>(dialog_, "changePasswordDialog.submit")->click();
  EXPECT_FALSE(dialog_->busy());
  EXPECT_EQ(Find<FormField>(dialog_, "changePasswordDialog.new")->errorText(), "At least 8 characters");
  // The new password now has the eight characters it needs, so the empty current password is the
  // only thing left to refuse.
  Fill("", "12345678");
  Find<QPushButton>(dialog_, "changePasswordDialog.submit")->click();
  EXPECT_EQ(Find<FormField>(dialog_, "changePasswordDialog.current")->errorText(), "Enter your current password");

  Fill("old-password", "12345678");
  QLineEdit* next = Find<FormField>(dialog_, "changePasswordDialog.new")->edit();
  emit next->returnPressed();
  ASSERT_TRUE(dialog_->busy());
  // No second request while the first runs.
  emit next->returnPressed();
  Find<QPushButton>(dialog_, "changePasswordDialog.submit")->click();
  // The outer optional is empty when no answer came in time. After that check `**answer` unwraps
  // first the optional and then the result, which leaves the dialog's own answer.
  std::optional<halvern::Result<std::optional<bool>>> answer = util::WaitFor(answer_);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(**answer, std::optional<bool>(true));
  EXPECT_TRUE(services::WaitResult(auth_->login("change@example.test", "12345678")).ok());
}

TEST_F(ChangePasswordTest, RefusalsStayInTheDialog) {
  SignIn("spaces@example.test", "old-password");
  OpenDialog();
  // Three spaces are not an empty field, so they pass the local check and reach the service
  // unchanged, unlike the empty string in the test above.
  Fill("   ", "a-new-password");
  Find<QPushButton>(dialog_, "changePasswordDialog.submit")->click();
  ASSERT_TRUE(dialog_->busy());
  ASSERT_TRUE(Settled());
  EXPECT_EQ(dialog_->errorText(), "Current password is incorrect");
  // The caller is still waiting: a refusal neither closes the dialog nor answers for it.
  EXPECT_FALSE(answer_.done());

  // A Google-made account has no password.
  svc_->Admin("POST", "/admin/faults", R"({"path":"/oauth/consent","fault":"approve-as","email":"g-made@example.test"})");
  // This replaces the session underneath the open dialog. The dialog uses the same `auth_`, so its
  // next submit, with the fields as they were, is made for the Google account.
  ASSERT_TRUE(services::WaitResult(auth_->signInWithGoogle()).ok());
  Find<QPushButton>(dialog_, "changePasswordDialog.submit")->click();
  // Checked before the answer arrives: starting a new request already clears the previous error.
  EXPECT_EQ(dialog_->errorText(), "");
  ASSERT_TRUE(Settled());
  EXPECT_EQ(dialog_->errorText(), "This account has no password to change");

  Find<QPushButton>(dialog_, "changePasswordDialog.cancel")->click();
  std::optional<halvern::Result<std::optional<bool>>> answer = util::WaitFor(answer_);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(**answer, std::optional<bool>(false));
  EXPECT_EQ(Notice(), "");
}

TEST_F(ChangePasswordTest, NoAnswerReadsAsANetworkError) {
  Build("http://127.0.0.1:1");
  // No sign-in is possible with the service down, so a made-up token stands for the session.
  api_->setToken("some-token");
  OpenDialog();
  Fill("old-password", "a-new-password");
  Find<QPushButton>(dialog_, "changePasswordDialog.submit")->click();
  ASSERT_TRUE(Settled());
  EXPECT_EQ(dialog_->errorText(), "network error");
}

}  // namespace
}  // namespace velmora::ui
