/*
 * Exercises policy lookup, merging, delayed and forced reloads, change callbacks and closing. The
 * fixture registers a user store and a device store that hold the same key, and each test opens a
 * policy on a scope of its own. Time comes from a fake clock, so reload delays are stepped by
 * hand; the tests wait for the policy's tasks to reach a state before moving the clock or checking
 * results. The last test compares snapshots directly, without a policy.
 */
#include "util/syspolicy/rsop/rsop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "qvtime/fake_clock.h"
#include "util/syspolicy/internal/loggerx/loggerx.h"
#include "util/syspolicy/source/source_test_util.h"

namespace halvern::rsop {
namespace {

using setting::PolicyScope;
using setting::SnapshotPtr;

PolicyScope User(const char* id) { return PolicyScope(setting::kUserSetting, id, ""); }

// Waits for a state another task reaches; the bound only turns a hang into
// a failure.
template <typename F>
void WaitUntil(F cond) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!cond()) {
    // A fatal assertion leaves just this helper, so the calling test goes on after a timeout.
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "condition never became true";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Gives a missing key a text of its own, so that a comparison fails readably instead of
// dereferencing null.
std::string Value(const SnapshotPtr& s, const char* key) {
  const setting::RawItem* item = s->Get(pkey::Key(key));
  return item == nullptr ? "<none>" : item->Value().String();
}

// Relies on an empty source list, which the fixture below restores after each of its tests.
TEST(PolicyForTest, PoliciesWithoutSources) {
  Result<std::shared_ptr<Policy>> a = PolicyFor(User("a"));
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(*PolicyFor(User("a")), *a);
  Result<std::shared_ptr<Policy>> b = PolicyFor(User("b"));
  ASSERT_TRUE(b.ok());
  EXPECT_NE(*b, *a);
  EXPECT_EQ(*PolicyFor(User("a")), *a);  // found past the cache slot b took

  SnapshotPtr effective = (*a)->Get();
  EXPECT_EQ(setting::String(effective.get()), "{Empty, User(a)}");
  Result<SnapshotPtr> reloaded = (*a)->Reload(/*force=*/true);
  ASSERT_TRUE(reloaded.ok());
  // The same pointer, not just equal items: without sources Reload returns the current snapshot
  // and reads nothing.
  EXPECT_EQ(*reloaded, effective);
  EXPECT_EQ(setting::MarshalJSON((*PolicyFor(setting::kDeviceScope))->Get().get()),
            R"j({"Summary":{"Scope":"Device"}})j");

  (*a)->Close();
  (*a)->Close();
  // The first policy may not have finished closing yet; PolicyFor skips it as soon as its close_
  // is closed.
  Result<std::shared_ptr<Policy>> again = PolicyFor(User("a"));
  ASSERT_TRUE(again.ok());
  EXPECT_NE(*again, *a);
  (*a)->Done().Recv();
  // The old policy's cleanup removes just its own entries, so its successor stays registered.
  EXPECT_EQ(*PolicyFor(User("a")), *again);
}

class PolicyWithSourcesTest : public ::testing::Test {
 protected:
  // Sources and clock are set before any policy is opened, because a policy keeps those it was
  // made with.
  void SetUp() override {
    SetClockForTest(clock_);
    store_->Set("Common", std::string("user"));
    device_store_->Set("Common", std::string("device"));
    unregister_.push_back(
        RegisterSourceForTest(std::make_shared<source::Source>("UserStore", scope_, store_)));
    unregister_.push_back(RegisterSourceForTest(
        std::make_shared<source::Source>("DeviceStore", setting::kDeviceScope, device_store_)));
  }
  // The registry outlives each test, so sources left in it would join the policies of later tests.
  void TearDown() override {
    for (auto& u : unregister_) u();
    SetClockForTest(std::make_shared<qvtime::StdClock>());
  }

  // Opens the policy and waits until its tasks are up.
  std::shared_ptr<Policy> Open() {
    Result<std::shared_ptr<Policy>> p = PolicyFor(scope_);
    EXPECT_TRUE(p.ok()) << p.error().Message();
    return *p;
  }

  setting::ScopedDefinitionsForTest defs_{{
      std::make_shared<const setting::Definition>(pkey::Key("Common"), setting::kUserSetting,
                                                  setting::kStringValue),
  }};
  // Named after the running test, so that the process-wide registry cannot hand one test the
  // policy of another.
  const PolicyScope scope_ = User(::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::shared_ptr<qvtime::FakeClock> clock_ = qvtime::FakeClock::New();
  std::shared_ptr<source::FullTestStore> store_ = std::make_shared<source::FullTestStore>();
  std::shared_ptr<source::FullTestStore> device_store_ = std::make_shared<source::FullTestStore>();
  std::vector<std::function<void()>> unregister_;
};

TEST_F(PolicyWithSourcesTest, BroaderScopeWins) {
  std::shared_ptr<Policy> p = Open();
  // Both stores set Common; the device value wins over the user's and the text names the store it
  // came from.
  EXPECT_EQ(setting::String(p->Get().get()),
            "{User(BroaderScopeWins)}\nCommon = device - {DeviceStore (Device)}");
  p->Close();
  p->Done().Recv();
}

TEST_F(PolicyWithSourcesTest, NoticesAreGatheredIntoOneDelayedReload) {
  // The device value would otherwise win and hide every change made to the user store.
  device_store_->Delete("Common");
  std::shared_ptr<Policy> p = Open();
  // Taken after Open, so the first load is not counted.
  const int reads = store_->Reads();
  store_->Set("Common", std::string("changed"));

  // Notices at 0, 1 and 2 seconds.
  for (uint64_t i = 1; i <= 3; ++i) {
    if (i > 1) clock_->Advance(kSecond);
    store_->NotifyChanged();
    // Waits for each notice to be taken. Otherwise two could merge in the one-place request
    // channel, or the clock could move before the timers are armed.
    WaitUntil([&] { return p->RequestsTakenForTest() == i; });
  }
  // The clock stands at 2 s and moves to one tick before 5 s. The short timer is due at 0 + 5 = 5
  // s and the long one at 2 + 15 = 17 s.
  clock_->Advance(3 * kSecond - Duration(1));
  EXPECT_EQ(clock_->PendingTimers(), 2u);  // nothing due before 5 s
  EXPECT_EQ(store_->Reads(), reads);

  clock_->Advance(Duration(1));
  // Both timers go at once: one has fired, and serving the reload disarms the other.
  WaitUntil([&] { return clock_->PendingTimers() == 0; });
  WaitUntil([&] { return Value(p->Get(), "Common") == "changed"; });
  EXPECT_EQ(store_->Reads(), reads + 1);
  // Moves from 5 s to 20 s, past the long deadline of 17 s; a timer left armed would cause a
  // second read here.
  clock_->Advance(kPolicyReloadMaxDelay);
  EXPECT_EQ(store_->Reads(), reads + 1);

  // A forced request is served at once and takes the pending one's place.
  store_->Set("Common", std::string("forced"));
  store_->NotifyChanged();
  WaitUntil([&] { return p->RequestsTakenForTest() == 4; });
  // A single notice arms the short and the long timer together.
  EXPECT_EQ(clock_->PendingTimers(), 2u);
  Result<SnapshotPtr> r = p->Reload(/*force=*/true);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(Value(*r, "Common"), "forced");
  // No wait is needed, since the reload task disarms both timers before it reads and answers.
  EXPECT_EQ(clock_->PendingTimers(), 0u);
  p->Close();
  p->Done().Recv();
}

TEST_F(PolicyWithSourcesTest, ChangeCallbacks) {
  device_store_->Delete("Common");
  std::shared_ptr<Policy> p = Open();
  struct Seen {
    SnapshotPtr old_s, new_s, during;
    bool changed;
  };
  std::vector<Seen> seen;  // written by callbacks, read after Reload returns
  Mutex mu;
  auto unregister = p->RegisterChangeCallback([&](const policyclient::PolicyChange& c) {
    const auto& change = static_cast<const PolicyChange&>(c);
    // Reading and reloading the policy from a callback must not deadlock.
    Result<std::shared_ptr<Policy>> same = PolicyFor(p->Scope());
    // Runs on this callback's own task. The new snapshot is already in place, so this read finds
    // equal items and does not call the callbacks again.
    Result<SnapshotPtr> nested = p->Reload(/*force=*/true);
    // Locked after the nested reload, so mu is not held while the policy works.
    MutexLock lk(mu);
    EXPECT_TRUE(same.ok() && *same == p);
    EXPECT_TRUE(nested.ok());
    seen.push_back({change.Old(), change.New(), p->Get(), change.HasChanged(pkey::Key("Common"))});
  });

  // Nothing changed in the stores, so the reload succeeds with equal items and leaves the callback
  // uncalled.
  ASSERT_TRUE(p->Reload(/*force=*/true).ok());
  {
    MutexLock lk(mu);
    EXPECT_TRUE(seen.empty()) << "called without a change";
  }
  SnapshotPtr before = p->Get();
  store_->Set("Common", std::string("new"));
  Result<SnapshotPtr> after = p->Reload(/*force=*/true);
  ASSERT_TRUE(after.ok());
  {
    // The reload waits for its callbacks before it answers, so the entry is complete by now.
    MutexLock lk(mu);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].old_s, before);
    EXPECT_TRUE(setting::EqualItems(seen[0].new_s.get(), after->get()));
    // Get inside the callback already gives the new value, since the swap comes before the
    // callbacks.
    EXPECT_EQ(Value(seen[0].during, "Common"), "new");
    EXPECT_TRUE(seen[0].changed);
  }
  unregister();
  store_->Set("Common", std::string("newer"));
  ASSERT_TRUE(p->Reload(/*force=*/true).ok());
  {
    MutexLock lk(mu);
    EXPECT_EQ(seen.size(), 1u);
  }
  p->Close();
  p->Done().Recv();
  // The second call of the same remover: the handle is already gone and erasing it again does
  // nothing.
  unregister();  // after the close: still harmless
}

TEST_F(PolicyWithSourcesTest, AClosedReaderEndsThePolicy) {
  std::shared_ptr<Policy> p = Open();
  store_->Expire();
  // Nobody calls Close here; the watching task sees the session's channel close and closes the
  // policy itself.
  p->Done().Recv();
  // The source's reader stays closed, so no new policy can be made on it.
  Result<std::shared_ptr<Policy>> again = PolicyFor(scope_);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Message(), "failed to open a reading session: the policy store has been closed");
}

