/*
 * Exercises the knobs through the real process environment. Raw setenv changes a variable without
 * the registry noticing, while the package's Setenv also updates cells and seen values, and the
 * tests play one against the other. Cells and seen values last for the whole process, so no
 * variable name is reused between tests. Fatal parses are checked in child processes by exit
 * status and stderr text.
 */
#include "envknob/envknob.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/sprintf.h"
#include "version/version.h"

namespace halvern::envknob {
namespace {

std::vector<std::string> Logged() {
  std::vector<std::string> lines;
  // The lambda is generic so that it takes whatever argument types LogCurrent passes, and it
  // formats them as a real log would.
  LogCurrent([&](std::string_view format, const auto&... args) { lines.push_back(Sprintf(format, args...)); });
  return lines;
}

// Compares the whole line, so the quoting around the value must match as well.
bool SeenContains(const std::string& line) {
  for (const std::string& l : Logged()) {
    if (l == line) return true;
  }
  return false;
}

bool SeenHas(const std::string& name) {
  for (const auto& [n, v] : CurrentForLog()) {
    if (n == name) return true;
  }
  return false;
}

TEST(EnvknobTest, EmptyIsAbsentForEveryKind) {
  ::setenv("QV_T_EMPTY", "", 1);
  EXPECT_EQ(RegisterString("QV_T_EMPTY")(), "");
  EXPECT_FALSE(RegisterBool("QV_T_EMPTY")());
  EXPECT_EQ(RegisterOptBool("QV_T_EMPTY")(), opt::Bool());
  EXPECT_EQ(RegisterDuration("QV_T_EMPTY")(), Duration(0));
  EXPECT_EQ(RegisterInt("QV_T_EMPTY")(), 0);
  EXPECT_EQ(LookupBool("QV_T_EMPTY"), std::make_pair(false, false));
  EXPECT_EQ(LookupInt("QV_T_EMPTY"), std::make_pair(int64_t{0}, false));
  EXPECT_EQ(LookupUintSized("QV_T_EMPTY", 10, 32), std::make_pair(uint64_t{0}, false));
  EXPECT_TRUE(boolOr("QV_T_EMPTY", true));
  // None of the reads above may record an empty variable.
  EXPECT_FALSE(SeenHas("QV_T_EMPTY"));

  // A name seen earlier is forgotten once String finds it empty.
  ::setenv("QV_T_GONE", "5", 1);
  EXPECT_EQ(LookupInt("QV_T_GONE"), std::make_pair(int64_t{5}, true));
  EXPECT_TRUE(SeenContains("envknob: QV_T_GONE=\"5\""));
  ::unsetenv("QV_T_GONE");
  // Removing the variable leaves the seen 5 in place; it is this read that finds the text empty
  // and drops the name.
  EXPECT_EQ(String("QV_T_GONE"), "");
  EXPECT_FALSE(SeenHas("QV_T_GONE"));
}

TEST(EnvknobTest, ParsesEveryKind) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    // No cell exists for this name, so each round changes only the environment and the seen value,
    // and LookupBool parses afresh.
    Setenv("QV_T_BOOL", t);
    EXPECT_EQ(LookupBool("QV_T_BOOL"), std::make_pair(true, true)) << t;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    Setenv("QV_T_BOOL", f);
    EXPECT_EQ(LookupBool("QV_T_BOOL"), std::make_pair(false, true)) << f;
  }
  struct DurCase {
    const char* text;
    Duration want;
  };
  int n = 0;
  for (const DurCase& c : {DurCase{"0", Duration(0)}, DurCase{"1m30s", 90 * kSecond},
                           DurCase{"1.5s", 1500 * kMillisecond}, DurCase{"-2h", -2 * kHour}}) {
    // Each case needs its own name, because registering a name again would return the first case's
    // cell and its value of 0.
    const std::string name = "QV_T_DUR_" + std::to_string(n++);
    ::setenv(name.c_str(), c.text, 1);
    EXPECT_EQ(RegisterDuration(name)(), c.want) << c.text;
  }
  ::setenv("QV_T_INT", "-9223372036854775808", 1);
  // The magnitude 2^63 is accepted only with the minus sign.
  EXPECT_EQ(LookupInt("QV_T_INT").first, INT64_MIN);
  ::setenv("QV_T_INT", "+42", 1);
  // LookupInt made no cell, so this first registration reads the new text.
  EXPECT_EQ(RegisterInt("QV_T_INT")(), 42);
  ::setenv("QV_T_MTU", "4294967295", 1);
  // This is 2^32 - 1, the largest value that fits 32 bits.
  EXPECT_EQ(LookupUintSized("QV_T_MTU", 10, 32), std::make_pair(uint64_t{4294967295}, true));
  ::setenv("QV_T_HEX", "0x1F", 1);
  // Base 0 takes 16 from the prefix, and 31 fits in 8 bits.
  EXPECT_EQ(LookupUintSized("QV_T_HEX", 0, 8).first, 31u);
  ::setenv("QV_T_OPT", "F", 1);
  EXPECT_EQ(RegisterOptBool("QV_T_OPT")().String(), "false");
}

