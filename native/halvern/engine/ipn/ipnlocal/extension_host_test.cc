/*
 * Builds hosts from configurable fake extensions and checks what the hosts did through one shared
 * event log. defsOf turns ExtBehaviour records into definitions; each extension made from them
 * writes its Init, hook and Shutdown calls to the log, which also takes the host's own log lines,
 * so calls and messages can be counted and ordered by text. The tests cover construction errors,
 * failed Inits, queued operations, shutdown and the null host. They drive Init and Shutdown by
 * hand, and those with a backend shut it down last.
 */
#include "ipn/ipnlocal/extension_host.h"

#include <gtest/gtest.h>

#include "ipn/ipnlocal/ipnlocal_test_util.h"

namespace halvern::ipnlocal {
namespace {

using testing::BackendAccess;
using testing::EventLog;
using testing::TestSystem;

// An extension whose constructor, Init and Shutdown behave as configured.
struct ExtBehaviour {
  std::string name;
  std::string reportedName;  // empty: name
  Error newErr;
  // Returned at the end of Init, after the hooks were added, so a failing extension leaves hooks
  // for the host to take back.
  Error initErr;
  bool addStateHookBeforeInit = true;
  // Lets several entries share the class TestExtension; without it the second one fails
  // construction as a duplicate type.
  bool permitDouble = false;
};

class TestExtension : public ipnext::Extension {
 public:
  TestExtension(ExtBehaviour b, std::shared_ptr<EventLog> log) : b_(std::move(b)), log_(std::move(log)) {}
  Error Init(ipnext::Host& h) override {
    log_->Add("init " + b_.name);
    if (b_.addStateHookBeforeInit) {
      // The hooks capture copies of the log pointer and the name, not this, so they do not depend
      // on the extension still being alive.
      h.Hooks().BackendStateChange.Add(
          [log = log_, name = b_.name](ipn::State s) { log->Add("hook " + name + " " + std::string(ipn::StateName(s))); },
          b_.name);
      h.Hooks().ProfileStateChange.Add(
          [log = log_, name = b_.name](const ipn::LoginProfileView&, const ipn::PrefsView&, bool) {
            log->Add("profile hook " + name);
          },
          b_.name);
    }
    return b_.initErr;
  }
  std::string Name() const override { return b_.reportedName.empty() ? b_.name : b_.reportedName; }
  Error Shutdown() override {
    log_->Add("shutdown " + b_.name);
    return Error();
  }
  bool PermitDoubleRegister() const override { return b_.permitDouble; }

