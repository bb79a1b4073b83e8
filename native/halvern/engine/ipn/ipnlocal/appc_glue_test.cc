// The app-connector glue with a recording connector: which capability
// values apply, how the connector follows the prefs and the stored-routes
// knob, and how its route events reach the prefs.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "control/controlknobs/controlknobs.h"
#include "ipn/ipnlocal/dns_config.h"
#include "ipn/ipnlocal/periphery_test_util.h"

namespace halvern::ipnlocal {
namespace {

using testing::BackendAccess;
using testing::ConnectorFactory;
using testing::PeripheryAccess;
using testing::TestSystem;

// Prefs of a logged-in profile (so it has an ID) advertising an app
// connector, and the given routes.
ipn::Prefs appcPrefs(bool advertise, std::vector<netip::Prefix> routes = {}) {
  ipn::Prefs p = ipn::NewPrefs();
  p.AppConnector.Advertise = advertise;
  p.Persist.emplace();
  p.Persist->PrivateNodeKey = key::NewNode();
  p.Persist->NodeID = corvcfg::StableNodeID("n1");
  p.Persist->UserProfile.LoginName = "user@example.com";
  // Without routes the field stays unset instead of becoming an empty list, which is the case
  // OfferingExitNode checks for first.
  if (!routes.empty()) p.AdvertiseRoutes = std::move(routes);
  return p;
}

// Without tags the node's Tags stay unset, so only "*" can match. Without attributes the
// capability is still present with an empty list, which makes a connector and configures it with
// no domains or routes.
corvcfg::NodeView selfWithAttrs(std::vector<std::string> tags, std::vector<std::string> attrs) {
  corvcfg::Node n;
  n.ID = 1;
  n.StableID = corvcfg::StableNodeID("self");
  if (!tags.empty()) n.Tags = std::move(tags);
  wire::List<corvcfg::RawMessage> values = std::vector<corvcfg::RawMessage>{};
  for (std::string& a : attrs) values->push_back(corvcfg::RawMessage(std::move(a)));
  n.CapMap = corvcfg::NodeCapMap{{appConnectorsCap(), values}};
  return corvcfg::NodeView(std::move(n));
}

std::vector<netip::Prefix> P(std::initializer_list<const char*> ps) {
  std::vector<netip::Prefix> out;
  for (const char* p : ps) out.push_back(netip::MustParsePrefix(p));
  return out;
}

// An unset route list reads as empty, so tests can compare it directly.
std::vector<netip::Prefix> advertised(LocalBackend& b) {
  const ipn::PrefsView p = BackendAccess::prefs(b);
  return p->AdvertiseRoutes ? *p->AdvertiseRoutes : std::vector<netip::Prefix>{};
}

class AppConnectorGlueTest : public ::testing::Test {
 protected:
  // The recording factory has to be in place before the first reconfiguration, or the connector
  // made there is not recorded. The host information must exist too, since the app-connector flag
  // is written only into an existing one.
  void SetUp() override {
    b_ = *s_.NewBackend();
    factory_ = std::make_unique<ConnectorFactory>(*b_, s_.log);
    PeripheryAccess::setHostinfo(*b_);
    BackendAccess::setPrefsRecord(*b_, appcPrefs(true));
  }
  // Runs before the members are destroyed, so the backend stops while the system and the factory
  // are still there.
  void TearDown() override { b_->Shutdown(); }

