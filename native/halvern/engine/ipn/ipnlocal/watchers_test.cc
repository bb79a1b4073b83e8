/*
 * Runs backends on a test system and checks which notifications each kind of watch receives. A
 * BusWatcher sits in WatchNotificationsAs on its own task and records what arrives, and its
 * constructor returns once the watch is registered or has ended, so sends made afterwards cannot
 * come too early. Holding the first notification stops the reading, which lets a test fill the
 * session's queue with an exact number of sends. Waits on other tasks are limited by real time,
 * while the backend's timers follow the test clock and move when it is advanced. Watchers are
 * declared after their backend, so they join their tasks before it is destroyed.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "ipn/ipnlocal/ipnlocal_test_util.h"
#include "ipn/ipnlocal/node_backend_test_util.h"
#include "runtime/task.h"

namespace halvern::ipnlocal {
namespace {

using testing::BackendAccess;
using testing::TestSystem;
using NotifyPtr = std::shared_ptr<const ipn::Notify>;

// An actor of which only the user ID and the optional client ID vary. Profile access is always
// granted and the admin checks always say no.
class TestActor final : public ipnauth::Actor {
 public:
  explicit TestActor(std::string uid, std::optional<std::string> client = std::nullopt)
      : uid_(std::move(uid)), client_(std::move(client)) {}
  Error CheckProfileAccess(const ipn::LoginProfileView&, ipnauth::ProfileAccess,
                           const ipnauth::AuditLogFunc&) const override {
    return Error();
  }
  std::pair<ipnauth::ClientID, bool> Client() const override {
    if (!client_) return {ipnauth::NoClientID, false};
    // The name is put between quotes without escaping, so it must not contain quotes or
    // backslashes.
    return {ipnauth::ClientID::FromJSON("\"" + *client_ + "\""), true};
  }
  Context Ctx() const override { return Background(); }
  bool IsLocalAdmin(std::string_view) const override { return false; }
  bool IsLocalSystem() const override { return false; }
  ipn::WindowsUserID UserID() const override { return uid_; }
  Result<std::string> Username() const override { return uid_; }

 private:
  std::string uid_;
  std::optional<std::string> client_;
};

// One watch running on its own task; optionally holds its receiver on the
// first notification until released, so the queue fills behind it.
class BusWatcher {
 public:
  BusWatcher(LocalBackend& b, ipn::NotifyWatchOpt mask, std::shared_ptr<const ipnauth::Actor> actor = nullptr,
             bool holdFirst = false)
      : holdFirst_(holdFirst) {
    auto [ctx, cancel] = WithCancel(Background());
    cancel_ = cancel;
    DoneChan added(0);
    task_ = Go("buswatch", [&b, mask, actor, ctx = ctx, added, this] {
      // The added callback captures the channel by value, while the receiver uses this object.
      // That is sound because the destructor joins the task before the members go away.
      b.WatchNotificationsAs(
          ctx, actor, mask, [added] { added.Close(); },
          [this](const NotifyPtr& n) {
            bool first;
            {
              MutexLock l(mu_);
              got_.push_back(n);
              first = got_.size() == 1;
              cv_.SignalAll();
            }
            // Waits outside mu_, so WaitCount and Got still work while the receiver is held.
            if (first && holdFirst_) release_.Recv();
            return true;
          });
      // Closed however the watch ends, including a refusal, where the added callback is never
      // called.
      ended_.Close();
    });
    // Waiting for added alone would hang on a refused mask, since only ended_ is closed then.
    Select(Recv(added), Recv(ended_));
  }
  ~BusWatcher() {
    // The held receiver waits on release_ and does not watch the context, so it has to be released
    // before the join or the join would never return.
    Release();
    cancel_();
    task_.Join();
  }
  void Release() {
    // Tests call Release themselves and the destructor calls it again. The exchange lets only the
    // first call close the channel.
    if (!released_.exchange(true)) release_.Close();
  }
  // True once at least n notifications have arrived, so it does not show that there are no more.
  // Tests that need an exact number check the size of Got after the watch has ended.
  bool WaitCount(size_t n) HV_EXCLUDES(mu_) {
    MutexLock l(mu_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (got_.size() < n) {
      if (!cv_.WaitUntil(mu_, deadline)) return got_.size() >= n;
    }
    return true;
  }
  std::vector<NotifyPtr> Got() HV_EXCLUDES(mu_) {
    MutexLock l(mu_);
    return got_;
  }
  // Bounded against a hang.
  bool WaitEnded() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!ended_.TryRecv(nullptr)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

 private:
  const bool holdFirst_;
  Mutex mu_;
  CondVar cv_;
  std::vector<NotifyPtr> got_ HV_GUARDED_BY(mu_);
  CancelFunc cancel_;
  DoneChan release_{0};
  std::atomic<bool> released_{false};
  DoneChan ended_{0};
  Task task_;
};

// Tags a notification with text that can be recognised on arrival. Sessions get it whatever their
// mask, even with a mask of 0.
ipn::Notify marker(const std::string& text) {
  ipn::Notify n;
  n.ErrMessage = text;
  return n;
}

TEST(Watchers, UnusableOptionsAreRefusedOnce) {
  struct Case {
    uint64_t mask;
    const char* text;
  };
  // The masks are raw bits. The third row stops at the check for NotifyInitialState, and the
  // fourth adds bits that pass it and so reaches the check after it.
  const Case cases[] = {
      {0x8, "the NotifyInitialNetMap IPN bus subscription bit is no longer supported; seed from "
            "NotifyInitialStatus instead"},
      {0x100, "the NotifyRateLimit IPN bus subscription bit is no longer supported"},
      {0x80000, "NotifySuspendWhenBehind requires NotifyInitialState"},
      {0x80000 | 0x2 | 0x10000, "NotifySuspendWhenBehind is incompatible with NotifyInProcessNoDisconnect"},
  };
  TestSystem s;
  auto b = *s.NewBackend();
  for (const auto& c : cases) {
    BusWatcher w(*b, c.mask);
    ASSERT_TRUE(w.WaitEnded());
    auto got = w.Got();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]->ErrMessage.value_or(""), c.text);
    // No session ID and no registered watcher show that the refusal comes before a session is
    // added.
    EXPECT_EQ(got[0]->SessionID, "");
    EXPECT_FALSE(got[0]->Version.empty());
    EXPECT_EQ(BackendAccess::watchers(*b), 0u);
  }
  b->Shutdown();
}

TEST(Watchers, InitialNotification) {
  TestSystem s;
  auto b = *s.NewBackend();
  {
    // Health alone builds nothing: the first thing seen is the marker.
    BusWatcher w(*b, ipn::NotifyInitialHealthState);
    b->SendNotify(marker("m"));
    ASSERT_TRUE(w.WaitCount(1));
    EXPECT_EQ(w.Got()[0]->ErrMessage.value_or(""), "m");
  }
  {
    // The same health bit now takes effect, because NotifyInitialState makes the backend build an
    // initial notification.
    BusWatcher w(*b, ipn::NotifyInitialHealthState | ipn::NotifyInitialState);
    ASSERT_TRUE(w.WaitCount(1));
    auto n = w.Got()[0];
    EXPECT_NE(n->Health, nullptr);
    EXPECT_EQ(n->SessionID.size(), 16u);
    EXPECT_EQ(n->State, ipn::State::NoState);
  }
  BackendAccess::setAuthURL(*b, "https://login.example/a");
  // The URL stays set in both rounds and only the state changes, so the result depends on the
  // state alone.
  for (auto [state, wantURL] : {std::pair{ipn::State::NeedsLogin, true}, std::pair{ipn::State::Starting, false}}) {
    BackendAccess::setState(*b, state);
    BusWatcher w(*b, ipn::NotifyInitialState);
    ASSERT_TRUE(w.WaitCount(1));
    EXPECT_EQ(w.Got()[0]->BrowseToURL.has_value(), wantURL);
  }
  b->Shutdown();
}

// The initial notification goes straight to the held receiver and leaves the queue empty. The 128
// markers then fill it, and the watch is still registered. The next one does not fit, and the
// watch is removed during that very send.
TEST(Watchers, PlainWatcherIsClosedWhenItFallsBehind) {
  TestSystem s;
  auto b = *s.NewBackend();
  BusWatcher w(*b, ipn::NotifyInitialState, nullptr, /*holdFirst=*/true);
  ASSERT_TRUE(w.WaitCount(1));
  const std::string id = w.Got()[0]->SessionID;
  for (int i = 0; i < 128; i++) b->SendNotify(marker("m"));
  EXPECT_EQ(BackendAccess::watchers(*b), 1u);
  b->SendNotify(marker("m"));
  EXPECT_EQ(BackendAccess::watchers(*b), 0u);
  EXPECT_EQ(s.log->Count("IPN bus watcher " + id + " fell behind; closing the watch"), 1);
  w.Release();
  ASSERT_TRUE(w.WaitEnded());
  auto got = w.Got();
  // The initial notification and the closing message are all that arrives. The 128 queued markers
  // are dropped, not delivered first.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1]->ErrMessage.value_or(""), "IPN bus consumer fell behind; closing watch");
  EXPECT_EQ(b->ResumeWatchNotifications(Background(), id).Message(),
            "no IPN bus watch session \"" + id + "\"");
  b->Shutdown();
}

