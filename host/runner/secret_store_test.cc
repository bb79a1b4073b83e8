/*
 * Puts the file store and the keyring store through the same round trip, then checks on disk where
 * the secret ended up. ScopedHome points the process environment into a temporary directory, so it
 * has to exist before OpenSecretStore is called. The keyring test runs this same binary again
 * inside a private session bus, where the disabled child test does the work, and afterwards
 * searches the directory for the secret in plain text.
 */
#include "host/runner/secret_store.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "host/shared/tool_runner.h"
#include "host/testing/temp_dir.h"

namespace velmora::runner {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSecret = "s3cret-token-7f1e9a";

mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // The mask also keeps the setuid, setgid and sticky bits, so comparing with 0700 rules those out
  // too.
  return st.st_mode & 07777;
}

// Whether any file below dir, other than below skip, holds the secret.
bool SecretFoundBelow(const fs::path& dir, const fs::path& skip) {
  // The keyring daemon can outlive its session by a moment and take its
  // sockets away during a walk; a walk that loses its place starts again.
  for (int attempt = 0;; ++attempt) {
    // Fresh for each attempt, so an error from the last walk cannot end the new one at once.
    std::error_code ec;
    bool found = false;
    // Both the constructor and increment report through ec, which ends the loop; the forms without
    // it would throw when a directory vanishes.
    for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
         !ec && !found && it != end; it.increment(ec)) {
      if (!skip.empty() && it->path().string().rfind(skip.string(), 0) == 0) continue;
      // Separate from ec: a file that vanishes before this check is merely not a regular file and
      // does not end the walk.
      std::error_code kind;
      found = it->is_regular_file(kind) && hosttest::ReadFile(it->path()).find(kSecret) != std::string::npos;
    }
    // A hit counts even if the step after it failed, but a miss counts only when the walk reached
    // its end.
    if (found || !ec) return found;
    // Attempts 0 to 20 make 21 walks with 20 pauses of 50 ms, about a second of waiting, before
    // the test fails.
    if (attempt == 20) {
      ADD_FAILURE() << "cannot walk " << dir << ": " << ec.message();
      return found;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Expects a store without "auth-token" and leaves it that way, so a caller can go on to count or
// inspect entries.
void RoundTrip(SecretStore& store) {
  auto missing = store.Read("auth-token");
  ASSERT_TRUE(missing.ok()) << missing.error().Message();
  EXPECT_FALSE(missing->has_value());
  // An Error tests true when it holds a failure, so ASSERT_FALSE here means the write succeeded.
  ASSERT_FALSE(store.Write("auth-token", "first"));
  ASSERT_FALSE(store.Write("auth-token", kSecret));
  auto got = store.Read("auth-token");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->value_or(""), kSecret);
  ASSERT_FALSE(store.Remove("auth-token"));
  EXPECT_FALSE(store.Remove("auth-token"));  // nothing left to remove
  EXPECT_FALSE(store.Read("auth-token")->has_value());
}

// Points the app's data, settings and runtime places into dir.
struct ScopedHome {
  explicit ScopedHome(const fs::path& dir) {
    // The bus address is saved although this constructor leaves it alone, because a test changes
    // it later and the destructor has to put it back. A variable that was not set is kept as
    // nullopt, so it is unset again rather than left empty.
    for (const char* v : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "DBUS_SESSION_BUS_ADDRESS"}) {
      if (const char* old = getenv(v)) saved.emplace_back(v, old);
      else saved.emplace_back(v, std::nullopt);
    }
    setenv("HOME", dir.c_str(), 1);
    setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  }
  ~ScopedHome() {
    for (auto& [k, v] : saved) {
      if (v) setenv(k.c_str(), v->c_str(), 1);
      else unsetenv(k.c_str());
    }
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
};

TEST(FileSecretStore, KeepsEachKeyInAPrivateFileReplacedWhole) {
  hosttest::TempDir tmp("secrets");
  const fs::path dir = tmp / "velmora" / "secrets";
  auto store = NewFileSecretStore(dir);
  RoundTrip(*store);
  // The round trip removed its own key, so this is the only entry when the directory is counted
  // below.
  ASSERT_FALSE(store->Write("device.key", kSecret));
  EXPECT_EQ(ModeOf(dir), 0700u);
  EXPECT_EQ(ModeOf(dir / "device.key"), 0600u);
  // Only the key's own file: no temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  EXPECT_EQ(hosttest::ReadFile(dir / "device.key"), kSecret);
}

TEST(FileSecretStore, RefusesKeysThatAreNoPlainFileName) {
  hosttest::TempDir tmp("secrets");
  auto store = NewFileSecretStore(tmp / "secrets");
  // Together these break each key rule: no characters, a slash, a leading dot, 129 characters
  // where 128 is the limit, and a space.
  const std::vector<std::string> keys = {"", "../escape", "a/b", ".hidden", std::string(129, 'k'), "sp ace"};
  for (const std::string& key : keys) {
    EXPECT_TRUE(store->Write(key, kSecret)) << key;
    EXPECT_FALSE(store->Read(key).ok()) << key;
    EXPECT_TRUE(store->Remove(key)) << key;
  }
  EXPECT_FALSE(fs::exists(tmp.path().parent_path() / "escape"));
  EXPECT_TRUE(ValidSecretKey(std::string(128, 'k')));
}

TEST(OpenSecretStore, WithoutASessionBusUsesThePrivateFiles) {
  hosttest::TempDir tmp("secrets-nobus");
  ScopedHome home(tmp.path());
  // Nothing listens at this path, so the connection fails and the files are chosen. It is set
  // before OpenSecretStore because the session bus is opened from this address.
  setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (tmp / "no-bus").string()).c_str(), 1);
  auto store = OpenSecretStore();
  ASSERT_FALSE(store->Write("auth-token", kSecret));
  const fs::path file = tmp / "data" / "velmora" / "secrets" / "auth-token";
  EXPECT_EQ(hosttest::ReadFile(file), kSecret);
  EXPECT_EQ(ModeOf(file), 0600u);
  // Not in the settings files, nor the legacy folder.
  EXPECT_FALSE(SecretFoundBelow(tmp.path(), tmp / "data" / "velmora" / "secrets"));
  EXPECT_FALSE(fs::exists(tmp / "data" / "velmora" / "auth"));
}

