// The relay client through tinyproxy with BasicAuth, plainly and behind
// TLS (socat in front). The proxy hooks are process-wide and set once; they
// name no proxy outside these tests.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "devnet/zuzu/zuzutest/zuzutest.h"
#include "feature/feature.h"
#include "net/netio/socket.h"
#include "net/netio/system_resolver.h"
#include "net/qvhttpproxy/qvhttpproxy.h"
#include "net/tlsconn/tlstest/tlstest.h"
#include "platform/nstest/nstest.h"
#include "zuzu/zuzuhttp/client.h"

namespace halvern::zuzuhttp {
namespace {

std::optional<httpclient::URL> proxy_url;  // the proxy every request takes while set

// The HTTPS proxy's certificate, signed by a root that stands in for the
// system's (SSL_CERT_FILE, set before anything loads the system roots).
class ProxyCerts : public ::testing::Environment {
 public:
  void SetUp() override {
    auto d = tlstest::CertDir::Create();
    ASSERT_TRUE(d.ok());
    dir = std::move(*d);
    ASSERT_FALSE(dir->Make("root", {.subject = "/CN=Proxy Test Root", .ca = true}));
    ASSERT_FALSE(dir->Make("proxy", {.subject = "/CN=proxy.test", .dns_names = {"proxy.test"}}, "root"));
    ASSERT_FALSE(::mkdir((dir->dir() + "/none").c_str(), 0700));
    ::setenv("SSL_CERT_FILE", dir->Cert("root").c_str(), 1);
    ::setenv("SSL_CERT_DIR", (dir->dir() + "/none").c_str(), 1);
  }
  void TearDown() override { dir.reset(); }
  std::unique_ptr<tlstest::CertDir> dir;
};
ProxyCerts* const proxy_certs = static_cast<ProxyCerts*>(::testing::AddGlobalTestEnvironment(new ProxyCerts));

// Answers the proxy's name; any other lookup fails.
class ProxyNameResolver final : public netio::SystemResolver {
 public:
  Result<std::vector<netip::Addr>> LookupNetIP(const Context&, const std::string& host) override {
    if (host == "proxy.test") return std::vector<netip::Addr>{netip::MustParseAddr("127.0.0.1")};
    return Errorf("lookup %s: no such host", host);
  }
};

// Readiness: a server accepts once it is up; bounded.
bool Accepting(uint16_t port) {
  for (int i = 0; i < 500; i++) {
    if (netio::DialTCP(Background(), netip::AddrPort(netip::MustParseAddr("127.0.0.1"), port)).ok()) return true;
    usleep(10000);
  }
  return false;
}

class ProxyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    feature::HookProxyFromEnvironment.Set(
        [](const httpclient::Request&) -> Result<std::optional<httpclient::URL>> { return proxy_url; });
    feature::HookProxyGetAuthHeader.Set(qvhttpproxy::GetAuthHeader);
  }

