/*
 * Checks how the DNS configuration is derived, without a resolver or a network. One fixture map
 * with peers of different abilities is the starting point; each case edits a fresh copy, runs
 * dnsConfigForNetmap and compares hosts, routes and default resolvers as plain text. Further tests
 * cover the app-connector routes, the exit-node route filter on its own, and the node backend's
 * wrapper, which supplies its stored map and peers.
 */
#include "ipn/ipnlocal/dns_config.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvcfg/capability.h"
#include "ipn/ipnlocal/node_backend.h"
#include "ipn/ipnlocal/node_backend_test_util.h"

namespace halvern::ipnlocal {
namespace {

using testing::TestNetMap;
using testing::TestNode;

using dnsTextMap = std::map<std::string, std::vector<std::string>>;

corvcfg::HostinfoView dnsServices(std::vector<corvcfg::Service> services) {
  corvcfg::Hostinfo hi;
  hi.Services = std::move(services);
  return corvcfg::HostinfoView(std::move(hi));
}

// The exit argument sets UseWithExitNode, which decides whether the resolver survives when an exit
// node proxies DNS.
wire::Ref<dnstype::Resolver> dnsRes(std::string addr, bool exit = false) {
  return dnstype::Resolver{.Addr = std::move(addr), .UseWithExitNode = exit};
}

// Self 1; beta 2 (dual stack); v6 3 (IPv6 only); exit 5 (can proxy DNS);
// old 6 (capability version 25, no DNS service); wg 7 (WireGuard only).
std::shared_ptr<netmap::NetworkMap> dnsFixtureMap() {
  auto exit = TestNode(5, "exit.corp.example.net.", {"100.64.0.5/32"});
  // Apart from their identity, exit and old differ only in this version, 26 against 25, so
  // choosing one or the other as exit node pins the threshold.
  exit.Cap = corvcfg::CapabilityVersion(26);
  exit.Hostinfo = dnsServices({{corvcfg::ServiceProto("peerapi4"), 4100, ""}});
  auto old = TestNode(6, "old.corp.example.net.", {"100.64.0.6/32"});
  old.Cap = corvcfg::CapabilityVersion(25);
  old.Hostinfo = dnsServices({{corvcfg::ServiceProto("peerapi4"), 4100, ""}});
  auto wg = TestNode(7, "wg.corp.example.net.", {"100.64.0.7/32"});
  wg.IsWireGuardOnly = true;
  wg.ExitNodeDNSResolvers = std::vector<wire::Ref<dnstype::Resolver>>{
      dnstype::Resolver{.Addr = "9.9.9.9", .BootstrapResolution = std::vector<netip::Addr>{
                                              netip::MustParseAddr("9.9.9.10")}}};
  auto nm = TestNetMap(TestNode(1, "self.corp.example.net.", {"100.64.0.1/32", "fd7a:115c:a1e0::1/128"}),
                       {TestNode(2, "beta.corp.example.net.", {"100.64.0.2/32", "fd7a:115c:a1e0::2/128"}),
                        TestNode(3, "v6.corp.example.net.", {"fd7a:115c:a1e0::3/128"}), exit, old, wg});
  // These take precedence over fallback and WireGuard resolvers, so cases about those must clear
  // them first.
  nm->DNS.Resolvers = std::vector<wire::Ref<dnstype::Resolver>>{dnsRes("8.8.8.8")};
  nm->DNS.FallbackResolvers = std::vector<wire::Ref<dnstype::Resolver>>{dnsRes("1.1.1.1")};
  // Written without the trailing dot, while the derived search domain is expected with it.
  nm->DNS.Domains = std::vector<std::string>{"corp.example.net"};
  return nm;
}

// Holds the peers but not the self node, as the derivation takes that from the map. A map without
// a peer list gives an empty table.
peerTable dnsPeersOf(const netmap::NetworkMap& nm) {
  peerTable out;
  if (nm.Peers) {
    for (const auto& p : *nm.Peers) out[p->ID] = p;
  }
  return out;
}

// A name without addresses still appears, with an empty list, so a test can tell it from a name
// that is missing altogether.
dnsTextMap dnsHostsOf(const dns::Config& c) {
  dnsTextMap out;
  if (!c.Hosts) return out;
  for (const auto& [name, addrs] : *c.Hosts) {
    auto& l = out[name.String()];
    if (addrs) {
      for (const auto& a : *addrs) l.push_back(a.String());
    }
  }
  return out;
}

// An absent resolver list and an empty one look the same here; a test that cares about the
// difference must look at the routes directly.
dnsTextMap dnsRoutesOf(const dns::Config& c) {
  dnsTextMap out;
  if (!c.Routes) return out;
  for (const auto& [name, rs] : *c.Routes) {
    auto& l = out[name.String()];
    if (rs) {
      for (const auto& r : *rs) l.push_back(r->Addr);
    }
  }
  return out;
}

// Absent and empty defaults both come out as an empty vector, which is why some cases ask
// hasDefaultResolvers instead.
std::vector<std::string> dnsDefaultsOf(const dns::Config& c) {
  std::vector<std::string> out;
  if (c.DefaultResolvers) {
    for (const auto& r : *c.DefaultResolvers) out.push_back(r->Addr);
  }
  return out;
}

const dns::Config& dnsEmptyConfig() {
  static const dns::Config c;
  return c;
}

// The starting state of a case: the full map, default prefs, a valid key and an OS that keeps node
// names out of Hosts. Members are initialised per object, so edits do not leak into the next case.
struct dnsFixture {
  std::shared_ptr<netmap::NetworkMap> nm = dnsFixtureMap();
  ipn::Prefs prefs = ipn::NewPrefs();  // CorpDNS on
  bool expired = false;
  std::string os = "darwin";
};

// One row of the table: edit changes the fixture before the derivation, and check sees its result
// together with the lines it logged.
struct dnsConfigCase {
  std::string name;
  std::function<void(dnsFixture&)> edit;
  std::function<void(const std::optional<dns::Config>&, testing::LogLines&)> check;
};

TEST(DNSConfigForNetmap, Derivation) {
  const std::vector<std::string> none;
  const dnsConfigCase cases[] = {
      {"no map", [](dnsFixture& f) { f.nm.reset(); },
       [](const auto& c, auto&) { EXPECT_FALSE(c.has_value()); }},
      {"self key expired", [](dnsFixture& f) { f.expired = true; },
       [](const auto& c, auto&) {
         // A failed ASSERT inside a lambda leaves only that lambda, so the loop goes on with the
         // remaining cases.
         ASSERT_TRUE(c.has_value());
         // Compares against a default Config: an expired key discards hosts and flags too,
         // although the fixture map is full.
         EXPECT_TRUE(dns::Equal(*c, dnsEmptyConfig()));
       }},
      {"CorpDNS off: extra records only",
       [](dnsFixture& f) {
         f.prefs.CorpDNS = false;
         // Mesh zones, a split route and an extra record are all present, so the empty routes
         // below show that the early return comes before any are added.
         f.nm->DNS.Proxied = true;
         f.nm->DNS.Routes = std::map<std::string, dns::ResolverList>{{"corp.example", {dnsRes("10.0.0.53")}}};
         f.nm->DNS.ExtraRecords = std::vector<corvcfg::DNSRecord>{{"db.example.", "", "192.0.2.1"}};
       },
       [&](const auto& c, auto&) {
         ASSERT_TRUE(c.has_value());
         EXPECT_FALSE(c->AcceptDNS);
         // Extra records survive because Hosts is filled before CorpDNS is looked at.
         EXPECT_EQ(dnsHostsOf(*c), (dnsTextMap{{"db.example.", {"192.0.2.1"}}}));
         EXPECT_TRUE(dnsRoutesOf(*c).empty());
         EXPECT_FALSE(c->SearchDomains.has_value());
         EXPECT_FALSE(c->hasDefaultResolvers());
       }},
      {"darwin: node names stay out of Hosts", [](dnsFixture&) {},
       [](const auto& c, auto&) {
         ASSERT_TRUE(c.has_value());
         EXPECT_TRUE(c->AcceptDNS);
         EXPECT_TRUE(dnsHostsOf(*c).empty());
         EXPECT_FALSE(c->OnlyIPv6);
         EXPECT_EQ(dnsDefaultsOf(*c), std::vector<std::string>{"8.8.8.8"});
         EXPECT_EQ(c->SearchDomains, (wire::List<dnsname::FQDN>{dnsname::FQDN("corp.example.net.")}));
       }},
      {"windows: IPv4 only unless AAAA is published", [](dnsFixture& f) { f.os = "windows"; },
       [](const auto& c, auto&) {
         const dnsTextMap h = dnsHostsOf(*c);
         EXPECT_EQ(h.at("self.corp.example.net."), std::vector<std::string>{"100.64.0.1"});
         EXPECT_EQ(h.at("beta.corp.example.net."), std::vector<std::string>{"100.64.0.2"});
         // This peer has no IPv4 address, so its IPv6 one is given even without the capability;
         // otherwise it would have no answer at all.
         EXPECT_EQ(h.at("v6.corp.example.net."), std::vector<std::string>{"fd7a:115c:a1e0::3"});
       }},
      {"windows with zividezu-aaaa",
       [](dnsFixture& f) {
         f.os = "windows";
         f.nm->AllCaps = set::Set<corvcfg::nodecap::Cap>::Of({corvcfg::nodecap::Cap("zividezu-aaaa")});
       },
       [](const auto& c, auto&) {
         // Both addresses appear in the order of the node's prefixes, IPv4 first here.
         EXPECT_EQ(dnsHostsOf(*c).at("beta.corp.example.net."),
                   (std::vector<std::string>{"100.64.0.2", "fd7a:115c:a1e0::2"}));
       }},
      {"IPv6-only self node",
       [](dnsFixture& f) {
         f.os = "windows";
         // Works on a copy of the node and wraps it in a new view, since the node is not edited
         // through the view.
         auto self = *f.nm->SelfNode;
         // The /64 shows that the address family counts and not the prefix length: with no IPv4
         // prefix the node is IPv6-only.
         self.Addresses = testing::TestPrefixes({"fd7a:115c:a1e0::1/128", "fd7a:115c:a1e0:ff::/64"});
         f.nm->SelfNode = corvcfg::NodeView(std::move(self));
       },
       [](const auto& c, auto&) {
         EXPECT_TRUE(c->OnlyIPv6);
         const dnsTextMap h = dnsHostsOf(*c);
         EXPECT_EQ(h.at("beta.corp.example.net."), std::vector<std::string>{"fd7a:115c:a1e0::2"});
         EXPECT_EQ(h.at("exit.corp.example.net."), std::vector<std::string>{});
       }},
      {"extra records: order, types, values",
       [](dnsFixture& f) {
         // Three of the six survive: the first, second and last, all of "two.example.". CNAME and
         // the lower-case "a" fail the type test, and "not-an-ip" does not parse.
         f.nm->DNS.ExtraRecords = std::vector<corvcfg::DNSRecord>{
             {"two.example.", "", "192.0.2.1"},    {"two.example.", "AAAA", "2001:db8::1"},
             {"cname.example.", "CNAME", "192.0.2.3"}, {"lower.example.", "a", "192.0.2.4"},
             {"bad.example.", "A", "not-an-ip"},   {"two.example.", "A", "192.0.2.2"}};
       },
       [](const auto& c, auto&) {
         // The IPv6 value stays between the two IPv4 ones, so addresses are neither sorted nor
         // grouped by family.
         EXPECT_EQ(dnsHostsOf(*c), (dnsTextMap{{"two.example.", {"192.0.2.1", "2001:db8::1", "192.0.2.2"}}}));
       }},
      {"invalid search domain logged and skipped",
       [](dnsFixture& f) { f.nm->DNS.Domains = std::vector<std::string>{"bad..example", "good.example"}; },
       [](const auto& c, auto& logs) {
         // The empty label makes the first domain invalid; the second is still processed after it.
         EXPECT_EQ(c->SearchDomains, (wire::List<dnsname::FQDN>{dnsname::FQDN("good.example.")}));
         EXPECT_EQ(logs.Count("[unexpected] non-FQDN search domain \"bad..example\""), 1u);
       }},
      {"ZividEZU on: 66 local zones", [](dnsFixture& f) { f.nm->DNS.Proxied = true; },
       [](const auto& c, auto&) {
         const dnsTextMap r = dnsRoutesOf(*c);
         // 64 IPv4 reverse zones, the mesh suffix and the IPv6 reverse zone make 66.
         EXPECT_EQ(r.size(), 66u);
         EXPECT_EQ(r.at("corp.example.net."), std::vector<std::string>{});
         EXPECT_EQ(r.at("100.100.in-addr.arpa."), std::vector<std::string>{});
         EXPECT_FALSE(c->ZividEZUHostsUnrouted);
       }},
      {"ZividEZU off: hosts unrouted", [](dnsFixture&) {},
       [](const auto& c, auto&) {
         EXPECT_TRUE(dnsRoutesOf(*c).empty());
         // Set because the zones are not routed while the map still has a valid self node.
         EXPECT_TRUE(c->ZividEZUHostsUnrouted);
       }},
      {"exit node proxies DNS",
       [](dnsFixture& f) {
         f.prefs.ExitNodeID = "stable-5";
         f.nm->DNS.Routes = std::map<std::string, dns::ResolverList>{
             {"plain.example", {dnsRes("10.0.0.53")}},
             {"mixed.example", {dnsRes("10.0.0.1"), dnsRes("10.0.0.2", true)}},
             {"local.example", std::vector<wire::Ref<dnstype::Resolver>>{}}};
       },
       [](const auto& c, auto&) {
         EXPECT_EQ(dnsDefaultsOf(*c), std::vector<std::string>{"http://100.64.0.5:4100/dns-query"});
         EXPECT_EQ(dnsRoutesOf(*c),
                   (dnsTextMap{{"mixed.example.", {"10.0.0.2"}}, {"local.example.", {}}}));
       }},
      {"exit node proxies DNS, map resolvers kept for exit use",
       [](dnsFixture& f) {
         f.prefs.ExitNodeID = "stable-5";
         f.nm->DNS.Resolvers = std::vector<wire::Ref<dnstype::Resolver>>{dnsRes("8.8.8.8"), dnsRes("8.8.4.4", true)};
       },
       [](const auto& c, auto&) { EXPECT_EQ(dnsDefaultsOf(*c), std::vector<std::string>{"8.8.4.4"}); }},
      {"no resolvers and no exit node: none",
       [](dnsFixture& f) { f.nm->DNS.Resolvers = std::nullopt; },
       [](const auto& c, auto&) { EXPECT_FALSE(c->hasDefaultResolvers()); }},
      {"exit node that cannot proxy DNS: fallback resolvers",
       [](dnsFixture& f) {
         f.nm->DNS.Resolvers = std::nullopt;
         // Peer 6 has version 25 and no DNS service, so the ordinary branch runs. It prescribes no
         // resolvers either, which leaves the fallback.
         f.prefs.ExitNodeID = "stable-6";
       },
       [](const auto& c, auto&) { EXPECT_EQ(dnsDefaultsOf(*c), std::vector<std::string>{"1.1.1.1"}); }},
      {"WireGuard-only exit node: its resolvers",
       [](dnsFixture& f) {
         f.nm->DNS.Resolvers = std::nullopt;
         f.prefs.ExitNodeID = "stable-7";
       },
       [](const auto& c, auto&) { EXPECT_EQ(dnsDefaultsOf(*c), std::vector<std::string>{"9.9.9.9"}); }},
      {"extra records under a route get no route of their own",
       [](dnsFixture& f) {
         f.nm->DNS.Routes = std::map<std::string, dns::ResolverList>{{"corp.example", {dnsRes("10.0.0.53")}}};
         // The first record ends in ".corp.example." and the second equals the route. The third
         // ends in the same text but without a dot before it, so it alone needs a local route.
         f.nm->DNS.ExtraRecords = std::vector<corvcfg::DNSRecord>{{"db.corp.example", "", "192.0.2.1"},
                                                                  {"corp.example", "", "192.0.2.2"},
                                                                  {"xcorp.example", "", "192.0.2.3"}};
       },
       [](const auto& c, auto&) {
         EXPECT_EQ(dnsRoutesOf(*c), (dnsTextMap{{"corp.example.", {"10.0.0.53"}}, {"xcorp.example.", {}}}));
       }},
      {"invalid route suffix logged and skipped",
       [](dnsFixture& f) {
         f.nm->DNS.Routes = std::map<std::string, dns::ResolverList>{{"a..b", {dnsRes("10.0.0.53")}}};
       },
       [](const auto& c, auto& logs) {
         // Only the entry is skipped: the derivation still returns a configuration, and the log
         // line is the sole trace of the bad suffix.
         EXPECT_TRUE(dnsRoutesOf(*c).empty());
         EXPECT_EQ(logs.Count("[unexpected] non-FQDN route suffix \"a..b\""), 1u);
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Built anew for each case. The first case resets nm, hence the check before the peers are
    // collected.
    dnsFixture f;
    tc.edit(f);
    testing::LogLines logs;
    const peerTable peers = f.nm ? dnsPeersOf(*f.nm) : peerTable{};
    tc.check(dnsConfigForNetmap(f.nm.get(), peers, f.prefs, f.expired, logs.Logf(), f.os), logs);
  }
}

// The app connector's domains are routed to it, also through an exit node,
// unless this node is itself the connector.
TEST(DNSConfigForNetmap, AppConnectorRoutes) {
  dnsFixture f;
  auto self = *f.nm->SelfNode;
  // The capability is set in two places because it is used in two ways: the map is asked whether
  // it is held, and the domains come from the self node's values.
  self.CapMap = corvcfg::NodeCapMap{
      {appConnectorsCap(),
       std::vector<corvcfg::RawMessage>{corvcfg::RawMessage(R"({"name":"wiki","domains":["*.Wiki.Example","docs.example"]})")}}};
  f.nm->SelfNode = corvcfg::NodeView(std::move(self));
  f.nm->AllCaps = set::Set<corvcfg::nodecap::Cap>::Of({appConnectorsCap()});
  f.nm->DNS.Routes = std::map<std::string, dns::ResolverList>{{"docs.example", {dnsRes("10.0.0.53")}}};
  // "*.Wiki.Example" loses its "*." and is lower-cased, and both domains lead to the one resolver
  // named after the app.
  const dnsTextMap want{{"wiki.example.", {"corvane-app:wiki"}}, {"docs.example.", {"corvane-app:wiki"}}};

  auto cfg = dnsConfigForNetmap(f.nm.get(), dnsPeersOf(*f.nm), f.prefs, false, logger::Discard, "darwin");
  EXPECT_EQ(dnsRoutesOf(*cfg), want);
  f.prefs.ExitNodeID = "stable-5";
  cfg = dnsConfigForNetmap(f.nm.get(), dnsPeersOf(*f.nm), f.prefs, false, logger::Discard, "darwin");
  // The app resolver is marked for use with exit nodes and so passes the filter that removes the
  // map's unmarked route.
  EXPECT_EQ(dnsRoutesOf(*cfg), want);
  f.prefs.AppConnector.Advertise = true;
  cfg = dnsConfigForNetmap(f.nm.get(), dnsPeersOf(*f.nm), f.prefs, false, logger::Discard, "darwin");
  // The exit node is still selected, so both sources are gone: the app routes are not computed,
  // and the map's route is filtered out.
  EXPECT_TRUE(dnsRoutesOf(*cfg).empty());

  EXPECT_FALSE(AppDNSRoutes([](const auto&) { return false; }, f.nm->SelfNode).has_value());
  auto bad = *f.nm->SelfNode;
  // "[1]" is valid JSON but not an object, so decoding fails and the result is absent even though
  // has_cap accepts.
  bad.CapMap = corvcfg::NodeCapMap{{appConnectorsCap(), std::vector<corvcfg::RawMessage>{corvcfg::RawMessage("[1]")}}};
  EXPECT_FALSE(AppDNSRoutes([](const auto&) { return true; }, corvcfg::NodeView(bad)).has_value());
  EXPECT_EQ(appConnectorsCap(), corvcfg::nodecap::Cap(corvcfg::CapabilityOrigin() + "/app-connectors-experimental"));
}

TEST(DNSConfigForNetmap, UseWithExitNodeRoutes) {
  EXPECT_FALSE(useWithExitNodeRoutes(std::nullopt).has_value());
  // The single resolver is unmarked, so nothing is kept and the result is absent rather than an
  // empty map.
  EXPECT_FALSE(
      useWithExitNodeRoutes(std::map<std::string, dns::ResolverList>{{"a.example", {dnsRes("10.0.0.1")}}}).has_value());
  const auto kept = useWithExitNodeRoutes(std::map<std::string, dns::ResolverList>{
      {"absent.example", std::nullopt}, {"b.example", {dnsRes("10.0.0.1"), dnsRes("10.0.0.2", true)}}});
  ASSERT_TRUE(kept.has_value());
  ASSERT_EQ(kept->size(), 2u);
  // An absent list comes back as an engaged empty one, a difference the text helpers above would
  // hide.
  EXPECT_TRUE(kept->at("absent.example").has_value() && kept->at("absent.example")->empty());
  const auto& b = kept->at("b.example");
  ASSERT_TRUE(b.has_value() && b->size() == 1);
  // The whole resolver is compared, so the surviving entry must still carry its exit-node mark.
  EXPECT_TRUE(dnstype::Equal(b->at(0), dnsRes("10.0.0.2", true)));
}

// The node backend derives from its stored map and current peers.
TEST(DNSConfigForNetmap, NodeBackendWrapper) {
  auto bus = eventbus::Bus::New();
  {
    // Lives in an inner scope so that the backend is destroyed before its bus is closed.
    nodeBackend nb(Background(), logger::Discard, bus);
    // No map has been stored yet, so there is nothing to derive from.
    EXPECT_FALSE(nb.dnsConfigForNetmap(ipn::NewPrefs(), false, "windows").has_value());
    nb.SetNetMap(dnsFixtureMap());
    auto cfg = nb.dnsConfigForNetmap(ipn::NewPrefs(), false, "windows");
    ASSERT_TRUE(cfg.has_value());
    // The self node and the five peers each have a name and an address usable on "windows", which
    // makes six entries.
    EXPECT_EQ(dnsHostsOf(*cfg).size(), 6u);
    EXPECT_TRUE(dnsHostsOf(*nb.dnsConfigForNetmap(ipn::NewPrefs(), false, "darwin")).empty());
  }
  bus->Close();
}

}  // namespace
}  // namespace halvern::ipnlocal
