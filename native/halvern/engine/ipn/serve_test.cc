#include "ipn/serve.h"

#include <string>

#include <gtest/gtest.h>

namespace halvern::ipn {
namespace {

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
  EXPECT_EQ(*wire::Marshal(WebServerConfig()), R"({"Handlers":null})");
  EXPECT_EQ(*wire::Marshal(ServeConfig()), "{}");

  ServeConfig back;
  ASSERT_FALSE(wire::Unmarshal(R"({"ETag":"x","tcp":{"443":{"https":true}}})", &back));
  EXPECT_EQ(back.ETag, "");
  EXPECT_TRUE((*back.TCP)[443]->HTTPS);
  ASSERT_FALSE(wire::Unmarshal(j, &back));
  ServeConfig want = c;
  want.ETag.clear();
  EXPECT_TRUE(wire::DeepEqual(back, want));
  EXPECT_TRUE(wire::Unmarshal(R"({"TCP":{"65536":{}}})", &back));
}

// Copies are deep: through null entries, services and two levels of
// foreground configurations.
TEST(ServeConfigTest, CopySharesNothing) {
  ServeConfig src = SampleServeConfig();
  ServeConfig inner = SampleServeConfig();
  inner.Foreground.emplace()["session-2"] = SampleServeConfig();
  src.Foreground.emplace()["session-1"] = inner;
  src.Foreground->emplace("gone", std::nullopt);

  ServeConfig copy = wire::Clone(src);
  ASSERT_TRUE(wire::DeepEqual(copy, src));
  EXPECT_FALSE((*copy.Web)["null.example:443"].has_value());
  EXPECT_FALSE((*copy.Foreground)["gone"].has_value());

  (*(*copy.Web)["node.example:443"]->Handlers)["/"]->Proxy = "changed";
  (*copy.Services)["svc:web"]->TCP->at(80)->HTTP = false;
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
  EXPECT_FALSE(v.TCP().Get(8080).Valid());
  const WebServerConfigView web = v.Web().Get("node.example:443");
  EXPECT_EQ(web.Handlers().Get("/").Proxy(), "http://127.0.0.1:3000");
  EXPECT_EQ(web.Handlers().Get("/").AcceptAppCaps().Len(), 1u);
  const auto [gone, present] = web.Handlers().GetOk("/gone");
  EXPECT_TRUE(present);
  EXPECT_FALSE(gone.Valid());
  EXPECT_TRUE(v.Services().Get("svc:web").TCP().Get(80).HTTP());
  EXPECT_TRUE(v.AllowFunnel().Get("node.example:443"));
  EXPECT_EQ(v.Foreground().Get("s").TCP().Len(), 2u);
  EXPECT_EQ(v.ETag(), "etag-1");
  size_t n = 0;
  v.Web().All([&](const HostPort&, const WebServerConfigView& w) { n += w.Valid(); });
  EXPECT_EQ(n, 1u);

  ServeConfigView fresh;
  ASSERT_FALSE(fresh.UnmarshalJSON(*v.MarshalJSON()));
  EXPECT_EQ(fresh.TCP().Get(443).HTTPS(), true);
  EXPECT_EQ(fresh.UnmarshalJSON("{}").Message(), "already initialized");
  TCPPortHandlerView h;
  ASSERT_FALSE(h.UnmarshalJSON(""));
  EXPECT_FALSE(h.Valid());
  ASSERT_FALSE(h.UnmarshalJSON(R"({"TerminateTLS":"a.example"})"));
  EXPECT_EQ(h.TerminateTLS(), "a.example");
  EXPECT_EQ(*h.MarshalJSON(), R"({"TerminateTLS":"a.example"})");
}

}  // namespace
}  // namespace halvern::ipn