  void SetUp() override {
    const std::string why = nstest::Unavailable({"tinyproxy", "socat"});
    if (!why.empty()) GTEST_SKIP() << why;
    auto relay = devzuzu::TestRelay::Start("127.0.0.1");
    ASSERT_TRUE(relay.ok()) << relay.error().Message();
    relay_ = std::move(*relay);
    auto dir = tlstest::CertDir::Create();
    ASSERT_TRUE(dir.ok());
    dir_ = std::move(*dir);

    proxy_port_ = nstest::FreeLoopbackPort();
    ASSERT_NE(proxy_port_, 0);
    const std::string conf = dir_->dir() + "/tinyproxy.conf";
    FILE* f = fopen(conf.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fprintf(f, "Port %d\nListen 127.0.0.1\nTimeout 30\nMaxClients 8\nAllow 127.0.0.1\nBasicAuth relayuser s3cret\n"
               "ConnectPort %d\n", proxy_port_, relay_->service->TLSAddr().port());
    fclose(f);
    auto proc = nstest::Process::Start({"tinyproxy", "-d", "-c", conf}, {.stdout_path = dir_->dir() + "/log"});
    ASSERT_TRUE(proc.ok()) << proc.error().Message();
    proxy_ = std::move(*proc);
    ASSERT_TRUE(Accepting(proxy_port_)) << "tinyproxy did not start";
  }

  void TearDown() override { proxy_url.reset(); }

  // TLS termination in front of the proxy; its port.
  uint16_t StartTLSFront() {
    const uint16_t port = nstest::FreeLoopbackPort();
    const tlstest::CertDir& certs = *proxy_certs->dir;
    auto proc = nstest::Process::Start(
        {"socat",
         Sprintf("OPENSSL-LISTEN:%d,bind=127.0.0.1,reuseaddr,fork,verify=0,cert=%s,key=%s", port,
                 certs.Cert("proxy"), certs.Key("proxy")),
         Sprintf("TCP:127.0.0.1:%d", proxy_port_)},
        {.stdout_path = dir_->dir() + "/socat.log"});
    EXPECT_TRUE(proc.ok()) << proc.error().Message();
    if (!proc.ok()) return 0;
    tls_front_ = std::move(*proc);
    EXPECT_TRUE(Accepting(port)) << "socat did not start";
    return port;
  }

  std::unique_ptr<Client> NewClient(const std::string& proxy, key::NodePrivate priv = key::NewNode()) {
    proxy_url = *httpclient::ParseURL(proxy);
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
    auto c = Client::NewRegionClient(priv, {}, netmon::Monitor::NewStatic(), [r] { return r; });
    c->Resolver = std::make_shared<ProxyNameResolver>();
    return c;
  }

  std::unique_ptr<devzuzu::TestRelay> relay_;
  std::unique_ptr<tlstest::CertDir> dir_;
  uint16_t proxy_port_ = 0;
  nstest::Process proxy_;
  nstest::Process tls_front_;
};

TEST_F(ProxyTest, ConnectsWithBasicAuth) {
  auto c = NewClient(Sprintf("http://relayuser:s3cret@127.0.0.1:%d", proxy_port_));
  ASSERT_FALSE(c->Connect(Background()));
  EXPECT_EQ(c->ServerPublicKey(), relay_->key.Public());
}

TEST_F(ProxyTest, RefusedWithoutCredentials) {
  auto c = NewClient(Sprintf("http://127.0.0.1:%d", proxy_port_));
  Error err = c->Connect(Background());
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("invalid response status from HTTP proxy"), std::string::npos) << err.Message();
  EXPECT_NE(err.Message().find("407"), std::string::npos) << err.Message();
}

TEST_F(ProxyTest, RelayTrafficThroughAnHTTPSProxy) {
  const uint16_t port = StartTLSFront();
  ASSERT_NE(port, 0);
  const std::string proxy = Sprintf("https://relayuser:s3cret@proxy.test:%d", port);
  const key::NodePrivate ka = key::NewNode(), kb = key::NewNode();
  auto a = NewClient(proxy, ka), b = NewClient(proxy, kb);
  ASSERT_FALSE(b->Connect(Background()));
  ASSERT_FALSE(a->Send(kb.Public(), std::vector<uint8_t>{'h', 'i'}));
  for (;;) {
    Client::Received r = b->RecvDetail();
    ASSERT_FALSE(r.err) << r.err.Message();
    if (auto* p = std::get_if<zuzu::ReceivedPacket>(&r.msg)) {
      EXPECT_EQ(p->source, ka.Public());
      EXPECT_EQ(std::string(p->data.begin(), p->data.end()), "hi");
      break;
    }
  }
}

TEST_F(ProxyTest, HTTPSProxyMustProveItsName) {
  const uint16_t port = StartTLSFront();
  ASSERT_NE(port, 0);
  // Reached by address, the proxy's certificate (for proxy.test) does not fit.
  auto c = NewClient(Sprintf("https://relayuser:s3cret@127.0.0.1:%d", port));
  Error err = c->Connect(Background());
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("x509: certificate is valid for proxy.test, not 127.0.0.1"), std::string::npos)
      << err.Message();
}

}  // namespace
}  // namespace halvern::zuzuhttp
