// File: app/services/offline_services_test_util.h
//
// Service objects for tests that reach no service: credentials kept in files
// under the test's folder, so no test touches the desktop's secret store,
// and an address with nothing behind it.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <utility>

#include "app/services/app_services.h"
#include "app/services/credential_store.h"
#include "app/util/pref_store.h"
#include "host/runner/secret_store.h"

namespace velmora::services {

inline std::function<std::unique_ptr<CredentialStore>()> FileCredentials(std::filesystem::path dir) {
  return [dir = std::move(dir)] {
    return std::make_unique<CredentialStore>(runner::NewFileSecretStore(dir / "secrets"), dir / "auth");
  };
}

// The services made from now on talk to the discard port, so every request
// fails at once as with the service down.
inline void ConfigureOffline(std::shared_ptr<util::PrefStore> prefs, const std::filesystem::path& dir) {
  AppServicesConfig config;
  config.baseUrl = "http://127.0.0.1:9";
  config.prefs = std::move(prefs);
  config.credentials = FileCredentials(dir);
  AppServices::Configure(std::move(config));
}

}  // namespace velmora::services