  TestSystem s_;
  std::shared_ptr<LocalBackend> b_;
  std::unique_ptr<ConnectorFactory> factory_;
};

TEST_F(AppConnectorGlueTest, ConnectorsByTagOrStarAndDuplicatesCollapse) {
  const std::vector<std::string> attrs = {
      R"({"domains":["only-b.example"],"routes":["192.0.2.0/24"],"connectors":["tag:b"]})",
      R"({"domains":["y.example","a.example"],"routes":["10.0.0.0/8"],"connectors":["tag:a"]})",
      R"({"domains":["y.example"],"routes":["10.0.0.0/8","10.0.0.0/16","1.2.3.4/32"],"connectors":["*"]})",
  };
  PeripheryAccess::reconfigAppConnector(*b_, selfWithAttrs({"tag:a"}, attrs));
  ASSERT_EQ(factory_->made().size(), 1u);
  auto c = factory_->made()[0];
  EXPECT_EQ(c->domains(), (std::vector<std::string>{"a.example", "y.example"}));
  EXPECT_EQ(c->routes(), P({"1.2.3.4/32", "10.0.0.0/8", "10.0.0.0/16"}));
  EXPECT_TRUE(b_->OfferingAppConnector());
  EXPECT_EQ(PeripheryAccess::hostinfoAppConnector(*b_), opt::Bool("true"));

  // An untagged node gets only what "*" gives every node.
  PeripheryAccess::reconfigAppConnector(*b_, selfWithAttrs({}, attrs));
  // The knob did not change, so the same connector was configured again and c is still the current
  // one.
  ASSERT_EQ(factory_->made().size(), 1u);
  EXPECT_EQ(c->domains(), (std::vector<std::string>{"y.example"}));
  EXPECT_EQ(c->routes(), P({"1.2.3.4/32", "10.0.0.0/8", "10.0.0.0/16"}));
}

TEST_F(AppConnectorGlueTest, BadCapabilityKeepsThePreviousConfiguration) {
  PeripheryAccess::reconfigAppConnector(*b_, selfWithAttrs({}, {R"({"domains":["x.example"],"connectors":["*"]})"}));
  auto c = factory_->made().at(0);
  // A number where a list of domains belongs fails the decoding, and the backend returns before it
  // updates the connector.
  PeripheryAccess::reconfigAppConnector(*b_, selfWithAttrs({}, {R"({"domains":7})"}));
  EXPECT_EQ(c->domains(), (std::vector<std::string>{"x.example"}));
  EXPECT_EQ(s_.log->Count("[unexpected] error parsing app connector mapcap"), 1);
}

TEST_F(AppConnectorGlueTest, AdvertiseOffClosesTheConnector) {
  PeripheryAccess::reconfigAppConnector(*b_, selfWithAttrs({}, {}));
  ASSERT_EQ(factory_->made().size(), 1u);
  BackendAccess::setPrefsRecord(*b_, appcPrefs(false));
  // Advertising is now off in the prefs, so this call closes and drops the connector and takes no
  // account of the node's capability.
  PeripheryAccess::reconfigAppConnector(*b_, selfWithAttrs({}, {}));
  EXPECT_EQ(s_.log->Count("appc: Close"), 1);
  EXPECT_FALSE(b_->OfferingAppConnector());
  EXPECT_EQ(b_->AppConnector(), nullptr);
  EXPECT_EQ(PeripheryAccess::hostinfoAppConnector(*b_), opt::Bool("false"));
  // Without a connector, DNS answers go nowhere and that is no error.
  const uint8_t answer[] = {0, 1};
  EXPECT_FALSE(b_->ObserveDNSResponse(answer));
}

TEST_F(AppConnectorGlueTest, StoredRoutesKnobRecreatesWithTheStoredInformation) {
  PeripheryAccess::reconfigAppConnector(*b_, selfWithAttrs({}, {}));
  ASSERT_EQ(factory_->made().size(), 1u);
  EXPECT_FALSE(factory_->made()[0]->config().hasStoredRoutes);
  EXPECT_FALSE(factory_->made()[0]->config().routeInfo.has_value());

  // With the knob off, route information events are ignored.
  auto pubClient = s_.bus->Client("test-appc");
  auto pub = eventbus::Publish<appctype::RouteInfo>(pubClient);
  appctype::RouteInfo ri;
  ri.Control = P({"10.9.0.0/16"});
  ri.Domains = {{"a.example", {netip::MustParseAddr("192.0.2.9")}}};
  ri.Wildcards = std::vector<std::string>{"*.a.example"};
  // Published with the knob off: the handler returns without storing, and the read below still
  // reports that no state exists.
  pub->Publish(ri);
  // The backend's events arrive in bus order: once this update has been
  // handled, so has the route information before it.
  auto updates = eventbus::Publish<appctype::RouteUpdate>(pubClient);
  updates->Publish(appctype::RouteUpdate{.Advertise = P({"192.0.2.77/32"})});
  ASSERT_TRUE(s_.log->WaitFor("advertising new app connector routes: [192.0.2.77/32]"));
  EXPECT_TRUE(Is(b_->ReadRouteInfo().error(), ipn::ErrStateNotExist()));

  // With it on, they are stored, and the connector is made again with them.
  s_.sys->ControlKnobs()->AppCStoreRoutes.store(true);
  pub->Publish(ri);
  // Storing happens on the bus's side, not in this task, so the test polls. The deadline only
  // bounds a failing run.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!b_->ReadRouteInfo().ok() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(b_->ReadRouteInfo().ok());
  PeripheryAccess::reconfigAppConnector(*b_, selfWithAttrs({}, {}));
  // The first connector was made without stored routes and the knob is now on, so NeedsNew asks
  // for a second one. The first is closed exactly once on the way.
  ASSERT_EQ(factory_->made().size(), 2u);
  EXPECT_EQ(s_.log->Count("appc: Close"), 1);
  const auto& cfg = factory_->made()[1]->config();
  EXPECT_TRUE(cfg.hasStoredRoutes);
  ASSERT_TRUE(cfg.routeInfo.has_value());
  // Comparing the encodings covers all encoded fields at once: the control routes, the domains and
  // the wildcards.
  EXPECT_EQ(*wire::Marshal(*cfg.routeInfo), *wire::Marshal(ri));
  pubClient->Close();
}

TEST_F(AppConnectorGlueTest, RouteUpdateAdvertisesThenWithdraws) {
  PeripheryAccess::reconfigAppConnector(*b_, selfWithAttrs({}, {}));
  auto pubClient = s_.bus->Client("test-appc");
  auto pub = eventbus::Publish<appctype::RouteUpdate>(pubClient);
  pub->Publish(appctype::RouteUpdate{.Advertise = P({"192.0.2.1/32", "192.0.2.2/32"}),
                                     .Unadvertise = P({"192.0.2.1/32"})});
  ASSERT_TRUE(s_.log->WaitFor("advertising new app connector routes: [192.0.2.1/32 192.0.2.2/32]"));
  // The withdrawal comes after the logged advertisement in the same piece of queued work, so the
  // queue must drain before the prefs are read.
  ASSERT_FALSE(PeripheryAccess::waitAppcTask(*b_));
  // Withdrawn after it was added: the other order would leave it in.
  EXPECT_EQ(advertised(*b_), P({"192.0.2.2/32"}));
  pubClient->Close();
}

TEST_F(AppConnectorGlueTest, ReadvertisesLearnedAddresses) {
  PeripheryAccess::reconfigAppConnector(*b_, selfWithAttrs({}, {}));
  // One address of each family shows that the prefix length follows the address, 32 or 128.
  // Readvertising edits the prefs directly, not through the queue, so no wait is needed.
  factory_->made().at(0)->setDomainRoutes({{"a.example", {netip::MustParseAddr("192.0.2.5")}},
                                          {"b.example", {netip::MustParseAddr("2001:db8::5")}}});
  PeripheryAccess::readvertise(*b_);
  EXPECT_EQ(advertised(*b_), P({"192.0.2.5/32", "2001:db8::5/128"}));
}

// An Error tests true when it holds a failure, so each EXPECT_FALSE expects success. Whether the
// routes were cleared shows only in the log count: none for the WantRunning edit, one for the
// route edit.
TEST_F(AppConnectorGlueTest, ClearingRoutesOnlyForRouteEdits) {
  ipn::MaskedPrefs other;
  other.WantRunningSet = true;
  ipn::MaskedPrefs routes;
  routes.AdvertiseRoutesSet = true;
  EXPECT_FALSE(b_->MaybeClearAppConnector(routes));  // no connector yet
  PeripheryAccess::reconfigAppConnector(*b_, selfWithAttrs({}, {}));
  EXPECT_FALSE(b_->MaybeClearAppConnector(other));
  EXPECT_EQ(s_.log->Count("appc: ClearRoutes"), 0);
  EXPECT_FALSE(b_->MaybeClearAppConnector(routes));
  EXPECT_EQ(s_.log->Count("appc: ClearRoutes"), 1);
}

TEST(OfferingExitNode, NeedsBothDefaultRoutes) {
  TestSystem s;
  auto b = *s.NewBackend();
  struct Case {
    std::vector<netip::Prefix> routes;
    bool want;
  } cases[] = {
      {{}, false},
      {P({"0.0.0.0/0"}), false},
      {P({"::/0"}), false},
      {P({"0.0.0.0/0", "::/0"}), true},
      {P({"10.0.0.0/8", "::/0", "192.0.2.0/24", "0.0.0.0/0"}), true},
  };
  for (const Case& c : cases) {
    // Each case replaces the whole prefs record, so no routes carry over. The last case puts other
    // routes around the two defaults to show that neither order nor company matters.
    BackendAccess::setPrefsRecord(*b, appcPrefs(false, c.routes));
    EXPECT_EQ(b->OfferingExitNode(), c.want) << c.routes.size();
  }
  b->Shutdown();
}

}  // namespace
}  // namespace halvern::ipnlocal
