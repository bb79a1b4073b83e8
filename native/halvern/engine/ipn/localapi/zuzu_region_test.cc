// The relay-region check against real relay servers on the loopback
// interface.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "devnet/zuzu/zuzutest/zuzutest.h"
#include "ipn/localapi/localapi.h"
#include "ipn/localapi/net_server_test_util.h"
#include "ipn/localapi/zuzu_region_test_util.h"
#include "net/netio/socket.h"
#include "net/netmon/monitor.h"
#include "net/netns/netns.h"

namespace halvern::localapi {
namespace {

class ZUZURegionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto relay = devzuzu::TestRelay::Start("127.0.0.1");
    ASSERT_TRUE(relay.ok()) << relay.error().Message();
    relay_ = std::move(*relay);
    s_.t.b->net_mon = netmon::Monitor::NewStatic();
    // The relays listen on loopback, which a socket bound to the default
    // route's interface cannot reach.
    netns::SetDisableBindConnToInterface(logger::Discard, true);
  }

  // Every region made here leads to the same fixture relay; id and code alone tell them apart
  // until a test edits the node. The ::1 address makes the check try IPv6 as well, which fails
  // against an IPv4-only listener, and the STUN port is the one the relay really got.
  corvcfg::ZUZURegion Region(int id, const std::string& code) {
    corvcfg::ZUZURegion r = devzuzu::TestRegion(*relay_, id, code);
    corvcfg::ZUZUNode& n = *(*r.Nodes)[0];
    n.IPv6 = "::1";
    n.STUNPort = relay_->service->STUNAddr().port();
    return r;
  }

  NetServer s_;
  std::unique_ptr<devzuzu::TestRelay> relay_;
};

// The healthy IPv4 path and the refused IPv6 path show up in one report: success and STUN lines in
// Info, the [::1] failure in Errors.
TEST_F(ZUZURegionTest, HealthyNodeOfASingleRegionMap) {
  s_.t.b->zuzu_map = devzuzu::TestMap({Region(1, "test")});
  ZUZURegionReport rep = DebugRegion(s_, "test");
  SCOPED_TRACE(AllLines(rep));
  ASSERT_FALSE(rep.Info.empty());
  EXPECT_EQ(rep.Info[0], "Region 1 == \"test\"");
  EXPECT_TRUE(HasLine(rep.Info, "Successfully established a ZUZU connection with node \"relay.test\""));
  EXPECT_TRUE(HasLine(rep.Info, "Node \"relay.test\" returned IPv4 STUN response: 127.0.0.1:"));
  EXPECT_TRUE(HasLine(rep.Warnings, "Having only a single ZUZU region"));
  // The relay listens on IPv4 only.
  EXPECT_TRUE(HasLine(rep.Errors, "Error connecting to node \"relay.test\" @ \"[::1]:"));
  EXPECT_FALSE(HasLine(rep.Errors, "Received multiple server public keys"));
  EXPECT_FALSE(HasLine(rep.Errors, "Error connecting to node \"relay.test\" @ try"));
}

// The codes "-3" and "0" look like numbers but differ from the ids 5 and 6, so finding them shows
// that a region is looked up by its code. "7" is neither a code nor an id in the map.
TEST_F(ZUZURegionTest, LookupsAvoidAndMissingRegions) {
  corvcfg::ZUZURegion avoid = Region(5, "-3");
  avoid.Avoid = true;
  (*avoid.Nodes)[0]->STUNOnly = true;
  // Clearing leaves a node list that is present but empty, which is the case behind "Region has no
  // nodes defined".
  corvcfg::ZUZURegion zero = Region(6, "0");
  zero.Nodes->clear();
  // With two regions in the map the single-region warning must stay away, which is checked below.
  s_.t.b->zuzu_map = devzuzu::TestMap({avoid, zero});

  ZUZURegionReport a = DebugRegion(s_, "-3");
  SCOPED_TRACE(AllLines(a));
  EXPECT_EQ(a.Info.front(), "Region 5 == \"-3\"");
  EXPECT_TRUE(HasLine(a.Warnings, "Region is marked with Avoid bit"));
  EXPECT_FALSE(HasLine(a.Warnings, "Having only a single ZUZU region"));
  // STUNOnly skips the connection checks but not the STUN probe, so the answer is still expected
  // and the success line is not.
  EXPECT_TRUE(HasLine(a.Info, "Node \"relay.test\" is marked STUNOnly; skipped non-STUN checks"));
  EXPECT_TRUE(HasLine(a.Info, "Node \"relay.test\" returned IPv4 STUN response"));
  EXPECT_FALSE(HasLine(a.Info, "Successfully established"));

  ZUZURegionReport z = DebugRegion(s_, "0");
  EXPECT_EQ(z.Errors, std::vector<std::string>{"Region has no nodes defined"});
  ZUZURegionReport missing = DebugRegion(s_, "7");
  EXPECT_EQ(missing.Errors, std::vector<std::string>{"no such region \"7\" in ZUZU map"});
  // Having no map at all is reported differently from a map that lacks the region.
  s_.t.b->zuzu_map = nullptr;
  EXPECT_EQ(DebugRegion(s_, "1").Errors, std::vector<std::string>{"no ZUZU map (not connected?)"});
}

