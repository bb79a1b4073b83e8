// File: envknob/envknob.h
//
// The engine's "QV_" knobs: process environment variables parsed by kind
// (text, boolean, optional boolean, integer, unsigned integer, duration).
//   - `Register...` reads a variable once, keeps its value in a cell that
//     lives for the rest of the process, and returns a reader of that cell;
//     registering a name again returns a reader of the same cell.
//   - Direct reads (`String`, `boolOr`, `Lookup...`) read the environment on
//     every call.
//   - `Setenv` changes a variable and the text, boolean, optional-boolean and
//     duration cells registered under its name (integer cells keep the value
//     read at registration).
//   - Every value seen is remembered for `LogCurrent`.
// A malformed value is fatal: one line on stderr, exit status 1.
//
// Every environment access of this package (and `Getenv`, for other code)
// happens under one mutex, so no read races a `Setenv`. Readers returned by
// registration take no lock.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/time.h"
#include "types/opt/opt.h"

namespace halvern::envknob {

std::function<std::string()> RegisterString(const std::string& name);
// Empty gives false.
std::function<bool()> RegisterBool(const std::string& name);
// Empty gives an unset Bool, else "true" or "false".
std::function<opt::Bool()> RegisterOptBool(const std::string& name);
// Empty gives 0.
std::function<Duration()> RegisterDuration(const std::string& name);
// Empty gives 0.
std::function<int64_t()> RegisterInt(const std::string& name);

// The variable's text ("" when absent or empty).
std::string String(const std::string& name);
// The parsed boolean, or def when the variable is absent or empty.
bool boolOr(const std::string& name, bool def);
// (value, present); (false, false) when absent or empty. Records nothing.
std::pair<bool, bool> LookupBool(const std::string& name);
// (value, present); (0, false) when absent or empty.
std::pair<int64_t, bool> LookupInt(const std::string& name);
// (value, present) for an unsigned number in `base` (0 or 2..36) fitting in
// `bit_size` bits; (0, false) when absent or empty.
std::pair<uint64_t, bool> LookupUintSized(const std::string& name, int base, int bit_size);

// Sets the variable (an empty value sets it empty) and re-parses the cells
// registered under its name.
void Setenv(const std::string& name, const std::string& value);

// The variable's text, read under the package mutex; records nothing. For
// code outside this package that reads the environment (it must not call
// getenv itself while knobs may change).
std::string Getenv(const std::string& name);

// Whether a knob of this name carries a secret: the name contains AUTHKEY,
// AUTH_KEY, SECRET, TOKEN, PASSWORD, PASSWD, PRIVATE, PRIVKEY, API_KEY, APIKEY
// or CREDENTIAL, in any letter case.
bool IsSecretName(std::string_view name);

// The seen values, sorted by name, with the values of knobs that carry
// secrets replaced by "<redacted>".
std::vector<std::pair<std::string, std::string>> CurrentForLog();

// Writes "envknob: %s=%q" through logf for each seen value, in ascending
// byte order of the names. A knob whose name says it carries a secret (an
// auth key, a client secret, a token, a password) shows "<redacted>".
template <typename Logf>
void LogCurrent(const Logf& logf) {
  for (const auto& [name, value] : CurrentForLog()) logf("envknob: %s=%q", name, value);
}

// "QV_DEBUG_CRASH_ON_UNEXPECTED" when set, else whether this is an unstable
// build: whether a state that should never occur aborts the process.
bool CrashOnUnexpected();

// "QV_ALLOW_ADMIN_CONSOLE_REMOTE_UPDATE".
bool AllowsRemoteUpdate();

// "QV_DEBUG_FAKE_IPC_VERSION" when non-empty, else the long engine version.
std::string IPCVersion();

}  // namespace halvern::envknob
