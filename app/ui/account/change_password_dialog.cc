/*
 * Asks for the current and the new password and has the auth service change it. Ask opens the
 * dialog and turns the way it closes into a pending answer; Submit checks the fields, locks the
 * buttons while the request runs, then accepts or shows the error and lets the user try again.
 * `busy_` keeps a second request from starting, and `cancelled_` tells the cancel button from
 * other ways of closing.
 */
#include "app/ui/account/change_password_dialog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "app/services/api_error.h"
#include "app/ui/kit/app_style.h"
#include "app/ui/kit/kit_labels.h"
#include "app/ui/kit/text_theme.h"

namespace velmora::ui {

ChangePasswordDialog::ChangePasswordDialog(services::AuthService& auth, const l10n::AppLocalizations& texts,
                                           QWidget* parent)
    : QDialog(parent), auth_(auth), texts_(texts) {
  const kit::TextTheme text = kit::AppTextTheme();
  setObjectName("changePasswordDialog");
  setWindowTitle(texts.changePasswordTitle());
  setMinimumWidth(320);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(24, 24, 24, 20);
  column->setSpacing(0);
  column->addWidget(kit::NewTextLabel(texts.changePasswordTitle(), *text.titleLarge, kit::kOnSurface));
  column->addSpacing(16);
  // The message is copied into the rule, which therefore does not depend on `texts` later.
  current_ = new FormField(texts.changePasswordOldLabel(), [required = texts.changePasswordOldRequired()](
                                                               const QString& v) -> std::optional<QString> {
    if (v.isEmpty()) return required;
    return std::nullopt;
  });
  current_->setObjectName("changePasswordDialog.current");
  current_->edit()->setEchoMode(QLineEdit::Password);
  column->addWidget(current_);
  column->addSpacing(12);
  next_ = new FormField(texts.forgotPasswordNewPassword(), NewPasswordRule(texts));
  next_->setObjectName("changePasswordDialog.new");
  next_->edit()->setEchoMode(QLineEdit::Password);
  column->addWidget(next_);

  auto* box = new QFrame;
  box->setObjectName("changePasswordDialog.errorBox");
  box->setProperty(kit::kRoleProperty, "notice-error");
  auto* boxLayout = new QVBoxLayout(box);
  boxLayout->setContentsMargins(12, 10, 12, 12);
  // The label stays inside the box, and showing or hiding the box is what says whether there is an
  // error.
  error_ = kit::NewTextLabel(QString(), *text.bodyMedium, kit::kOnErrorContainer);
  error_->setWordWrap(true);
  boxLayout->addWidget(error_);
  column->addSpacing(12);
  column->addWidget(box);
  box->hide();
  column->addSpacing(20);

  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  cancel_ = new QPushButton(texts.actionCancel());
  cancel_->setObjectName("changePasswordDialog.cancel");
  cancel_->setProperty(kit::kKindProperty, "text");
  submit_ = new BusyButton(texts.changePasswordSubmit());
  submit_->setObjectName("changePasswordDialog.submit");
  submit_->setProperty(kit::kKindProperty, "filled");
  buttons->addWidget(cancel_);
  buttons->addWidget(submit_);
  column->addLayout(buttons);

  // setFocus is overloaded, and qOverload<> picks the form without arguments.
  connect(current_->edit(), &QLineEdit::returnPressed, next_->edit(), qOverload<>(&QWidget::setFocus));
  connect(next_->edit(), &QLineEdit::returnPressed, this, [this] {
    if (!busy_) Submit();
  });
  connect(submit_, &QPushButton::clicked, this, &ChangePasswordDialog::Submit);
  connect(cancel_, &QPushButton::clicked, this, [this] {
    // Set before reject(), which emits `finished`: the handler in Ask reads the flag at that
    // moment. Escape rejects without coming through here.
    cancelled_ = true;
    reject();
  });
}

// isHidden asks about the box itself, so the text is reported even while the dialog is not on
// screen.
QString ChangePasswordDialog::errorText() const { return error_->parentWidget()->isHidden() ? QString() : error_->text(); }

void ChangePasswordDialog::Submit() {
  if (busy_) return;
  // Both fields are validated before either result is tested, so both can show their message at
  // once; a short-circuit would leave the second unchecked.
  const bool currentOk = current_->Validate();
  const bool nextOk = next_->Validate();
  if (!currentOk || !nextOk) return;
  busy_ = true;
  // An error from the previous try must not stay up while the new request runs.
  error_->parentWidget()->hide();
  submit_->setBusy(true);
  cancel_->setEnabled(false);
  auth_.changePassword(current_->text().toStdString(), next_->text().toStdString())
      .Then(this, [this](halvern::Result<util::Unit> done) {
        // Unlocked on both outcomes and before accept(), so a failed try leaves the dialog ready
        // for another.
        busy_ = false;
        submit_->setBusy(false);
        cancel_->setEnabled(true);
        if (done.ok()) {
          accept();
          return;
        }
        // The fixed texts of a request that got no answer, as the service
        // client would have said them.
        const ShownFailure shown = FailureTexts(done.error(), texts_, QStringLiteral("network error"),
                                                QStringLiteral("check your connection and try again"));
        error_->setText(shown.message);
        error_->parentWidget()->show();
      });
}

// Gives true once the password is changed, false for the cancel button and nullopt when the dialog
// is closed another way. The dialog deletes itself on closing, so the answer is taken in
// `finished`, while `cancelled_` can still be read.
util::Pending<std::optional<bool>> ChangePasswordDialog::Ask(QWidget* parent, services::AuthService& auth,
                                                             const l10n::AppLocalizations& texts) {
  auto* dialog = new ChangePasswordDialog(auth, texts, parent);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowModality(Qt::WindowModal);
  util::Completer<std::optional<bool>> complete;
  connect(dialog, &QDialog::finished, dialog, [dialog, complete](int code) {
    if (code == QDialog::Accepted) {
      complete(std::optional<bool>(true));
    } else {
      complete(dialog->cancelled_ ? std::optional<bool>(false) : std::nullopt);
    }
  });
  // open() returns at once, unlike exec(), so the caller gets the pending answer while the dialog
  // is still up.
  dialog->open();
  return complete.pending();
}

}  // namespace velmora::ui
