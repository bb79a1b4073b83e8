#include "app/ui/account/login_page.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPixmap>
#include <QVBoxLayout>

#include <string>
#include <utility>

#include "app/services/api_error.h"
#include "app/services/google_oauth.h"
#include "app/ui/account/forgot_password_page.h"
#include "app/ui/kit/app_style.h"
#include "app/ui/kit/find_scope.h"
#include "app/ui/kit/icons.h"
#include "app/ui/kit/kit_labels.h"
#include "app/ui/kit/notice_host.h"
#include "app/ui/kit/page_stack.h"
#include "app/ui/kit/text_theme.h"
#include "app/util/logger.h"

namespace velmora::ui {
namespace {

constexpr char kLoginComponent[] = "login_page";

QPushButton* NewLink(const QString& label, const QString& name) {
  auto* link = new QPushButton(label);
  link->setObjectName(name);
  link->setProperty(kit::kKindProperty, "text");
  return link;
}

// The "G" mark of the Google button, drawn as a bold letter.
QIcon GoogleMark() {
  QPixmap mark(36, 36);
  mark.setDevicePixelRatio(2);
  mark.fill(Qt::transparent);
  QPainter p(&mark);
  p.setRenderHint(QPainter::Antialiasing);
  QFont font = p.font();
  font.setPixelSize(16);
  font.setBold(true);
  p.setFont(font);
  p.setPen(QColor(0xFF4285F4));
  p.drawText(QRect(0, 0, 18, 18), Qt::AlignCenter, QStringLiteral("G"));
  return QIcon(mark);
}

}  // namespace

LoginPage::LoginPage(LoginPageDeps deps, QWidget* parent)
    : QWidget(parent), d_(std::move(deps)), register_(d_.initialRegister) {
  const l10n::AppLocalizations& t = d_.texts;
  const kit::TextTheme text = kit::AppTextTheme();
  setObjectName("loginPage");
  countdown_ = new ResendCountdown(d_.clock, this);
  connect(countdown_, &ResendCountdown::changed, this, &LoginPage::Render);

  auto* page = new QVBoxLayout(this);
  page->setContentsMargins(0, 0, 0, 0);
  page->addWidget(NewCloseBar(t.loginBackTooltip(), "loginPage.close", [this] { emit closeRequested(); }));
  QVBoxLayout* column = AddCenteredColumn(page, 380, 24);

  auto* brand = new QHBoxLayout;
  auto* hub = new QLabel;
  hub->setPixmap(kit::IconPixmap(kit::Icon::kHub, QColor(kit::CurrentRoles().primary), 28));
  brand->addWidget(hub);
  QFont titleFont = *text.titleLarge;
  titleFont.setBold(true);
  brand->addWidget(kit::NewTextLabel(t.appTitle(), titleFont, kit::kOnSurface), 1);
  column->addLayout(brand);
  column->addSpacing(4);
  column->addWidget(kit::NewTextLabel(t.loginSubtitle(), *text.bodyMedium, kit::kOnSurfaceVariant));
  column->addSpacing(24);
  heading_ = kit::NewTextLabel(QString(), *text.headlineSmall, kit::kOnSurface);
  heading_->setObjectName("loginPage.heading");
  column->addWidget(heading_);
  column->addSpacing(16);

  email_ = new FormField(t.accountClaimEmailLabel(), EmailRule(t));
  email_->setObjectName("loginPage.email");
  email_->edit()->setInputMethodHints(Qt::ImhEmailCharactersOnly | Qt::ImhNoPredictiveText);
  if (!register_) email_->edit()->setText(QString::fromStdString(d_.prefs.lastLoginEmail()));
  column->addWidget(email_);
  column->addSpacing(12);

  codeRow_ = new QWidget;
  codeRow_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  auto* codeLine = new QHBoxLayout(codeRow_);
  codeLine->setContentsMargins(0, 0, 0, 12);
  code_ = new FormField(t.loginCodeLabel(), CodeRule(t));
  code_->setObjectName("loginPage.code");
  code_->edit()->setPlaceholderText(t.loginCodeHint());
  code_->edit()->setInputMethodHints(Qt::ImhDigitsOnly);
  codeLine->addWidget(code_, 1);
  sendCode_ = new BusyButton(t.loginSendCode());
  sendCode_->setObjectName("loginPage.sendCode");
  sendCode_->setProperty(kit::kKindProperty, "outlined");
  codeLine->addWidget(sendCode_, 0, Qt::AlignBottom);
  column->addWidget(codeRow_);

  password_ = new FormField(t.loginPasswordLabel(), NewPasswordRule(t));
  password_->setObjectName("loginPage.password");
  password_->MakePasswordField(t.loginShowPasswordTooltip(), t.loginHidePasswordTooltip());
  column->addWidget(password_);
  forgot_ = NewLink(t.loginForgotPassword(), "loginPage.forgot");
  column->addWidget(forgot_, 0, Qt::AlignRight);
  column->addSpacing(8);

  error_ = new ErrorCard;
  error_->setObjectName("loginPage.errorCard");
  column->addWidget(error_);
  column->addSpacing(16);

  submit_ = new BusyButton(QString());
  submit_->setObjectName("loginPage.submit");
  submit_->setProperty(kit::kKindProperty, "filled");
  submit_->setMinimumHeight(44);
  column->addWidget(submit_);
  column->addSpacing(12);
  google_ = new QPushButton(GoogleMark(), t.loginWithGoogle());
  google_->setObjectName("loginPage.google");
  google_->setProperty(kit::kKindProperty, "outlined");
  google_->setMinimumHeight(44);
  column->addWidget(google_);
  column->addSpacing(12);

  auto* divider = new QHBoxLayout;
  for (int side = 0; side < 2; ++side) {
    auto* line = new QFrame;
    line->setProperty(kit::kRoleProperty, "divider");
    line->setFixedHeight(1);
    divider->addWidget(line, 1);
    if (side == 0) divider->addWidget(kit::NewTextLabel(t.loginOrDivider(), *text.bodySmall, kit::kOnSurfaceVariant));
  }
  column->addLayout(divider);
  modeSwitch_ = NewLink(QString(), "loginPage.modeSwitch");
  column->addWidget(modeSwitch_, 0, Qt::AlignHCenter);
  guest_ = NewLink(t.loginContinueAsGuest(), "loginPage.guest");
  column->addWidget(guest_, 0, Qt::AlignHCenter);
  column->addStretch(1);

  connect(submit_, &QPushButton::clicked, this, &LoginPage::Submit);
  connect(password_->edit(), &QLineEdit::returnPressed, this, [this] {
    if (!busy_) Submit();
  });
  connect(email_->edit(), &QLineEdit::returnPressed, password_->edit(), qOverload<>(&QWidget::setFocus));
  connect(code_->edit(), &QLineEdit::returnPressed, password_->edit(), qOverload<>(&QWidget::setFocus));
  connect(sendCode_, &QPushButton::clicked, this, &LoginPage::SendCode);
  connect(google_, &QPushButton::clicked, this, &LoginPage::SignInWithGoogle);
  connect(guest_, &QPushButton::clicked, this, &LoginPage::ContinueAsGuest);
  connect(forgot_, &QPushButton::clicked, this, &LoginPage::OpenForgotPassword);
  connect(modeSwitch_, &QPushButton::clicked, this, &LoginPage::ToggleMode);
  Render();
}

void LoginPage::Render() {
  const l10n::AppLocalizations& t = d_.texts;
  heading_->setText(register_ ? t.loginHeadingRegister() : t.loginHeadingSignIn());
  codeRow_->setVisible(register_);
  forgot_->setVisible(!register_);
  if (!submit_->busy()) submit_->setText(register_ ? t.loginSubmitRegister() : t.loginHeadingSignIn());
  modeSwitch_->setText(register_ ? t.loginToggleToSignIn() : t.loginToggleToRegister());
  if (!sendCode_->busy()) {
    sendCode_->setText(countdown_->left() > 0 ? t.sendCodeCooldown(countdown_->left()) : t.loginSendCode());
  }
  submit_->setBusy(busy_);
  sendCode_->setBusy(sending_);
  sendCode_->setActive(!busy_ && countdown_->left() == 0);
  for (QPushButton* b : {google_, modeSwitch_, guest_, forgot_}) b->setEnabled(!busy_);
}

void LoginPage::Begin(bool* flag) {
  *flag = true;
  error_->hide();
  Render();
}

void LoginPage::End(bool* flag) {
  *flag = false;
  Render();
}

void LoginPage::Fail(const char* action, const halvern::Error& error) {
  LogFailure(kLoginComponent, action, error);
  error_->Show(FailureTexts(error, d_.texts, d_.texts.loginNetworkErrorMessage(), d_.texts.loginNetworkErrorHint()));
}

void LoginPage::Submit() {
  if (busy_) return;
  const bool emailOk = email_->Validate();
  const bool codeOk = !register_ || code_->Validate();
  const bool passwordOk = password_->Validate();
  if (!emailOk || !codeOk || !passwordOk) return;
  const std::string email = email_->text().trimmed().toStdString();
  const std::string password = password_->text().toStdString();
  Begin(&busy_);
  util::Pending<services::AuthUser> signIn =
      register_ ? d_.auth.registerAccount(email, password, code_->text().trimmed().toStdString())
                : d_.auth.login(email, password);
  signIn.Then(this, [this, email](halvern::Result<services::AuthUser> user) {
    if (!user.ok()) {
      Fail("_submit", user.error());
      End(&busy_);
      return;
    }
    End(&busy_);
    (void)d_.prefs.setLastLoginEmail(email);
    if (d_.onSignedIn) d_.onSignedIn();
  });
}

void LoginPage::ContinueAsGuest() {
  if (busy_) return;
  Begin(&busy_);
  d_.auth.loginAsGuest().Then(this, [this](halvern::Result<services::AuthUser> user) {
    End(&busy_);
    if (!user.ok()) {
      Fail("_continueAsGuest", user.error());
      return;
    }
    kit::showInfoSnackBar(this, user->isGuest ? d_.texts.loginSignedInAsGuest(static_cast<int>(user->id))
                                              : d_.texts.loginSignedInAs(QString::fromStdString(user->email)));
    if (d_.onSignedIn) d_.onSignedIn();
  });
}

void LoginPage::SignInWithGoogle() {
  if (busy_) return;
  Begin(&busy_);
  d_.auth.signInWithGoogle().Then(this, [this](halvern::Result<services::AuthUser> user) {
    End(&busy_);
    if (user.ok()) {
      if (d_.onSignedIn) d_.onSignedIn();
      return;
    }
    if (const auto* oauth = halvern::As<services::GoogleOAuthException>(user.error())) {
      util::DebugLine(kLoginComponent, "_signInWithGoogle GoogleOAuthException: code=" + oauth->code +
                                      " message=" + oauth->message);
      if (oauth->code == "canceled") return;
      error_->Show({QString::fromStdString(oauth->message), QString()});
      return;
    }
    Fail("_signInWithGoogle", user.error());
  });
}

void LoginPage::SendCode() {
  if (busy_ || sending_ || countdown_->left() > 0) return;
  if (!email_->Validate()) return;
  Begin(&sending_);
  d_.auth.sendCode(email_->text().trimmed().toStdString(), "register", LanguageSubtag(d_.texts))
      .Then(this, [this](halvern::Result<util::Unit> sent) {
        End(&sending_);
        if (!sent.ok()) {
          Fail("_sendCode", sent.error());
          return;
        }
        countdown_->Start();
        kit::showInfoSnackBar(this, d_.texts.loginCodeSent());
      });
}

void LoginPage::OpenForgotPassword() {
  if (busy_) return;
  if (auto* stack = kit::FindScope<kit::PageStack>(this)) {
    (void)stack->Push(new ForgotPasswordPage(d_.auth, d_.clock, d_.texts));
  }
}

void LoginPage::ToggleMode() {
  if (busy_) return;
  register_ = !register_;
  error_->hide();
  Render();
}

}  // namespace velmora::ui