TEST(Watchers, SuspendedWatcherResumesWithAFreshInitialNotification) {
  TestSystem s;
  auto b = *s.NewBackend();
  BusWatcher w(*b, ipn::NotifyInitialState | ipn::NotifySuspendWhenBehind, nullptr, /*holdFirst=*/true);
  ASSERT_TRUE(w.WaitCount(1));
  const std::string id = w.Got()[0]->SessionID;
  // The same overflow as for a plain watcher, 128 queued and one too many, but this session is
  // kept and can be resumed.
  for (int i = 0; i < 129; i++) b->SendNotify(marker("m"));
  EXPECT_EQ(s.log->Count("IPN bus watcher " + id + " fell behind; suspending it"), 1);
  w.Release();
  // The suspended notice must be read before the resume, so that the positions checked below are
  // fixed.
  ASSERT_TRUE(w.WaitCount(2));
  EXPECT_TRUE(w.Got()[1]->Suspended);
  // Must not arrive. The notification after the suspended notice is the fresh initial one, at
  // index 2.
  b->SendNotify(marker("while suspended"));
  // Changed during the suspension, so seeing Running below proves that the snapshot was built at
  // the resume and is not the first one repeated.
  BackendAccess::setState(*b, ipn::State::Running);
  ASSERT_FALSE(b->ResumeWatchNotifications(Background(), id));
  b->SendNotify(marker("after"));
  ASSERT_TRUE(w.WaitCount(4));
  auto got = w.Got();
  EXPECT_EQ(got[2]->SessionID, id);
  EXPECT_EQ(got[2]->State, ipn::State::Running);
  EXPECT_EQ(got[3]->ErrMessage.value_or(""), "after");
  EXPECT_EQ(b->ResumeWatchNotifications(Background(), "0123456789abcdef").Message(),
            "no IPN bus watch session \"0123456789abcdef\"");
  b->Shutdown();
}

