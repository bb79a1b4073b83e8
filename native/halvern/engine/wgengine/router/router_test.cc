/*
 * Checks comparing and cloning of router configurations, the checkchange helper that relies on
 * such behaviour, and the no-op router. Most tests start from Sample and alter one field, so a
 * failing check points at that field.
 */
#include "wgengine/router/router.h"

#include <gtest/gtest.h>

#include "util/checkchange/checkchange.h"

namespace halvern::router {
namespace {

using netip::MustParsePrefix;

// Leaves LocalRoutes and SubnetRoutes absent, which the clone test depends on.
Config Sample() {
  Config c;
  c.LocalAddrs = std::vector{MustParsePrefix("100.64.0.1/32")};
  c.Routes = std::vector{MustParsePrefix("100.64.0.0/10")};
  c.NewMTU = 1280;
  c.NetfilterKind = "nftables";
  return c;
}

TEST(RouterConfigTest, Equal) {
  Config a = Sample(), b = Sample();
  EXPECT_TRUE(Equal(nullptr, nullptr));
  EXPECT_FALSE(Equal(&a, nullptr));
  EXPECT_FALSE(Equal(nullptr, &a));
  EXPECT_TRUE(Equal(&a, &b));
  // An absent list is not an empty one.
  Config empty_routes = Sample();
  empty_routes.Routes = std::vector<netip::Prefix>{};
  Config no_routes = Sample();
  no_routes.Routes.reset();
  EXPECT_FALSE(Equal(&empty_routes, &no_routes));
  Config mtu = Sample();
  mtu.NewMTU = 1400;
  EXPECT_FALSE(Equal(&a, &mtu));
  Config flag = Sample();
  flag.RemoveCGNATDropRule = true;
  EXPECT_FALSE(Equal(&a, &flag));
}

TEST(RouterConfigTest, CloneKeepsAbsentAndEmptyApart) {
  EXPECT_EQ(Clone(nullptr), nullptr);
  Config c = Sample();
  c.LocalRoutes = std::vector<netip::Prefix>{};
  auto copy = Clone(&c);
  ASSERT_TRUE(copy);
  EXPECT_TRUE(Equal(&c, copy.get()));
  EXPECT_TRUE(copy->LocalRoutes.has_value());
  EXPECT_FALSE(copy->SubnetRoutes.has_value());
  // Growing the original's list must not reach the clone, which still holds its one prefix.
  c.Routes->push_back(MustParsePrefix("10.0.0.0/8"));
  EXPECT_EQ(copy->Routes->size(), 1u);
}

TEST(CheckChangeTest, Update) {
  std::shared_ptr<Config> stored;
  // Null against an empty store is no change, so Update returns false.
  EXPECT_FALSE(checkchange::Update<Config>(stored, nullptr));
  Config c = Sample();
  c.Routes.reset();
  EXPECT_TRUE(checkchange::Update(stored, &c));
  // Remembered to show below that an equal value leaves the stored object in place instead of
  // replacing it with a new copy.
  Config* kept = stored.get();
  // A configuration cloned from itself is no change, absent lists and all.
  auto clone = Clone(stored.get());
  EXPECT_FALSE(checkchange::Update(stored, clone));
  EXPECT_EQ(stored.get(), kept);
  // The stored value is a copy: later edits of the caller's record are unseen.
  c.NewMTU = 9000;
  EXPECT_EQ(stored->NewMTU, 1280);
  EXPECT_TRUE(checkchange::Update(stored, &c));
  EXPECT_EQ(stored->NewMTU, 9000);
  EXPECT_NE(stored.get(), &c);
  // Null against a stored value is a change and empties the store.
  EXPECT_TRUE(checkchange::Update<Config>(stored, nullptr));
  EXPECT_EQ(stored, nullptr);
}

TEST(FakeRouterTest, LogsAndSucceeds) {
  std::vector<std::string> lines;
  auto r = NewFake(logger::FromLines([&](std::string_view l) { lines.emplace_back(l); }));
  EXPECT_FALSE(r->Up());
  Config c = Sample();
  EXPECT_FALSE(r->Set(&c));
  // A null configuration is accepted and logged like any other, hence the two Set lines expected
  // below.
  EXPECT_FALSE(r->Set(nullptr));
  EXPECT_FALSE(r->Close());
  EXPECT_EQ(lines, (std::vector<std::string>{"[v1] warning: fakeRouter.Up: not implemented.",
                                             "[v1] warning: fakeRouter.Set: not implemented.",
                                             "[v1] warning: fakeRouter.Set: not implemented.",
                                             "[v1] warning: fakeRouter.Close: not implemented."}));
}

}  // namespace
}  // namespace halvern::router
