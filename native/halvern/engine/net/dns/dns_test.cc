#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "envknob/envknob.h"
#include "health/warnings.h"
#include "net/dns/config.h"
#include "net/dns/osconfig.h"
#include "net/dns/startup.h"

namespace halvern::dns {
namespace {

using dnsname::FQDN;
using netip::MustParseAddr;

wire::Ref<dnstype::Resolver> R(std::string addr, std::vector<std::string> boot = {}, bool exit = false) {
  dnstype::Resolver r;
  r.Addr = std::move(addr);
  if (!boot.empty()) {
    r.BootstrapResolution.emplace();
    for (const auto& b : boot) r.BootstrapResolution->push_back(MustParseAddr(b));
  }
  r.UseWithExitNode = exit;
  return r;
}

ResolverList List(std::vector<wire::Ref<dnstype::Resolver>> rs) { return ResolverList(std::move(rs)); }

Config WithRoutes(std::vector<std::pair<std::string, ResolverList>> routes) {
  Config c;
  c.Routes.emplace();
  for (auto& [suffix, rs] : routes) (*c.Routes)[FQDN(suffix)] = rs;
  return c;
}

TEST(ConfigTest, DefaultIPResolversOnly) {
  struct Case {
    const char* what;
    std::vector<wire::Ref<dnstype::Resolver>> defaults;
    bool route;
    bool want;
  } cases[] = {
      {"plain IPv4", {R("1.1.1.1")}, false, true},
      {"IPv4 with port 53", {R("1.1.1.1:53")}, false, true},
      {"IPv6 with port 53", {R("[2001:db8::1]:53")}, false, true},
      {"port 5353", {R("1.1.1.1:5353")}, false, false},
      {"URL", {R("https://dns.example/dns-query")}, false, false},
      {"empty address", {R("")}, false, false},
      {"DoH-only server", {R("45.90.28.7")}, false, false},
      {"one of two not plain", {R("1.1.1.1"), R("tls://dns.example")}, false, false},
      {"absent entry", {std::nullopt}, false, false},
      {"a route besides", {R("1.1.1.1")}, true, false},
      {"no defaults", {}, false, false},
  };
  for (const Case& c : cases) {
    Config cfg = c.route ? WithRoutes({{"corp.example.", List({R("10.0.0.1")})}}) : Config{};
    cfg.DefaultResolvers = List(c.defaults);
    EXPECT_EQ(cfg.hasDefaultIPResolversOnly(), c.want) << c.what;
  }
  Config none;
  EXPECT_FALSE(none.needsOSResolver());
  none.Routes.emplace();
  EXPECT_FALSE(none.hasRoutes()) << "present but empty";
}

TEST(ConfigTest, RouteCoverage) {
  const auto v4 = MustParseAddr("100.64.0.1");
  struct Case {
    const char* what;
    std::vector<std::string> routes;
    std::vector<std::pair<std::string, netip::Addr>> hosts;
    bool unrouted;
    bool without_split;    // hasHostsWithoutSplitDNSRoutes
    bool without_reverse;  // hasHostsWithoutReverseRoutes
  } cases[] = {
      {"root route covers all", {"."}, {{"a.corp.example.", v4}, {"fd.", MustParseAddr("fd7a::1")}}, false, false,
       false},
      {"exact suffix", {"a.corp.example.", "64.100.in-addr.arpa."}, {{"a.corp.example.", v4}}, false, false, false},
      {"parent suffix", {"corp.example.", "100.in-addr.arpa."}, {{"a.corp.example.", v4}}, false, false, false},
      {"not on a label boundary", {"orp.example.", "64.100.in-addr.arpa."}, {{"a.corp.example.", v4}}, false, true,
       false},
      {"case counts", {"CORP.example.", "64.100.in-addr.arpa."}, {{"a.corp.example.", v4}}, false, true, false},
      {"no reverse route", {"corp.example."}, {{"a.corp.example.", v4}}, false, false, true},
      {"invalid address", {"."}, {{"a.corp.example.", netip::Addr()}}, false, false, true},
      {"unrouted flag, no hosts", {}, {}, true, true, false},
      {"unrouted flag beats the root", {"."}, {{"a.corp.example.", v4}}, true, true, false},
      {"no hosts", {"corp.example."}, {}, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Config cfg;
    for (const auto& r : c.routes) {
      if (!cfg.Routes) cfg.Routes.emplace();
      (*cfg.Routes)[FQDN(r)] = List({});
    }
    for (const auto& [name, addr] : c.hosts) {
      if (!cfg.Hosts) cfg.Hosts.emplace();
      (*cfg.Hosts)[FQDN(name)] = wire::List<netip::Addr>({addr});
    }
    cfg.ZividEZUHostsUnrouted = c.unrouted;
    EXPECT_EQ(cfg.hasHostsWithoutSplitDNSRoutes(), c.without_split);
    EXPECT_EQ(cfg.hasHostsWithoutReverseRoutes(), c.without_reverse);
    EXPECT_EQ(cfg.requiresPrimaryResolver(), c.without_split || c.without_reverse);
  }
}

TEST(ConfigTest, ReverseDNSName) {
  const std::pair<const char*, std::string> cases[] = {
      {"100.64.0.1", "1.0.64.100.in-addr.arpa."},
      {"0.0.0.0", "0.0.0.0.in-addr.arpa."},
      {"fd7a:115c:a1e0::53", "3.5." + [] {
         std::string z;
         for (int i = 0; i < 19; i++) z += "0.";
         return z;
       }() + "e.1.a.c.5.1.1.a.7.d.f.ip6.arpa."},
      {"::ffff:1.2.3.4", "4.0.3.0.2.0.1.0.f.f.f.f.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.ip6.arpa."},
  };
  for (const auto& [ip, want] : cases) EXPECT_EQ(reverseDNSName(MustParseAddr(ip)).String(), want) << ip;
  EXPECT_EQ(reverseDNSName(MustParseAddr("fd7a:115c:a1e0::53")).String().size(), 73u);
}

TEST(ConfigTest, SingleResolverSetAndMatchDomains) {
  const ResolverList one = List({R("10.0.0.1", {"192.0.2.1", "192.0.2.2"})});
  struct Case {
    const char* what;
    Config cfg;
    bool want;
  } cases[] = {
      {"no routes", Config{}, false},
      {"two routes, same list", WithRoutes({{"a.", one}, {"b.", one}}), true},
      {"differs only in UseWithExitNode",
       WithRoutes({{"a.", one}, {"b.", List({R("10.0.0.1", {"192.0.2.1", "192.0.2.2"}, true)})}}), true},
      {"bootstrap order differs",
       WithRoutes({{"a.", one}, {"b.", List({R("10.0.0.1", {"192.0.2.2", "192.0.2.1"})})}}), false},
      {"a local domain besides", WithRoutes({{"a.", one}, {"b.", one}, {"c.", List({})}}), false},
      {"different lengths", WithRoutes({{"a.", one}, {"b.", List({R("10.0.0.1"), R("10.0.0.2")})}}), false},
  };
  for (const Case& c : cases) {
    std::optional<ResolverList> got = c.cfg.singleResolverSet();
    EXPECT_EQ(got.has_value(), c.want) << c.what;
    if (got && c.want) {
      EXPECT_TRUE(sameResolverNames(*got, one)) << c.what;
    }
  }
  Config cfg = WithRoutes({{"b.", one}, {"a.", List({})}, {"c.", one}, {"B.", one}});
  EXPECT_EQ(cfg.matchDomains(), (std::vector<FQDN>{FQDN("B."), FQDN("a."), FQDN("b."), FQDN("c.")}));
}

TEST(ConfigTest, ServiceIPs) {
  const auto v4 = MustParseAddr("100.100.100.100"), v6 = MustParseAddr("fd7a:115c:a1e0::53");
  Config only6;
  only6.OnlyIPv6 = true;
  Config both;
  envknob::Setenv("QV_DEBUG_MAGIC_DNS_DUAL_STACK", "");
  EXPECT_EQ(both.serviceIPs(false), (std::vector{v4, v6}));
  EXPECT_EQ(both.serviceIPs(true), (std::vector{v4}));
  EXPECT_EQ(only6.serviceIPs(true), (std::vector{v6}));
  envknob::Setenv("QV_DEBUG_MAGIC_DNS_DUAL_STACK", "true");
  EXPECT_EQ(both.serviceIPs(true), (std::vector{v4, v6}));
  EXPECT_EQ(only6.serviceIPs(false), (std::vector{v6}));
  envknob::Setenv("QV_DEBUG_MAGIC_DNS_DUAL_STACK", "");
}

Config Full() {
  Config c = WithRoutes({{"corp.example.", List({R("10.0.0.1", {"192.0.2.1", "192.0.2.2"}), R("10.0.0.2")})},
                         {"ts.example.", List({})},
                         {"64.100.in-addr.arpa.", List({})},
                         {"0.e.1.a.c.5.1.1.a.7.d.f.ip6.arpa.", List({})}});
  c.AcceptDNS = true;
  c.DefaultResolvers = List({R("https://dns.example/dns-query", {"192.0.2.9"}), R("1.1.1.1")});
  c.SearchDomains = wire::List<FQDN>({FQDN("ts.example."), FQDN("corp.example.")});
  c.Hosts.emplace();
  (*c.Hosts)[FQDN("a.ts.example.")] = wire::List<netip::Addr>({MustParseAddr("100.64.0.1")});
  (*c.Hosts)[FQDN("b.ts.example.")] = wire::List<netip::Addr>({MustParseAddr("fd7a:115c:a1e0::2")});
  c.SubdomainHosts = set::Set<FQDN>::Of({FQDN("a.ts.example.")});
  c.OnlyIPv6 = true;
  return c;
}

TEST(ConfigTest, TextForm) {
  EXPECT_EQ(Full().String(),
            "{DefaultResolvers:[https://dns.example/dns-query(192.0.2.9) 1.1.1.1] "
            "Routes:{corp.example.:[10.0.0.1(192.0.2.1192.0.2.2) 10.0.0.2] ts.example.:[]}+2arpa "
            "SearchDomains:[ts.example. corp.example.] Hosts:2}");
  EXPECT_EQ(Config{}.String(), "{DefaultResolvers:[] Routes:{} SearchDomains:[] Hosts:0}");
}

TEST(ConfigTest, EqualCloneAndView) {
  const wire::Ref<Config> full = Full();
  EXPECT_TRUE(Equal(std::nullopt, std::nullopt));
  EXPECT_FALSE(Equal(full, std::nullopt));
  wire::Ref<Config> copy = Clone(full);
  EXPECT_TRUE(Equal(copy, full));
  EXPECT_FALSE(Clone(std::nullopt).has_value());
  // Each field, changed alone, makes the configs differ.
  std::vector<std::function<void(Config&)>> changes = {
      [](Config& c) { c.AcceptDNS = false; },
      [](Config& c) { (*c.DefaultResolvers)[1]->UseWithExitNode = true; },
      [](Config& c) { (*(*c.Routes)[FQDN("corp.example.")])[0]->BootstrapResolution->pop_back(); },
      [](Config& c) { std::swap((*c.SearchDomains)[0], (*c.SearchDomains)[1]); },
      [](Config& c) { (*(*c.Hosts)[FQDN("a.ts.example.")]).push_back(MustParseAddr("100.64.0.9")); },
      [](Config& c) { c.SubdomainHosts.Add(FQDN("b.ts.example.")); },
      [](Config& c) { c.OnlyIPv6 = false; },
      [](Config& c) { c.ZividEZUHostsUnrouted = true; },
  };
  for (size_t i = 0; i < changes.size(); i++) {
    wire::Ref<Config> changed = Clone(full);
    changes[i](*changed);
    EXPECT_FALSE(Equal(changed, full)) << "change " << i;
  }

  ConfigView v(*full);
  ASSERT_TRUE(v.Valid());
  EXPECT_TRUE(v.Equal(ConfigView(*Clone(full))));
  EXPECT_FALSE(v.Equal(ConfigView()));
  EXPECT_TRUE(ConfigView().Equal(ConfigView()));
  std::optional<Config> s = v.AsStruct();
  ASSERT_TRUE(s.has_value());
  EXPECT_TRUE(Equal(*s, full));
  EXPECT_FALSE(ConfigView().AsStruct().has_value());
}

TEST(ConfigTest, ViewJSON) {
  Result<std::string> json = ConfigView(Full()).MarshalJSON();
  ASSERT_TRUE(json.ok());
  for (const char* key : {"\"AcceptDNS\":true", "\"DefaultResolvers\":[", "\"Routes\":{", "\"SearchDomains\":[",
                          "\"Hosts\":{\"a.ts.example.\":[\"100.64.0.1\"]", "\"SubdomainHosts\":[\"a.ts.example.\"]",
                          "\"OnlyIPv6\":true", "\"ZividEZUHostsUnrouted\":false"}) {
    EXPECT_NE(json->find(key), std::string::npos) << key << " in " << *json;
  }
  ConfigView back;
  ASSERT_FALSE(back.UnmarshalJSON(*json));
  EXPECT_TRUE(back.Equal(ConfigView(Full())));
  Error again = back.UnmarshalJSON(*json);
  ASSERT_TRUE(again);
  EXPECT_EQ(again.Message(), "already initialized");

  ConfigView empty;
  EXPECT_FALSE(empty.UnmarshalJSON(""));
  EXPECT_FALSE(empty.Valid());
  EXPECT_TRUE(empty.UnmarshalJSON("{\"Routes\":7}"));
  EXPECT_FALSE(empty.Valid()) << "a decoding error leaves the view invalid";
  EXPECT_TRUE(empty.UnmarshalJSON("{"));
  EXPECT_FALSE(empty.Valid());
}

TEST(OSConfigTest, EqualityAndZero) {
  OSConfig a;
  EXPECT_TRUE(a.IsZero());
  OSConfig only_resolvers;
  only_resolvers.Resolvers = List({R("1.1.1.1")});
  EXPECT_FALSE(only_resolvers.IsZero());
  EXPECT_TRUE(only_resolvers.Equal(a)) << "Resolvers take no part";

  a.Nameservers = {MustParseAddr("100.100.100.100")};
  a.Hosts = {{MustParseAddr("100.64.0.1"), {"a.ts.example.", "a"}}};
  OSConfig b = a;
  EXPECT_TRUE(a.Equal(b));
  b.Hosts[0].Hosts = {"a", "a.ts.example."};
  EXPECT_FALSE(a.Equal(b)) << "names in order";
  b = a;
  b.MatchDomains = {FQDN("x.")};
  EXPECT_FALSE(a.Equal(b));
}

TEST(OSConfigTest, TextForms) {
  OSConfig c;
  c.Nameservers = {MustParseAddr("100.100.100.100"), MustParseAddr("fd7a:115c:a1e0::53")};
  c.SearchDomains = {FQDN("ts.example.")};
  c.MatchDomains = {FQDN("x."), FQDN("1.0.10.in-addr.arpa."), FQDN("y.")};
  c.Resolvers = List({R("9.9.9.9")});
  OSConfig hosts;
  hosts.Hosts = {{MustParseAddr("100.64.0.1"), {"a.ts.example.", "a"}}};
  OSConfig two_arpa;
  two_arpa.MatchDomains = {FQDN("64.100.in-addr.arpa."), FQDN("ts.example."), FQDN("0.ip6.arpa.")};

  struct Case {
    const char* what;
    const OSConfig* cfg;
    const char* log;
    const char* value;
  } cases[] = {
      {"absent", nullptr, "<nil>", nullptr},
      {"empty", new OSConfig(), "{}", "{Nameservers:[] SearchDomains:[] MatchDomains:[] Hosts:[]}"},
      {"full", &c, "{Nameservers:[100.100.100.100 fd7a:115c:a1e0::53] SearchDomains:[ts.example.] MatchDomains:[x. y.]+1arpa}",
       "{Nameservers:[100.100.100.100 fd7a:115c:a1e0::53] SearchDomains:[ts.example.] "
       "MatchDomains:[x. 1.0.10.in-addr.arpa. y.] Hosts:[]}"},
      {"hosts", &hosts, "{Hosts:[{100.64.0.1 [a.ts.example. a]}] }",
       "{Nameservers:[] SearchDomains:[] MatchDomains:[] Hosts:[{100.64.0.1 [a.ts.example. a]}]}"},
      {"two reverse zones", &two_arpa, "{MatchDomains:[ts.example.]+2arpa}", nullptr},
  };
  for (const Case& k : cases) {
    std::string w;
    WriteToBufioWriter(w, k.cfg);
    EXPECT_EQ(w, k.log) << k.what;
    if (k.value) {
      EXPECT_EQ(k.cfg->String(), k.value) << k.what;
    }
  }
  delete cases[1].cfg;
}

TEST(OSConfiguratorTest, Noop) {
  noopManager m;
  EXPECT_FALSE(m.SetDNS(OSConfig{}));
  EXPECT_FALSE(m.SupportsSplitDNS());
  Result<OSConfig> base = m.GetBaseConfig();
  ASSERT_FALSE(base.ok());
  EXPECT_EQ(base.error(), ErrGetBaseConfigNotSupported());
  EXPECT_FALSE(m.Close());
}

TEST(StartupTest, RegisteredValues) {
  EXPECT_EQ(ErrGetBaseConfigNotSupported().Message(), "getting OS base config is not supported");
  EXPECT_EQ(errEmptyBaseConfig().Message(), "no upstream resolvers in OS base config");
  EXPECT_EQ(ErrGetBaseConfigNoResolvers(), errEmptyBaseConfig()) << "one value";
  EXPECT_EQ(errFullQueue().Message(), "request queue full");
  EXPECT_EQ(metricDNSQueryErrorQueue().Name(), "dns_query_local_error_queue");
  EXPECT_FALSE(isSandboxedMacOS()());

  const health::Args err = {{std::string(health::kArgError), "boom"}};
  struct Case {
    const health::Warnable* w;
    const char* code;
    const char* severity;
    std::string text_prefix;
    bool depends_on_network;
  } cases[] = {
      {selinuxRelabelWarnable(), "resolv-conf-relabel-failed", "medium",
       "Failed to restore the SELinux label on /etc/resolv.conf; DNS may break when other services manage the "
       "file. See ",
       false},
      {resolvTrampleWarnable(), "resolv-conf-overwritten", "medium",
       "System DNS config not ideal. /etc/resolv.conf overwritten. See ", false},
      {OSConfigurationReadWarnable(), "dns-read-os-config-failed", "low",
       "Corvane failed to fetch the DNS configuration of your device: boom", true},
      {EmptyBaseConfigWarnable(), "dns-empty-base-config", "medium",
       "Your device has no system DNS servers for Corvane to forward queries to", true},
      {osConfigurationSetWarnable(), "dns-set-os-config-failed", "medium",
       "Corvane failed to set the DNS configuration of your device: boom", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.w->Code, c.code);
    EXPECT_EQ(c.w->Severity, c.severity) << c.code;
    EXPECT_TRUE(c.w->Text(err).starts_with(c.text_prefix)) << c.w->Text(err);
    EXPECT_EQ(c.w->DependsOn, c.depends_on_network ? std::vector{health::NetworkStatusWarnable()}
                                                   : std::vector<const health::Warnable*>{})
        << c.code;
  }
  EXPECT_EQ(OSConfigurationReadWarnable()->Title, "Failed to read system DNS configuration");
}

}  // namespace
}  // namespace halvern::dns
