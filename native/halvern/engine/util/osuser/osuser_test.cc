/*
 * Tests account lookup from the parser up to the public calls, mostly without starting a process.
 * A scriptedGetent replaces the runner and counts calls, while platform lookups are passed in as
 * functions, so each test decides which source answers or fails. Runner and cached probe answer
 * are process-wide, so only one scriptedGetent may be live at a time, and it must be created
 * before the lookup it serves. The last test runs the real getent and is skipped where that is not
 * installed.
 */
#include "util/osuser/osuser.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "base/mutex.h"

namespace halvern::osuser {
namespace {

// Installs a scripted getent for one test and answers the probe with "no"
// unless told otherwise.
class scriptedGetent {
 public:
  explicit scriptedGetent(GetentRunner r) {
    // An answer cached by an earlier test would otherwise decide whether "--" is passed and how
    // many calls are counted.
    ResetGetentProbeForTest();
    // The installed function holds this, so the object must outlive every lookup that uses it; the
    // destructor takes the function out again.
    SetGetentRunnerForTest([this, r = std::move(r)](const std::vector<std::string>& args, Duration d) {
      calls++;
      return r(args, d);
    });
  }
  ~scriptedGetent() {
    SetGetentRunnerForTest(nullptr);
    ResetGetentProbeForTest();
  }
  std::atomic<int> calls{0};
};

// With this platform lookup, a successful result can only have come from getent.
PlatformLookup failingPlatform(std::atomic<int>* calls = nullptr) {
  return [calls](const std::string& name) -> Result<User> {
    if (calls) (*calls)++;
    return Errorf("user: unknown user %s", name);
  };
}

// The rows cover trimming, the single-line rule, field counts, mandatory fields and refused
// characters. The row with 11 fields expects 10 in its message because splitting stops there. The
// bytes c2 85 decode to U+0085, which is refused although it is valid UTF-8.
TEST(ParseGetentUserTest, Table) {
  struct Case {
    std::string in;
    std::string err;  // empty: parses
    std::string shell;
  } cases[] = {
      {"alice:x:1000:1000:Alice A,,,:/home/alice:/bin/bash\n", "", "/bin/bash"},
      {"  bob:x:1001:1001::/home/bob:  ", "", ""},
      {"carol:x:1002:1002", "missing mandatory field \"HomeDir\"", ""},
      {"a:x:1:1::/h:/bin/sh\nb:x:2:2::/h:/bin/sh", "getent passwd output is not a single line", ""},
      {"a:x:1:1::/h:/bin/sh:extra", "getent passwd output has 8 fields, want 7", ""},
      {"a:x:1:1::/h:/bin/sh:1:2:3:4", "getent passwd output has 10 fields, want 7", ""},
      {":x:1:1::/h:/bin/sh", "missing mandatory field \"Username\"", ""},
      {"a:x::1::/h:/bin/sh", "missing mandatory field \"Uid\"", ""},
      {"a:x:1:::/h:/bin/sh", "missing mandatory field \"Gid\"", ""},
      {"-a:x:1:1::/h:/bin/sh", "invalid username field \"-a\"", ""},
      {"a\x01:x:1:1::/h:/bin/sh", "invalid username field \"a\\x01\"", ""},
      {"a\xc2\x85:x:1:1::/h:/bin/sh", "invalid username field \"a\\u0085\"", ""},
      {"a\xff:x:1:1::/h:/bin/sh", "invalid username field \"a\\xff\"", ""},
      {"a:x:1:1::/h:-sh", "invalid shell field \"-sh\"", ""},
      {"a:x:1:1::/h:/bin/s\x7fh", "invalid shell field \"/bin/s\\x7fh\"", ""},
  };
  for (const Case& c : cases) {
    Result<LookupResult> r = parseGetentUser(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().Message();
      EXPECT_EQ(r->shell, c.shell) << c.in;
    } else {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.error().Message(), c.err) << c.in;
    }
  }
  // Uid and Gid differ here, so swapping the two fields would show.
  Result<LookupResult> r = parseGetentUser("alice:x:1000:1001:Alice A:/home/alice:/bin/bash");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->user, (User{"1000", "1001", "alice", "Alice A", "/home/alice"}));
}

TEST(UserLookupGetentTest, RefusesBadNamesBeforeRunning) {
  scriptedGetent g([](const std::vector<std::string>&, Duration) -> Result<std::string> { return std::string(); });
  // The 33-byte name is one over the limit of 32. The others are a leading "-", an empty name, a
  // newline, byte 127 and an invalid byte.
  for (const std::string& name : {std::string("-x"), std::string(), std::string(33, 'a'), std::string("a\nb"),
                                 std::string("a\x7f"), std::string("a\xff")}) {
    Result<LookupResult> r = userLookupGetent(name, failingPlatform());
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error().Message(), "invalid username or UID");
  }
  // Zero calls shows that the probe did not run either.
  EXPECT_EQ(g.calls.load(), 0);
}

