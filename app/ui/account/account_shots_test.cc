// Screenshots of the account screens in each state, at the narrow and the
// wide window size, light and dark, English and Chinese.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/services/api_error.h"
#include "app/ui/account/account_menu.h"
#include "app/ui/account/account_test_util.h"
#include "app/ui/account/change_password_dialog.h"
#include "app/ui/account/forgot_password_page.h"
#include "app/ui/account/login_page.h"
#include "app/ui/account/user_page.h"
#include "app/ui/kit/screenshot_test_util.h"

namespace velmora::ui {
namespace {

using kit::Brightness;

struct Size {
  int w, h;
};
// The narrow size lies below the menu's 520 limit and gives the sheet; the wide one gives the
// popover.
constexpr Size kSizes[] = {{365, 480}, {760, 620}};

// Any name other than the two known ones, such as "unauthed", gives an account with no user. The
// operations are left empty, so a shot must not press anything that would call them.
VelmoraAuth Account(const char* state) {
  const std::string s = state;
  if (s == "signedIn") return {.user = services::AuthUser{7, "ana@example.test", false, ""}, .signedIn = true};
  if (s == "guest") return {.user = services::AuthUser{9, "", true, ""}, .signedIn = true, .isGuest = true};
  return {};
}

class AccountShotsTest : public AccountTest {
 protected:
  // A window root of the shot's size with `page` on its stack.
  QWidget* Window(const kit::ShotSetup& setup, QWidget* page, const VelmoraAuth& auth, Size size) {
    // Runs before the root is shown: the attribute that keeps the window off the screen has to be
    // set by then, and the shot's size replaces Mount's default. The account goes on the root, so
    // pages pushed later find it too.
    Mount(page, [&](QWidget* root) {
      root->setAttribute(Qt::WA_DontShowOnScreen);
      setup.Install(root);
      root->resize(size.w, size.h);
      AuthScope::Publish(root, auth);
    });
    return root_.get();
  }
};

TEST_F(AccountShotsTest, EveryScreenAndState) {
  halvern::svc::SvcProgram* mail = MailSvc();
  ASSERT_NE(mail, nullptr);
  // Numbers the addresses, so each forgot-password shot asks for a code for a different one: shot0
  // for the first combination, then shot1 and so on.
  int run = 0;
  for (Brightness b : {Brightness::kLight, Brightness::kDark}) {
    for (const char* lang : {"en", "zh"}) {
      const kit::ShotSetup setup(b, lang);
      const l10n::AppLocalizations& t = setup.texts();
      for (Size size : kSizes) {
        auto name = [&](const char* screen, std::string state) {
          return kit::ShotName{screen, QString::fromStdString(state), size.w, size.h, b, lang};
        };
        // Login, both modes, with an error and busy.
        for (bool registerForm : {false, true}) {
          const std::string mode = registerForm ? "register" : "signin";
          auto* page = new LoginPage({*auth_, *prefs_, clock_, t, [] {}, registerForm});
          Window(setup, page, {}, size);
          // The failure is made by hand and shown directly, so this shot needs no answer from the
          // service.
          page->errorCard()->Show(FailureTexts(services::MakeApiException(401, "INVALID_CREDENTIALS", "x"), t,
                                               QString(), QString()));
          (void)kit::TakeShot(*root_, name("login", mode + "-error"));
          // The busy state is set on the button alone; the error card is hidden next so that it
          // does not appear in the second shot.
          page->findChild<BusyButton*>("loginPage.submit")->setBusy(true);
          page->errorCard()->hide();
          (void)kit::TakeShot(*root_, name("login", mode + "-busy"));
        }
        // Forgot password after sending a code, then with an error.
        Build("http://" + mail->http);
        // Created after the services were rebuilt against the mailing service, because the page
        // refers to the current auth_ and a rebuild replaces it.
        auto* forgot = new ForgotPasswordPage(*auth_, clock_, t);
        Window(setup, new QWidget, {}, size);
        (void)stack_->Push(forgot);
        Type(forgot, "forgotPasswordPage.email", QString("shot%1@example.test").arg(run++));
        Find<QPushButton>(forgot, "forgotPasswordPage.sendCode")->click();
        // Either outcome ends the wait, so a refused request does not run into the time limit.
        // isVisibleTo looks at the card relative to the page, whether or not the window itself is
        // visible.
        ASSERT_TRUE(Until([&] { return forgot->codeSent() || forgot->errorCard()->isVisibleTo(forgot); }));
        (void)kit::TakeShot(*root_, name("forgot", "sent"));
        forgot->errorCard()->Show(
            FailureTexts(services::MakeApiException(400, "INVALID_CODE", "x"), t, QString(), QString()));
        (void)kit::TakeShot(*root_, name("forgot", "error"));
        // Returns to the ordinary service. Build drops the window first, so the forgot-password
        // page is gone before the auth service it uses.
        Build("http://" + svc_->http);

        // The account page and the menu in the three account states.
        for (const char* state : {"signedIn", "guest", "unauthed"}) {
          Window(setup, new QWidget, Account(state), size);
          (void)stack_->Push(new UserPage(t));
          (void)kit::TakeShot(*root_, name("account", state));

          auto* home = new QWidget;
          // Given its parent at once but opened only after Window has mounted and sized the home
          // page, since the window's width decides between popover and sheet.
          auto* button = new AccountMenuButton({*auth_, t, [] { return QString("my-box"); }}, false, nullptr, home);
          button->move(16, size.h - 64);
          Window(setup, home, Account(state), size);
          root_->show();
          button->click();
          util::RunQueued();
          (void)kit::TakeShot(*root_, name("menu", state + std::string(size.w >= 520 ? "-popover" : "-sheet")));
        }
      }
      // The change-password dialog with an error, at its own size.
      Window(setup, new QWidget, Account("signedIn"), {760, 620});
      auto* dialog = new ChangePasswordDialog(*auth_, t, root_.get());
      // Nobody has logged in on the rebuilt auth service and the password is made up, so the
      // request ends in the error that the shot is meant to show.
      Type(dialog, "changePasswordDialog.current", "wrong-one");
      Type(dialog, "changePasswordDialog.new", "new-password");
      Find<QPushButton>(dialog, "changePasswordDialog.submit")->click();
      // Submitting sets busy before the click returns, so busy() turning false means that the
      // answer was handled and the error box filled.
      ASSERT_TRUE(Until([&] { return !dialog->busy(); }));
      (void)kit::TakeShot(*dialog, {"change-password", "error", 420, 340, b, lang});
      delete dialog;
    }
  }
}

}  // namespace
}  // namespace velmora::ui
