#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/ascii.h"
#include "envknob/envknob.h"
#include "ipn/ipnlocal/dns_config.h"
#include "ipn/ipnlocal/node_backend_test_util.h"
#include "net/qvaddr/qvaddr.h"
#include "util/clientmetric/clientmetric.h"

namespace halvern::ipnlocal {
namespace {

using testing::TestNetMap;
using testing::TestNode;

corvcfg::Node exitDNSPeer(int64_t id, int cap, std::vector<corvcfg::Service> services) {
  auto n = TestNode(id, "p" + std::to_string(id) + ".corp.example.net.", {"100.64.0." + std::to_string(id) + "/32"});
  n.Cap = corvcfg::CapabilityVersion(cap);
  if (!services.empty()) {
    corvcfg::Hostinfo hi;
    hi.Services = std::move(services);
    n.Hostinfo = corvcfg::HostinfoView(std::move(hi));
  }
  return n;
}

peerTable exitDNSPeersOf(const netmap::NetworkMap& nm) {
  peerTable out;
  for (const auto& p : *nm.Peers) out[p->ID] = p;
  return out;
}

TEST(ExitNodeDNS, PeerCanProxyDNS) {
  const corvcfg::Service api{corvcfg::ServiceProto("peerapi4"), 4100, ""};
  const corvcfg::Service proxy{corvcfg::ServiceProto("peerapi-dns-proxy"), 1, ""};
  const corvcfg::Service proxy0{corvcfg::ServiceProto("peerapi-dns-proxy"), 0, ""};
  const struct {
    int cap;
    std::vector<corvcfg::Service> services;
    bool want;
  } cases[] = {
      {25, {api}, false}, {26, {api}, true}, {25, {api, proxy}, true}, {25, {proxy0}, false}, {25, {}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(peerCanProxyDNS(corvcfg::NodeView(exitDNSPeer(2, c.cap, c.services))), c.want)
        << "cap " << c.cap << " services " << c.services.size();
  }
  EXPECT_FALSE(peerCanProxyDNS(corvcfg::NodeView()));
}

TEST(ExitNodeDNS, ExitNodeCanProxyDNS) {
  const corvcfg::Service api{corvcfg::ServiceProto("peerapi4"), 4100, ""};
  auto nm = TestNetMap(TestNode(1, "self.corp.example.net.", {"100.64.0.1/32"}),
                       {exitDNSPeer(2, 26, {api}), exitDNSPeer(3, 25, {api}), exitDNSPeer(4, 26, {})});
  const peerTable peers = exitDNSPeersOf(*nm);
  using R = std::pair<std::string, bool>;
  EXPECT_EQ(exitNodeCanProxyDNS(nm.get(), peers, ""), R("", false));
  EXPECT_EQ(exitNodeCanProxyDNS(nm.get(), peers, "stable-2"), R("http://100.64.0.2:4100/dns-query", true));
  EXPECT_EQ(exitNodeCanProxyDNS(nm.get(), peers, "stable-3"), R("", false));
  EXPECT_EQ(exitNodeCanProxyDNS(nm.get(), peers, "stable-9"), R("", false));
  // New enough but no reachable peer API: no URL to hand out.
  EXPECT_EQ(exitNodeCanProxyDNS(nm.get(), peers, "stable-4"), R("", false));
}

TEST(ExitNodeDNS, WireGuardExitNodeResolvers) {
  auto wg = TestNode(2, "wg.corp.example.net.", {"100.64.0.2/32"});
  wg.IsWireGuardOnly = true;
  wg.ExitNodeDNSResolvers = std::vector<wire::Ref<dnstype::Resolver>>{dnstype::Resolver{
      .Addr = "9.9.9.9", .BootstrapResolution = std::vector<netip::Addr>{netip::MustParseAddr("9.9.9.10")}}};
  auto plain = wg;
  plain.ID = 3;
  plain.StableID = "stable-3";
  plain.IsWireGuardOnly = false;
  auto nm = TestNetMap(TestNode(1, "self.corp.example.net.", {"100.64.0.1/32"}), {wg, plain});
  const peerTable peers = exitDNSPeersOf(*nm);

  auto [rs, ok] = wireguardExitNodeDNSResolvers(nm.get(), peers, "stable-2");
  ASSERT_TRUE(ok);
  ASSERT_EQ(rs->size(), 1u);
  rs->at(0)->BootstrapResolution->push_back(netip::MustParseAddr("192.0.2.1"));
  EXPECT_EQ(peers.at(2)->ExitNodeDNSResolvers->at(0)->BootstrapResolution->size(), 1u);  // a copy
  EXPECT_FALSE(wireguardExitNodeDNSResolvers(nm.get(), peers, "stable-3").second);
  EXPECT_FALSE(wireguardExitNodeDNSResolvers(nm.get(), peers, "").second);
}

TEST(ExitNodeDNS, FilteredNames) {
  auto nm = TestNetMap(TestNode(1, "self.corp.example.net.", {"100.64.0.1/32"}), {});
  nm->DNS.ExitNodeFilteredSet = std::vector<std::string>{"", ".example.com", "exact.org"};
  const struct {
    std::string name;
    bool allowed;
  } cases[] = {
      {"a.example.com", false}, {"a.example.com.", false}, {"A.Example.COM", false}, {"example.com", true},
      {"exact.org", false},     {"EXACT.ORG", false},     {"sub.exact.org", true},
      {"other.net", true},
  };
  for (const auto& c : cases) EXPECT_EQ(allowExitNodeDNSProxyToServeName(nm.get(), c.name), c.allowed) << c.name;
  EXPECT_FALSE(allowExitNodeDNSProxyToServeName(nullptr, "other.net"));
}

TEST(ExitNodeDNS, ZividEZURootDomains) {
  auto nm = TestNetMap(TestNode(1, "self.corp.example.net.", {"100.64.0.1/32"}), {});
  const auto domains = zividEZURootDomains(nm.get());
  ASSERT_EQ(domains.size(), 66u);
  EXPECT_EQ(domains[0].String(), "corp.example.net.");
  EXPECT_EQ(domains[1].String(), "0.e.1.a.c.5.1.1.a.7.d.f.ip6.arpa.");
  EXPECT_EQ(domains[2].String(), "64.100.in-addr.arpa.");
  EXPECT_EQ(domains[65].String(), "127.100.in-addr.arpa.");
  EXPECT_TRUE(zividEZURootDomains(TestNetMap(TestNode(1, "", {"100.64.0.1/32"}), {}).get()).empty());
  EXPECT_TRUE(zividEZURootDomains(nullptr).empty());
}

TEST(ViaTargets, KnobParsing) {
  const struct {
    std::string text;
    std::vector<std::string> in, out;
    std::string err;
  } cases[] = {
      {"  ", {}, {}, ""},
      {"192.168.0.0/16, 10.1.2.3", {"192.168.7.7", "10.1.2.3"}, {"10.1.2.4"}, ""},
      {"169.254.0.0/16,,224.0.0.1", {"169.254.1.1", "224.0.0.1"}, {"224.0.0.2"}, ""},
      {"10.0.0.1-10.0.0.3", {"10.0.0.1", "10.0.0.3"}, {"10.0.0.4"}, ""},
      {"10.0.0.0/8,word", {"10.9.9.9"}, {}, "rejecting QV_4VIA6_ALLOW_LOCAL value \"word\": not a range, prefix, or address"},
      {"fd00::1", {}, {"fd00::1"}, "rejecting QV_4VIA6_ALLOW_LOCAL address fd00::1: not IPv4"},
      {"fd00::/64", {}, {}, "rejecting QV_4VIA6_ALLOW_LOCAL prefix fd00::/64: not IPv4"},
      {"fd00::1-fd00::2", {}, {}, "rejecting QV_4VIA6_ALLOW_LOCAL range fd00::1-fd00::2: not IPv4"},
      {"127.0.0.0/8,192.0.2.1", {"192.0.2.1"}, {"127.0.0.1"},
       "rejecting QV_4VIA6_ALLOW_LOCAL prefix 127.0.0.0/8: never forwarded"},
      {"127.0.0.1", {}, {"127.0.0.1"}, "rejecting QV_4VIA6_ALLOW_LOCAL address 127.0.0.1: never forwarded"},
      {"0.0.0.0/0", {}, {"8.8.8.8"}, "rejecting QV_4VIA6_ALLOW_LOCAL prefix 0.0.0.0/0: never forwarded"},
      {"100.100.0.0-100.128.0.0", {}, {}, "rejecting QV_4VIA6_ALLOW_LOCAL range 100.100.0.0-100.128.0.0: never forwarded"},
      {"255.255.255.255", {}, {}, "rejecting QV_4VIA6_ALLOW_LOCAL address 255.255.255.255: never forwarded"},
      {"10.0.0.9-10.0.0.1", {}, {}, "rejecting QV_4VIA6_ALLOW_LOCAL value \"10.0.0.9-10.0.0.1\": not a range, prefix, or address"},
      {"word,fd00::1", {}, {},
       "rejecting QV_4VIA6_ALLOW_LOCAL value \"word\": not a range, prefix, or address\n"
       "rejecting QV_4VIA6_ALLOW_LOCAL address fd00::1: not IPv4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto [set, err] = generateViaTargetAdditions(c.text);
    EXPECT_EQ(err ? err.Message() : "", c.err);
    if (ascii::TrimSpace(c.text).empty()) {
      EXPECT_FALSE(set.has_value());
      continue;
    }
    ASSERT_TRUE(set.has_value());
    for (const auto& a : c.in) EXPECT_TRUE(set->Contains(netip::MustParseAddr(a))) << a;
    for (const auto& a : c.out) EXPECT_FALSE(set->Contains(netip::MustParseAddr(a))) << a;
  }
}

TEST(ViaTargets, Allowed) {
  auto [listed, err] =
      generateViaTargetAdditions("127.0.0.1,224.0.0.1,0.0.0.0,255.255.255.255,100.100.100.100,169.254.1.1");
  ASSERT_TRUE(err);
  const struct {
    std::string ip;
    bool plain, with_knob;
  } cases[] = {
      {"127.0.0.1", false, false},   {"224.0.0.1", false, true},        {"0.0.0.0", false, false},
      {"255.255.255.255", false, false}, {"100.100.100.100", false, false}, {"169.254.1.1", false, true},
      {"192.168.1.10", true, true},  {"fd7a:115c:a1e0::1", false, false}, {"::ffff:192.168.1.10", false, false},
  };
  for (const auto& c : cases) {
    const netip::Addr ip = netip::MustParseAddr(c.ip);
    EXPECT_EQ(viaTargetAllowedWith(ip, std::nullopt), c.plain) << c.ip;
    EXPECT_EQ(viaTargetAllowedWith(ip, listed), c.with_knob) << c.ip;
  }
  // Never forwarded even when a set lists them.
  prefixtable::IPSet::Builder b;
  for (const char* p : {"127.0.0.0/8", "0.0.0.0/32", "255.255.255.255/32", "100.64.0.0/10"}) {
    b.AddPrefix(netip::MustParsePrefix(p));
  }
  const std::optional<prefixtable::IPSet> forced = std::move(b).Build();
  for (const char* ip : {"127.0.0.1", "0.0.0.0", "255.255.255.255", "100.100.100.100"}) {
    EXPECT_FALSE(viaTargetAllowedWith(netip::MustParseAddr(ip), forced)) << ip;
  }
  // A via address carries its IPv4 target in its last 32 bits.
  EXPECT_EQ(qvaddr::UnmapVia(netip::MustParseAddr("fd7a:115c:a1e0:b1a:0:7:c0a8:10a")),
            netip::MustParseAddr("192.168.1.10"));
}

// The process's set is taken from the environment once, reports rejected
// items on the standard log and raises the gauge; run in a child process so
// the knob is read fresh.
TEST(ViaTargets, ProcessSetFromKnob) {
  // Other tests of this program leave threads running; a plain fork would
  // copy their locks mid-use.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        envknob::Setenv(std::string(kViaAllowLocalKnob), "169.254.0.0/16, 127.0.0.1");
        const bool ok = viaTargetAllowed(netip::MustParseAddr("169.254.3.3")) &&
                        !viaTargetAllowed(netip::MustParseAddr("127.0.0.1")) && &viaTargetAdditions() == &viaTargetAdditions();
        envknob::Setenv(std::string(kViaAllowLocalKnob), "");
        bool gauge = false;
        for (const auto* m : *clientmetric::Metrics()) gauge = gauge || (m->Name() == "4via6_allow_local" && m->Value() == 1);
        std::exit(ok && gauge && viaTargetAllowed(netip::MustParseAddr("169.254.3.3")) ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "rejecting QV_4VIA6_ALLOW_LOCAL address 127.0.0.1: never forwarded");
}

}  // namespace
}  // namespace halvern::ipnlocal
