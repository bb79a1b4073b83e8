// File: app/services/app_services.h
//
// `AppServices`: the service objects of one window's UI engine, each made
// on first use and kept until the window is released: the service API
// client, the auth service over the credential store, the device service,
// the browser sign-in and the public tunnels. The service API's address is also the
// coordination URL (the build's VELMORA_CONTROL_URL unless --control-url
// names another). GUI thread only.
#pragma once

#include <QList>
#include <QSslCertificate>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/services/api_client.h"
#include "app/services/auth_service.h"
#include "app/services/credential_store.h"
#include "app/services/google_oauth.h"
#include "app/services/public_access_service.h"
#include "app/util/pending.h"
#include "app/util/pref_store.h"
#include "app/util/ui_clock.h"

namespace velmora::services {

// Forgets the device record no part of the app writes any more.
class DeviceService {
 public:
  explicit DeviceService(std::shared_ptr<util::PrefStore> prefs) : prefs_(std::move(prefs)) {}
  util::Pending<util::Unit> clear();

 private:
  std::shared_ptr<util::PrefStore> prefs_;
};

struct AppServicesConfig {
  std::string baseUrl;
  QList<QSslCertificate> extraRoots;
  std::optional<OAuthConfig> oauth;
  // Test seams; none: the user's preference store, the desktop's secure
  // store, the default browser, Qt's timers.
  std::shared_ptr<util::PrefStore> prefs;
  std::function<std::unique_ptr<CredentialStore>()> credentials;
  std::function<std::unique_ptr<UrlLauncher>()> launcher;
  std::function<std::unique_ptr<util::UiClock>()> clock;
  std::function<void()> refocus;
};

class AppServices {
 public:
  // Applies to the services made after it.
  static void Configure(AppServicesConfig config);
  static AppServices& of(int64_t engineToken);
  static void Release(int64_t engineToken);

  ApiClient& api();
  AuthService& auth();
  DeviceService& devices();
  GoogleOAuth& googleOAuth();
  PublicAccessService& publicAccess();
  // Gives the stored token (or none) to the API client.
  util::Pending<util::Unit> bootstrap();
  // The default device name once the engine has been asked for its name;
  // the engine is asked once, whoever calls.
  util::Pending<std::string> primeDeviceName();

  explicit AppServices(int64_t engineToken);
  ~AppServices();

 private:
  const int64_t token_;
  const std::shared_ptr<const AppServicesConfig> config_;
  std::unique_ptr<util::UiClock> clock_;
  std::unique_ptr<ApiClient> api_;
  std::unique_ptr<CredentialStore> credentials_;
  std::unique_ptr<AuthService> auth_;
  std::unique_ptr<DeviceService> devices_;
  std::unique_ptr<UrlLauncher> launcher_;
  std::unique_ptr<GoogleOAuth> oauth_;
  std::unique_ptr<PublicAccessService> publicAccess_;
  std::optional<util::Pending<std::string>> priming_;
};

}  // namespace velmora::services