TEST(EnvknobDeathTest, MalformedValuesExit) {
  // This style runs the test binary again for each death check instead of continuing in a plain
  // fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ::setenv("QV_T_BAD", "yes", 1);
  // The ^ and $ anchors require this line to be all that the child writes to stderr.
  EXPECT_EXIT(RegisterBool("QV_T_BAD"), testing::ExitedWithCode(1),
              "^invalid boolean environment variable QV_T_BAD value \"yes\"\n$");
  EXPECT_EXIT(RegisterOptBool("QV_T_BAD"), testing::ExitedWithCode(1), "invalid boolean environment variable");
  EXPECT_EXIT(boolOr("QV_T_BAD", false), testing::ExitedWithCode(1), "invalid boolean environment variable");
  EXPECT_EXIT(RegisterDuration("QV_T_BAD"), testing::ExitedWithCode(1),
              "^invalid duration environment variable QV_T_BAD value \"yes\"\n$");
  EXPECT_EXIT(RegisterInt("QV_T_BAD"), testing::ExitedWithCode(1),
              "^invalid int environment variable QV_T_BAD value \"yes\"\n$");
  // The lookup reports the parser's error, whereas registering the same text as an integer quotes
  // only the value.
  EXPECT_EXIT(LookupInt("QV_T_BAD"), testing::ExitedWithCode(1),
              "^invalid integer environment variable QV_T_BAD: strconv.Atoi: parsing \"yes\": invalid syntax\n$");
  ::setenv("QV_T_BIG", "4294967296", 1);
  // 2^32 is one past the 32-bit limit, so the error is about range and not syntax.
  EXPECT_EXIT(LookupUintSized("QV_T_BIG", 10, 32), testing::ExitedWithCode(1),
              "^invalid unsigned integer environment variable QV_T_BIG: strconv.ParseUint: parsing "
              "\"4294967296\": value out of range\n$");
  ::setenv("QV_T_DUR", "90", 1);  // no unit
  EXPECT_EXIT(RegisterDuration("QV_T_DUR"), testing::ExitedWithCode(1), "invalid duration environment variable");

  auto b = RegisterBool("QV_T_LATER");
  EXPECT_EXIT(Setenv("QV_T_LATER", "maybe"), testing::ExitedWithCode(1),
              "^invalid boolean environment variable QV_T_LATER value \"maybe\"\n$");
  // Setenv died only in the child process; the cell here keeps the false it got while the variable
  // was absent.
  EXPECT_FALSE(b());
}

TEST(EnvknobTest, RegistrationsShareOneCellReadOnce) {
  ::setenv("QV_T_SAME", "first", 1);
  auto a = RegisterString("QV_T_SAME");
  ::setenv("QV_T_SAME", "second", 1);  // behind the registry's back
  // The name already has a cell, so the environment is not read again and "second" stays unseen.
  auto b = RegisterString("QV_T_SAME");
  EXPECT_EQ(a(), "first");
  EXPECT_EQ(b(), "first");
  Setenv("QV_T_SAME", "third");
  // Setenv stores into the one cell that both readers load.
  EXPECT_EQ(a(), "third");
  EXPECT_EQ(b(), "third");
}