TEST_F(ZUZURegionTest, WrongPinAndUnreachableNode) {
  // The pin is replaced by one the relay's certificate does not match. TCP still connects and TLS
  // then fails, so the expected error speaks of upgrading, not connecting.
  corvcfg::ZUZURegion pinned = Region(1, "pin");
  (*pinned.Nodes)[0]->CertName = "sha256-raw:" + std::string(64, '0');
  corvcfg::ZUZURegion gone = Region(2, "gone");
  // Listening on port 0 makes the system pick a free port; closing the listener again leaves a
  // port number that refuses connections.
  auto l = netio::ListenTCP(netip::MustParseAddrPort("127.0.0.1:0"));
  ASSERT_TRUE(l.ok());
  (*gone.Nodes)[0]->ZUZUPort = (*l)->LocalAddr().ip.port();
  (void)(*l)->Close();
  s_.t.b->zuzu_map = devzuzu::TestMap({pinned, gone});

  ZUZURegionReport p = DebugRegion(s_, "pin");
  SCOPED_TRACE(AllLines(p));
  EXPECT_TRUE(HasLine(p.Errors, "Error upgrading connection to node \"relay.test\" @ \"127.0.0.1:"));
  EXPECT_FALSE(HasLine(p.Info, "Successfully established"));
  // The relay's STUN service is running, yet no answer may be listed: the report stops short of it
  // when the connection fails.
  EXPECT_FALSE(HasLine(p.Info, "returned IPv4 STUN response"));

  ZUZURegionReport g = DebugRegion(s_, "gone");
  SCOPED_TRACE(AllLines(g));
  EXPECT_EQ(g.Info, std::vector<std::string>{"Region 2 == \"gone\""});
  // One failure per address family, IPv4 before IPv6. The size is asserted first because both
  // entries are indexed.
  ASSERT_EQ(g.Errors.size(), 2u);
  EXPECT_TRUE(g.Errors[0].starts_with("Error connecting to node \"relay.test\" @ \"127.0.0.1:")) << g.Errors[0];
  EXPECT_TRUE(g.Errors[1].starts_with("Error connecting to node \"relay.test\" @ \"[::1]:")) << g.Errors[1];
  EXPECT_FALSE(HasLine(g.Warnings, "Node \"relay.test\" did not return"));
}

// The node names both addresses, but its relay listens on ::1 only, so IPv4 fails, IPv6 succeeds
// and the check has to warn about the missing family. The fixture's own relay serves just the STUN
// part and the second region.
TEST_F(ZUZURegionTest, IPv6OnlyNode) {
  auto v6 = devzuzu::TestRelay::Start("::1");
  ASSERT_TRUE(v6.ok()) << v6.error().Message();
  corvcfg::ZUZURegion r = devzuzu::TestRegion(**v6, 3, "six");
  corvcfg::ZUZUNode& n = *(*r.Nodes)[0];
  n.IPv6 = "::1";
  n.IPv4 = "127.0.0.1";
  // Nothing listens on the IPv4 side at the relay's port.
  ASSERT_NE((*v6)->service->TLSAddr().port(), relay_->service->TLSAddr().port());
  // The check's STUN probe goes over IPv4: the loopback relay answers it.
  n.STUNPort = relay_->service->STUNAddr().port();
  s_.t.b->zuzu_map = devzuzu::TestMap({r, Region(1, "test")});

  ZUZURegionReport rep = DebugRegion(s_, "six");
  SCOPED_TRACE(AllLines(rep));
  EXPECT_TRUE(HasLine(rep.Warnings, "Node \"relay.test\" only has IPv6 connectivity, not IPv4"));
  EXPECT_TRUE(HasLine(rep.Errors, "Error connecting to node \"relay.test\" @ \"127.0.0.1:"));
  EXPECT_TRUE(HasLine(rep.Info, "Successfully established a ZUZU connection with node \"relay.test\""));
}

}  // namespace
}  // namespace halvern::localapi
