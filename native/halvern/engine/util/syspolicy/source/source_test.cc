/*
 * Tests how a Reader turns a policy store into snapshots, passes change notices to sessions and
 * shuts down, and how a Source hands out, orders and closes readers. Each test fills an in-memory
 * store, builds a Reader or Source over it, then changes, expires or breaks the store and compares
 * snapshot text, read counts, error messages or channel state. The shared fixture registers one
 * fixed set of definitions and captures log lines, which lets the tests compare exact output.
 */
#include "util/syspolicy/source/source.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "util/clientmetric/clientmetric.h"
#include "util/syspolicy/internal/loggerx/loggerx.h"
#include "util/syspolicy/source/source_test_util.h"

namespace halvern::source {
namespace {

using setting::Definition;
using setting::kDeviceScope;

std::shared_ptr<const Definition> Def(const char* key, setting::Scope scope, setting::Type type) {
  return std::make_shared<const Definition>(pkey::Key(key), scope, type);
}

const setting::PolicyScope kUser(setting::kUserSetting, "u", "");

class SourceTest : public ::testing::Test {
 protected:
  // Three device settings and five user settings. A device reader reports both kinds, while a user
  // reader leaves out Bool, Int and Str even when the store holds them. Odd has an invalid type on
  // purpose, to reach the "unsupported setting type" error.
  setting::ScopedDefinitionsForTest defs_{{
      Def("Bool", setting::kDeviceSetting, setting::kBooleanValue),
      Def("Int", setting::kDeviceSetting, setting::kIntegerValue),
      Def("Str", setting::kDeviceSetting, setting::kStringValue),
      Def("List", setting::kUserSetting, setting::kStringListValue),
      Def("Pref", setting::kUserSetting, setting::kPreferenceOptionValue),
      Def("Vis", setting::kUserSetting, setting::kVisibilityValue),
      Def("Dur", setting::kUserSetting, setting::kDurationValue),
      Def("Odd", setting::kUserSetting, setting::kInvalidValue),
  }};
  // Written by the capture callback under log_mu_; tests take the same lock before they look at
  // it.
  std::vector<std::string> log_;
  Mutex log_mu_;
  // Declared last, so it is destroyed first: the callback writes to log_ and log_mu_, which must
  // still exist while capturing is on.
  loggerx::ScopedLogfForTest capture_{logger::FromLines([this](std::string_view line) {
    MutexLock lk(log_mu_);
    log_.emplace_back(line);
  })};
};

TEST_F(SourceTest, ReadsValuesByTypeAndScope) {
  auto store = std::make_shared<TestStore>();
  store->Set("Bool", true);
  store->Set("Int", uint64_t{7});
  // A setting that is not configured is left out of the snapshot: the expected text below has no
  // Str line and no error for it.
  store->Set("Str", Error(setting::ErrNotConfigured()));
  store->Set("List", std::vector<std::string>{"a", "b"});
  store->Set("Pref", std::string("Never"));
  store->Set("Vis", std::string("HIDE"));
  store->Set("Dur", std::string("90s"));
  store->Set("Odd", std::string("x"));

  const setting::Origin origin(kDeviceScope, "Test");
  Result<std::shared_ptr<Reader>> device = Reader::New(store, origin);
  ASSERT_TRUE(device.ok()) << device.error().Message();
  // The text starts with the origin and lists the items in key order, not in the order they were
  // set. Values appear converted: "90s" becomes 1m30s, and "Never" and "HIDE" come out as
  // user-decides and show, the same values that failed reads give further down.
  EXPECT_EQ(setting::String((*device)->GetSettings().get()),
            "{Test (Device)}\n"
            "Bool = true - {Test (Device)}\n"
            "Dur = 1m30s - {Test (Device)}\n"
            "Int = 7 - {Test (Device)}\n"
            "List = [a b] - {Test (Device)}\n"
            "Odd = Error{\"type mismatch: unsupported setting type: Invalid\"} - {Test (Device)}\n"
            "Pref = user-decides - {Test (Device)}\n"
            "Vis = show - {Test (Device)}");

  // A user store holds only user settings; read errors become items.
  store->Set("Pref", Error::New("access denied"));
  store->Set("Vis", Error::New("access denied"));
  // Reading this string succeeds but parsing it as a duration fails, so the item carries the
  // parser's error instead of a store error.
  store->Set("Dur", std::string("soon"));
  // A bool under a list key makes TestStore itself answer with "type mismatch: List".
  store->Set("List", true);
  Result<std::shared_ptr<Reader>> user = Reader::New(store, setting::Origin(kUser));
  ASSERT_TRUE(user.ok());
  EXPECT_EQ(setting::String((*user)->GetSettings().get()),
            "{User(u)}\n"
            "Dur = Error{\"time: invalid duration \\\"soon\\\"\"} - {User(u)}\n"
            "List = Error{\"type mismatch: List\"} - {User(u)}\n"
            "Odd = Error{\"type mismatch: unsupported setting type: Invalid\"} - {User(u)}\n"
            "Pref = Error{\"access denied\"} - {User(u)}\n"
            "Vis = Error{\"access denied\"} - {User(u)}");
  // An item whose read failed still has a usable value next to its error: user-decides for the
  // preference and show for the visibility.
  const setting::RawItem* pref = (*user)->GetSettings()->Get(pkey::Key("Pref"));
  EXPECT_EQ(pref->Value().String(), "user-decides");
  EXPECT_EQ((*user)->GetSettings()->Get(pkey::Key("Vis"))->Value().String(), "show");

  // This platform publishes no policy metric, whatever was read.
  for (clientmetric::Metric* m : *clientmetric::Metrics()) {
    EXPECT_EQ(m->Name().find("syspolicy"), std::string::npos) << m->Name();
  }
}

// Takes one reader through an unchanged reload, a changed one and a failed one. Snapshots are
// compared as pointers, so equality here means the very same object, not just equal contents.
TEST_F(SourceTest, ChangeNoticesAndReloads) {
  auto store = std::make_shared<FullTestStore>();
  store->Set("Str", std::string("one"));
  Result<std::shared_ptr<Reader>> r = Reader::New(store, setting::Origin(kDeviceScope));
  ASSERT_TRUE(r.ok());
  Reader& reader = **r;
  auto session = reader.OpenSession();
  ASSERT_TRUE(session.ok());
  const Chan<Unit>& changed = (*session)->PolicyChanged();

  setting::SnapshotPtr first = reader.GetSettings();
  // Counted after the first snapshot, so a higher number later can only come from a reload.
  const int reads = store->Reads();
  EXPECT_EQ(reader.GetSettings(), first);  // up to date: no read
  EXPECT_EQ(store->Reads(), reads);

  // Two notices leave one pending; an unchanged re-read keeps the object.
  store->NotifyChanged();
  store->NotifyChanged();
  EXPECT_EQ(changed.Len(), 1u);
  // The pending notice has not been received at this point: the reader reloads after a change
  // without anyone draining the session's channel.
  EXPECT_EQ(reader.GetSettings(), first);
  // One reload reads several settings, so this asks only for more reads, not for an exact number.
  EXPECT_GT(store->Reads(), reads);
  Result<setting::SnapshotPtr> forced = (*session)->ReadSettings();
  ASSERT_TRUE(forced.ok());
  EXPECT_EQ(*forced, first);

  store->Set("Str", std::string("two"));
  store->NotifyChanged();
  setting::SnapshotPtr second = reader.GetSettings();
  EXPECT_NE(second, first);
  EXPECT_EQ(second->Get(pkey::Key("Str"))->Value().String(), "two");

  // A store that cannot be locked keeps the last snapshot.
  store->lock_error = Error::New("busy");
  // The new value must stay invisible: with Lock failing, the reader does not get as far as
  // "three".
  store->Set("Str", std::string("three"));
  store->NotifyChanged();
  EXPECT_EQ(reader.GetSettings(), second);
  // GetSettings returns a bare snapshot, so it falls back to the old one and the failure goes to
  // the log; ReadSettings returns a Result and passes the failure on.
  EXPECT_FALSE((*session)->ReadSettings().ok());
  MutexLock lk(log_mu_);
  ASSERT_FALSE(log_.empty());
  EXPECT_EQ(log_.back(), "syspolicy: failed to reload Device policy: busy");
}

// An error from the store must not stop the shutdown halfway: Done fires, both sessions' queues
// close, and the caller still gets the store's error.
TEST_F(SourceTest, CloseReleasesSessionsEvenWhenTheStoreFailsToClose) {
  auto store = std::make_shared<FullTestStore>();
  store->close_error = Error::New("close failed");
  auto r = Reader::New(store, setting::Origin(kDeviceScope));
  ASSERT_TRUE(r.ok());
  auto s1 = (*r)->OpenSession();
  auto s2 = (*r)->OpenSession();
  ASSERT_TRUE(s1.ok() && s2.ok());
  // Queued before the close, to show below that closing a queue does not discard a notice already
  // in it.
  store->NotifyChanged();

  Error err = (*r)->Close();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "close failed");
  // TrySelect does not wait, so Done must already have fired when Close returns; 0 is the index of
  // the only case.
  EXPECT_EQ(TrySelect(Recv((*r)->Done())), 0);
  for (auto* s : {&*s1, &*s2}) {
    Unit u;
    EXPECT_TRUE((*s)->PolicyChanged().Recv(&u));  // the pending notice
    EXPECT_FALSE((*s)->PolicyChanged().Recv(&u)) << "queue not closed";
  }
  // An Error that tests false means success, so the store's failure is reported by the first close
  // only.
  EXPECT_FALSE((*r)->Close());  // second close: success, store not closed again
  EXPECT_EQ(store->Closes(), 1);
  // A session opened now could not get any notice, so the call fails instead of returning one.
  Result<std::shared_ptr<ReadingSession>> late = (*r)->OpenSession();
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().Message(), "the policy store has been closed");
}

