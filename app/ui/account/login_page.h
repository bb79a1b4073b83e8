// File: app/ui/account/login_page.h
//
// `LoginPage`: sign in with e-mail and password, create an account with a
// code sent by e-mail, sign in with Google, or continue without an account.
// The sign-in gate shows it over the window and closes it from `onSignedIn`,
// which runs after any successful sign-in. While a sign-in runs every
// control that starts work is disabled; a code request disables only its
// own button. A page closed while a request runs changes nothing when the
// answer comes.
#pragma once

#include <QLabel>
#include <QPushButton>
#include <QWidget>

#include <functional>

#include "app/l10n/app_localizations.h"
#include "app/services/auth_service.h"
#include "app/state/app_prefs.h"
#include "app/ui/account/form_parts.h"
#include "app/util/ui_clock.h"

namespace velmora::ui {

struct LoginPageDeps {
  services::AuthService& auth;
  state::AppPrefs& prefs;
  util::UiClock& clock;
  const l10n::AppLocalizations& texts;
  std::function<void()> onSignedIn;
  bool initialRegister = false;
};

class LoginPage final : public QWidget {
  Q_OBJECT

 public:
  explicit LoginPage(LoginPageDeps deps, QWidget* parent = nullptr);

  bool registerMode() const { return register_; }
  bool busy() const { return busy_; }
  bool sending() const { return sending_; }
  int countdown() const { return countdown_->left(); }
  ErrorCard* errorCard() const { return error_; }

 signals:
  // The close button: the page is left without a sign-in.
  void closeRequested();

 private:
  void Submit();
  void ContinueAsGuest();
  void SignInWithGoogle();
  void SendCode();
  void OpenForgotPassword();
  void ToggleMode();
  // Sets or clears the busy flag (or, for a code request, sending) and
  // clears the error on the way in.
  void Begin(bool* flag);
  void End(bool* flag);
  void Fail(const char* action, const halvern::Error& error);
  void Render();

  LoginPageDeps d_;
  bool register_;
  bool busy_ = false;
  bool sending_ = false;
  ResendCountdown* countdown_;
  QLabel* heading_;
  FormField* email_;
  FormField* code_;
  BusyButton* sendCode_;
  QWidget* codeRow_;
  FormField* password_;
  QPushButton* forgot_;
  ErrorCard* error_;
  BusyButton* submit_;
  QPushButton* google_;
  QPushButton* modeSwitch_;
  QPushButton* guest_;
};

}  // namespace velmora::ui
