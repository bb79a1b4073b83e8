// The relay client through tinyproxy with BasicAuth. A program of its own:
// the proxy hooks are process-wide and set once.
#include <gtest/gtest.h>
#include <unistd.h>

#include "devnet/zuzu/zuzutest/zuzutest.h"
#include "feature/feature.h"
#include "net/netio/socket.h"
#include "net/qvhttpproxy/qvhttpproxy.h"
#include "net/tlsconn/tlstest/tlstest.h"
#include "platform/nstest/nstest.h"
#include "zuzu/zuzuhttp/client.h"

namespace halvern::zuzuhttp {
namespace {

httpclient::URL proxy_url;  // the proxy every request takes

class ProxyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    feature::HookProxyFromEnvironment.Set(
        [](const httpclient::Request&) -> Result<std::optional<httpclient::URL>> { return {proxy_url}; });
    feature::HookProxyGetAuthHeader.Set(qvhttpproxy::GetAuthHeader);
  }

  void SetUp() override {
    const std::string why = nstest::Unavailable({"tinyproxy"});
    if (!why.empty()) GTEST_SKIP() << why;
    auto relay = devzuzu::TestRelay::Start("127.0.0.1");
    ASSERT_TRUE(relay.ok()) << relay.error().Message();
    relay_ = std::move(*relay);
    auto dir = tlstest::CertDir::Create();
    ASSERT_TRUE(dir.ok());
    dir_ = std::move(*dir);

    // A free port for the proxy: taken, then handed over.
    uint16_t port;
    {
      auto l = netio::ListenTCP(netip::MustParseAddrPort("127.0.0.1:0"));
      ASSERT_TRUE(l.ok());
      port = (*l)->LocalAddr().ip.port();
    }
    proxy_addr_ = netip::AddrPort(netip::MustParseAddr("127.0.0.1"), port);
    const std::string conf = dir_->dir() + "/tinyproxy.conf";
    FILE* f = fopen(conf.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fprintf(f, "Port %d\nListen 127.0.0.1\nTimeout 30\nMaxClients 8\nAllow 127.0.0.1\nBasicAuth relayuser s3cret\n"
               "ConnectPort %d\n", port, relay_->service->TLSAddr().port());
    fclose(f);
    auto proc = nstest::Process::Start({"tinyproxy", "-d", "-c", conf}, {.stdout_path = dir_->dir() + "/log"});
    ASSERT_TRUE(proc.ok()) << proc.error().Message();
    proxy_ = std::move(*proc);
    // Readiness: the proxy accepts once it is up; bounded.
    bool up = false;
    for (int i = 0; i < 500 && !up; i++) {
      up = netio::DialTCP(Background(), proxy_addr_).ok();
      if (!up) usleep(10000);
    }
    ASSERT_TRUE(up) << "tinyproxy did not start";
  }

  std::unique_ptr<Client> NewClient(const std::string& userinfo) {
    proxy_url = *httpclient::ParseURL(Sprintf("http://%s127.0.0.1:%d", userinfo, proxy_addr_.port()));
    corvcfg::ZUZUNode n;
    n.Name = "n1";
    n.RegionID = corvcfg::ZUZURegionID(1);
    // The proxy resolves the host name; an address keeps that local.
    n.HostName = "127.0.0.1";
    n.IPv4 = "127.0.0.1";
    n.IPv6 = "none";
    n.ZUZUPort = relay_->service->TLSAddr().port();
    n.CertName = relay_->tls.cert_name;
    corvcfg::ZUZURegion r;
    r.RegionID = n.RegionID;
    r.RegionCode = "test";
    r.Nodes.emplace().emplace_back(n);
    return Client::NewRegionClient(key::NewNode(), {}, netmon::Monitor::NewStatic(), [r] { return r; });
  }

  std::unique_ptr<devzuzu::TestRelay> relay_;
  std::unique_ptr<tlstest::CertDir> dir_;
  netip::AddrPort proxy_addr_;
  nstest::Process proxy_;
};

TEST_F(ProxyTest, ConnectsWithBasicAuth) {
  auto c = NewClient("relayuser:s3cret@");
  ASSERT_FALSE(c->Connect(Background()));
  EXPECT_EQ(c->ServerPublicKey(), relay_->key.Public());
}

TEST_F(ProxyTest, RefusedWithoutCredentials) {
  auto c = NewClient("");
  Error err = c->Connect(Background());
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("invalid response status from HTTP proxy"), std::string::npos) << err.Message();
  EXPECT_NE(err.Message().find("407"), std::string::npos) << err.Message();
}

}  // namespace
}  // namespace halvern::zuzuhttp