corvcfg::NodeView peerNode(int64_t id) {
  corvcfg::Node n;
  n.ID = id;
  n.StableID = corvcfg::StableNodeID("peer" + std::to_string(id));
  n.Key = testing::TestNodeKey(id);
  return corvcfg::NodeView(std::move(n));
}

TEST(Watchers, PeerChangesFollowTheSessionMask) {
  TestSystem s;
  auto b = *s.NewBackend();
  auto nm = std::make_shared<netmap::NetworkMap>(*testing::TestNetMap());
  nm->Peers = std::vector<corvcfg::NodeView>{peerNode(2)};
  // Peer 2 has to be in the current network map, because a session that wants whole nodes gets the
  // patch for node 2 turned into that node.
  b->currentNode()->SetNetMap(nm);
  BusWatcher nodes(*b, ipn::NotifyPeerChanges);
  BusWatcher patches(*b, ipn::NotifyPeerPatches);
  BusWatcher none(*b, 0);
  ipn::Notify n;
  n.PeerChangedPatch = std::vector<corvcfg::PeerChange>{corvcfg::PeerChange{.NodeID = 2}};
  n.PeersRemoved = std::vector<corvcfg::NodeID>{5};
  corvcfg::UserProfile up;
  up.ID = 7;
  n.UserProfiles = std::map<corvcfg::UserID, corvcfg::UserProfileView>{{7, corvcfg::UserProfileView(up)}};
  b->SendNotify(n);
  // The watcher with mask 0 also gets the notification. Its peer fields are removed, but the
  // notification itself is not held back.
  ASSERT_TRUE(nodes.WaitCount(1) && patches.WaitCount(1) && none.WaitCount(1));
  auto a = nodes.Got()[0];
  ASSERT_TRUE(a->PeersChanged);
  ASSERT_EQ(a->PeersChanged->size(), 1u);
  // The patch carried only a node ID, so the full node seen here comes from the network map set
  // above.
  EXPECT_EQ((*a->PeersChanged)[0]->ID, 2);
  EXPECT_FALSE(a->PeerChangedPatch);
  EXPECT_TRUE(a->PeersRemoved);
  EXPECT_TRUE(a->UserProfiles);
  auto p = patches.Got()[0];
  EXPECT_TRUE(p->PeerChangedPatch);
  EXPECT_FALSE(p->PeersChanged);
  auto z = none.Got()[0];
  EXPECT_FALSE(z->PeerChangedPatch || z->PeersChanged || z->PeersRemoved || z->UserProfiles);
  b->Shutdown();
}

