// File: app/services/credential_store.h
//
// `CredentialStore`: the sign-in's credentials in the secure store (the
// keychain, or its private-file fallback in <app data>/secrets/). A value
// left by an older version as a file in <app data>/auth/ is read once,
// moved into the secure store and deleted. The store's blocking calls run
// on one worker thread, in the order they were made; results arrive on the
// GUI thread.
#pragma once

#include <QThreadPool>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/util/pending.h"
#include "host/runner/secret_store.h"

namespace velmora::services {

enum class CredentialKey { token, user, deviceId };

// "velmora.jwt", "velmora.user", "velmora.deviceId".
std::string storedName(CredentialKey key);
// "CredentialKey." and the key's name.
std::string keyText(CredentialKey key);

class CredentialStore {
 public:
  CredentialStore(std::unique_ptr<runner::SecretStore> secrets, std::filesystem::path legacyDir);
  ~CredentialStore();
  CredentialStore(const CredentialStore&) = delete;
  CredentialStore& operator=(const CredentialStore&) = delete;

  // Nothing when neither the secure store (a failing read counts as empty)
  // nor a legacy file holds the key.
  util::Pending<std::optional<std::string>> read(CredentialKey key);
  util::Pending<util::Unit> write(CredentialKey key, std::string value);
  // Removes the item and any legacy file of that name.
  util::Pending<util::Unit> remove(CredentialKey key);

 private:
  template <typename T>
  util::Pending<T> run(std::function<halvern::Result<T>()> call);

  std::shared_ptr<runner::SecretStore> secrets_;
  const std::filesystem::path legacyDir_;
  QThreadPool worker_;
};

// Over the store the desktop offers (runner::OpenSecretStore), with the
// legacy folder "auth" of the app's data directory.
std::unique_ptr<CredentialStore> buildCredentialStore();

}  // namespace velmora::services