// Three stores that each limit the reader differently: one expires, one refuses change callbacks,
// one cannot be locked.
TEST_F(SourceTest, OptionalCapabilities) {
  // An expired store makes no reader; one that expires later closes it.
  auto store = std::make_shared<FullTestStore>();
  auto r = Reader::New(store, setting::Origin(kDeviceScope));
  ASSERT_TRUE(r.ok());
  auto session = (*r)->OpenSession();
  ASSERT_TRUE(session.ok());
  // The reader may react to the expiry in another task, so the test waits on its Done before
  // looking at the session.
  store->Expire();
  (*r)->Done().Recv();
  Unit u;
  // No notice was sent in this test, so the first receive already reports the closed queue.
  EXPECT_FALSE((*session)->PolicyChanged().Recv(&u));
  // An expired store stays expired, so a second reader over the same store is refused.
  EXPECT_EQ(Reader::New(store, setting::Origin(kDeviceScope)).error().Message(), "the policy store has been closed");

  // A failed registration is logged; the store is still read.
  auto unchangeable = std::make_shared<FullTestStore>();
  unchangeable->register_error = Error::New("no notifications");
  unchangeable->Set("Bool", false);
  // The name "Q" shows up in the log line as "Q (Device)"; an origin without a name is logged as
  // plain "Device", as in the reload test.
  auto quiet = Reader::New(unchangeable, setting::Origin(kDeviceScope, "Q"));
  ASSERT_TRUE(quiet.ok());
  EXPECT_NE((*quiet)->GetSettings()->Get(pkey::Key("Bool")), nullptr);
  {
    // Held in a block of its own: the capture callback takes log_mu_ too, so keeping it during
    // later reader calls that log would deadlock.
    MutexLock lk(log_mu_);
    // Searches the whole log, since other lines may come before or after this one.
    EXPECT_NE(std::find(log_.begin(), log_.end(),
                        "syspolicy: failed to register Q (Device) policy change callback: no notifications"),
              log_.end());
  }

  // A store that cannot be locked at all makes no reader.
  auto locked = std::make_shared<FullTestStore>();
  locked->lock_error = Error::New("locked");
  // Without an earlier snapshot to fall back on, a failed lock makes New itself fail with the
  // store's error.
  EXPECT_EQ(Reader::New(locked, setting::Origin(kDeviceScope)).error().Message(), "locked");
}