// The body of the keyring test, run by it inside a private session bus with
// an unlocked keyring.
TEST(OpenSecretStore, DISABLED_KeyringChild) {
  // The keyring daemon takes its bus name a moment after it reported ready.
  QDBusConnectionInterface* bus = QDBusConnection::sessionBus().interface();
  ASSERT_NE(bus, nullptr);
  // Waits at most 300 times 10 ms, three seconds. If the name is still missing then,
  // OpenSecretStore picks the files and the SecretsDir check below fails.
  for (int i = 0; i < 300 && !bus->isServiceRegistered("org.freedesktop.secrets").value(); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto store = OpenSecretStore();
  RoundTrip(*store);
  ASSERT_FALSE(store->Write("auth-token", kSecret));
  EXPECT_FALSE(fs::exists(SecretsDir())) << "the files were used, not the keyring";
  auto got = store->Read("auth-token");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->value_or(""), kSecret);
}

TEST(OpenSecretStore, WithASecretServiceUsesTheKeyring) {
  for (const char* tool : {"/usr/bin/dbus-run-session", "/usr/bin/gnome-keyring-daemon"}) {
    if (access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is missing (scripts/setup installs it)";
  }
  hosttest::TempDir tmp("secrets-keyring");
  ScopedHome home(tmp.path());
  // Resolved in this process, because in the shell started below the same link would name the
  // shell.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  // The shell receives this binary's path as $0. The eval takes over the variables the daemon
  // prints, and exec replaces the shell, so the child test's exit code is the one passed on.
  helper::Tool t{"/usr/bin/dbus-run-session",
                 {"--", "/bin/sh", "-c",
                  "eval \"$(printf test | gnome-keyring-daemon --unlock --components=secrets)\" && "
                  "exec \"$0\" --gtest_also_run_disabled_tests --gtest_filter=OpenSecretStore.DISABLED_KeyringChild",
                  self},
                 std::chrono::seconds(60)};
  const helper::CapturedRun run = helper::RunCaptured(t);
  ASSERT_TRUE(run.output.has_value());
  EXPECT_EQ(run.exit, 0) << *run.output;
  // An exit code of 0 would also result from a filter that matches no test, so the count of passed
  // tests is checked as well.
  EXPECT_NE(run.output->find("[  PASSED  ] 1 test"), std::string::npos) << *run.output;
  EXPECT_EQ(run.output->find(kSecret), std::string::npos) << "the secret reached the output";
  // The keyring keeps it encrypted; no settings file has it.
  EXPECT_FALSE(SecretFoundBelow(tmp.path(), {}));
}

}  // namespace
}  // namespace velmora::runner
