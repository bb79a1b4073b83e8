/*
 * Checks the credential store over three kinds of secure store: files in a temporary folder, one
 * whose calls all fail, and a real keyring. The tests plant legacy files and then look at which
 * copy a read returns, when the file disappears and what survives a failure. The keyring case
 * takes two tests: OnTheKeyring starts this same binary again inside a private session bus, where
 * the otherwise disabled KeyringChild makes the checks.
 */
#include "app/services/credential_store.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/util/test_wait.h"
#include "gtest/gtest.h"
#include "host/shared/tool_runner.h"
#include "host/testing/temp_dir.h"

namespace velmora::services {
namespace {

namespace fs = std::filesystem;
using halvern::Result;

// A secure store that fails every call.
class BrokenStore final : public runner::SecretStore {
 public:
  Result<std::optional<std::string>> Read(const std::string&) override { return halvern::Error::New("locked"); }
  halvern::Error Write(const std::string&, const std::string&) override { return halvern::Error::New("locked"); }
  halvern::Error Remove(const std::string&) override { return halvern::Error::New("locked"); }
};

// When WaitFor comes back without a result, the test is marked as failed and gets an ordinary
// error, so the caller has a Result to look at either way.
template <typename T>
Result<T> Wait(const util::Pending<T>& p) {
  std::optional<Result<T>> r = util::WaitFor(p);
  EXPECT_TRUE(r.has_value());
  return r ? *r : Result<T>(halvern::Error::New("hang"));
}

// The stream is a temporary, closed at the end of its statement, so the text is in the file before
// the next step reads it.
void WriteFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

TEST(CredentialStore, LegacyFileMovesIntoTheSecureStoreOnce) {
  hosttest::TempDir tmp("credentials");
  const fs::path secrets = tmp / "secrets", legacy = tmp / "auth";
  WriteFile(legacy / "velmora.jwt", "legacy-token");
  CredentialStore store(runner::NewFileSecretStore(secrets), legacy);
  Result<std::optional<std::string>> first = Wait(store.read(CredentialKey::token));
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->value_or(""), "legacy-token");
  EXPECT_FALSE(fs::exists(legacy / "velmora.jwt"));
  // The next read comes from the secure store.
  auto direct = runner::NewFileSecretStore(secrets);
  // Write returns an Error, so false means success. The value differs from the legacy one to show
  // that the next read takes it from the secure store and not from a remembered copy.
  ASSERT_FALSE(direct->Write("velmora.jwt", "stored-token"));
  EXPECT_EQ(Wait(store.read(CredentialKey::token))->value_or(""), "stored-token");
  EXPECT_FALSE(Wait(store.read(CredentialKey::user))->has_value());
}

TEST(CredentialStore, WriteReadRemoveInOrder) {
  hosttest::TempDir tmp("credentials");
  CredentialStore store(runner::NewFileSecretStore(tmp / "secrets"), tmp / "auth");
  // Not waited for one by one: the worker keeps their order.
  util::Pending<util::Unit> w = store.write(CredentialKey::deviceId, "id-1");
  util::Pending<std::optional<std::string>> r = store.read(CredentialKey::deviceId);
  EXPECT_TRUE(Wait(w).ok());
  EXPECT_EQ(Wait(r)->value_or(""), "id-1");
  // Planted while the secure store already holds a value, so no read has moved it. If remove left
  // it behind, the last read would bring "old" back.
  WriteFile(tmp / "auth" / "velmora.deviceId", "old");
  EXPECT_TRUE(Wait(store.remove(CredentialKey::deviceId)).ok());
  EXPECT_FALSE(fs::exists(tmp / "auth" / "velmora.deviceId"));
  EXPECT_FALSE(Wait(store.read(CredentialKey::deviceId))->has_value());
  EXPECT_EQ(keyText(CredentialKey::deviceId), "CredentialKey.deviceId");
}

TEST(CredentialStore, AFailingSecureStore) {
  hosttest::TempDir tmp("credentials");
  WriteFile(tmp / "auth" / "velmora.user", "{}");
  CredentialStore store(std::make_unique<BrokenStore>(), tmp / "auth");
  // The read still answers the legacy value and keeps its file.
  EXPECT_EQ(Wait(store.read(CredentialKey::user))->value_or(""), "{}");
  EXPECT_TRUE(fs::exists(tmp / "auth" / "velmora.user"));
  EXPECT_FALSE(Wait(store.read(CredentialKey::token))->has_value());
  // A read hides the store's failure behind the legacy file or an empty answer, but write and
  // remove must report it.
  EXPECT_FALSE(Wait(store.write(CredentialKey::token, "t")).ok());
  EXPECT_FALSE(Wait(store.remove(CredentialKey::token)).ok());
}

// The keyring test's body, run by it inside a private session bus with an
// unlocked keyring; the legacy folder is the one named by TEST_LEGACY_DIR.
TEST(CredentialStore, DISABLED_KeyringChild) {
  QDBusConnectionInterface* bus = QDBusConnection::sessionBus().interface();
  ASSERT_NE(bus, nullptr);
  // The keyring daemon may register on the bus a little later than this process starts: up to 300
  // sleeps of 10 ms give it about 3 seconds.
  for (int i = 0; i < 300 && !bus->isServiceRegistered("org.freedesktop.secrets").value(); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const fs::path legacy = getenv("TEST_LEGACY_DIR");
  CredentialStore store(runner::NewKeychainSecretStore(), legacy);
  EXPECT_EQ(Wait(store.read(CredentialKey::token))->value_or(""), "legacy-keyring-token");
  EXPECT_FALSE(fs::exists(legacy / "velmora.jwt"));
  // The legacy file is gone by now, so this second read can only be answered by the keyring.
  EXPECT_EQ(Wait(store.read(CredentialKey::token))->value_or(""), "legacy-keyring-token");
  ASSERT_TRUE(Wait(store.write(CredentialKey::user, "{\"id\":1}")).ok());
  EXPECT_EQ(Wait(store.read(CredentialKey::user))->value_or(""), "{\"id\":1}");
  ASSERT_TRUE(Wait(store.remove(CredentialKey::user)).ok());
  EXPECT_FALSE(Wait(store.read(CredentialKey::user))->has_value());
}

TEST(CredentialStore, OnTheKeyring) {
  for (const char* tool : {"/usr/bin/dbus-run-session", "/usr/bin/gnome-keyring-daemon"}) {
    if (access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is missing (scripts/setup installs it)";
  }
  hosttest::TempDir tmp("credentials-keyring");
  WriteFile(tmp / "auth" / "velmora.jwt", "legacy-keyring-token");
  // The path of the running test binary, which the shell below starts again.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  // After "-c" and the script, sh takes the next arguments as $0 and $1: here the test binary and
  // the temporary folder. HOME points into that folder, which keeps the user's own home out of the
  // run. The eval takes over the variables the daemon prints, and exec replaces the shell, so the
  // exit code is the test's own.
  helper::Tool t{"/usr/bin/dbus-run-session",
                 {"--", "/bin/sh", "-c",
                  "export HOME=\"$1\" TEST_LEGACY_DIR=\"$1/auth\"; "
                  "eval \"$(printf test | gnome-keyring-daemon --unlock --components=secrets)\" && "
                  "exec \"$0\" --gtest_also_run_disabled_tests --gtest_filter=CredentialStore.DISABLED_KeyringChild",
                  self, tmp.path().string()},
                 std::chrono::seconds(60)};
  const helper::CapturedRun run = helper::RunCaptured(t);
  ASSERT_TRUE(run.output.has_value());
  EXPECT_EQ(run.exit, 0) << *run.output;
  // A filter that matches no test also exits with 0, so the output must show that one test really
  // ran and passed.
  EXPECT_NE(run.output->find("[  PASSED  ] 1 test"), std::string::npos) << *run.output;
  EXPECT_FALSE(fs::exists(tmp / "auth" / "velmora.jwt"));
}

}  // namespace
}  // namespace velmora::services
