// File: app/ui/account/change_password_dialog.h
//
// The change-password dialog of the account menu: the current password and
// a new one. It answers true once the service has accepted the change,
// false on Cancel and none when it is closed otherwise; errors show inside
// it, and it stays open until it succeeds or is closed.
#pragma once

#include <QDialog>
#include <QPushButton>

#include <optional>

#include "app/l10n/app_localizations.h"
#include "app/services/auth_service.h"
#include "app/ui/account/form_parts.h"
#include "app/util/pending.h"

class QLabel;

namespace velmora::ui {

class ChangePasswordDialog final : public QDialog {
  Q_OBJECT

 public:
  // Opens the dialog window-modal over `parent`'s window.
  static util::Pending<std::optional<bool>> Ask(QWidget* parent, services::AuthService& auth,
                                                const l10n::AppLocalizations& texts);

  ChangePasswordDialog(services::AuthService& auth, const l10n::AppLocalizations& texts, QWidget* parent);

  bool busy() const { return busy_; }
  // The error box's text, empty while none is shown.
  QString errorText() const;

 private:
  void Submit();

  services::AuthService& auth_;
  const l10n::AppLocalizations& texts_;
  bool busy_ = false;
  bool cancelled_ = false;
  FormField* current_;
  FormField* next_;
  QLabel* error_;
  QPushButton* cancel_;
  BusyButton* submit_;

};

}  // namespace velmora::ui
