// Side requests, forwarding settings, prefs-derived warnings and traffic
// rounding.
#include <gtest/gtest.h>

#include "ipn/ipnlocal/backend_package.h"
#include "ipn/ipnlocal/lifecycle_test_util.h"
#include "ipn/ipnlocal/round_traffic.h"

namespace halvern::ipnlocal::testing {
namespace {

using SideRequestsTest = BackendTest;

// Each call also fails a later check where it can, so the message shows which check comes first.
TEST_F(SideRequestsTest, SetDNSChecksInOrder) {
  // Without a coordination client nothing else is looked at.
  EXPECT_EQ(b_->SetDNS(Background(), "", "").Message(), "not connected");
  // The key and argument checks run before the cast to the automatic client, so a fake is enough
  // to reach them.
  BackendAccess::setControlClient(*b_, std::make_shared<FakeControlClient>(ts_.log));
  EXPECT_EQ(b_->SetDNS(Background(), "", "").Message(), "no nodekey");
  BackendAccess::setPrefs(*b_, true, false, /*withNodeKey=*/true);
  EXPECT_EQ(b_->SetDNS(Background(), "", "v").Message(), "missing 'name'");
  EXPECT_EQ(b_->SetDNS(Background(), "_acme-challenge.n.example.test", "").Message(), "missing 'value'");
  BackendAccess::setControlClient(*b_, nullptr);
}

// The fixture has no client attached, so the cast gives null and both calls stop before any
// request.
TEST_F(SideRequestsTest, ExpiryAndAttributesNeedARunningClient) {
  EXPECT_EQ(b_->SetExpirySooner(Background(), Time::Now()).Message(), "not running");
  EXPECT_EQ(b_->SetDeviceAttrs(Background(), corvcfg::AttrUpdate{}).Message(), "not running");
}

// The fixture has no tun device either, as the next test shows, so this message proves that the
// mode is tested first.
TEST_F(SideRequestsTest, UDPGROForwardingInUserspaceModeFailsFirst) {
  ts_.sys->NetstackRouter.Set(true);
  EXPECT_EQ(b_->SetUDPGROForwarding().Message(), "UDP GRO forwarding cannot be enabled in userspace mode");
  EXPECT_FALSE(b_->CheckIPForwarding());
  EXPECT_FALSE(b_->CheckUDPGROForwarding());
}

TEST_F(SideRequestsTest, UDPGROForwardingWithoutTunDevice) {
  EXPECT_EQ(b_->SetUDPGROForwarding().Message(), "[unexpected] unable to retrieve tun device configuration");
}

// All rows share one backend, so a row that expects no warning also proves that the one left by
// the row before is cleared.
TEST_F(SideRequestsTest, WarningsFollowThePrefs) {
  struct Case {
    const char* name;
    std::function<void(ipn::Prefs&)> edit;
    // Whether each warning must be present after the row's preferences are applied.
    bool sync, noSNAT;
  };
  const std::vector<Case> cases = {
      {"defaults", [](ipn::Prefs&) {}, false, false},
      {"sync false", [](ipn::Prefs& p) { p.Sync.Set(false); }, true, false},
      {"sync true", [](ipn::Prefs& p) { p.Sync.Set(true); }, false, false},
      {"nosnat exit node",
       [](ipn::Prefs& p) {
         p.NoSNAT = true;
         // The IPv4 and IPv6 default routes together are how a node advertises itself as an exit
         // node.
         p.AdvertiseRoutes = std::vector<netip::Prefix>{netip::MustParsePrefix("0.0.0.0/0"),
                                                        netip::MustParsePrefix("::/0")};
       },
       false, true},
      {"snat exit node",
       [](ipn::Prefs& p) {
         // The same routes with NoSNAT left at its default: advertising an exit node alone must
         // not warn.
         p.AdvertiseRoutes = std::vector<netip::Prefix>{netip::MustParsePrefix("0.0.0.0/0"),
                                                        netip::MustParsePrefix("::/0")};
       },
       false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ipn::Prefs p = ipn::NewPrefs();
    c.edit(p);
    LifecycleAccess::updateWarnSync(*b_, p);
    LifecycleAccess::updateNoSNATExitNodeWarning(*b_, p);
    EXPECT_EQ(HasWarning(*b_, "sync-disabled"), c.sync);
    EXPECT_EQ(HasWarning(*b_, "nosnat-with-advertised-exit-node"), c.noSNAT);
  }
  // Raised by hand first, because the update function only clears this warning and would otherwise
  // have nothing to show.
  BackendAccess::health(*b_).SetUnhealthy(warnSSHSELinux(), {});
  LifecycleAccess::updateSELinuxHealthWarning(*b_);
  EXPECT_FALSE(HasWarning(*b_, "ssh-unavailable-selinux-enabled"));
}

// The same warnings as the backend sets them itself: at start and on each
// preference edit.
TEST_F(SideRequestsTest, WarningsFromStartAndPrefsEdits) {
  // Start makes its client through this function, so the test gets a fake instead of a real
  // coordination client.
  BackendAccess::setCCGen(*b_, [this](const controlclient::Options&) {
    return Result<std::shared_ptr<controlclient::Client>>(
        std::shared_ptr<controlclient::Client>(std::make_shared<FakeControlClient>(ts_.log)));
  });
  ipn::Options o;
  ipn::Prefs p = ipn::NewPrefs();
  p.Sync.Set(false);
  p.NoSNAT = true;
  p.AdvertiseRoutes = std::vector<netip::Prefix>{netip::MustParsePrefix("0.0.0.0/0"), netip::MustParsePrefix("::/0")};
  // Start applies these preferences in place of the profile's and then updates both warnings from
  // them.
  o.UpdatePrefs = p;
  ASSERT_FALSE(b_->Start(o));
  EXPECT_TRUE(HasWarning(*b_, "sync-disabled"));
  EXPECT_TRUE(HasWarning(*b_, "nosnat-with-advertised-exit-node"));

  // An edit changes only the fields whose Set flag is true, so NoSNAT and the routes keep their
  // values and the second warning must stay.
  ipn::MaskedPrefs sync;
  sync.Prefs.Sync.Set(true);
  sync.SyncSet = true;
  ASSERT_TRUE(b_->EditPrefsAs(sync, ipnauth::Self()).ok());
  EXPECT_FALSE(HasWarning(*b_, "sync-disabled"));
  EXPECT_TRUE(HasWarning(*b_, "nosnat-with-advertised-exit-node"));

  // The value is left at false and only the flag is set, which turns NoSNAT off. The routes are
  // still advertised.
  ipn::MaskedPrefs snat;
  snat.NoSNATSet = true;
  ASSERT_TRUE(b_->EditPrefsAs(snat, ipnauth::Self()).ok());
  EXPECT_FALSE(HasWarning(*b_, "nosnat-with-advertised-exit-node"));
}

TEST_F(SideRequestsTest, DevStateStore) {
#ifdef HALVERN_DEVELOPMENT
  ASSERT_FALSE(b_->SetDevStateStore("_debug_key", "secret-value"));
  EXPECT_EQ(*ts_.store->ReadState(ipn::StateKey("_debug_key")), "secret-value");
  // The 12 is the length of "secret-value". The log must show the key and the length, and the next
  // check makes sure that the value appears nowhere.
  EXPECT_EQ(ts_.log->Count("SetDevStateStore(\"_debug_key\", 12 bytes)"), 1);
  EXPECT_EQ(ts_.log->Count("secret-value"), 0);
#else
  EXPECT_EQ(b_->SetDevStateStore("_machinekey", "privkey:00").Message(),
            "SetDevStateStore is not available in this build");
  // A missing key passes, and so does any other value under it. Only finding the refused value
  // fails.
  EXPECT_FALSE(ts_.store->ReadState(ipn::StateKey("_machinekey")).ok() &&
               *ts_.store->ReadState(ipn::StateKey("_machinekey")) == "privkey:00");
#endif
}

// The rows sit on the edges: 5 stays and 6 becomes 10; 1049 is 10.49 units of 100 and goes down,
// 1050 is 10.5 and goes up. The last three show the largest unit, where 1549999999 is still 15
// units and 1550000000 is 16.
TEST(RoundTraffic, Table) {
  const std::vector<std::pair<int64_t, double>> cases = {
      {0, 0},          {5, 5},          {6, 10},         {15, 20},
      {999, 1000},     {1049, 1000},    {1050, 1100},    {123456, 120000},
      {1500000000, 1500000000},         {1549999999, 1500000000},
      {1550000000, 1600000000},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(roundTraffic(in), want) << in;
}

// Pins the code and the texts, so a change of wording has to be made here too.
TEST(BackendWarnables, NoLockStateDirText) {
  const health::Warnable* w = noCorvnetLockStateDirWarnable();
  EXPECT_EQ(w->Code, health::WarnableCode("no-corvnet-lock-state-dir"));
  EXPECT_EQ(w->Title, "No statedir for Corvnet Lock");
  EXPECT_EQ(w->Severity, "medium");
  EXPECT_EQ(w->Text({}),
            "Corvnet Lock state is only being stored in-memory. Set --statedir to store state on disk, which is more "
            "secure.");
}

}  // namespace
}  // namespace halvern::ipnlocal::testing
