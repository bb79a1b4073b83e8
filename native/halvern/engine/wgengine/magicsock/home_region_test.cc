#include <gtest/gtest.h>

#include <thread>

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

  // Discovery runs fail unless a report is given, and then choose no home.
  std::shared_ptr<Conn> NewConn(std::optional<netcheck::Report> report = std::nullopt,
                                usermetric::Registry* metrics = nullptr) {
    Options o;
    o.Metrics = metrics;
    o.EventBus = bus_;
    o.Logf = logger::Discard;
    o.NetMon = netmon::Monitor::NewStatic();
    o.NATProber = [report](const Context&, const netcheck::MapPtr&,
                           const netcheck::GetReportOpts&) -> Result<netcheck::ReportPtr> {
      if (!report) return Error::New("no probing in this test");
      return netcheck::ReportPtr(std::make_shared<netcheck::Report>(*report));
    };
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
  auto c = NewConn();  // no health tracker: never in a map poll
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

// The owner's gauge shows the home that reports set, and 0 once there is
// none; dropping the map alone keeps the home.
TEST_F(HomeRegionTest, GaugeFollowsTheHome) {
  usermetric::Registry reg;
  auto c = NewConn(std::nullopt, &reg);
  auto gauge = [&] {
    const std::string page = reg.String(), key = "corvaned_home_zuzu_region_id: ";
    const size_t at = page.find(key);
    if (at == std::string::npos) return std::string("absent");
    return page.substr(at + key.size(), page.find('\n', at) - at - key.size());
  };
  EXPECT_EQ(gauge(), "0");
  c->MaybeSetNearestZUZU(Preferring(2), false);
  EXPECT_EQ(gauge(), "2");
  c->MaybeSetNearestZUZU(Preferring(3), true);
  EXPECT_EQ(gauge(), "3");
  c->SetZUZUMap(nullptr, false);
  EXPECT_EQ(gauge(), "3");
  c->MaybeSetNearestZUZU(Preferring(1), true);
  EXPECT_EQ(gauge(), "0");
  c->Close();
}

TEST_F(HomeRegionTest, NoMapNoHome) {
  auto c = NewConn();
  c->SetZUZUMap(nullptr, false);
  EXPECT_EQ(c->MaybeSetNearestZUZU(Preferring(1), true), 0);
  EXPECT_EQ(c->HomeZUZU(), 0);
  c->Close();
}

TEST_F(HomeRegionTest, DebugMovesNeedAMapANetInfoAndAnotherRegion) {
  auto c = NewConn(Preferring(1));
  c->SetZUZUMap(Map({1}), false);
  EXPECT_EQ(c->DebugPickNewZUZU().Message(), "no netinfo");
  c->ReSTUN("first report");
  for (int i = 0; i < 2000 && c->HomeZUZU() != 1; i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(c->HomeZUZU(), 1);
  for (int i = 0; i < 2000 && c->EndpointUpdateActiveForTesting(); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(c->DebugPickNewZUZU().Message(), "too few regions");
  EXPECT_EQ(c->DebugFailoverZUZU().error().Message(), "too few regions");

  c->SetZUZUMap(Map({1, 2}), false);
  EXPECT_FALSE(c->DebugPickNewZUZU());
  for (int i = 0; i < 2000 && c->HomeZUZU() != 2; i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(c->HomeZUZU(), 2);
  // Without latency data the failover takes the first other region.
  EXPECT_EQ(*c->DebugFailoverZUZU(), 1);

  c->SetZUZUMap(nullptr, false);
  EXPECT_EQ(c->DebugPickNewZUZU().Message(), "no zuzumap");
  // Once closed, nothing moves the home.
  c->SetZUZUMap(Map({1, 2}), false);
  c->Close();
  EXPECT_EQ(c->DebugPickNewZUZU().Message(), "Conn closed");
  EXPECT_EQ(c->DebugFailoverZUZU().error().Message(), "Conn closed");
}

}  // namespace
}  // namespace halvern::magicsock
