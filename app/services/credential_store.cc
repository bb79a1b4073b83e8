/*
 * Queues every credential call as a closure on a one-thread pool and hands its result back through
 * a Pending. A read asks the secure store first, then falls back to a file of the same name in the
 * legacy folder, which it copies into the store and deletes. The closures carry their own share of
 * the secure store and copies of the names and paths, so they touch no member of the
 * CredentialStore.
 */
#include "app/services/credential_store.h"

#include <QStandardPaths>
#include <fstream>
#include <sstream>
#include <system_error>

namespace velmora::services {
namespace {

using halvern::Error;
using halvern::Result;

// A missing, irregular or unreadable file gives nothing, while an empty file gives an empty
// string. The bytes are returned untrimmed.
std::optional<std::string> ReadLegacy(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

}  // namespace

// The name serves both as the item's key in the secure store and as the legacy file's name, so
// changing one would lose sight of values already saved.
std::string storedName(CredentialKey key) {
  switch (key) {
    case CredentialKey::token: return "velmora.jwt";
    case CredentialKey::user: return "velmora.user";
    case CredentialKey::deviceId: return "velmora.deviceId";
  }
  return "";
}

std::string keyText(CredentialKey key) {
  switch (key) {
    case CredentialKey::token: return "CredentialKey.token";
    case CredentialKey::user: return "CredentialKey.user";
    case CredentialKey::deviceId: return "CredentialKey.deviceId";
  }
  return "";
}

CredentialStore::CredentialStore(std::unique_ptr<runner::SecretStore> secrets, std::filesystem::path legacyDir)
    : secrets_(std::move(secrets)), legacyDir_(std::move(legacyDir)) {
  // One thread: the calls keep their order.
  worker_.setMaxThreadCount(1);
}

// Blocks until the queued calls have run, so a write made just before destruction still reaches
// the store.
CredentialStore::~CredentialStore() { worker_.waitForDone(); }

template <typename T>
util::Pending<T> CredentialStore::run(std::function<Result<T>()> call) {
  util::Completer<T> complete;
  worker_.start([complete, call = std::move(call)] { complete(call()); });
  return complete.pending();
}

util::Pending<std::optional<std::string>> CredentialStore::read(CredentialKey key) {
  return run<std::optional<std::string>>([secrets = secrets_, file = legacyDir_ / storedName(key),
                                          name = storedName(key)]() -> Result<std::optional<std::string>> {
    if (Result<std::optional<std::string>> stored = secrets->Read(name); stored.ok() && stored->has_value()) {
      return *stored;
    }
    std::optional<std::string> legacy = ReadLegacy(file);
    if (!legacy) return std::optional<std::string>();
    // Moved once; a failure here leaves the file for the next read.
    if (!secrets->Write(name, *legacy)) {
      // An Error tests true when it holds a failure, so this runs only after a successful write.
      // Deleting last means the value is never without a copy; a failed deletion is ignored, as
      // the store's copy wins on the next read.
      std::error_code ec;
      std::filesystem::remove(file, ec);
    }
    return legacy;
  });
}

util::Pending<util::Unit> CredentialStore::write(CredentialKey key, std::string value) {
  return run<util::Unit>([secrets = secrets_, name = storedName(key), value = std::move(value)]() -> Result<util::Unit> {
    HV_RETURN_IF_ERROR(secrets->Write(name, value));
    return util::Unit();
  });
}

util::Pending<util::Unit> CredentialStore::remove(CredentialKey key) {
  return run<util::Unit>([secrets = secrets_, name = storedName(key), file = legacyDir_ / storedName(key)]()
                             -> Result<util::Unit> {
    HV_RETURN_IF_ERROR(secrets->Remove(name));
    std::error_code ec;
    // Unlike in read, a file that cannot be deleted is an error: the next read would find it and
    // move the removed value back into the store.
    if (std::filesystem::exists(file, ec) && !std::filesystem::remove(file, ec)) {
      return Error::New("could not remove the legacy credential file " + file.filename().string() + ": " + ec.message());
    }
    return util::Unit();
  });
}

std::unique_ptr<CredentialStore> buildCredentialStore() {
  const std::filesystem::path data =
      QStandardPaths::writableLocation(QStandardPaths::AppDataLocation).toStdString();
  return std::make_unique<CredentialStore>(runner::OpenSecretStore(), data / "auth");
}

}  // namespace velmora::services
