#include "net/qvhttpproxy/qvhttpproxy.h"

#include <stdlib.h>

#include <mutex>

#include "gtest/gtest.h"
#include "net/qvhttpproxy/envproxy.h"

namespace halvern::qvhttpproxy {
namespace {

httpclient::URL MustURL(std::string_view s) {
  Result<httpclient::URL> u = httpclient::ParseURL(s);
  EXPECT_TRUE(u.ok()) << s;
  return *u;
}

// The proxy chosen for a URL as text: "" for none, "error" for an error.
std::string Choose(const EnvChooser& c, std::string_view url) {
  Result<std::optional<httpclient::URL>> p = c.ForURL(MustURL(url));
  if (!p.ok()) return "error";
  return *p ? (*p)->String() : "";
}

TEST(EnvChooserTest, SchemesAndNoProxy) {
  EnvChooser c(EnvConfig{"httpproxy:8080", "https://secure:3129",
                         " Example.COM, .sub.org,10.0.0.0/8, 192.168.1.1, [fd00::1]:8443, host.net:81,*.star.io",
                         false});
  struct {
    const char* url;
    const char* want;
  } cases[] = {
      {"http://a.com/", "http://httpproxy:8080"},
      {"https://a.com/", "https://secure:3129"},
      {"ftp://a.com/", ""},
      // Loopback is never proxied.
      {"http://localhost:80/", ""},
      {"http://127.0.0.2/", ""},
      {"https://[::1]/", ""},
      // Host names: the host and its subdomains; a leading "." or "*." only subdomains.
      {"http://example.com/", ""},
      {"http://www.EXAMPLE.com/", ""},
      {"http://notexample.com/", "http://httpproxy:8080"},
      {"http://sub.org/", "http://httpproxy:8080"},
      {"http://x.sub.org/", ""},
      {"http://star.io/", "http://httpproxy:8080"},
      {"http://a.star.io/", ""},
      // Addresses and prefixes.
      {"http://10.1.2.3/", ""},
      {"http://11.1.2.3/", "http://httpproxy:8080"},
      {"http://192.168.1.1:8080/", ""},
      // With a port, only that port; the scheme's default port counts.
      {"https://[fd00::1]:8443/", ""},
      {"https://[fd00::1]/", "https://secure:3129"},
      {"http://host.net:81/", ""},
      {"http://host.net/", "http://httpproxy:8080"},
  };
  for (const auto& tc : cases) EXPECT_EQ(Choose(c, tc.url), tc.want) << tc.url;

  EXPECT_EQ(Choose(EnvChooser(EnvConfig{"p:1", "p:2", "a.com,*", false}), "http://b.com/"), "");
  EXPECT_EQ(Choose(EnvChooser(EnvConfig{"", "p:2", "", false}), "http://b.com/"), "");
}

TEST(EnvChooserTest, CGIRefusesHTTPProxyOnly) {
  EnvChooser c(EnvConfig{"p:1", "p:2", "", true});
  EXPECT_EQ(Choose(c, "http://a.com/"), "error");
  EXPECT_EQ(Choose(c, "https://a.com/"), "http://p:2");
  EXPECT_EQ(Choose(EnvChooser(EnvConfig{"", "p:2", "", true}), "http://a.com/"), "");
}

TEST(EnvChooserTest, UnusableSettingIsAnErrorForItsScheme) {
  EnvChooser c(EnvConfig{"http://[bad", "", "", false});
  EXPECT_EQ(Choose(c, "http://a.com/"), "error");
  EXPECT_EQ(Choose(c, "https://a.com/"), "");
}

TEST(EnvChooserTest, BothLetterCasesUpperFirst) {
  const char* vars[] = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY",   "https_proxy",
                        "NO_PROXY",   "no_proxy",   "REQUEST_METHOD"};
  for (const char* v : vars) unsetenv(v);
  setenv("http_proxy", "lower:1", 1);
  setenv("https_proxy", "lower:2", 1);
  setenv("HTTPS_PROXY", "upper:2", 1);
  setenv("no_proxy", "a.com", 1);
  EnvConfig c = ConfigFromEnvironment();
  EXPECT_EQ(c.http_proxy, "lower:1");
  EXPECT_EQ(c.https_proxy, "upper:2");
  EXPECT_EQ(c.no_proxy, "a.com");
  EXPECT_FALSE(c.cgi);
  setenv("REQUEST_METHOD", "GET", 1);
  EXPECT_TRUE(ConfigFromEnvironment().cgi);
  for (const char* v : vars) unsetenv(v);
}

// The package's state is process-wide: each test sets the environment,
// resets the state and captures the log.
class QVHTTPProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy",
                          "REQUEST_METHOD", "QV_DEBUG_FAKE_PROXY_AUTH"}) {
      unsetenv(v);
    }
    qvhttpproxy_internal::ResetForTest();
    {
      std::lock_guard l(mu_);
      lines_.clear();
    }
    SetLogf(logger::FromLines([this](std::string_view line) {
      std::lock_guard l(mu_);
      lines_.emplace_back(line);
    }));
  }
  void TearDown() override { SetLogf(logger::Discard); }

  std::vector<std::string> Lines() {
    std::lock_guard l(mu_);
    return lines_;
  }

  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(QVHTTPProxyTest, SetSelfProxyNormalisesLoopback) {
  struct {
    const char* env;
    std::vector<std::string> self;
    bool dropped;
  } cases[] = {
      {"127.0.0.1:3128", {"[::1]:3128"}, true},
      {"127.0.0.1:3128", {"localhost:3128"}, true},
      {"localhost:3128", {"127.0.0.1:3128"}, true},
      {"127.0.0.1:3128", {"127.0.0.1:3129"}, false},
      // Not "host:port": only an identical text matches.
      {"http://127.0.0.1:3128", {"127.0.0.1:3128"}, false},
      {"http://127.0.0.1:3128", {"http://127.0.0.1:3128"}, true},
      {"proxyhost", {"proxyhost:80"}, false},
      {"proxyhost", {"other", "proxyhost"}, true},
  };
  for (const auto& tc : cases) {
    SetUp();
    setenv("HTTPS_PROXY", tc.env, 1);
    SetSelfProxy(tc.self);
    Result<std::optional<httpclient::URL>> p =
        ProxyFromEnvironment(*httpclient::NewRequest(Background(), "GET", "https://a.com/"));
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(!p->has_value(), tc.dropped) << tc.env;
    bool logged =
        !Lines().empty() && Lines()[0].rfind("qvhttpproxy: skipping HTTPS_PROXY pointing to self: \"", 0) == 0;
    EXPECT_EQ(logged, tc.dropped) << tc.env;
  }
}