TEST(Watchers, UserProfilesReachASessionOnceUntilTheSelfUserChanges) {
  TestSystem s;
  auto b = *s.NewBackend();
  BusWatcher w(*b, ipn::NotifyPeerChanges);
  corvcfg::UserProfile up;
  up.ID = 7;
  up.LoginName = "a@example.com";
  ipn::Notify n;
  n.UserProfiles = std::map<corvcfg::UserID, corvcfg::UserProfileView>{{7, corvcfg::UserProfileView(up)}};
  b->SendNotify(n);
  // An exact repeat. It still arrives, but without the profiles that this session already has.
  b->SendNotify(n);
  corvcfg::Node self = *testing::TestNetMap()->SelfNode.AsStruct();
  self.User = 9;
  // Carries the same profiles again together with a new self user, which makes the session forget
  // what it was sent.
  ipn::Notify selfChange = n;
  selfChange.SelfChange = corvcfg::NodeView(self);
  b->SendNotify(selfChange);
  ASSERT_TRUE(w.WaitCount(3));
  auto got = w.Got();
  EXPECT_TRUE(got[0]->UserProfiles);
  EXPECT_FALSE(got[1]->UserProfiles);
  EXPECT_TRUE(got[2]->UserProfiles);
  b->Shutdown();
}

// A send to a user reaches each of that user's sessions, and a client ID narrows it further, so
// the c2 message misses alice's c1 session. A watch without an actor belongs to no user and gets
// only what goes to everyone.
TEST(Watchers, TargetsPickSessions) {
  TestSystem s;
  auto b = *s.NewBackend();
  BusWatcher alice(*b, 0, std::make_shared<TestActor>("alice", "c1"));
  BusWatcher bob(*b, 0, std::make_shared<TestActor>("bob"));
  BusWatcher anyone(*b, 0);
  BackendAccess::sendToUser(*b, marker("to alice"), "alice");
  BackendAccess::sendToUser(*b, marker("to alice c2"), "alice", ipnauth::ClientID::FromJSON("\"c2\""));
  BackendAccess::sendToUser(*b, marker("to alice c1"), "alice", ipnauth::ClientID::FromJSON("\"c1\""));
  // Sent last on purpose. Notifications arrive in order, so once bob has this one, a message
  // wrongly sent to him earlier would already be in his list.
  b->SendNotify(marker("to all"));
  ASSERT_TRUE(alice.WaitCount(3) && bob.WaitCount(1) && anyone.WaitCount(1));
  auto texts = [](BusWatcher& w) {
    std::vector<std::string> out;
    for (const auto& n : w.Got()) out.push_back(n->ErrMessage.value_or(""));
    return out;
  };
  EXPECT_EQ(texts(alice), (std::vector<std::string>{"to alice", "to alice c1", "to all"}));
  EXPECT_EQ(texts(bob), std::vector<std::string>{"to all"});
  EXPECT_EQ(texts(anyone), std::vector<std::string>{"to all"});
  b->Shutdown();
}

