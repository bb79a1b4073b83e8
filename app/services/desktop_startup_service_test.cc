/*
 * Drives DesktopStartupService with a fake host and an in-memory preference store, so no window or
 * real login item takes part. The tests are mostly tables: each row gives one host reply and the
 * state expected afterwards, and gets its own store, host and service so that nothing carries
 * over. WaitResult turns the returned pendings into results. Together they cover the host winning
 * over the stored choice, the reply shapes setEnabled accepts, and a preference write that fails.
 */
#include "app/services/desktop_startup_service.h"

#include "app/services/svc_test_util.h"
#include "gtest/gtest.h"

namespace velmora::services {
namespace {

using channel::MethodResult;
using channel::Value;

// A host that answers each method from a table; calls are recorded.
struct FakeHost {
  // A method without an entry is answered with NotImplemented.
  std::map<std::string, halvern::Result<MethodResult>> answers;
  std::vector<std::pair<std::string, Value>> calls;
  // The returned function points back at this FakeHost, so the host must outlive the service; the
  // tests declare it first. Answers are looked up at each call, which lets a test change one
  // between two calls.
  DesktopStartupService::Invoke invoker() {
    return [this](const std::string& method, Value args) {
      calls.emplace_back(method, args);
      auto it = answers.find(method);
      return util::Pending<MethodResult>::Ready(it == answers.end() ? halvern::Result<MethodResult>(MethodResult::NotImplemented())
                                                                    : it->second);
    };
  }
};

Value Reply(std::initializer_list<std::pair<const char*, bool>> members) {
  channel::Map m;
  for (const auto& [k, v] : members) m.emplace(k, Value(v));
  return Value(std::move(m));
}

// A bool from the host replaces the stored choice, in either direction. An error reply, a lost
// window, an unimplemented method and a value that is no bool all leave the store as it was,
// including empty.
TEST(DesktopStartupService, SyncLetsTheHostWin) {
  struct Case {
    std::optional<bool> stored;
    halvern::Result<MethodResult> isEnabled;
    std::optional<bool> want;  // stored afterwards
  } cases[] = {
      {std::nullopt, MethodResult::Success(Value(true)), true},
      {true, MethodResult::Success(Value(false)), false},
      {true, MethodResult::Error("boom", "no login items"), true},
      {true, halvern::Error::New("window gone"), true},
      {std::nullopt, MethodResult::NotImplemented(), std::nullopt},
      {false, MethodResult::Success(Value(std::string("yes"))), false},
  };
  for (const Case& c : cases) {
    auto prefs = std::make_shared<util::MemoryPrefStore>();
    if (c.stored) {
      ASSERT_TRUE(WaitResult(prefs->Set(kLaunchOnStartupPref, *c.stored)).ok());
    }
    FakeHost host;
    host.answers.emplace("isEnabled", c.isEnabled);
    DesktopStartupService s(prefs, host.invoker());
    ASSERT_TRUE(WaitResult(s.sync()).ok());
    EXPECT_EQ(prefs->GetBool(kLaunchOnStartupPref), c.want);
    // With nothing stored and no usable answer the service still reports false, because sync
    // starts with loadPreference, which remembers none as false.
    EXPECT_EQ(s.lastKnownEnabled(), c.want.value_or(false));
  }
}

// Success needs a real bool: the integer 1 and the string "ok" are both read as refusal, as is an
// empty value. Host errors come back as a plain false, not as a failed result, hence the ASSERT on
// r.ok() for each row.
TEST(DesktopStartupService, SetEnabledReplies) {
  struct Case {
    halvern::Result<MethodResult> reply;
    bool ok;
    bool requiresApproval;
  } cases[] = {
      {MethodResult::Success(Reply({{"ok", true}, {"requiresApproval", true}})), true, true},
      {MethodResult::Success(Reply({{"ok", true}})), true, false},
      {MethodResult::Success(Reply({{"ok", false}})), false, false},
      {MethodResult::Success(Value(true)), true, false},
      {MethodResult::Success(Value(false)), false, false},
      {MethodResult::Success(Value(int64_t{1})), false, false},
      {MethodResult::Success(Value(std::string("ok"))), false, false},
      {MethodResult::Success(Value()), false, false},
      {MethodResult::Error("denied", "not allowed"), false, false},
      {halvern::Error::New("gone"), false, false},
  };
  for (size_t i = 0; i < std::size(cases); i++) {
    const Case& c = cases[i];
    auto prefs = std::make_shared<util::MemoryPrefStore>();
    FakeHost host;
    host.answers.emplace("setEnabled", c.reply);
    DesktopStartupService s(prefs, host.invoker());
    halvern::Result<bool> r = WaitResult(s.setEnabled(true));
    ASSERT_TRUE(r.ok()) << i;
    EXPECT_EQ(*r, c.ok) << i;
    EXPECT_EQ(s.lastRequiresApproval(), c.requiresApproval) << i;
    // A refused request leaves the store empty rather than writing false.
    EXPECT_EQ(prefs->GetBool(kLaunchOnStartupPref), c.ok ? std::optional<bool>(true) : std::nullopt) << i;
    ASSERT_EQ(host.calls.size(), 1u);
    // Pins the argument's shape: a map with the one member "enable".
    EXPECT_EQ(host.calls[0].second, Reply({{"enable", true}}));
  }
  // A later reply without "requiresApproval" sets it back.
  auto prefs = std::make_shared<util::MemoryPrefStore>();
  FakeHost host;
  host.answers.emplace("setEnabled", MethodResult::Success(Reply({{"ok", true}, {"requiresApproval", true}})));
  DesktopStartupService s(prefs, host.invoker());
  EXPECT_TRUE(*WaitResult(s.setEnabled(true)));
  EXPECT_TRUE(s.lastRequiresApproval());
  // The old entry must go first, since emplace does not replace an existing key.
  host.answers.erase("setEnabled");
  host.answers.emplace("setEnabled", MethodResult::Success(Reply({{"ok", true}})));
  EXPECT_TRUE(*WaitResult(s.setEnabled(false)));
  EXPECT_FALSE(s.lastRequiresApproval());
  // Turning the item off is stored as an explicit false, which differs from nothing stored.
  EXPECT_EQ(prefs->GetBool(kLaunchOnStartupPref), false);
}

// Here a failing host cannot be told from a normal start: both give false.
TEST(DesktopStartupService, WasLaunchedAtLogin) {
  struct Case {
    halvern::Result<MethodResult> reply;
    bool want;
  } cases[] = {{MethodResult::Success(Value(true)), true},
               {MethodResult::Success(Value()), false},
               {MethodResult::Error("x", "y"), false},
               {halvern::Error::New("gone"), false}};
  for (const Case& c : cases) {
    FakeHost host;
    host.answers.emplace("wasLaunchedAtLogin", c.reply);
    DesktopStartupService s(std::make_shared<util::MemoryPrefStore>(), host.invoker());
    EXPECT_EQ(*WaitResult(s.wasLaunchedAtLogin()), c.want);
  }
}

TEST(DesktopStartupService, AFailingPreferenceWriteReachesTheCaller) {
  auto prefs = std::make_shared<util::MemoryPrefStore>();
  // The host agrees, so the write is the one step that fails, and its error must not be flattened
  // to false.
  prefs->set_fail_writes(true);
  FakeHost host;
  host.answers.emplace("setEnabled", MethodResult::Success(Value(true)));
  DesktopStartupService s(prefs, host.invoker());
  EXPECT_FALSE(WaitResult(s.setEnabled(true)).ok());
  // Still none, because this test never loads the preference and setEnabled records the value only
  // once it is stored.
  EXPECT_EQ(s.lastKnownEnabled(), std::nullopt);
}

}  // namespace
}  // namespace velmora::services