 private:
  ExtBehaviour b_;
  std::shared_ptr<EventLog> log_;
};

// A second concrete type, so that a host can hold it next to a TestExtension without permitDouble.
class OtherExtension final : public TestExtension {
  using TestExtension::TestExtension;
};

std::vector<ipnext::Definition> defsOf(const std::vector<ExtBehaviour>& bs, const std::shared_ptr<EventLog>& log) {
  std::vector<ipnext::Definition> out;
  for (const auto& b : bs) {
    // b and log are captured by value, because the definitions are used after this loop and its
    // reference have ended.
    out.emplace_back(b.name, [b, log](logger::Logf, ipnext::SafeBackend&) -> Result<std::shared_ptr<ipnext::Extension>> {
      // A configured error comes first, so no extension object exists in that case.
      if (b.newErr) return b.newErr;
      if (b.name == "other") return std::shared_ptr<ipnext::Extension>(std::make_shared<OtherExtension>(b, log));
      return std::shared_ptr<ipnext::Extension>(std::make_shared<TestExtension>(b, log));
    });
  }
  return out;
}

TEST(ExtensionHost, ConstructionFailures) {
  struct Case {
    std::vector<ExtBehaviour> exts;
    std::string err;  // empty: success
  };
  const Case cases[] = {
      {{{.name = "a", .newErr = ipnext::SkipExtension()}}, ""},
      {{{.name = "a", .newErr = Error::New("boom")}}, "failed to create \"a\" extension: boom"},
      {{{.name = "a", .reportedName = "b"}},
       "failed to create \"a\" extension: extension name mismatch: registered \"a\"; actual \"b\""},
      {{{.name = "a"}, {.name = "a"}}, "duplicate extension name \"a\""},
      {{{.name = "a"}, {.name = "b"}}, "duplicate extension type *halvern::ipnlocal::(anonymous namespace)::TestExtension"},
      {{{.name = "a", .permitDouble = true}, {.name = "b", .permitDouble = true}}, ""},
      {{{.name = "a"}, {.name = "other"}}, ""},
  };
  TestSystem s;
  auto b = *s.NewBackend();
  // The hosts are only constructed here; none is initialised, so the cases can share one backend.
  for (const auto& c : cases) {
    auto h = ExtensionHost::New(s.log->Logf(), b, defsOf(c.exts, s.log));
    if (c.err.empty()) {
      EXPECT_TRUE(h.ok()) << h.error().Message();
    } else {
      ASSERT_FALSE(h.ok());
      // Only the start of the message is compared, so text that follows the expected part does not
      // matter.
      EXPECT_EQ(h.error().Message().substr(0, c.err.size()), c.err);
    }
  }
  // The log is shared by all the cases, and only the first one skips its extension, hence exactly
  // one line.
  EXPECT_EQ(s.log->Count("ipnext: \"a\": skipping extension"), 1);
  b->Shutdown();
}

TEST(ExtensionHost, FailedInitTakesItsHooksBack) {
  TestSystem s;
  auto b = *s.NewBackend();
  auto h = *ExtensionHost::New(s.log->Logf(), b,
                               defsOf({{.name = "good", .permitDouble = true},
                                       {.name = "broken", .initErr = Error::New("boom"), .permitDouble = true},
                                       {.name = "shy", .initErr = ipnext::SkipExtension(), .permitDouble = true}},
                                      s.log));
  // Replaces the host the backend made for itself, so that the state change below reaches the
  // hooks of h.
  BackendAccess::setExtHost(*b, h);
  ExtensionHost::Init(h.get());
  EXPECT_EQ(s.log->Count("ipnext: \"broken\" init failed: boom; its hooks removed"), 1);
  EXPECT_EQ(s.log->Count("ipnext: \"shy\": skipping extension"), 1);
  EXPECT_EQ(s.log->Count("ipnext: active extensions: good"), 1);
  ASSERT_EQ(h->Extensions().size(), 1u);
  // All three extensions added a state hook during Init; only the hook of the one that succeeded
  // may run now.
  BackendAccess::enterState(*b, ipn::State::Stopped);
  EXPECT_EQ(s.log->Count("hook good Stopped"), 1);
  EXPECT_EQ(s.log->Count("hook broken"), 0);
  EXPECT_EQ(s.log->Count("hook shy"), 0);
  // Detached first, so that the backend's own shutdown no longer finds h, which is shut down by
  // hand.
  BackendAccess::setExtHost(*b, nullptr);
  ExtensionHost::Shutdown(h.get());
  b->Shutdown();
}

TEST(ExtensionHost, EarlyOperationsRunAfterInitInOrder) {
  TestSystem s;
  auto b = *s.NewBackend();
  auto h = *ExtensionHost::New(s.log->Logf(), b, defsOf({{.name = "a"}}, s.log));
  EventLog got;
  auto [ctx, cancel] = WithCancel(Background());
  DoneChan added(0);
  Task watch = Go("watch", [&, ctx = ctx] {
    b->WatchNotifications(
        ctx, 0, [added] { added.Close(); },
        [&got](const std::shared_ptr<const ipn::Notify>& n) {
          // A notification without a message would be recorded as an empty event and break the
          // exact comparison below.
          got.Add(n->ErrMessage.value_or(""));
          return true;
        });
  });
  // Without this wait the watcher might not be registered yet and could miss the notifications.
  added.Recv();
  ipn::Notify n1;
  n1.ErrMessage = "first";
  h->SendNotifyAsync(n1);
  ExtensionHost::enqueueBackendOperation(h.get(), [](Backend& backend) {
    ipn::Notify n;
    n.ErrMessage = "op";
    backend.SendNotify(n);
  });
  ipn::Notify n2;
  n2.ErrMessage = "second";
  h->SendNotifyAsync(n2);
  EXPECT_EQ(got.Events().size(), 0u);
  ExtensionHost::Init(h.get());
  // Operations run one at a time in order, so once the last has arrived the earlier ones have too.
  ASSERT_TRUE(got.WaitFor("second"));
  EXPECT_EQ(got.Events(), (std::vector<std::string>{"first", "op", "second"}));
  ExtensionHost::Shutdown(h.get());
  cancel();
  // The watching task refers to got and b, so it must end before they go out of scope.
  watch.Join();
  b->Shutdown();
}

TEST(ExtensionHost, ShutdownReversesAndSilencesTheHost) {
  TestSystem s;
  auto b = *s.NewBackend();
  auto h = *ExtensionHost::New(s.log->Logf(), b, defsOf({{.name = "a"}, {.name = "other"}}, s.log));
  ExtensionHost::Init(h.get());
  ipn::Prefs p = ipn::NewPrefs();
  p.Persist.emplace();
  // A real key goes in so that the check on CurrentPrefs below can show it was stripped.
  p.Persist->PrivateNodeKey = key::NewNode();
  h->NotifyProfileChange(ipn::LoginProfileView(ipn::LoginProfile{}), ipn::PrefsView(p), false);
  // The text matches the hook lines of both extensions, one each for "a" and "other".
  EXPECT_EQ(s.log->Count("profile hook"), 2);
  EXPECT_TRUE(h->CurrentPrefs().Persist()->PrivateNodeKey.IsZero());
  auto audit = h->AuditLogger();
  EXPECT_FALSE(audit("act", "details"));
  EXPECT_EQ(s.log->Count("ipnext: auditlog: act: details"), 1);

  ExtensionHost::Shutdown(h.get());
  // The second call must change nothing; the count of "shutdown a" below stays at 1.
  ExtensionHost::Shutdown(h.get());
  const int a = s.log->IndexOf("shutdown a");
  const int o = s.log->IndexOf("shutdown other");
  // "a" was initialised first, so it ends last. As o is at least 0, a > o also proves that
  // "shutdown a" was found.
  EXPECT_TRUE(o >= 0 && a > o);
  EXPECT_EQ(s.log->Count("shutdown a"), 1);
  h->NotifyProfileChange(ipn::LoginProfileView(ipn::LoginProfile{}), ipn::PrefsView(p), false);
  // Still 2 from before the shutdown: the second profile change ran no hook.
  EXPECT_EQ(s.log->Count("profile hook"), 2);
  (void)h->AuditLogger()("act", "again");
  EXPECT_EQ(s.log->Count("auditlog: act: again"), 0);
  b->Shutdown();
}

TEST(ExtensionHost, ShutDownBeforeStartNeverInitialises) {
  TestSystem s;
  auto b = *s.NewBackend();
  auto h = *ExtensionHost::New(s.log->Logf(), b, defsOf({{.name = "a"}}, s.log));
  ExtensionHost::Shutdown(h.get());
  ExtensionHost::Init(h.get());
  EXPECT_EQ(s.log->Count("init a"), 0);
  // initDone tells that Init has been passed, not that any extension was initialised.
  EXPECT_TRUE(h->initDone());
  b->Shutdown();
}

TEST(ExtensionHost, NullHostAnswersNeutrally) {
  EXPECT_EQ(ExtensionHost::HooksOf(nullptr).BackendStateChange.size(), 0u);
  // The neutral answer is a logged-out profile that does not want to run, not an invalid view, so
  // it can be dereferenced.
  auto [profile, prefs] = ExtensionHost::CurrentProfileStateOf(nullptr);
  EXPECT_TRUE(prefs->LoggedOut);
  EXPECT_FALSE(prefs->WantRunning);
  EXPECT_FALSE(ExtensionHost::AuditLoggerOf(nullptr)("a", "b"));
  ExtensionHost::Init(nullptr);
  ExtensionHost::Shutdown(nullptr);
  EXPECT_EQ(GetExt<TestExtension>(nullptr), nullptr);
}

}  // namespace
}  // namespace halvern::ipnlocal
