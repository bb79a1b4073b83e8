/*
 * Fills the proxy hooks and then calls them through the registry, with the proxy taken from
 * environment variables.
 */
#include "feature/useproxy/useproxy.h"

#include <stdlib.h>

#include "feature/feature.h"
#include "gtest/gtest.h"

namespace halvern::useproxy {
namespace {

TEST(UseProxyTest, InitFillsTheProxyHooks) {
  // Set before the first proxy choice, which reads it.
  setenv("HTTPS_PROXY", "http://u:pw@proxy.test:3128", 1);
  unsetenv("QV_DEBUG_FAKE_PROXY_AUTH");
  Init();
  EXPECT_TRUE(feature::IsRegistered("useproxy"));

  auto [choose, ok] = feature::HookProxyFromEnvironment.GetOk();
  ASSERT_TRUE(ok);
  Result<std::optional<httpclient::URL>> p = choose(*httpclient::NewRequest(Background(), "GET", "https://a.com/"));
  // Both levels matter: the choice succeeded, and it named a proxy.
  ASSERT_TRUE(p.ok() && *p);
  EXPECT_EQ((*p)->host, "proxy.test:3128");
  EXPECT_EQ(*feature::HookProxyGetAuthHeader.GetOrNil()(**p), httpclient::BasicAuth("u", "pw"));

  httpclient::Transport t;
  feature::HookProxySetTransportGetProxyConnectHeader.GetOrNil()(t);
  EXPECT_TRUE(t.get_proxy_connect_header && t.on_proxy_connect_response);

  feature::HookProxySetSelfProxy.GetOrNil()({"http://u:pw@proxy.test:3128"});
  // Once the proxy's address is declared to be our own, the same request must go direct.
  EXPECT_FALSE(*choose(*httpclient::NewRequest(Background(), "GET", "https://a.com/")));
  EXPECT_TRUE(feature::HookProxyInvalidateCache.IsSet());
}

}  // namespace
}  // namespace halvern::useproxy
