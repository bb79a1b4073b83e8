// Link, health and home-relay reactions, driven by events published on the
// backend's bus.
#include <gtest/gtest.h>

#include <thread>

#include "health/warnings.h"
#include "ipn/ipnlocal/lifecycle_test_util.h"

namespace halvern::ipnlocal::testing {
namespace {

netmon::StatePtr linkState(bool v4, bool v6) {
  auto st = std::make_shared<netmon::State>();
  st->HaveV4 = v4;
  st->HaveV6 = v6;
  return st;
}

// Starts from no earlier state and then overwrites both flags, so the test decides them whatever
// NewChangeDelta derived from the states.
netmon::ChangeDelta linkDelta(bool v4, bool v6, bool rebind, bool pac) {
  auto d = netmon::NewChangeDelta(nullptr, linkState(v4, v6), Duration(0), false);
  HV_CHECK(d.ok(), "linkDelta");
  d->RebindLikelyRequired = rebind;
  d->HasPACOrProxyConfigChanged = pac;
  return *d;
}

// Publishes through its own bus client, as the real event sources would, and closes that client
// before the base class tears the backend down.
class LinkChangeTest : public BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    // Without a backend cli_ stays null, which TearDown allows for.
    if (b_) cli_ = ts_.bus->Client("link-test");
  }
  void TearDown() override {
    if (cli_) cli_->Close();
    BackendTest::TearDown();
  }
  // Publishes d, then a health change as a marker, and waits until the
  // backend handled the marker: the bus delivers in order.
  void publishLink(const netmon::ChangeDelta& d) {
    eventbus::Publish<netmon::ChangeDelta>(cli_)->Publish(d);
    // Counted before the marker goes out, so lines from earlier calls cannot end the wait: with 2
    // seen, it waits for the third.
    const int seen = ts_.log->Count("health(warnable=ip-forwarding-off): ok");
    health::Change marker;
    marker.WarnableChanged = true;
    marker.Warnable = health::IPForwardingWarnable();
    eventbus::Publish<health::Change>(cli_)->Publish(marker);
    // A failed assertion here leaves only this helper; the calling test runs on.
    ASSERT_TRUE(ts_.log->WaitFor("health(warnable=ip-forwarding-off): ok", seen + 1));
  }
  // With no netmap in place, authReconfig logs this line, so its count stands for the
  // reconfigurations started.
  int skippedReconfigs() { return ts_.log->Count("authReconfig: netmap not yet valid"); }

  std::shared_ptr<eventbus::Client> cli_;
};

TEST_F(LinkChangeTest, RebindWithAutomaticExitNodeAsksForARefresh) {
  ipn::Prefs p = ipn::NewPrefs();
  p.AutoExitNode = ipn::ExitNodeExpression("any");
  BackendAccess::setPrefsRecord(*b_, p);
  // The delta without a rebind goes first, to show that the flag is not raised by just any link
  // change.
  publishLink(linkDelta(true, false, /*rebind=*/false, false));
  EXPECT_FALSE(LifecycleAccess::refreshAutoExitNode(*b_));
  publishLink(linkDelta(true, false, /*rebind=*/true, false));
  EXPECT_TRUE(LifecycleAccess::refreshAutoExitNode(*b_));
}

