#include "app/ui/account/forgot_password_page.h"

#include <QLabel>
#include <QVBoxLayout>

#include <string>

#include "app/ui/kit/app_style.h"
#include "app/ui/kit/find_scope.h"
#include "app/ui/kit/icons.h"
#include "app/ui/kit/kit_labels.h"
#include "app/ui/kit/notice_host.h"
#include "app/ui/kit/page_stack.h"
#include "app/ui/kit/text_theme.h"

namespace velmora::ui {
namespace {

constexpr char kForgotComponent[] = "forgot_password";
constexpr auto kLockReset = static_cast<kit::Icon>(0xeade);
constexpr auto kMailOutline = static_cast<kit::Icon>(0xe0e1);

void PopPage(QWidget* page) {
  if (auto* stack = kit::FindScope<kit::PageStack>(page)) stack->Pop();
}

}  // namespace

ForgotPasswordPage::ForgotPasswordPage(services::AuthService& auth, util::UiClock& clock,
                                       const l10n::AppLocalizations& texts, QWidget* parent)
    : QWidget(parent), auth_(auth), texts_(texts) {
  const l10n::AppLocalizations& t = texts_;
  const kit::TextTheme text = kit::AppTextTheme();
  setObjectName("forgotPasswordPage");
  countdown_ = new ResendCountdown(clock, this);
  connect(countdown_, &ResendCountdown::changed, this, &ForgotPasswordPage::Render);

  auto* page = new QVBoxLayout(this);
  page->setContentsMargins(0, 0, 0, 0);
  page->addWidget(NewCloseBar(t.loginBackTooltip(), "forgotPasswordPage.close", [this] { PopPage(this); }));
  QVBoxLayout* column = AddCenteredColumn(page, 380, 24);

  auto* icon = new QLabel;
  icon->setPixmap(kit::IconPixmap(kLockReset, QColor(kit::CurrentRoles().primary), 40));
  column->addWidget(icon);
  column->addSpacing(8);
  column->addWidget(kit::NewTextLabel(t.forgotPasswordTitle(), *text.headlineMedium, kit::kOnSurface));
  column->addSpacing(4);
  QLabel* subtitle = kit::NewTextLabel(t.forgotPasswordSubtitle(), *text.bodyMedium, kit::kOnSurfaceVariant);
  subtitle->setWordWrap(true);
  column->addWidget(subtitle);
  column->addSpacing(32);

  email_ = new FormField(t.accountClaimEmailLabel(), EmailRule(t));
  email_->setObjectName("forgotPasswordPage.email");
  email_->edit()->setInputMethodHints(Qt::ImhEmailCharactersOnly | Qt::ImhNoPredictiveText);
  column->addWidget(email_);
  column->addSpacing(12);
  sendCode_ = new BusyButton(t.loginSendCode());
  sendCode_->setObjectName("forgotPasswordPage.sendCode");
  sendCode_->setProperty(kit::kKindProperty, "outlined");
  sendCode_->setIcon(kit::MakeIcon(kMailOutline, QColor(kit::CurrentRoles().primary), 18));
  column->addWidget(sendCode_);

  sentPart_ = new QWidget;
  auto* sent = new QVBoxLayout(sentPart_);
  sent->setContentsMargins(0, 12, 0, 0);
  sent->setSpacing(0);
  QLabel* note = kit::NewTextLabel(t.loginCodeSent(), *text.bodySmall, kit::kOnSurfaceVariant);
  note->setWordWrap(true);
  sent->addWidget(note);
  sent->addSpacing(16);
  code_ = new FormField(t.loginCodeLabel(), CodeRule(t));
  code_->setObjectName("forgotPasswordPage.code");
  code_->edit()->setPlaceholderText(t.loginCodeHint());
  code_->edit()->setInputMethodHints(Qt::ImhDigitsOnly);
  sent->addWidget(code_);
  sent->addSpacing(12);
  password_ = new FormField(t.forgotPasswordNewPassword(), NewPasswordRule(t));
  password_->setObjectName("forgotPasswordPage.password");
  password_->edit()->setEchoMode(QLineEdit::Password);
  sent->addWidget(password_);
  column->addWidget(sentPart_);

  error_ = new ErrorCard;
  error_->setObjectName("forgotPasswordPage.errorCard");
  column->addSpacing(16);
  column->addWidget(error_);

  reset_ = new BusyButton(t.forgotPasswordTitle());
  reset_->setObjectName("forgotPasswordPage.reset");
  reset_->setProperty(kit::kKindProperty, "filled");
  reset_->setMinimumHeight(44);
  column->addSpacing(20);
  column->addWidget(reset_);
  column->addStretch(1);

  connect(sendCode_, &QPushButton::clicked, this, &ForgotPasswordPage::SendCode);
  connect(email_->edit(), &QLineEdit::returnPressed, this, &ForgotPasswordPage::SendCode);
  connect(code_->edit(), &QLineEdit::returnPressed, password_->edit(), qOverload<>(&QWidget::setFocus));
  connect(password_->edit(), &QLineEdit::returnPressed, this, [this] {
    if (!resetting_) Reset();
  });
  connect(reset_, &QPushButton::clicked, this, &ForgotPasswordPage::Reset);
  Render();
}

void ForgotPasswordPage::Render() {
  if (!sendCode_->busy()) {
    sendCode_->setText(countdown_->left() > 0 ? texts_.sendCodeCooldown(countdown_->left())
                       : codeSent_            ? texts_.forgotPasswordResend()
                                              : texts_.loginSendCode());
  }
  sendCode_->setBusy(sending_);
  sendCode_->setActive(!resetting_ && countdown_->left() == 0);
  sentPart_->setVisible(codeSent_);
  reset_->setVisible(codeSent_);
  reset_->setBusy(resetting_);
  reset_->setActive(!sending_);
}

void ForgotPasswordPage::Fail(const char* action, const halvern::Error& error) {
  LogFailure(kForgotComponent, action, error);
  error_->Show(FailureTexts(error, texts_, texts_.loginNetworkErrorMessage(), texts_.loginNetworkErrorHint()));
}

// The address is not validated here: the service's refusal of an empty
// one is what the user sees.
void ForgotPasswordPage::SendCode() {
  if (sending_ || countdown_->left() > 0) return;
  sending_ = true;
  error_->hide();
  Render();
  auth_.sendCode(email_->text().trimmed().toStdString(), "reset", LanguageSubtag(texts_))
      .Then(this, [this](halvern::Result<util::Unit> sent) {
        sending_ = false;
        if (sent.ok()) {
          codeSent_ = true;
          countdown_->Start();
        } else {
          Fail("_sendCode", sent.error());
        }
        Render();
      });
}

void ForgotPasswordPage::Reset() {
  if (resetting_ || sending_) return;
  const bool emailOk = email_->Validate();
  const bool codeOk = code_->Validate();
  const bool passwordOk = password_->Validate();
  if (!emailOk || !codeOk || !passwordOk) return;
  resetting_ = true;
  error_->hide();
  Render();
  auth_.resetPassword(email_->text().trimmed().toStdString(), code_->text().trimmed().toStdString(),
                      password_->text().toStdString())
      .Then(this, [this](halvern::Result<util::Unit> done) {
        resetting_ = false;
        if (!done.ok()) {
          Fail("_reset", done.error());
          Render();
          return;
        }
        Render();
        kit::showInfoSnackBar(this, texts_.forgotPasswordSuccess());
        PopPage(this);
      });
}

}  // namespace velmora::ui
