// File: host/runner/secret_store.h
//
// `SecretStore`: where the app keeps secrets (tokens, keys): the desktop's
// Secret Service through qtkeychain, service "velmora", when one runs on the
// session bus; otherwise one file per key, mode 0600, in a directory of mode
// 0700 below the app's data directory. Secrets never go to QSettings, a log
// line or an error text.
//
// Every call blocks until the store has answered and may be made from any
// thread once the QCoreApplication exists (the keychain's calls run in a
// local event loop of the calling thread); prefer a thread other than the
// GUI thread, which would otherwise serve other events meanwhile.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace velmora::runner {

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // The secret under key; nothing when none is stored.
  virtual halvern::Result<std::optional<std::string>> Read(const std::string& key) = 0;
  // Replaces whatever key held; nothing is left half-written on failure.
  virtual halvern::Error Write(const std::string& key, const std::string& secret) = 0;
  // Removing a key that holds nothing succeeds.
  virtual halvern::Error Remove(const std::string& key) = 0;
};

// Keys name entries (and files): 1 to 128 of A-Z a-z 0-9 . _ -, not
// beginning with a dot. Every store refuses other keys.
bool ValidSecretKey(std::string_view key);

// The files' directory: "secrets" in the app's data directory.
std::filesystem::path SecretsDir();

std::unique_ptr<SecretStore> NewFileSecretStore(std::filesystem::path dir);
std::unique_ptr<SecretStore> NewKeychainSecretStore();
// The keychain when the session bus has an owner of the Secret Service's
// name, else the files in SecretsDir(). Decided once, here: a secret never
// moves to the files because the keychain failed once.
std::unique_ptr<SecretStore> OpenSecretStore();

}  // namespace velmora::runner
