/*
 * Keeps secrets in the desktop's keychain through qtkeychain, and chooses between that and the
 * file store. Each operation checks the key, builds a job on the stack, runs it to its end in a
 * nested event loop and turns the job's error into its own result. The store object holds no
 * state, so its calls share only the service name.
 */
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QEventLoop>
#include <QString>
#include <qt6keychain/keychain.h>

#include <string>
#include <utility>

#include "host/halvern/state_dir.h"
#include "host/runner/secret_store.h"

namespace velmora::runner {
namespace {

using halvern::Error;

constexpr const char* kService = "velmora";
constexpr const char* kSecretServiceName = "org.freedesktop.secrets";

// Runs job to its end in an event loop of the calling thread. The job is
// never given an insecure fallback: no secret ever reaches QSettings.
template <typename J>
void RunJob(J& job, const std::string& key) {
  // The job lives on the caller's stack and is read after it has finished, so it must not delete
  // itself.
  job.setAutoDelete(false);
  job.setKey(QString::fromStdString(key));
  QEventLoop loop;
  // Connected before the start, since a finish signalled before the connection would leave exec()
  // waiting for ever.
  QObject::connect(&job, &QKeychain::Job::finished, &loop, &QEventLoop::quit);
  job.start();
  loop.exec();
}

Error JobError(const char* what, const std::string& key, const QKeychain::Job& job) {
  return Error::New(std::string(what) + " " + key + ": " + job.errorString().toStdString());
}

class KeychainSecretStore final : public SecretStore {
 public:
  halvern::Result<std::optional<std::string>> Read(const std::string& key) override {
    if (!ValidSecretKey(key)) return Error::New("invalid secret key");
    QKeychain::ReadPasswordJob job(kService);
    RunJob(job, key);
    // A missing entry is a successful read of nothing, which callers can tell apart from a
    // keychain failure.
    if (job.error() == QKeychain::EntryNotFound) return std::optional<std::string>();
    if (job.error() != QKeychain::NoError) return JobError("read secret", key, job);
    const QByteArray data = job.binaryData();
    return std::optional<std::string>(std::string(data.constData(), static_cast<size_t>(data.size())));
  }

  Error Write(const std::string& key, const std::string& secret) override {
    if (!ValidSecretKey(key)) return Error::New("invalid secret key");
    QKeychain::WritePasswordJob job(kService);
    // Stored as bytes with an explicit length, as Read takes them back, so a secret may contain
    // zero bytes.
    job.setBinaryData(QByteArray(secret.data(), static_cast<qsizetype>(secret.size())));
    RunJob(job, key);
    if (job.error() != QKeychain::NoError) return JobError("write secret", key, job);
    return {};
  }

  Error Remove(const std::string& key) override {
    if (!ValidSecretKey(key)) return Error::New("invalid secret key");
    QKeychain::DeletePasswordJob job(kService);
    RunJob(job, key);
    // An entry that was already gone counts as removed, so a caller may repeat the call.
    if (job.error() != QKeychain::NoError && job.error() != QKeychain::EntryNotFound) {
      return JobError("remove secret", key, job);
    }
    return {};
  }
};

}  // namespace

std::filesystem::path SecretsDir() { return std::filesystem::path(core::StateDirPath()) / "secrets"; }

std::unique_ptr<SecretStore> NewKeychainSecretStore() { return std::make_unique<KeychainSecretStore>(); }

std::unique_ptr<SecretStore> OpenSecretStore() {
  // An owned name, not an activatable one: activating a keyring that no
  // session unlocked would wait for a prompt nobody sees.
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (bus.isConnected() && bus.interface() != nullptr &&
      bus.interface()->isServiceRegistered(QString::fromLatin1(kSecretServiceName)).value()) {
    return NewKeychainSecretStore();
  }
  return NewFileSecretStore(SecretsDir());
}

}  // namespace velmora::runner