// Covers the order of sources by scope, the reuse of a source's reader, and closing both a used
// and an unused source.
TEST_F(SourceTest, SourceLifecycleAndOrder) {
  auto store = std::make_shared<FullTestStore>();
  auto device = std::make_shared<Source>("D", kDeviceScope, store);
  auto profile = std::make_shared<Source>("P", setting::PolicyScope(setting::kProfileSetting, "", "p"), store);
  auto user = std::make_shared<Source>("U", kUser, std::make_shared<TestStore>());
  // Device ranks above user: Compare gives 1 one way, -1 the other and 0 for a source against
  // itself.
  EXPECT_EQ(device->Compare(*user), 1);
  EXPECT_EQ(user->Compare(*device), -1);
  EXPECT_EQ(device->Compare(*device), 0);

  auto r1 = device->GetReader();
  ASSERT_TRUE(r1.ok());
  // Asking again returns the same Reader object, not a second one over the same store.
  EXPECT_EQ(*device->GetReader(), *r1);

  ReadableSources list;
  // Added in the order device, user, profile, so the list is unsorted and StableSort has work to
  // do.
  for (auto& s : {device, user, profile}) {
    auto reader = s->GetReader();
    ASSERT_TRUE(reader.ok());
    auto session = (*reader)->OpenSession();
    ASSERT_TRUE(session.ok());
    list.push_back({s, *session});
  }
  // Sorts from the lowest rank to the highest: user, profile, device.
  StableSort(list);
  EXPECT_EQ(list[0].source, user);
  EXPECT_EQ(list[2].source, device);
  // A copy, not a reference: CloseAll empties the list and with it the session entry, but the copy
  // still refers to the same channel and sees it close.
  const Chan<Unit> changed = list[0].session->PolicyChanged();
  CloseAll(list);
  EXPECT_TRUE(list.empty());
  Unit u;
  EXPECT_FALSE(changed.Recv(&u));

  // Closing a source whose reader was never made closes the store and
  // refuses later readers.
  auto unused_store = std::make_shared<FullTestStore>();
  Source unused("X", kDeviceScope, unused_store);
  EXPECT_FALSE(unused.Close());
  EXPECT_EQ(unused_store->Closes(), 1);
  EXPECT_EQ(unused.GetReader().error().Message(), "the policy store has been closed");
  // Closing the source also ends the reader it handed out earlier: r1's Done has fired by the time
  // Close returns.
  EXPECT_FALSE(device->Close());
  EXPECT_EQ(TrySelect(Recv((*r1)->Done())), 0);
}

}  // namespace
}  // namespace halvern::source