TEST_F(PolicyWithSourcesTest, FailingReloadKeepsTheSnapshot) {
  std::vector<std::string> lines;
  Mutex mu;
  // Declared after lines and mu, so it is destroyed before the objects its function writes to.
  loggerx::ScopedLogfForTest capture(logger::FromLines([&](std::string_view l) {
    MutexLock lk(mu);
    lines.emplace_back(l);
  }));
  std::shared_ptr<Policy> p = Open();
  SnapshotPtr before = p->Get();
  store_->lock_error = Error::New("locked");
  Result<SnapshotPtr> r = p->Reload(/*force=*/true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "locked");
  // The same pointer: a failed read returns before the snapshot is swapped.
  EXPECT_EQ(p->Get(), before);
  p->Close();
  MutexLock lk(mu);
  // The failure is logged before the answer is sent, so the line is there once Reload has
  // returned.
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "syspolicy: User(FailingReloadKeepsTheSnapshot) policy reload failed: locked\n");
}

TEST(PolicyChangeTest, HasChanged) {
  using setting::RawItem;
  using setting::RawValue;
  auto snap = [](std::vector<std::pair<const char*, RawItem>> items) {
    setting::Snapshot::Items m;
    for (auto& [k, v] : items) m.emplace(pkey::Key(k), v);
    return setting::Snapshot::New(std::move(m));
  };
  auto val = [](RawValue v) { return RawItem(std::move(v), nullptr, std::nullopt); };
  auto err = [](const char* e) { return RawItem(RawValue(), setting::NewErrorText(e), std::nullopt); };
  const std::vector<std::string> ab = {"a", "b"};
  struct Case {
    const char* name;
    SnapshotPtr old_s, new_s;
    bool changed;
  };
  // Covers each pairing of missing, error and value on the two sides, with lists and kinds
  // compared as well. A null snapshot acts like one without the key.
  const Case cases[] = {
      {"in neither", snap({}), snap({}), false},
      {"missing snapshots", nullptr, nullptr, false},
      {"gained", snap({}), snap({{"k", val(RawValue::Of(true))}}), true},
      {"lost", snap({{"k", val(RawValue::Of(true))}}), nullptr, true},
      {"errors differ", snap({{"k", err("x")}}), snap({{"k", err("y")}}), false},
      {"error to value", snap({{"k", err("x")}}), snap({{"k", val(RawValue::Of(uint64_t{1}))}}), true},
      {"same list", snap({{"k", val(RawValue::Of(ab))}}), snap({{"k", val(RawValue::Of(ab))}}), false},
      {"longer list", snap({{"k", val(RawValue::Of(ab))}}),
       snap({{"k", val(RawValue::Of(std::vector<std::string>{"a", "b", "c"}))}}), true},
      {"kinds differ", snap({{"k", val(RawValue::Of(std::string("1")))}}),
       snap({{"k", val(RawValue::Of(uint64_t{1}))}}), true},
      {"same duration", snap({{"k", val(RawValue::Of(kSecond))}}), snap({{"k", val(RawValue::Of(kSecond))}}),
       false},
      {"visibility", snap({{"k", val(RawValue::Of(ptype::kHiddenByPolicy))}}),
       snap({{"k", val(RawValue::Of(ptype::kVisibleByPolicy))}}), true},
  };
  for (const Case& c : cases) {
    // The constructor takes the new snapshot first, the reverse of the order in Case.
    PolicyChange change(c.new_s, c.old_s);
    EXPECT_EQ(change.HasChanged(pkey::Key("k")), c.changed) << c.name;
    // The first key is in neither snapshot, so the search has to go on to k.
    EXPECT_EQ(change.HasChangedAnyOf({pkey::Key("other"), pkey::Key("k")}), c.changed) << c.name;
  }
}

}  // namespace
}  // namespace halvern::rsop
