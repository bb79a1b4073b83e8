/*
 * Keeps one AppServices per engine token in a process-wide map and builds each service when its
 * accessor is first called. Accessors call one another, so auth() also brings up the API client
 * and the credential store. An instance takes the shared configuration when it is constructed, so
 * Configure must run before the first of() for a token to affect it.
 */
#include "app/services/app_services.h"

#include <map>

#include "app/bridge/halvern/halvern.h"
#include "app/util/hostnames.h"

namespace velmora::services {
namespace {

using util::Pending;
using util::Unit;

// Configure swaps the pointer and does not edit the object, so instances holding the earlier
// configuration keep it unchanged and alive.
std::shared_ptr<const AppServicesConfig>& Config() {
  static std::shared_ptr<const AppServicesConfig> config = std::make_shared<AppServicesConfig>();
  return config;
}

std::map<int64_t, std::unique_ptr<AppServices>>& Engines() {
  static std::map<int64_t, std::unique_ptr<AppServices>> engines;
  return engines;
}

}  // namespace

Pending<Unit> DeviceService::clear() {
  // With no preference store there is nothing to forget, which counts as success.
  if (!prefs_) return Pending<Unit>::Ready(Unit());
  return prefs_->Remove("velmora.device_info");
}

void AppServices::Configure(AppServicesConfig config) {
  Config() = std::make_shared<const AppServicesConfig>(std::move(config));
}

AppServices& AppServices::of(int64_t engineToken) {
  // operator[] adds an empty slot for a new token, and the next line fills it.
  std::unique_ptr<AppServices>& s = Engines()[engineToken];
  if (!s) s = std::make_unique<AppServices>(engineToken);
  return *s;
}

// Destroys the services, so references obtained from of() end here. An unknown token is ignored.
void AppServices::Release(int64_t engineToken) { Engines().erase(engineToken); }

AppServices::AppServices(int64_t engineToken) : token_(engineToken), config_(Config()) {
  clock_ = config_->clock ? config_->clock() : std::make_unique<util::QtUiClock>();
}

AppServices::~AppServices() = default;

ApiClient& AppServices::api() {
  if (!api_) api_ = std::make_unique<ApiClient>(config_->baseUrl, *clock_, config_->extraRoots);
  return *api_;
}

AuthService& AppServices::auth() {
  if (!auth_) {
    credentials_ = config_->credentials ? config_->credentials() : buildCredentialStore();
    // The device id callback captures only the token and looks the engine up at each call. The
    // Google callback captures this, and builds the OAuth object only when such a sign-in starts.
    const int64_t token = token_;
    auth_ = std::make_unique<AuthService>(
        api(), *credentials_,
        [token] {
          util::Completer<std::string> complete;
          bridge::Halvern::instance(token).deviceId(nullptr,
                                                    [complete](halvern::Result<std::string> r) { complete(r); });
          return complete.pending();
        },
        [this] { return googleOAuth().idToken(); });
  }
  return *auth_;
}

DeviceService& AppServices::devices() {
  if (!devices_) {
    std::shared_ptr<util::PrefStore> prefs = config_->prefs;
    if (!prefs) {
      // If the shared store cannot be opened, prefs stays null and clear() does nothing.
      halvern::Result<std::shared_ptr<util::PrefStore>> shared = util::PrefStore::Shared();
      if (shared.ok()) prefs = *shared;
    }
    devices_ = std::make_unique<DeviceService>(std::move(prefs));
  }
  return *devices_;
}

GoogleOAuth& AppServices::googleOAuth() {
  if (!oauth_) {
    // Held as a member because GoogleOAuth is given a reference to it. It is declared before
    // oauth_, so it is destroyed later.
    launcher_ = config_->launcher ? config_->launcher() : NewDesktopUrlLauncher();
    oauth_ = std::make_unique<GoogleOAuth>(config_->oauth, *launcher_, *clock_, config_->refocus, config_->extraRoots);
  }
  return *oauth_;
}

PublicAccessService& AppServices::publicAccess() {
  if (!publicAccess_) publicAccess_ = std::make_unique<PublicAccessService>(api(), bridge::Halvern::instance(token_), *clock_);
  return *publicAccess_;
}

Pending<Unit> AppServices::bootstrap() {
  return auth().getToken().Then([this](const halvern::Result<std::optional<std::string>>& token) {
    // A failed read counts as having no token, so bootstrap does not fail because of the store.
    api().setToken(token.ok() ? *token : std::nullopt);
  });
}

Pending<std::string> AppServices::primeDeviceName() {
  // The pending result is kept, so callers during and after the request share it. A failed request
  // is not repeated either.
  if (!priming_) {
    const int64_t token = token_;
    util::Completer<std::string> asked;
    bridge::Halvern::instance(token).deviceName(nullptr, [asked](halvern::Result<std::string> r) { asked(r); });
    priming_ = asked.pending().Then([](const halvern::Result<std::string>& name) {
      // A missing engine, a failure or an empty name caches nothing.
      if (name.ok()) util::cacheEngineDeviceName(*name);
      return util::defaultDeviceName();
    });
  }
  return *priming_;
}

}  // namespace velmora::services
