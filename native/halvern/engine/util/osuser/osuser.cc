/*
 * Finds a local account through the platform database or getent, falling back from one to the
 * other. When no shell is wanted, lookup tries the platform first; otherwise, or if that fails,
 * userLookupGetent checks the name, runs getent and parses its line, and failures go to
 * getentFallback. Two process-wide states have their own mutexes: the replaceable runner and the
 * cached answer about "--". The probe takes runnerMu while probeMu is held, so code holding
 * runnerMu must not ask for the probe's answer.
 */
#include "util/osuser/osuser.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

#include "base/mutex.h"
#include "base/sprintf.h"
#include "base/utf8.h"
#include "types/logger/logger.h"

extern char** environ;

namespace halvern::osuser {

namespace {

// More than any passwd line; the rest is not read.
constexpr size_t kMaxGetentOutput = size_t{1} << 20;

Mutex runnerMu;
GetentRunner& runnerLocked() HV_REQUIRES(runnerMu) {
  static auto* r = new GetentRunner();
  return *r;
}

Result<std::string> runGetent(const std::vector<std::string>& args, Duration deadline) {
  GetentRunner r;
  {
    // The runner is copied under the lock and called outside it, so a slow getent does not block
    // other lookups.
    MutexLock l(runnerMu);
    r = runnerLocked();
  }
  return r ? r(args, deadline) : execGetent(args, deadline);
}

Mutex probeMu;
std::optional<bool>& probeLocked() HV_REQUIRES(probeMu) {
  // Empty means not probed yet. The object is never deleted, so it stays usable while the process
  // exits.
  static auto* p = new std::optional<bool>();
  return *p;
}

// Code points below 32, 127 and U+FFFD (which also stands for an invalid
// byte) are refused; with c1 also 128..159.
bool hasBadRune(std::string_view s, bool c1) {
  while (!s.empty()) {
    const utf8::Decoded d = utf8::DecodeRune(s);
    if (d.rune < 32 || d.rune == 127 || d.rune == utf8::kRuneError) return true;
    if (c1 && d.rune >= 128 && d.rune <= 159) return true;
    s.remove_prefix(d.size);
  }
  return false;
}

// Stricter than the check on a requested name: U+0085 (133) passes there but is refused here. An
// empty field passes, so callers test for that themselves.
bool validGetentField(std::string_view s) { return !s.starts_with("-") && !hasBadRune(s, true); }

Error spawnError(int err) { return Errorf("exec: \"getent\": %s", std::string(std::strerror(err))); }

}  // namespace

std::string ExitError::Message() const { return Sprintf("exit status %d", code_); }

const Error& ErrGetentNotFound() {
  static const Error& e = *new Error(Error::New("exec: \"getent\": executable file not found in $PATH"));
  return e;
}

Result<User> PlatformLookupUser(const std::string& name) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when there is no fixed limit, and the buffer then starts at 16 KiB.
  if (size <= 0) size = 16384;
  std::vector<char> buf(static_cast<size_t>(size));
  for (;;) {
    struct passwd pw {};
    struct passwd* res = nullptr;
    const int rc = ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &res);
    // Doubling from 16384 reaches 1 MiB after six steps. If that is still too small, ERANGE is
    // returned as an error below.
    if (rc == ERANGE && buf.size() < (size_t{1} << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0) return Errorf("user: lookup username %s: %s", name, std::string(std::strerror(rc)));
    // A return code of 0 with a null result means the search worked but found no such account.
    if (res == nullptr) return Errorf("user: unknown user %s", name);
    // The fields of pw point into buf, so they are copied into strings before it is freed.
    return User{.Uid = std::to_string(pw.pw_uid),
                .Gid = std::to_string(pw.pw_gid),
                .Username = pw.pw_name ? pw.pw_name : "",
                .Name = pw.pw_gecos ? pw.pw_gecos : "",
                .HomeDir = pw.pw_dir ? pw.pw_dir : ""};
  }
}