TEST(EnvknobTest, SetenvUpdatesCellsExceptIntegers) {
  ::setenv("QV_T_B", "1", 1);
  ::setenv("QV_T_I", "7", 1);
  ::setenv("QV_T_D", "1s", 1);
  ::setenv("QV_T_O", "true", 1);
  auto b = RegisterBool("QV_T_B");
  auto i = RegisterInt("QV_T_I");
  auto d = RegisterDuration("QV_T_D");
  auto o = RegisterOptBool("QV_T_O");
  Setenv("QV_T_B", "0");
  Setenv("QV_T_I", "8");
  Setenv("QV_T_D", "1m");
  // Empty text takes an optional boolean back to unset, not to false.
  Setenv("QV_T_O", "");
  EXPECT_FALSE(b());
  EXPECT_EQ(i(), 7);
  EXPECT_EQ(d(), kMinute);
  EXPECT_EQ(o(), opt::Bool());
  // The environment did change; only the registered integer cell kept 7.
  EXPECT_EQ(Getenv("QV_T_I"), "8");
}

TEST(EnvknobTest, LogCurrentShowsSeenValuesInOrder) {
  ::setenv("QV_T_Z", "T", 1);
  ::setenv("QV_T_A", "quo\"te", 1);
  ::setenv("QV_T_LOOKUP_ONLY", "1", 1);
  ::setenv("QV_T_AUTHKEY", "qvkey-auth-0123456789", 1);
  // boolOr records its parsed result, so T appears as true in the expected list.
  EXPECT_TRUE(boolOr("QV_T_Z", false));
  EXPECT_EQ(String("QV_T_A"), "quo\"te");
  // LookupBool records nothing, so this name must be missing from the expected list.
  EXPECT_TRUE(LookupBool("QV_T_LOOKUP_ONLY").first);
  EXPECT_EQ(String("QV_T_AUTHKEY"), "qvkey-auth-0123456789");  // readers still get it

  std::vector<std::string> mine;
  for (const std::string& l : Logged()) {
    // Leaves out other knobs seen in this process, such as the package's own.
    if (l.rfind("envknob: QV_T_", 0) == 0) mine.push_back(l);
  }
  EXPECT_EQ(mine, (std::vector<std::string>{
                      "envknob: QV_T_A=\"quo\\\"te\"",
                      "envknob: QV_T_AUTHKEY=\"<redacted>\"",
                      "envknob: QV_T_Z=\"true\"",
                  }));
}

TEST(EnvknobTest, PackageKnobs) {
  // Holds only if the variable is unset or empty when the program starts, as it is parsed during
  // static initialisation.
  EXPECT_EQ(CrashOnUnexpected(), version::IsUnstableBuild());
  Setenv("QV_DEBUG_CRASH_ON_UNEXPECTED", "true");
  // The knob was registered at start-up, so this change arrives through its cell.
  EXPECT_TRUE(CrashOnUnexpected());
  Setenv("QV_DEBUG_CRASH_ON_UNEXPECTED", "false");
  // A set false decides the result whatever the build.
  EXPECT_FALSE(CrashOnUnexpected());

  EXPECT_FALSE(AllowsRemoteUpdate());
  Setenv("QV_ALLOW_ADMIN_CONSOLE_REMOTE_UPDATE", "1");
  EXPECT_TRUE(AllowsRemoteUpdate());

  EXPECT_EQ(IPCVersion(), version::Long());
  Setenv("QV_DEBUG_FAKE_IPC_VERSION", "9.9.9-fake");
  // There is no cell behind this one; each call reads the environment again.
  EXPECT_EQ(IPCVersion(), "9.9.9-fake");
}

}  // namespace
}  // namespace halvern::envknob

namespace halvern::envknob {
namespace {

TEST(EnvknobTest, IsSecretName) {
  for (const char* name : {"QV_AUTHKEY", "QV_CLIENT_SECRET", "qv_auth_key", "QV_ID_TOKEN", "QV_PASSWORD",
                           "QV_PASSWD", "QV_PRIVATE_THING", "qv_Secret_x"}) {
    EXPECT_TRUE(IsSecretName(name)) << name;
  }
  // AUTH and KEY on their own are not markers, only joined forms such as AUTHKEY are.
  for (const char* name : {"QV_DEBUG", "QV_AUTH", "QV_KEY", ""}) EXPECT_FALSE(IsSecretName(name)) << name;
}

}  // namespace
}  // namespace halvern::envknob
