#include <gtest/gtest.h>

#include "net/netns/netns.h"
#include "wgengine/magicsock/magicsock.h"

namespace halvern::magicsock {
namespace {

// Regions that are never dialed: without a private key a socket keeps no
// relay connections, so these tests see only the home choice.
std::shared_ptr<const corvcfg::ZUZUMap> Map(std::vector<int> ids) {
  auto m = std::make_shared<corvcfg::ZUZUMap>();
  auto& rs = m->Regions.emplace();
  for (int id : ids) {
    corvcfg::ZUZURegion r;
    r.RegionID = corvcfg::ZUZURegionID(id);
    r.RegionCode = Sprintf("r%d", id);
    rs[r.RegionID] = std::move(r);
  }
  return m;
}

netcheck::Report Preferring(int region) {
  netcheck::Report r;
  r.PreferredZUZU = corvcfg::ZUZURegionID(region);
  return r;
}

class HomeRegionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { netns::SetDisableBindConnToInterface(logger::Discard, true); }

  std::shared_ptr<Conn> NewConn(health::Tracker tracker = {}) {
    Options o;
    o.EventBus = bus_;
    o.Logf = logger::Discard;
    o.NetMon = netmon::Monitor::NewStatic();
    o.HealthTracker = tracker;
    o.NATProber = [](const Context&, const netcheck::MapPtr&, const netcheck::GetReportOpts&)
        -> Result<netcheck::ReportPtr> { return Error::New("no probing in this test"); };
    auto c = Conn::New(std::move(o));
    EXPECT_TRUE(c.ok());
    (*c)->SetZUZUMap(Map({1, 2, 3, 4, 5}), false);
    return *c;
  }

  // The home changes published so far. Publishing is asynchronous: a
  // marker event published after them arrives after them.
  std::vector<std::pair<int, int>> PublishedAfterFlush() {
    auto pub = eventbus::Publish<HomeZUZUChanged>(marker_);
    pub->Publish(HomeZUZUChanged{-1, -1});
    std::vector<std::pair<int, int>> out;
    for (HomeZUZUChanged ev; sub_->Events().Recv(&ev) && ev.Old != -1;) out.emplace_back(ev.Old, ev.New);
    return out;
  }

  std::shared_ptr<eventbus::Bus> bus_ = eventbus::Bus::New();
  std::shared_ptr<eventbus::Client> watcher_ = bus_->Client("test-watcher");
  std::shared_ptr<eventbus::Client> marker_ = bus_->Client("test-marker");
  std::shared_ptr<eventbus::Subscriber<HomeZUZUChanged>> sub_ = eventbus::Subscribe<HomeZUZUChanged>(watcher_);
};

TEST_F(HomeRegionTest, FollowsReportsOnlyWhileInTouchWithControl) {
  auto c = NewConn();  // no tracker: never in a map poll
  // Without a home one is chosen even out of touch.
  EXPECT_EQ(c->MaybeSetNearestZUZU(Preferring(2), false), 2);
  // With one, it stays unless forced.
  EXPECT_EQ(c->MaybeSetNearestZUZU(Preferring(3), false), 2);
  EXPECT_EQ(c->relay_metrics().zuzu_home_no_change_no_control.load(), 1);
  EXPECT_EQ(c->MaybeSetNearestZUZU(Preferring(3), true), 3);
  // Forcing the home it already has changes and publishes nothing.
  EXPECT_EQ(c->MaybeSetNearestZUZU(Preferring(3), true), 3);
  EXPECT_EQ(PublishedAfterFlush(), (std::vector<std::pair<int, int>>{{0, 2}, {2, 3}}));
  EXPECT_EQ(c->relay_metrics().zuzu_home_change.load(), 1);
  c->Close();
}

TEST_F(HomeRegionTest, FallbackIsStablePerSocketAndKeepsAHome) {
  auto c = NewConn();
  const int picked = c->MaybeSetNearestZUZU(Preferring(0), true);
  EXPECT_GE(picked, 1);
  EXPECT_LE(picked, 5);
  // With a home, a report without preference keeps it.
  EXPECT_EQ(c->MaybeSetNearestZUZU(Preferring(0), true), picked);
  // Dropping the home and asking again lands on the same region.
  c->SetHomeless(true);
  c->SetHomeless(false);
  EXPECT_EQ(c->MaybeSetNearestZUZU(Preferring(0), true), picked);
  EXPECT_EQ(c->relay_metrics().zuzu_home_fallback.load(), 2);
  c->Close();
}

TEST_F(HomeRegionTest, HomelessRefusesEveryHome) {
  auto c = NewConn();
  ASSERT_EQ(c->MaybeSetNearestZUZU(Preferring(1), true), 1);
  c->SetHomeless(true);
  EXPECT_EQ(c->HomeZUZU(), 0);
  EXPECT_EQ(c->MaybeSetNearestZUZU(Preferring(2), true), 0);
  EXPECT_EQ(c->HomeZUZU(), 0);
  EXPECT_EQ(PublishedAfterFlush(), (std::vector<std::pair<int, int>>{{0, 1}}));
  c->Close();
}

TEST_F(HomeRegionTest, NoMapNoHome) {
  auto c = NewConn();
  c->SetZUZUMap(nullptr, false);
  EXPECT_EQ(c->MaybeSetNearestZUZU(Preferring(1), true), 0);
  EXPECT_EQ(c->HomeZUZU(), 0);
  c->Close();
}

}  // namespace
}  // namespace halvern::magicsock