Result<LookupResult> LookupByUsername(const std::string& name) { return lookup(name, PlatformLookupUser, false); }

Result<LookupResult> LookupByUsernameWithShell(const std::string& name) {
  return lookup(name, PlatformLookupUser, true);
}

Result<LookupResult> lookup(const std::string& name, const PlatformLookup& platform, bool wantShell) {
  if (!wantShell) {
    // A platform error is dropped here, since getent may still know the account. If getent fails
    // too, getentFallback asks the platform a second time.
    if (Result<User> u = platform(name); u.ok()) return LookupResult{std::move(*u), ""};
  }
  return userLookupGetent(name, platform);
}

Result<LookupResult> userLookupGetent(const std::string& name, const PlatformLookup& platform) {
  // This comes before the probe, so a bad name starts no process. Refusing a leading "-" keeps the
  // name from being read as an option when "--" is not supported.
  if (name.empty() || name.size() > 32 || name.starts_with("-") || hasBadRune(name, false)) {
    return Errorf("invalid username or UID");
  }
  std::vector<std::string> args{"passwd"};
  if (getentDoubleDashSupported()) args.push_back("--");
  args.push_back(name);
  Result<std::string> out = runGetent(args, kGetentDeadline);
  if (!out.ok()) {
    logger::StdLog(Sprintf("error calling getent for user %q: %v", name, out.error()));
    return getentFallback(name, platform, out.error());
  }
  Result<LookupResult> r = parseGetentUser(*out);
  if (!r.ok()) {
    logger::StdLog(Sprintf("getent for user %q returned invalid output %q: %v", name, *out, r.error()));
    return getentFallback(name, platform, r.error());
  }
  return r;
}

Result<LookupResult> getentFallback(const std::string& name, const PlatformLookup& platform,
                                    const Error& getentErr) {
  Result<User> u = platform(name);
  if (u.ok()) return LookupResult{std::move(*u), ""};
  const ExitError* exit = As<ExitError>(getentErr);
  // A missing program or exit status 2 says nothing beyond "not found", so the platform's error
  // stands alone. Other failures are reported together with it.
  if (Is(getentErr, ErrGetentNotFound()) || (exit != nullptr && exit->Code() == 2)) return u.error();
  return Errorf("getent lookup failed: %w (os/user fallback: %v)", getentErr, u.error());
}

Result<LookupResult> parseGetentUser(std::string_view out) {
  // Trimming comes before the newline test because getent ends its line with one; a newline still
  // left after it means several records.
  while (!out.empty() && std::string_view(" \t\r\n\v\f").find(out.front()) != std::string_view::npos) {
    out.remove_prefix(1);
  }
  while (!out.empty() && std::string_view(" \t\r\n\v\f").find(out.back()) != std::string_view::npos) {
    out.remove_suffix(1);
  }
  if (out.find('\n') != std::string_view::npos) return Errorf("getent passwd output is not a single line");
  std::vector<std::string_view> f;
  for (size_t start = 0;;) {
    const size_t colon = out.find(':', start);
    // Splitting stops at ten fields, the tenth holding the rest. A line with 11 fields is
    // therefore reported as having 10.
    if (colon == std::string_view::npos || f.size() == 9) {
      f.push_back(out.substr(start));
      break;
    }
    f.push_back(out.substr(start, colon - start));
    start = colon + 1;
  }
  if (f.size() > 7) return Errorf("getent passwd output has %d fields, want 7", f.size());
  // Short lines are padded with empty fields, so the check below covers missing and empty ones
  // alike. "carol:x:1002:1002" has four fields and fails on HomeDir.
  f.resize(7);
  static constexpr std::pair<int, const char*> kMandatory[] = {
      {0, "Username"}, {2, "Uid"}, {3, "Gid"}, {5, "HomeDir"}};
  for (const auto& [i, fieldName] : kMandatory) {
    if (f[i].empty()) return Errorf("missing mandatory field %q", fieldName);
  }
  if (!validGetentField(f[0])) return Errorf("invalid username field %q", f[0]);
  if (!f[6].empty() && !validGetentField(f[6])) return Errorf("invalid shell field %q", f[6]);
  return LookupResult{User{.Uid = std::string(f[2]),
                           .Gid = std::string(f[3]),
                           .Username = std::string(f[0]),
                           .Name = std::string(f[4]),
                           .HomeDir = std::string(f[5])},
                      std::string(f[6])};
}

