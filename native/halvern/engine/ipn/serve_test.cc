/*
 * Pins down the JSON text, the copies and the query answers of the serve records. The tests build
 * a ServeConfig in code or read one from text, then compare it directly or ask a ServeConfigView
 * for entries, whole-configuration answers and walks. SampleServeConfig feeds the JSON, copy and
 * view tests, while the query tests build small configurations of their own in which each port or
 * host sits just where the case needs it. Null entries are planted in many of them, because a key
 * without a value must survive copying and writing and yet be passed over by finders and visitors.
 */
#include "ipn/serve.h"

#include <string>

#include <gtest/gtest.h>

namespace halvern::ipn {
namespace {

// Nulls sit at two depths, the handler "/gone" and the web entry "null.example:443", so users of
// the sample cover both. ETag is set although JSON drops it, so a comparison with text read back
// has to clear it first.
ServeConfig SampleServeConfig() {
  ServeConfig c;
  c.TCP.emplace()[443] = TCPPortHandler{.HTTPS = true};
  c.TCP->emplace(22, TCPPortHandler{.TCPForward = "127.0.0.1:22", .ProxyProtocol = 2});
  WebServerConfig web;
  web.Handlers.emplace()["/"] = HTTPHandler{.Proxy = "http://127.0.0.1:3000", .AcceptAppCaps = {{"cap/x"}}};
  web.Handlers->emplace("/gone", std::nullopt);
  c.Web.emplace()["node.example:443"] = web;
  c.Web->emplace("null.example:443", std::nullopt);
  c.AllowFunnel.emplace()["node.example:443"] = true;
  ServiceConfig svc;
  svc.TCP.emplace()[80] = TCPPortHandler{.HTTP = true};
  c.Services.emplace()["svc:web"] = svc;
  c.ETag = "etag-1";
  return c;
}

TEST(ServeConfigTest, JSONForm) {
  const ServeConfig c = SampleServeConfig();
  const std::string j = *wire::Marshal(c);
  EXPECT_EQ(j,
            R"({"TCP":{"22":{"TCPForward":"127.0.0.1:22","ProxyProtocol":2},"443":{"HTTPS":true}},)"
            R"("Web":{"node.example:443":{"Handlers":{"/":{"Proxy":"http://127.0.0.1:3000","AcceptAppCaps":["cap/x"]},)"
            R"("/gone":null}},"null.example:443":null},"Services":{"svc:web":{"TCP":{"80":{"HTTP":true}}}},)"
            R"("AllowFunnel":{"node.example:443":true}})");
  // Handlers is written even when unset, as null, whereas an empty ServeConfig shrinks to "{}".
  EXPECT_EQ(*wire::Marshal(WebServerConfig()), R"({"Handlers":null})");
  EXPECT_EQ(*wire::Marshal(ServeConfig()), "{}");

  ServeConfig back;
  // The lower-case "tcp" and "https" must still reach TCP and HTTPS, so reading matches member
  // names without regard to case. An Error tests true when it holds a failure, hence ASSERT_FALSE
  // for a successful read.
  ASSERT_FALSE(wire::Unmarshal(R"({"ETag":"x","tcp":{"443":{"https":true}}})", &back));
  EXPECT_EQ(back.ETag, "");
  EXPECT_TRUE((*back.TCP)[443]->HTTPS);
  // back still holds port 443 from the read above. The sample has the same port with the same
  // handler, so that leftover cannot upset the comparison below.
  ASSERT_FALSE(wire::Unmarshal(j, &back));
  ServeConfig want = c;
  want.ETag.clear();
  EXPECT_TRUE(wire::DeepEqual(back, want));
  // 65536 is one more than a uint16_t port can hold, and the read must fail rather than wrap the
  // key to 0.
  EXPECT_TRUE(wire::Unmarshal(R"({"TCP":{"65536":{}}})", &back));
}

// Copies are deep: through null entries, services and two levels of
// foreground configurations.
TEST(ServeConfigTest, CopySharesNothing) {
  ServeConfig src = SampleServeConfig();
  ServeConfig inner = SampleServeConfig();
  // The inner session goes in before inner is stored in src, because src takes its own copy and
  // would not see a later change to inner.
  inner.Foreground.emplace()["session-2"] = SampleServeConfig();
  src.Foreground.emplace()["session-1"] = inner;
  src.Foreground->emplace("gone", std::nullopt);

  ServeConfig copy = wire::Clone(src);
  // Equality is established before anything is changed; without it, the differences found below
  // could come from a faulty clone instead of from the edits.
  ASSERT_TRUE(wire::DeepEqual(copy, src));
  EXPECT_FALSE((*copy.Web)["null.example:443"].has_value());
  EXPECT_FALSE((*copy.Foreground)["gone"].has_value());

  (*(*copy.Web)["node.example:443"]->Handlers)["/"]->Proxy = "changed";
  (*copy.Services)["svc:web"]->TCP->at(80)->HTTP = false;
  // A reference into copy, two foreground levels down, so the edits through it land in the copy
  // itself. The matching reads of src below must still show the old values.
  auto& deep = (*(*copy.Foreground)["session-1"]->Foreground)["session-2"];
  (*deep->TCP)[443]->HTTPS = false;
  deep->AllowFunnel->clear();
  EXPECT_EQ((*(*src.Web)["node.example:443"]->Handlers)["/"]->Proxy, "http://127.0.0.1:3000");
  EXPECT_TRUE((*src.Services)["svc:web"]->TCP->at(80)->HTTP);
  const auto& src_deep = (*(*src.Foreground)["session-1"]->Foreground)["session-2"];
  EXPECT_TRUE(src_deep->TCP->at(443)->HTTPS);
  EXPECT_EQ(src_deep->AllowFunnel->size(), 1u);
  EXPECT_FALSE(wire::DeepEqual(copy, src));
}

TEST(ServeConfigViewTest, ElementsAsViews) {
  ServeConfig c = SampleServeConfig();
  c.Foreground.emplace()["s"] = SampleServeConfig();
  const ServeConfigView v(c);
  EXPECT_EQ(v.TCP().Get(22).TCPForward(), "127.0.0.1:22");
  // A missing port gives a view that is not Valid() instead of a failure.
  EXPECT_FALSE(v.TCP().Get(8080).Valid());
  const WebServerConfigView web = v.Web().Get("node.example:443");
  EXPECT_EQ(web.Handlers().Get("/").Proxy(), "http://127.0.0.1:3000");
  EXPECT_EQ(web.Handlers().Get("/").AcceptAppCaps().Len(), 1u);
  // GetOk tells a null entry from a missing one: "/gone" is present but its view is invalid. Get
  // would return an invalid view in both cases.
  const auto [gone, present] = web.Handlers().GetOk("/gone");
  EXPECT_TRUE(present);
  EXPECT_FALSE(gone.Valid());
  EXPECT_TRUE(v.Services().Get("svc:web").TCP().Get(80).HTTP());
  EXPECT_TRUE(v.AllowFunnel().Get("node.example:443"));
  EXPECT_EQ(v.Foreground().Get("s").TCP().Len(), 2u);
  EXPECT_EQ(v.ETag(), "etag-1");
  size_t n = 0;
  // Adding a bool counts the valid views; of the two Web entries one is null, so n ends at 1.
  v.Web().All([&](const HostPort&, const WebServerConfigView& w) { n += w.Valid(); });
  EXPECT_EQ(n, 1u);

  ServeConfigView fresh;
  ASSERT_FALSE(fresh.UnmarshalJSON(*v.MarshalJSON()));
  EXPECT_EQ(fresh.TCP().Get(443).HTTPS(), true);
  // A view can be filled only once, so a second read into fresh is refused and reports it.
  EXPECT_EQ(fresh.UnmarshalJSON("{}").Message(), "already initialized");
  TCPPortHandlerView h;
  // Empty input is no error and leaves the view without a record, which is why the same h can
  // still be filled by the next read.
  ASSERT_FALSE(h.UnmarshalJSON(""));
  EXPECT_FALSE(h.Valid());
  ASSERT_FALSE(h.UnmarshalJSON(R"({"TerminateTLS":"a.example"})"));
  EXPECT_EQ(h.TerminateTLS(), "a.example");
  EXPECT_EQ(*h.MarshalJSON(), R"({"TerminateTLS":"a.example"})");
}

// Port keys sort as text, empty members vanish, Handlers stays, and the
// text read back ignores unknown members and ETag.
TEST(ServeConfigTest, GoldenJSON) {
  ServeConfig c;
  c.TCP.emplace()[80] = TCPPortHandler{.HTTP = true};
  c.TCP->emplace(443, TCPPortHandler{.HTTPS = true});
  WebServerConfig web;
  web.Handlers.emplace()["/"] = HTTPHandler{.Proxy = "http://127.0.0.1:3000"};
  c.Web.emplace()["node.example:443"] = web;
  // These two maps are present but hold nothing; they must be left out of the text just like maps
  // that were never set.
  c.Services.emplace();
  c.AllowFunnel.emplace();
  ServeConfig fg;
  fg.TCP.emplace()[8443] = TCPPortHandler{.TCPForward = "127.0.0.1:8443"};
  fg.Web.emplace()["node.example:8443"] = WebServerConfig();
  c.Foreground.emplace()["0123456789abcdef"] = fg;
  c.ETag = "not-written";
  const std::string want =
      R"({"TCP":{"443":{"HTTPS":true},"80":{"HTTP":true}},)"
      R"("Web":{"node.example:443":{"Handlers":{"/":{"Proxy":"http://127.0.0.1:3000"}}}},)"
      R"("Foreground":{"0123456789abcdef":{"TCP":{"8443":{"TCPForward":"127.0.0.1:8443"}},)"
      R"("Web":{"node.example:8443":{"Handlers":null}}}}})";
  // "443" comes before "80" because '4' sorts before '8'; numeric order would put 80 first.
  EXPECT_EQ(*wire::Marshal(c), want);

  ServeConfig empty;
  empty.TCP.emplace();
  empty.Web.emplace();
  empty.Foreground.emplace();
  EXPECT_EQ(*wire::Marshal(empty), "{}");

  ServeConfig back;
  // substr(1) drops the opening brace of want, so its members follow the extra ones inside a
  // single object.
  ASSERT_FALSE(wire::Unmarshal(R"({"Unknown":{"x":[1,2]},"ETag":"abc",)" + want.substr(1), &back));
  EXPECT_EQ(back.ETag, "");
  EXPECT_EQ(*wire::Marshal(back), want);
}

// A configuration with a single TCP port, used as a foreground entry; callers add further ports or
// web entries to the result.
ServeConfig FgConfig(uint16_t port, TCPPortHandler h) {
  ServeConfig fg;
  fg.TCP.emplace()[port] = std::move(h);
  return fg;
}

TEST(ServeConfigQueryTest, WholeConfigurationQueries) {
  EXPECT_FALSE(ServeConfigView().IsFunnelOn());
  EXPECT_FALSE(ServeConfigView().IsServingUnixAny());
  EXPECT_FALSE(ServeConfigView().HasPathHandler());

  struct Case {
    const char* name;
    const char* json;
    bool path, unix, funnel;
  };
  const Case cases[] = {
      {"empty", "{}", false, false, false},
      {"unix forward alone", R"({"TCP":{"22":{"TCPForward":"unix:"}}})", false, true, false},
      {"unix proxy in a service",
       R"({"Services":{"svc:a":{"Web":{"a.devnet.corvnet.invalid:443":{"Handlers":{"/":{"Proxy":"unix:/run/x.sock"}}}}}}})", false,
       true, false},
      {"unix forward in a service", R"({"Services":{"svc:a":{"TCP":{"5432":{"TCPForward":"unix:/s"}}}}})", false, true,
       false},
      {"path two foreground levels down",
       R"({"Foreground":{"a":{"Foreground":{"b":{"Web":{"n:443":{"Handlers":{"/":{"Path":"/srv"}}}}}}}}})", true,
       false, false},
      {"path in a service", R"({"Services":{"svc:a":{"Web":{"a:443":{"Handlers":{"/":{"Path":"/srv"}}}}}}})", true,
       false, false},
      {"proxy over TCP is not unix", R"({"Web":{"n:443":{"Handlers":{"/":{"Proxy":"http://unix:1"}}}}})", false,
       false, false},
      {"funnel only false", R"({"AllowFunnel":{"n:443":false}})", false, false, false},
      {"funnel deep in foreground", R"({"Foreground":{"a":{"Foreground":{"b":{"AllowFunnel":{"n:443":true}}}}}})",
       false, false, true},
      {"nulls everywhere",
       R"({"TCP":{"1":null},"Web":{"n:1":null,"n:2":{"Handlers":{"/":null}}},"Services":{"svc:a":null},)"
       R"("Foreground":{"a":null}})",
       false, false, false},
  };
  for (const auto& c : cases) {
    // A new view for each case, as one that already holds a configuration refuses another read.
    ServeConfigView v;
    ASSERT_FALSE(v.UnmarshalJSON(c.json)) << c.name;
    EXPECT_EQ(v.HasPathHandler(), c.path) << c.name;
    EXPECT_EQ(v.IsServingUnixAny(), c.unix) << c.name;
    EXPECT_EQ(v.IsFunnelOn(), c.funnel) << c.name;
  }
}

TEST(ServeConfigQueryTest, FindersAndFunnel) {
  ServeConfig c;
  c.TCP.emplace()[443] = TCPPortHandler{.HTTPS = true};
  c.TCP->emplace(80, TCPPortHandler{.HTTP = true});
  c.TCP->emplace(81, std::nullopt);
  c.Web.emplace()["n:443"] = WebServerConfig();
  // A false value separates the queries below: HasAllowFunnel asks only whether an entry exists,
  // IsFunnelOn and HasFunnelForTarget want true.
  c.AllowFunnel.emplace()["n:443"] = false;
  ServeConfig fg = FgConfig(443, TCPPortHandler{.TCPForward = "127.0.0.1:1"});
  fg.Web.emplace()["n:8443"] = WebServerConfig();
  c.Foreground.emplace()["s1"] = fg;
  c.Foreground->emplace("s2", std::nullopt);
  ServiceConfig svc;
  svc.TCP.emplace()[9000] = TCPPortHandler{.TCPForward = "127.0.0.1:9000"};
  svc.Web.emplace()["svc.devnet.corvnet.invalid:443"] = WebServerConfig();
  c.Services.emplace()["svc:a"] = svc;
  const ServeConfigView v(c);

  // The foreground entry wins; TCP alone answers for 80; a null entry is
  // absent.
  EXPECT_EQ(v.FindTCP(443).first.TCPForward(), "127.0.0.1:1");
  EXPECT_TRUE(v.FindForegroundTCP(443).second);
  EXPECT_TRUE(v.FindTCP(80).first.HTTP());
  EXPECT_FALSE(v.FindForegroundTCP(80).second);
  EXPECT_FALSE(v.FindTCP(81).second);
  // Services stay out of the plain finders and foreground out of theirs.
  EXPECT_FALSE(v.FindTCP(9000).second);
  EXPECT_FALSE(v.FindWeb("svc.devnet.corvnet.invalid:443").second);
  EXPECT_TRUE(v.FindServiceTCP("svc:a", 9000).second);
  // Port 443 exists in TCP and in the foreground but not in the service, so finding it here would
  // mean the lookup had strayed outside svc:a.
  EXPECT_FALSE(v.FindServiceTCP("svc:a", 443).second);
  EXPECT_FALSE(v.FindServiceTCP("svc:b", 9000).second);
  EXPECT_TRUE(v.FindServiceWeb("svc:a", "svc.devnet.corvnet.invalid:443").second);
  EXPECT_FALSE(v.FindServiceWeb("svc:a", "n:8443").second);
  EXPECT_TRUE(v.FindWeb("n:8443").second);
  EXPECT_TRUE(v.FindWeb("n:443").second);
  EXPECT_FALSE(v.FindWeb("n:1").second);

  EXPECT_TRUE(v.HasAllowFunnel());
  EXPECT_FALSE(v.IsFunnelOn());
  EXPECT_FALSE(v.HasFunnelForTarget("n:443"));
  ServeConfig on;
  // Indexing creates a null "s", and the emplace() after it turns that into an empty configuration
  // whose AllowFunnel can be set.
  on.Foreground.emplace()["s"].emplace().AllowFunnel.emplace()["n:443"] = true;
  EXPECT_TRUE(ServeConfigView(on).HasAllowFunnel());
  EXPECT_TRUE(ServeConfigView(on).HasFunnelForTarget("n:443"));
  EXPECT_FALSE(ServeConfigView(ServeConfig()).HasAllowFunnel());
}

TEST(ServeConfigQueryTest, VisitorsWalkInOrderAndStopAtOnce) {
  ServeConfig c;
  c.TCP.emplace()[443] = TCPPortHandler{.HTTPS = true};
  c.TCP->emplace(80, TCPPortHandler{.HTTP = true});
  c.TCP->emplace(81, std::nullopt);
  c.Web.emplace()["a:1"] = WebServerConfig();
  ServeConfig fg = FgConfig(443, TCPPortHandler{.TCPForward = "x:1"});
  fg.TCP->emplace(444, TCPPortHandler{.TCPForward = "x:2"});
  fg.Web.emplace()["b:1"] = WebServerConfig();
  c.Foreground.emplace()["s"] = fg;
  ServiceConfig svc;
  svc.TCP.emplace()[9000] = TCPPortHandler{.HTTP = true};
  svc.Web.emplace()["c:1"] = WebServerConfig();
  svc.Web->emplace("d:1", std::nullopt);
  c.Services.emplace()["svc:a"] = svc;
  const ServeConfigView v(c);

  std::vector<int> ports;
  v.TCPs([&](uint16_t p, const TCPPortHandlerView&) {
    ports.push_back(p);
    return true;
  });
  // Own ports come first in ascending order, without the null 81, then the foreground's. 443
  // appears twice because the walk does not merge duplicates.
  EXPECT_EQ(ports, (std::vector<int>{80, 443, 443, 444}));
  // Stops 1 and 2 fall within the node's own TCP and stop 3 in the foreground. Ending only the
  // current map would go on into the foreground and visit one port too many.
  for (size_t stop = 1; stop <= 3; stop++) {
    ports.clear();
    v.TCPs([&](uint16_t p, const TCPPortHandlerView&) {
      ports.push_back(p);
      return ports.size() < stop;
    });
    EXPECT_EQ(ports.size(), stop);
  }

  std::vector<std::string> webs;
  v.Webs([&](const HostPort& hp, const WebServerConfigView&) {
    webs.push_back(hp.str());
    return true;
  });
  EXPECT_EQ(webs, (std::vector<std::string>{"a:1", "b:1", "c:1"}));
  webs.clear();
  // Returning false at "b:1", in the foreground, must also keep the walk from reaching the
  // service's "c:1".
  v.Webs([&](const HostPort& hp, const WebServerConfigView&) {
    webs.push_back(hp.str());
    return webs.size() < 2;
  });
  EXPECT_EQ(webs, (std::vector<std::string>{"a:1", "b:1"}));
}

TEST(ServeConfigQueryTest, ServicePortRange) {
  auto ranges = [](ServiceConfig s) {
    std::vector<std::string> out;
    for (const auto& r : ServiceConfigView(std::move(s)).ServicePortRange()) out.push_back(r.String());
    return out;
  };
  ServiceConfig s;
  s.TCP.emplace();
  // 80, 81 and 82 are neighbours and join, 443 stands alone and 0 is dropped, whatever the order
  // of insertion.
  for (uint16_t p : {443, 80, 81, 82, 0}) (*s.TCP)[p] = TCPPortHandler{.HTTP = true};
  EXPECT_EQ(ranges(s), (std::vector<std::string>{"tcp:80-82", "tcp:443"}));
  ServiceConfig tun;
  tun.Tun = true;
  EXPECT_EQ(ranges(tun), (std::vector<std::string>{"*"}));
  EXPECT_TRUE(ranges(ServiceConfig()).empty());
  ServiceConfig zero;
  zero.TCP.emplace()[0] = TCPPortHandler{.HTTP = true};
  EXPECT_TRUE(ranges(zero).empty());
  // 65535 is the largest uint16_t, so joining ports must not depend on a 16-bit successor, which
  // would wrap to 0. Its handler is null, yet the port still counts towards the range.
  ServiceConfig edge;
  edge.TCP.emplace()[65535] = std::nullopt;
  edge.TCP->emplace(65534, TCPPortHandler{});
  edge.TCP->emplace(1, TCPPortHandler{});
  EXPECT_EQ(ranges(edge), (std::vector<std::string>{"tcp:1", "tcp:65534-65535"}));
}

}  // namespace
}  // namespace halvern::ipn