TEST_F(QVHTTPProxyTest, EachProxyAnnouncedOnceWithPasswordMasked) {
  setenv("HTTP_PROXY", "http://user:s3cret@proxy:8080", 1);
  for (const char* url : {"http://a.com/x", "http://b.com/y"}) {
    Result<std::optional<httpclient::URL>> p = ProxyFromEnvironment(*httpclient::NewRequest(Background(), "GET", url));
    ASSERT_TRUE(p.ok() && *p);
    EXPECT_EQ((*p)->password, "s3cret");
  }
  ASSERT_EQ(Lines().size(), 1u);
  EXPECT_EQ(Lines()[0], "qvhttpproxy: using proxy \"http://user:xxxxx@proxy:8080\" for URL: \"http://a.com/x\"");

  setenv("REQUEST_METHOD", "GET", 1);
  qvhttpproxy_internal::ResetForTest();
  EXPECT_FALSE(ProxyFromEnvironment(*httpclient::NewRequest(Background(), "GET", "http://a.com/")).ok());
}

TEST_F(QVHTTPProxyTest, AuthHeaderAndConnectHooks) {
  struct {
    const char* proxy;
    const char* fake;
    std::string want;
  } cases[] = {
      {"http://user:pw@p:1", "", httpclient::BasicAuth("user", "pw")},
      {"http://user:@p:1", "", httpclient::BasicAuth("user", "")},
      {"http://user@p:1", "", ""},
      {"http://p:1", "", ""},
      {"http://user:pw@p:1", "Fake xyz", "Fake xyz"},
  };
  httpclient::Transport t;
  SetTransportGetProxyConnectHeader(t);
  for (const auto& tc : cases) {
    setenv("QV_DEBUG_FAKE_PROXY_AUTH", tc.fake, 1);
    EXPECT_EQ(*GetAuthHeader(MustURL(tc.proxy)), tc.want) << tc.proxy;
    Result<httpapi::Header> h = t.get_proxy_connect_header(Background(), MustURL(tc.proxy), "target:443");
    ASSERT_TRUE(h.ok());
    EXPECT_EQ(h->Get("Proxy-Authorization"), tc.want) << tc.proxy;
    EXPECT_EQ(h->Has("Proxy-Authorization"), !tc.want.empty()) << tc.proxy;
  }
  unsetenv("QV_DEBUG_FAKE_PROXY_AUTH");

  httpclient::Request connect;
  connect.method = "CONNECT";
  connect.url.host = "target:443";
  connect.header.Set("Proxy-Authorization", httpclient::BasicAuth("user", "s3cret"));
  httpclient::Response res;
  res.status = "200 Connection established";
  EXPECT_FALSE(t.on_proxy_connect_response(Background(), MustURL("http://user:s3cret@p:1"), connect, res));
  ASSERT_EQ(Lines().size(), 1u);
  const std::string line = Lines()[0];
  EXPECT_EQ(line.rfind("qvhttpproxy: ", 0), 0u) << line;
  EXPECT_NE(line.find("user:xxxxx@p:1"), std::string::npos) << line;
  EXPECT_NE(line.find("target:443"), std::string::npos) << line;
  EXPECT_NE(line.find(std::to_string(connect.header.Get("Proxy-Authorization").size()) + " bytes"), std::string::npos)
      << line;
  EXPECT_NE(line.find("200 Connection established"), std::string::npos) << line;
  EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
  EXPECT_EQ(line.find(httpclient::BasicAuth("user", "s3cret").substr(6)), std::string::npos) << line;
}

}  // namespace
}  // namespace halvern::qvhttpproxy