bool probeGetentDoubleDashSupport() {
  const auto start = std::chrono::steady_clock::now();
  Result<std::string> plain = runGetent({"passwd", "root"}, kGetentDeadline);
  if (!plain.ok()) return false;
  // Both runs share one deadline: if the first takes 4 seconds, the second gets 6.
  const Duration left = kGetentDeadline - (std::chrono::steady_clock::now() - start);
  if (left <= Duration(0)) return false;
  Result<std::string> dashed = runGetent({"passwd", "--", "root"}, left);
  if (!dashed.ok()) return false;
  Result<LookupResult> a = parseGetentUser(*plain);
  Result<LookupResult> b = parseGetentUser(*dashed);
  if (!a.ok() || !b.ok()) return false;
  return b->user.Name == "root" && b->user.Uid == "0" && b->user.Gid == "0" && a->user == b->user &&
         a->shell == b->shell;
}

bool getentDoubleDashSupported() {
  // Held across the probe so concurrent first callers wait for its answer.
  MutexLock l(probeMu);
  std::optional<bool>& p = probeLocked();
  // A false answer is cached like a true one, so a probe that failed is not repeated.
  if (!p) p = probeGetentDoubleDashSupport();
  return *p;
}

void SetGetentRunnerForTest(GetentRunner runner) {
  MutexLock l(runnerMu);
  runnerLocked() = std::move(runner);
}

void ResetGetentProbeForTest() {
  MutexLock l(probeMu);
  probeLocked().reset();
}

Result<std::string> execGetent(const std::vector<std::string>& args, Duration deadline) {
  int fds[2];
  // Close-on-exec keeps the pipe out of other children; one holding the write end would delay end
  // of file here. The copy made on descriptor 1 stays open in getent.
  if (::pipe2(fds, O_CLOEXEC) != 0) return spawnError(errno);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> argvStore{"getent"};
  argvStore.insert(argvStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers are taken once argvStore is complete, because growing it could move the strings.
  for (std::string& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawnp searches PATH and returns the error number itself, so rc is tested rather than
  // errno.
  const int rc = ::posix_spawnp(&pid, "getent", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return rc == ENOENT ? ErrGetentNotFound() : spawnError(rc);
  }

  const auto end = std::chrono::steady_clock::now() + deadline;
  std::string out;
  bool timedOut = false;
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    struct pollfd pfd {
      fds[0], POLLIN, 0
    };
    // Waiting at most a second at a time keeps the value within int and brings the loop back to
    // the deadline check.
    const int n = ::poll(&pfd, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) continue;
    if (n < 0) break;
    const ssize_t got = ::read(fds[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    // Output past the limit is still read but dropped, so the child does not block on a full pipe.
    if (out.size() < kMaxGetentOutput) out.append(buf, static_cast<size_t>(got));
  }
  ::close(fds[0]);
  int status = 0;
  // A child that closed its output may still hang; the deadline covers it.
  while (!timedOut) {
    const pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) return spawnError(errno);
    if (std::chrono::steady_clock::now() >= end) {
      timedOut = true;
      break;
    }
    ::usleep(2000);
  }
  if (timedOut) {
    ::kill(pid, SIGKILL);
    // The killed child is still waited for, or it would remain as a zombie.
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return spawnError(errno);
    }
  }
  if (timedOut) return Errorf("getent: deadline of %v exceeded", deadline);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return out;
  if (WIFEXITED(status)) return MakeError<ExitError>(WEXITSTATUS(status));
  return Errorf("signal: %d", WTERMSIG(status));
}

}  // namespace halvern::osuser
