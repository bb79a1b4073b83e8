/*
 * Checks two ways the host description is driven from outside: a PortlistServices event on the bus
 * must be stored and uploaded, and an edit of the preferences must install or remove the IP
 * forwarding check in the health tracker.
 */
#include <gtest/gtest.h>

#include "ipn/ipnlocal/ipnlocal_test_util.h"
#include "ipn/ipnlocal/portlist_services.h"
#include "ipn/ipnlocal/serve_test_util.h"

namespace halvern::ipnlocal {
namespace {

using testing::BackendAccess;
using testing::ServeAccess;

TEST(HostinfoServices, PortlistServicesEventUpdatesAndUploadsTheHostinfo) {
  testing::TestSystem ts;
  auto r = ts.NewBackend();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  std::shared_ptr<LocalBackend> b = *r;
  // Without a client the backend uploads nothing and the wait below would time out.
  BackendAccess::setControlClient(*b, std::make_shared<testing::FakeControlClient>(ts.log));
  std::shared_ptr<eventbus::Client> lister = ts.bus->Client("portlist");
  auto pub = eventbus::Publish<PortlistServices>(lister);
  const corvcfg::Service sshd{corvcfg::ServiceProto("tcp"), 22, "sshd"};
  pub->Publish(PortlistServices{{sshd}});
  ASSERT_TRUE(ts.log->WaitFor("cc: SetHostinfo"));
  const corvcfg::Hostinfo hi = ServeAccess::hostinfo(*b);
  ASSERT_TRUE(hi.Services.has_value());
  // Exactly one entry: the upload always adds at least peerapi-dns-proxy, but to its own copy, not
  // to the record read here.
  ASSERT_EQ(hi.Services->size(), 1u);
  EXPECT_EQ((*hi.Services)[0].Proto, corvcfg::ServiceProto("tcp"));
  EXPECT_EQ((*hi.Services)[0].Port, 22);
  EXPECT_EQ((*hi.Services)[0].Description, "sshd");
  lister->Close();
  b->Shutdown();
}

// The check exists only while the kernel forwards for advertised routes.
TEST(HostinfoServices, IPForwardingCheckFollowsAdvertisedRoutes) {
  struct tc {
    const char* name;
    bool routes;
    bool netMon;
    bool netstackRouter;
    bool want;
  };
  // The first case meets all conditions; each of the others breaks just one of them.
  const tc cases[] = {
      {"routes, monitor, kernel router", true, true, false, true},
      {"no routes", false, true, false, false},
      {"no monitor", true, false, false, false},
      {"userspace stack routes", true, true, true, false},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TestSystem ts;
    // The test system gives its monitor to the dialer only, while the backend looks for it in the
    // container.
    if (c.netMon) ts.sys->Set(ts.netMon);
    if (c.netstackRouter) ts.sys->NetstackRouter.Set(true);
    auto r = ts.NewBackend();
    ASSERT_TRUE(r.ok()) << r.error().Message();
    std::shared_ptr<LocalBackend> b = *r;
    ipn::MaskedPrefs mp;
    if (c.routes) mp.Prefs.AdvertiseRoutes = std::vector<netip::Prefix>{netip::MustParsePrefix("10.1.0.0/16")};
    // Set in every case, so that "no routes" writes an absent list rather than leaving the field
    // out of the edit.
    mp.AdvertiseRoutesSet = true;
    mp.Prefs.Hostname = "router";  // an edit that changes something either way
    mp.HostnameSet = true;
    ASSERT_TRUE(b->EditPrefsAs(mp, ipnauth::Self()).ok());
    EXPECT_EQ(ts.sys->HealthTracker.Get().HasIPForwardingCheck(), c.want);
    b->Shutdown();
  }
}

}  // namespace
}  // namespace halvern::ipnlocal