TEST(UserLookupGetentTest, FallbackErrors) {
  const User platformUser{"7", "7", "seven", "", "/"};
  struct Case {
    const char* what;
    Error getentErr;
    bool platformOK;
    std::string want;  // error text, or empty for the platform's record
  } cases[] = {
      {"no entry", MakeError<ExitError>(2), false, "user: unknown user seven"},
      {"no program", ErrGetentNotFound(), false, "user: unknown user seven"},
      {"other status", MakeError<ExitError>(1), false,
       "getent lookup failed: exit status 1 (os/user fallback: user: unknown user seven)"},
      {"platform answers", MakeError<ExitError>(1), true, ""},
  };
  for (const Case& c : cases) {
    // The runner gives the same error to the probe, so the probe answers no and the lookup goes on
    // without "--".
    scriptedGetent g(
        [&c](const std::vector<std::string>&, Duration) -> Result<std::string> { return c.getentErr; });
    PlatformLookup platform = [&](const std::string& name) -> Result<User> {
      if (c.platformOK) return platformUser;
      return Errorf("user: unknown user %s", name);
    };
    // Asking for the shell skips the early platform lookup, so the platform is reached only
    // through getentFallback.
    Result<LookupResult> r = lookup("seven", platform, true);
    if (c.want.empty()) {
      ASSERT_TRUE(r.ok()) << c.what;
      EXPECT_EQ(r->user, platformUser);
      EXPECT_EQ(r->shell, "");
    } else {
      ASSERT_FALSE(r.ok()) << c.what;
      EXPECT_EQ(r.error().Message(), c.want) << c.what;
    }
  }
}

TEST(UserLookupGetentTest, BadOutputFallsBackToPlatform) {
  scriptedGetent g([](const std::vector<std::string>& args, Duration) -> Result<std::string> {
    // Only the plain probe has two arguments ending in "root". The form with "--" has three and
    // gets the two-line output, which does not parse, so the probe answers no.
    if (args.size() == 2 && args[1] == "root") return std::string("root:x:0:0:root:/root:/bin/sh");
    return std::string("a:x:1:1::/h:/bin/sh\nb:x:2:2::/h:/bin/sh");
  });
  const User platformUser{"1", "1", "a", "", "/h"};
  Result<LookupResult> r = lookup("a", [&](const std::string&) -> Result<User> { return platformUser; }, true);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->user, platformUser);
  // The platform's record carries no shell, so it stays empty even though one was asked for.
  EXPECT_EQ(r->shell, "");
}

TEST(LookupTest, WithoutShellThePlatformAnswers) {
  // The error would go unnoticed if the platform answered later in a fallback; the call count
  // below is what proves getent was not run.
  scriptedGetent g([](const std::vector<std::string>&, Duration) -> Result<std::string> { return Errorf("unused"); });
  Result<LookupResult> r = lookup("u", [](const std::string&) -> Result<User> { return User{"5", "5", "u", "", "/"}; },
                                  false);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->user.Uid, "5");
  EXPECT_EQ(g.calls.load(), 0);
}

TEST(LookupTest, ProbeRunsOnceAndAddsDoubleDash) {
  std::vector<std::vector<std::string>> seen;
  Mutex mu;
  scriptedGetent g([&](const std::vector<std::string>& args, Duration) -> Result<std::string> {
    MutexLock l(mu);
    seen.push_back(args);
    // Both probe forms get the same line, which makes the probe answer yes.
    if (args.back() == "root") return std::string("root:x:0:0:root:/root:/bin/bash\n");
    return std::string("svc:x:9:9:Service:/srv:/usr/sbin/nologin\n");
  });
  for (int i = 0; i < 2; i++) {
    Result<LookupResult> r = lookup("svc", failingPlatform(), true);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->shell, "/usr/sbin/nologin");
  }
  MutexLock l(mu);
  using V = std::vector<std::string>;
  // The first lookup makes three calls, two for the probe and one for "svc"; the second makes one,
  // because the answer is cached.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0], (V{"passwd", "root"}));
  EXPECT_EQ(seen[1], (V{"passwd", "--", "root"}));
  EXPECT_EQ(seen[2], (V{"passwd", "--", "svc"}));
  EXPECT_EQ(seen[3], (V{"passwd", "--", "svc"}));
}

TEST(RealGetentTest, RootAndTheProbe) {
  if (!std::filesystem::exists("/usr/bin/getent")) GTEST_SKIP() << "getent (libc-bin) is not installed";
  // Drops any answer that came from a scripted runner, so the real program is probed.
  ResetGetentProbeForTest();
  Result<LookupResult> r = LookupByUsernameWithShell("root");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->user.Uid, "0");
  EXPECT_FALSE(r->shell.empty());

  Result<std::string> direct = execGetent({"passwd", "--", "root"}, kGetentDeadline);
  // The expected answer is worked out from a direct run, since support for "--" may differ between
  // systems.
  const bool directWorks = direct.ok() && parseGetentUser(*direct).ok() && parseGetentUser(*direct)->user.Uid == "0";
  EXPECT_EQ(probeGetentDoubleDashSupport(), directWorks);
  EXPECT_EQ(getentDoubleDashSupported(), directWorks);

  Result<std::string> missing = execGetent({"passwd", "no-such-user-h69"}, kGetentDeadline);
  ASSERT_FALSE(missing.ok());
  const ExitError* e = As<ExitError>(missing.error());
  ASSERT_NE(e, nullptr) << missing.error().Message();
  // getentFallback relies on status 2 meaning that no entry was found.
  EXPECT_EQ(e->Code(), 2);
  ResetGetentProbeForTest();
}

}  // namespace
}  // namespace halvern::osuser
