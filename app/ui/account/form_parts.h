// File: app/ui/account/form_parts.h
//
// What the sign-in, password-reset and change-password screens share: a
// text field with its validation line, a button that shows a spinner while
// its action runs, the error card of a refused request, the texts a failure
// is shown with, and the 60-second resend countdown of an e-mailed code.
#pragma once

#include <QFrame>
#include <QLineEdit>
#include <QPushButton>
#include <QString>
#include <QVariantAnimation>
#include <QWidget>

#include <functional>
#include <optional>
#include <string_view>

#include "app/l10n/app_localizations.h"
#include "app/util/ui_clock.h"
#include "base/error.h"

class QLabel;
class QVBoxLayout;

namespace velmora::ui {

// A labelled line edit; `Validate` runs its rule and shows the rule's
// answer under the field.
class FormField final : public QWidget {
  Q_OBJECT

 public:
  // The error text for a value, or none when it passes.
  using Rule = std::function<std::optional<QString>(const QString&)>;

  FormField(const QString& label, Rule rule, QWidget* parent = nullptr);

  QLineEdit* edit() const { return edit_; }
  QString text() const { return edit_->text(); }
  bool Validate();
  // The error shown, empty when none.
  QString errorText() const;
  // Hidden characters with an eye button that shows them.
  void MakePasswordField(const QString& showTooltip, const QString& hideTooltip);

 private:
  Rule rule_;
  QLineEdit* edit_;
  QLabel* error_;
};

// A button that, while busy, is disabled and draws a spinner for its label.
class BusyButton final : public QPushButton {
  Q_OBJECT

 public:
  explicit BusyButton(const QString& label, QWidget* parent = nullptr);
  void setBusy(bool busy);
  bool busy() const { return busy_; }
  // The label, also while the spinner stands for it.
  QString label() const { return busy_ ? label_ : text(); }
  // Enabled when `enabled` and not busy.
  void setActive(bool enabled) { setEnabled(enabled && !busy_); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  bool busy_ = false;
  QString label_;
  QVariantAnimation spin_;
};

// What a failed request is shown with.
struct ShownFailure {
  QString message;
  QString hint;  // empty: none
};

// An ApiException with the localised message and hint of its code, else its
// own; any other failure as the network error with the given texts.
ShownFailure FailureTexts(const halvern::Error& error, const l10n::AppLocalizations& texts,
                          const QString& networkMessage, const QString& networkHint);

// The debug lines of a failed action: "[component] action ApiException:
// status=.. code=.. message=.. hint=.." for a refusal, "... unexpected: .."
// for anything else (through the logger at error level).
void LogFailure(std::string_view component, std::string_view action, const halvern::Error& error);

// The error card: an error icon, the message and, when there is one, the
// hint, on the error-container colour.
class ErrorCard final : public QFrame {
  Q_OBJECT

 public:
  explicit ErrorCard(QWidget* parent = nullptr);
  void Show(const ShownFailure& failure);
  QString message() const;
  QString hint() const;

 private:
  QLabel* message_;
  QLabel* hint_;
};

// Seconds left before another code may be requested: 60 after Start, one
// less each second, then 0. It stops when destroyed with its screen.
class ResendCountdown final : public QObject {
  Q_OBJECT

 public:
  static constexpr int kSeconds = 60;

  ResendCountdown(util::UiClock& clock, QObject* parent);
  ~ResendCountdown() override;
  void Start();
  int left() const { return left_; }

 signals:
  void changed();

 private:
  void Tick();

  util::UiClock& clock_;
  util::UiClock::TimerId timer_ = 0;
  int left_ = 0;
};

// The field rules of the account screens: an e-mail must hold an "@"
// after trimming, a code six characters after trimming, a password at
// least 8 characters as typed.
FormField::Rule EmailRule(const l10n::AppLocalizations& texts);
FormField::Rule CodeRule(const l10n::AppLocalizations& texts);
FormField::Rule NewPasswordRule(const l10n::AppLocalizations& texts);

// The top bar of a full page: a close button with `tooltip`, named
// `objectName`, that runs `onClose`.
QWidget* NewCloseBar(const QString& tooltip, const QString& objectName, std::function<void()> onClose);

// The `lang` of a code request: the language subtag of the texts' locale.
std::string LanguageSubtag(const l10n::AppLocalizations& texts);

// Adds to `pageLayout` a scroll area holding a column at most `maxWidth`
// wide, centred at the top and padded by `padding`; the column's layout.
QVBoxLayout* AddCenteredColumn(QVBoxLayout* pageLayout, int maxWidth, int padding);

}  // namespace velmora::ui