TEST(Watchers, HealthActionsFoldIntoTextUnlessAskedFor) {
  TestSystem s;
  auto b = *s.NewBackend();
  BusWatcher folded(*b, 0);
  BusWatcher actions(*b, ipn::NotifyHealthActions);
  health::UnhealthyState w;
  w.Text = "Update available";
  w.PrimaryAction = health::UnhealthyStateAction{.URL = "https://example.com/u", .Label = "Update"};
  auto st = std::make_shared<health::State>();
  st->Warnings.emplace();
  (*st->Warnings)["update"] = w;
  ipn::Notify n;
  n.Health = st;
  b->SendNotify(n);
  ASSERT_TRUE(folded.WaitCount(1) && actions.WaitCount(1));
  // The reference outlives the vector returned by Got, but the watcher's own list still holds the
  // notification it points into.
  const auto& f = folded.Got()[0]->Health->Warnings->at("update");
  EXPECT_EQ(f.Text, "Update available Update: https://example.com/u");
  EXPECT_FALSE(f.PrimaryAction);
  const auto& a = actions.Got()[0]->Health->Warnings->at("update");
  EXPECT_EQ(a.Text, "Update available");
  EXPECT_TRUE(a.PrimaryAction);
  b->Shutdown();
}

TEST(Watchers, UnfilteredNotificationIsShared) {
  TestSystem s;
  auto b = *s.NewBackend();
  BusWatcher one(*b, 0);
  BusWatcher two(*b, ipn::NotifyPeerChanges);
  b->SendNotify(marker("m"));
  ASSERT_TRUE(one.WaitCount(1) && two.WaitCount(1));
  // Neither mask removes anything from a plain marker, and without health warnings the folding
  // step passes the object through. Both watchers therefore hold the same object and not equal
  // copies.
  EXPECT_EQ(one.Got()[0].get(), two.Got()[0].get());
  b->Shutdown();
}

TEST(Watchers, SilentBlockingWatcherIsClosedAfterTenSeconds) {
  TestSystem s;
  auto b = *s.NewBackend();
  BusWatcher stuck(*b, ipn::NotifyInitialState | ipn::NotifyInProcessNoDisconnect, nullptr, /*holdFirst=*/true);
  BusWatcher reader(*b, 0);
  ASSERT_TRUE(stuck.WaitCount(1));
  const std::string id = stuck.Got()[0]->SessionID;
  // The baseline for spotting the blocked send, which shows up as one more pending timer.
  const size_t timers = s.clock->PendingTimers();
  constexpr int kSends = 130;
  constexpr int kQueued = 128;  // what the stuck session's queue holds
  // The reader drains as it goes, so only the stuck session can fill up.
  for (int i = 0; i < kQueued; i++) b->SendNotify(marker("m"));
  ASSERT_TRUE(reader.WaitCount(kQueued));
  // Runs on its own task because the first of its two sends blocks until the clock moves. The
  // second finds the stuck session closed and does not wait.
  Task sender = Go("sender", [&] {
    for (int i = kQueued; i < kSends; i++) b->SendNotify(marker("m"));
  });
  // The 129th send waits, bounded by the backend clock.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (s.clock->PendingTimers() == timers && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The clock may only be advanced once the timer exists. Advanced earlier, it would have nothing
  // to fire, and the sender would go on waiting.
  ASSERT_GT(s.clock->PendingTimers(), timers);
  s.clock->Advance(10 * kSecond);
  sender.Join();
  EXPECT_EQ(s.log->Count("IPN bus watcher " + id + " blocked the sender for 10s; closing the watch"), 1);
  // The other session loses nothing to the stuck one: all 130 sends arrive.
  ASSERT_TRUE(reader.WaitCount(kSends));
  stuck.Release();
  ASSERT_TRUE(stuck.WaitEnded());
  auto got = stuck.Got();
  // As with a plain watcher, the 128 queued markers are dropped and only the closing message
  // follows the initial notification.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1]->ErrMessage.value_or(""), "IPN bus consumer fell behind; closing watch");
  b->Shutdown();
}

TEST(Watchers, EngineUpdatesPollOnTheBackendClock) {
  TestSystem s;
  auto b = *s.NewBackend();
  {
    BusWatcher w(*b, ipn::NotifyWatchEngineUpdates);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The poller creates its ticker on another task at an unknown moment, and an advance made
    // before that has no effect on it. So the clock is moved one interval at a time until a
    // request is seen.
    while (s.engine->StatusRequests() == 0 && std::chrono::steady_clock::now() < deadline) {
      s.clock->Advance(2 * kSecond);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_GT(s.engine->StatusRequests(), 0);
  }
  b->Shutdown();
  // The watcher's scope has ended, which cancels the session's context, so the tracked poller must
  // be gone by now.
  EXPECT_EQ(b->trackedTasksRunning(), 0);
}

}  // namespace
}  // namespace halvern::ipnlocal
