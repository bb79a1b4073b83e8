// File: util/osuser/osuser.h
//
// Looking up local accounts by name: the platform's user database
// (getpwnam_r), and the system program `getent`, which also yields the
// login shell and sees accounts the platform lookup may miss.
//
//   Result<osuser::LookupResult> r = osuser::LookupByUsername("alice");
//   if (r.ok()) use(r->user.Uid);
//
// `getent` runs with an argument vector (no shell) under a 10-second
// deadline. Whether it accepts "--" before the key is probed once per
// process, on the first lookup that runs it; concurrent first callers wait
// for that answer. Everything here is safe to call from any task.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/time.h"

namespace halvern::osuser {

// The platform user lookup's record.
struct User {
  std::string Uid;
  std::string Gid;
  std::string Username;
  std::string Name;  // the full-name field
  std::string HomeDir;

  bool operator==(const User&) const = default;
};

struct LookupResult {
  User user;
  std::string shell;  // empty when not asked for or not known
};

// Looks a user up by name; an error when there is none.
using PlatformLookup = std::function<Result<User>(const std::string& name)>;

// Runs "getent" with args under the deadline and returns its standard
// output. An exit status other than 0 is an `ExitError`; a missing program
// is `ErrGetentNotFound`.
using GetentRunner = std::function<Result<std::string>(const std::vector<std::string>& args, Duration deadline)>;

inline constexpr Duration kGetentDeadline = 10 * kSecond;

// "exit status %d"
class ExitError final : public ErrorImpl {
 public:
  explicit ExitError(int code) : code_(code) {}
  int Code() const { return code_; }
  std::string Message() const override;

 private:
  int code_;
};

// "exec: \"getent\": executable file not found in $PATH"
const Error& ErrGetentNotFound();

// getpwnam_r; "user: unknown user %s" when there is no such account.
Result<User> PlatformLookupUser(const std::string& name);

// lookup with the platform lookup, without and with the shell.
Result<LookupResult> LookupByUsername(const std::string& name);
Result<LookupResult> LookupByUsernameWithShell(const std::string& name);

// Without a shell wanted the platform lookup answers when it can; otherwise
// (or when it failed) `getent` does.
Result<LookupResult> lookup(const std::string& name, const PlatformLookup& platform, bool wantShell);
// The name is checked before anything runs: "invalid username or UID" for
// an empty name, one longer than 32 bytes, one beginning with "-", or one
// holding a control character or an invalid byte.
Result<LookupResult> userLookupGetent(const std::string& name, const PlatformLookup& platform);
// The platform lookup's record (without shell) when it has one; else its
// error when getent is missing or found no entry (exit status 2); else
// "getent lookup failed: %w (os/user fallback: %v)".
Result<LookupResult> getentFallback(const std::string& name, const PlatformLookup& platform,
                                    const Error& getentErr);
// One line of `getent passwd` output.
Result<LookupResult> parseGetentUser(std::string_view out);
// Runs both forms of `getent passwd root` and compares them.
bool probeGetentDoubleDashSupport();
// probeGetentDoubleDashSupport, once per process.
bool getentDoubleDashSupported();

// The runner used from now on; an empty function restores the real one.
// Tests only; it does not reset the cached probe.
void SetGetentRunnerForTest(GetentRunner runner);
// Forgets the probe's answer. Tests only.
void ResetGetentProbeForTest();

// The real runner: posix_spawnp of "getent", no shell, killed at the deadline.
Result<std::string> execGetent(const std::vector<std::string>& args, Duration deadline);

}  // namespace halvern::osuser