TEST_F(LinkChangeTest, ProxyChangeReconfiguresOnlyWhenRunningButAlwaysRebuildsFilter) {
  struct Case {
    ipn::State state;
    int reconfigs;
  };
  // Running must log one skipped reconfiguration and Stopped none, while both must rebuild the
  // filter. Each round advertises its own route, so the two filters can be told apart.
  for (const Case& c : {Case{ipn::State::Running, 1}, Case{ipn::State::Stopped, 0}}) {
    SCOPED_TRACE(std::string(ipn::StateName(c.state)));
    ipn::Prefs p = ipn::NewPrefs();
    // A route the filter only learns when it is rebuilt.
    p.AdvertiseRoutes = std::vector<netip::Prefix>{netip::MustParsePrefix(c.reconfigs ? "10.1.0.0/16" : "10.2.0.0/16")};
    BackendAccess::setPrefsRecord(*b_, p);
    BackendAccess::setState(*b_, c.state);
    const int before = skippedReconfigs();
    // A reconfiguration runs as a tracked task. The loop below waits for the count to fall back to
    // this value, for at most 200 times 5 ms, or one second.
    const int64_t tasksBefore = b_->trackedTasksRunning();
    publishLink(linkDelta(true, false, false, /*pac=*/true));
    EXPECT_TRUE(ts_.log->WaitFor("PAC or proxyConfig changed; updating routes"));
    if (c.reconfigs) {
      ASSERT_TRUE(ts_.log->WaitFor("authReconfig: netmap not yet valid", before + 1));
    }
    // Let a wrongly started reconfiguration show up before counting.
    for (int i = 0; i < 200 && b_->trackedTasksRunning() > tasksBefore; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(skippedReconfigs() - before, c.reconfigs);
    auto in = BackendAccess::lastFilterInputs(*b_);
    ASSERT_NE(in, nullptr);
    ASSERT_EQ(in->LocalNets->size(), 1u);
    EXPECT_EQ(in->LocalNets->front().From(), (*p.AdvertiseRoutes)[0].addr());
  }
}

TEST_F(LinkChangeTest, LosingBothFamiliesPausesTheClientAndRegainingOneResumes) {
  BackendAccess::setControlClient(*b_, std::make_shared<FakeControlClient>(ts_.log));
  publishLink(linkDelta(false, false, false, false));
  // Needs no wait of its own: publishLink returns after the link event was handled, and the client
  // is paused within that handling.
  EXPECT_EQ(ts_.log->Count("cc: SetPaused(true)"), 1);
  publishLink(linkDelta(false, true, false, false));
  EXPECT_EQ(ts_.log->Count("cc: SetPaused(false)"), 1);
  // Takes the fake out again, so teardown runs without a control client.
  BackendAccess::setControlClient(*b_, nullptr);
}

TEST_F(LinkChangeTest, HealthyWarningLogsOkAndStillNotifiesWatchers) {
  std::atomic<int> healthNotes{0};
  DoneChan added(0);
  auto [ctx, cancel] = WithCancel(Background());
  std::thread watcher([&, ctx = ctx] {
    b_->WatchNotifications(
        ctx, ipn::NotifyWatchOpt(0), [added] { added.Close(); },
        [&](const std::shared_ptr<const ipn::Notify>& n) {
          if (n->Health) healthNotes++;
          return true;
        });
  });
  // Waits until the watcher is registered; a change published earlier could pass before it
  // listens.
  added.Recv();
  publishLink(linkDelta(true, false, false, false));
  // Notifications arrive on the watcher's thread, so this polls for up to 2000 times 5 ms, or ten
  // seconds.
  for (int i = 0; i < 2000 && healthNotes.load() == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_GE(healthNotes.load(), 1);
  EXPECT_GE(ts_.log->Count("health(warnable=ip-forwarding-off): ok"), 1);
  // WatchNotifications returns only when told to stop, so the context must be cancelled before the
  // join.
  cancel();
  watcher.join();
}

// Starts from home region 0 and a map that lists regions 1 and 2, so 1 and 2 are valid targets and
// 7 is not.
class HomeZUZUTest : public LinkChangeTest {
 protected:
  void SetUp() override {
    LinkChangeTest::SetUp();
    // A copy, so the region map set below does not change the map TestNetMap returned.
    auto nm = std::make_shared<netmap::NetworkMap>(*TestNetMap());
    auto zm = std::make_shared<corvcfg::ZUZUMap>();
    zm->Regions.emplace()[corvcfg::ZUZURegionID(1)] = corvcfg::ZUZURegion{};
    zm->Regions->emplace(corvcfg::ZUZURegionID(2), corvcfg::ZUZURegion{});
    nm->ZUZUMap = zm;
    BackendAccess::setNetMap(*b_, nm);
    // The hook fires after ignored updates too, so its log line marks an event as handled in each
    // test.
    LifecycleAccess::setHomeZUZUHook(*b_, [this](const magicsock::HomeZUZUChanged&) { ts_.log->Add("home hook"); });
  }
  void publishHome(int oldRegion, int newRegion) {
    eventbus::Publish<magicsock::HomeZUZUChanged>(cli_)->Publish(
        magicsock::HomeZUZUChanged{.Old = oldRegion, .New = newRegion});
  }
  // Each attempted cache write ends in this line: the test profile was
  // never saved, so it has no data directory.
  int cacheWrites() {
    // Writes are queued; without the flush a pending one would not have logged its line yet.
    LifecycleAccess::flushDiskCache(*b_);
    return ts_.log->Count("update netmap cache:");
  }
};

TEST_F(HomeZUZUTest, RegionOutsideTheMapWritesNothing) {
  publishHome(0, 7);
  ASSERT_TRUE(ts_.log->WaitFor("home hook"));
  // The hook has fired by now, so a value of 0 means the event was seen and refused, not that it
  // is still on its way.
  EXPECT_EQ(LifecycleAccess::homeZUZU(*b_), 0);
  EXPECT_EQ(cacheWrites(), 0);
}

TEST_F(HomeZUZUTest, TwoChangesFromTheSameOldRegionSwapOnce) {
  publishHome(0, 1);
  publishHome(0, 2);
  // Both events must be handled before the checks. The first moves 0 to 1; the second still
  // expects 0, finds 1 and changes nothing.
  ASSERT_TRUE(ts_.log->WaitFor("home hook", 2));
  EXPECT_EQ(LifecycleAccess::homeZUZU(*b_), 1);
  EXPECT_EQ(cacheWrites(), 1);
}

}  // namespace
}  // namespace halvern::ipnlocal::testing
