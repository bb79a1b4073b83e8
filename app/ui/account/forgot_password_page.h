// File: app/ui/account/forgot_password_page.h
//
// `ForgotPasswordPage`: sets a new password for an e-mail account with a
// six-digit code the service mails; no session is needed. The login page
// pushes it on the window's page stack; a successful reset pops it with a
// notice to sign in with the new password.
#pragma once

#include <QWidget>

#include "app/l10n/app_localizations.h"
#include "app/services/auth_service.h"
#include "app/ui/account/form_parts.h"
#include "app/util/ui_clock.h"

namespace velmora::ui {

class ForgotPasswordPage final : public QWidget {
  Q_OBJECT

 public:
  ForgotPasswordPage(services::AuthService& auth, util::UiClock& clock, const l10n::AppLocalizations& texts,
                     QWidget* parent = nullptr);

  bool sending() const { return sending_; }
  bool resetting() const { return resetting_; }
  bool codeSent() const { return codeSent_; }
  int countdown() const { return countdown_->left(); }
  ErrorCard* errorCard() const { return error_; }

 private:
  void SendCode();
  void Reset();
  void Fail(const char* action, const halvern::Error& error);
  void Render();

  services::AuthService& auth_;
  const l10n::AppLocalizations& texts_;
  bool sending_ = false;
  bool resetting_ = false;
  bool codeSent_ = false;
  ResendCountdown* countdown_;
  FormField* email_;
  BusyButton* sendCode_;
  QWidget* sentPart_;
  FormField* code_;
  FormField* password_;
  ErrorCard* error_;
  BusyButton* reset_;
};

}  // namespace velmora::ui
