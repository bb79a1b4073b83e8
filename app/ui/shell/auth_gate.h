// File: app/ui/shell/auth_gate.h
//
// `AuthGate`: between the root and the home page. At start it confirms a
// stored sign-in with the service, or continues as a guest; while the
// service cannot be reached with a stored sign-in it shows the home page
// with the last known user and retries after 2, 5, 10, 30 and then every
// 30 seconds. It publishes the account (auth_scope.h) and owns sign-in,
// sign-out, account deletion and refresh. A rejected stored sign-in falls
// back to a guest with a notice saying so (no automatic connect then); a
// failed guest sign-in shows its error with a Retry action.
#pragma once

#include <QStackedLayout>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>

#include "app/services/api_client.h"
#include "app/services/app_services.h"
#include "app/services/auth_service.h"
#include "app/state/app_prefs.h"
#include "app/state/tunnel_control.h"
#include "app/util/pending.h"
#include "app/util/ui_clock.h"

namespace velmora::shell {

struct AuthGateDeps {
  services::AuthService& auth;
  services::ApiClient& api;
  services::DeviceService& devices;
  state::TunnelControl& controller;
  state::AppPrefs& prefs;
  util::UiClock& clock;
  std::optional<services::AuthUser> initialUser;
  // Shows the login page over the gate; completes when it has closed.
  std::function<util::Pending<util::Unit>(QWidget* gate, bool registerForm)> showSignIn;
};

// The splash shown until the first bootstrap has decided.
QWidget* NewBootstrapSplash(QWidget* parent = nullptr);

class AuthGate final : public QWidget {
  Q_OBJECT

 public:
  AuthGate(AuthGateDeps deps, QWidget* home, QWidget* parent = nullptr);
  ~AuthGate() override;

  const std::optional<bool>& signedIn() const { return signedIn_; }
  const std::optional<services::AuthUser>& user() const { return user_; }
  const std::optional<std::string>& errorText() const { return errorText_; }
  int retryCount() const { return retryCount_; }
  bool splashShown() const;

  util::Pending<util::Unit> signIn(bool registerForm);
  util::Pending<util::Unit> signOut();
  util::Pending<util::Unit> deleteAccount();
  util::Pending<util::Unit> refresh();

 private:
  using Done = std::function<void()>;
  void Bootstrap();
  void BootstrapInner(Done done);
  void ContinueAsGuest(bool rejected, Done done);
  void EnterOfflineAndScheduleRetry();
  void MaybeAutoConnect();
  void CancelRetry();
  void DropNodeInBackground();
  // The login page, then a refresh that decides what the gate shows.
  util::Pending<util::Unit> ShowSignInAndSettle(bool registerForm);
  void Render();

  AuthGateDeps d_;
  std::optional<bool> signedIn_;
  std::optional<services::AuthUser> user_;
  std::optional<std::string> errorText_;
  bool bootstrapping_ = false;
  util::UiClock::TimerId retryTimer_ = 0;
  int retryCount_ = 0;
  bool busy_ = false;
  int authListener_ = 0;
  QStackedLayout* layout_;
  QWidget* splash_;
  QWidget* home_;
};

}  // namespace velmora::shell
