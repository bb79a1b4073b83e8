// Advertising and withdrawing learned routes, and the route information
// kept per profile.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "base/sprintf.h"

#include "ipn/ipnlocal/periphery_test_util.h"

namespace halvern::ipnlocal {
namespace {

using testing::BackendAccess;
using testing::PeripheryAccess;
using testing::TestSystem;

std::vector<netip::Prefix> routesOf(std::initializer_list<const char*> ps) {
  std::vector<netip::Prefix> out;
  for (const char* p : ps) out.push_back(netip::MustParsePrefix(p));
  return out;
}

// With loggedIn false, the node ID and login name stay empty and the profile gets no ID, which
// decides whether route information is stored. An empty route list leaves AdvertiseRoutes unset.
ipn::Prefs learnedPrefs(std::vector<netip::Prefix> routes, bool loggedIn) {
  ipn::Prefs p = ipn::NewPrefs();
  p.Persist.emplace();
  p.Persist->PrivateNodeKey = key::NewNode();
  if (loggedIn) {
    p.Persist->NodeID = corvcfg::StableNodeID("n1");
    p.Persist->UserProfile.LoginName = "user@example.com";
  }
  if (!routes.empty()) p.AdvertiseRoutes = std::move(routes);
  return p;
}

// Turns an unset list into an empty one, so a case can expect {} whichever of the two the prefs
// hold.
std::vector<netip::Prefix> currentRoutes(LocalBackend& b) {
  const ipn::PrefsView p = BackendAccess::prefs(b);
  return p->AdvertiseRoutes ? *p->AdvertiseRoutes : std::vector<netip::Prefix>{};
}

TEST(AdvertiseRoute, EdgeCases) {
  struct Case {
    const char* what;
    std::vector<netip::Prefix> have, add, want;
    std::string err;
  } cases[] = {
      {"covered by a subnet", routesOf({"10.1.0.0/16"}), routesOf({"10.1.2.3/32"}), routesOf({"10.1.0.0/16"}), ""},
      {"default routes cover nothing", routesOf({"0.0.0.0/0"}), routesOf({"10.1.2.3/32"}),
       routesOf({"0.0.0.0/0", "10.1.2.3/32"}), ""},
      {"never advertised", {}, routesOf({"127.0.0.1/32", "224.0.0.5/32", "0.0.0.0/32", "::1/128", "ff02::1/128"}), {},
       ""},
      {"already there", routesOf({"192.0.2.1/32"}), routesOf({"192.0.2.1/32"}), routesOf({"192.0.2.1/32"}), ""},
      {"wide prefix covered at both ends", routesOf({"10.0.0.0/8"}), routesOf({"10.2.0.0/16", "11.0.0.0/16"}),
       routesOf({"10.0.0.0/8", "11.0.0.0/16"}), ""},
      {"host bits fail the batch", routesOf({"192.0.2.0/24"}), routesOf({"198.51.100.1/32", "10.1.2.3/16"}),
       routesOf({"192.0.2.0/24"}), "route 10.1.2.3/16 has non-address bits set; expected 10.1.0.0/16"},
  };
  for (const Case& c : cases) {
    TestSystem s;
    auto b = *s.NewBackend();
    BackendAccess::setPrefsRecord(*b, learnedPrefs(c.have, false));
    Error err = b->AdvertiseRoute(c.add);
    EXPECT_EQ(err.Message(), c.err) << c.what;
    EXPECT_EQ(currentRoutes(*b), c.want) << c.what;
    b->Shutdown();
  }
}

// The first call mixes an advertised prefix with an unknown one: the first goes, the second is no
// error. The last call matches nothing and must leave the list as it is.
TEST(UnadvertiseRoute, KeepsTheOthersInOrder) {
  TestSystem s;
  auto b = *s.NewBackend();
  BackendAccess::setPrefsRecord(*b, learnedPrefs(routesOf({"192.0.2.3/32", "10.0.0.0/8", "192.0.2.1/32"}), false));
  ASSERT_FALSE(b->UnadvertiseRoute(routesOf({"10.0.0.0/8", "198.51.100.0/24"})));
  EXPECT_EQ(currentRoutes(*b), routesOf({"192.0.2.3/32", "192.0.2.1/32"}));
  ASSERT_FALSE(b->UnadvertiseRoute(routesOf({"203.0.113.0/24"})));
  EXPECT_EQ(currentRoutes(*b), routesOf({"192.0.2.3/32", "192.0.2.1/32"}));
  b->Shutdown();
}

// Eight threads each add a different address. If the read and the write were separate holds of the
// lock, two threads could start from the same list and the later write would drop the earlier
// route.
TEST(AdvertiseRoute, ConcurrentAdvertisersLoseNothing) {
  TestSystem s;
  auto b = *s.NewBackend();
  BackendAccess::setPrefsRecord(*b, learnedPrefs({}, false));
  std::vector<std::thread> ts;
  std::atomic<int> failures{0};
  for (int i = 0; i < 8; i++) {
    ts.emplace_back([&, i] {
      const netip::Prefix p = netip::MustParsePrefix(Sprintf("192.0.2.%d/32", i + 1));
      if (b->AdvertiseRoute({p})) failures++;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(failures.load(), 0);
  std::vector<netip::Prefix> got = currentRoutes(*b);
  // The order in which the routes arrive depends on the scheduling, so both lists are sorted
  // before the comparison.
  std::sort(got.begin(), got.end());
  std::vector<netip::Prefix> want;
  for (int i = 0; i < 8; i++) want.push_back(netip::MustParsePrefix(Sprintf("192.0.2.%d/32", i + 1)));
  EXPECT_EQ(got, want);
  b->Shutdown();
}

// Checks the stored text itself as well as the way back, which pins down both the key and the
// encoding of the record. A change to either would leave records already in a store unread.
TEST(RouteInfo, RoundTripsThroughTheStore) {
  TestSystem s;
  auto b = *s.NewBackend();
  // A profile with an ID is needed here; without one, storeRouteInfo would succeed and write
  // nothing.
  BackendAccess::setPrefsRecord(*b, learnedPrefs({}, true));
  appctype::RouteInfo ri;
  ri.Control = routesOf({"10.9.0.0/16"});
  ri.Domains = {{"a.example", {netip::MustParseAddr("192.0.2.9"), netip::MustParseAddr("2001:db8::9")}}};
  ASSERT_FALSE(PeripheryAccess::storeRouteInfo(*b, ri));
  const std::string key = PeripheryAccess::profileKey(*b) + "||_routeInfo";
  Result<std::string> raw = s.store->ReadState(key);
  ASSERT_TRUE(raw.ok()) << raw.error().Message();
  EXPECT_EQ(*raw, R"({"Control":["10.9.0.0/16"],"Domains":{"a.example":["192.0.2.9","2001:db8::9"]}})");
  Result<appctype::RouteInfo> back = b->ReadRouteInfo();
  ASSERT_TRUE(back.ok()) << back.error().Message();
  // Compares the encodings, which covers every encoded field at once.
  EXPECT_EQ(*wire::Marshal(*back), *raw);

  // A stored record that does not decode is an error, not empty routes.
  ASSERT_FALSE(s.store->WriteState(key, std::string("{\"Control\":7}")));
  EXPECT_FALSE(b->ReadRouteInfo().ok());
  b->Shutdown();
}

// Counts the reads and writes of route information keys.
class routeInfoCountingStore final : public ipn::StateStore {
 public:
  Result<std::string> ReadState(const ipn::StateKey& key) override {
    // Matches the suffix anywhere in the key, so the record of any profile counts. Other keys pass
    // through uncounted, since the backend may use the store for its own state.
    if (key.find("_routeInfo") != std::string::npos) touched++;
    return inner_.ReadState(key);
  }
  Error WriteState(const ipn::StateKey& key, std::optional<std::string_view> value) override {
    if (key.find("_routeInfo") != std::string::npos) touched++;
    return inner_.WriteState(key, value);
  }
  // Reads and writes share one counter, so 0 proves that neither took place.
  std::atomic<int> touched{0};

 private:
  ipn::store::mem::Store inner_;
};

// Without a profile ID both directions succeed but never reach the store: the write is dropped and
// the read gives an empty record, encoded as "{}".
TEST(RouteInfo, NotForAProfileWithoutID) {
  auto store = std::make_shared<routeInfoCountingStore>();
  TestSystem s{testing::TestSystemOptions{.store = store}};
  auto b = *s.NewBackend();
  BackendAccess::setPrefsRecord(*b, learnedPrefs({}, false));
  appctype::RouteInfo ri;
  // The record has content, so the empty one read back shows that it was not kept.
  ri.Wildcards = std::vector<std::string>{"*.a.example"};
  ASSERT_FALSE(PeripheryAccess::storeRouteInfo(*b, ri));
  Result<appctype::RouteInfo> back = b->ReadRouteInfo();
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*wire::Marshal(*back), "{}");
  EXPECT_EQ(store->touched.load(), 0);
  b->Shutdown();
}

}  // namespace
}  // namespace halvern::ipnlocal
