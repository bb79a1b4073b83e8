// Certificates for a node's own name from Debian's pebble. DNS-01: the node
// asks the in-process coordination server to publish the TXT record (SetDNS
// over Noise), the server hands it to pebble-challtestsrv, and pebble
// resolves it there. TLS-ALPN-01: pebble connects to a loopback port whose
// connections reach the node's serve TLS handler as Revira's ingress would
// hand them over.
//
//   node --SetDNS--> devnet control --set-txt--> challtestsrv (DNS)
//     \--ACME--> pebble --TXT lookup--> challtestsrv
//                   \--TLS (acme-tls/1)--> loopback front --> serve handler
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "base/mutex.h"
#include "devnet/control/client_test_util.h"
#include "devnet/control/policy.h"
#include "devnet/zuzu/zuzutest/zuzutest.h"
#include "feature/acme/acme_test_util.h"
#include "feature/acme/extension.h"
#include "gtest/gtest.h"
#include "ipn/funnel_conn.h"
#include "ipn/ipnlocal/serve_glue.h"
#include "ipn/serve.h"
#include "net/acme/pebble_test_util.h"
#include "net/httpclient/message.h"
#include "platform/nstest/nstest.h"
#include "qvnet/qvnet.h"
#include "runtime/task.h"

namespace halvern::qvnet {
namespace {

namespace fs = std::filesystem;

constexpr auto kCertWait = 60 * kSecond;

int CertTestMode(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

// GET /localapi/v0/<path>: (status, body).
std::pair<int, std::string> CertTestGet(local::Client& lc, const std::string& path) {
  auto [ctx, cancel] = WithTimeout(Background(), kCertWait);
  Result<httpclient::Request> req =
      httpclient::NewRequest(ctx, "GET", "http://local-corvaned.sock/localapi/v0/" + path);
  if (!req.ok()) return {0, req.error().Message()};
  Result<httpclient::Response> res = lc.DoLocalRequest(std::move(*req));
  if (!res.ok()) {
    cancel();
    return {0, res.error().Message()};
  }
  Result<std::string> body = httpclient::ReadAll(*res->body, 1 << 20);
  cancel();
  return {res->status_code, body.ok() ? *body : body.error().Message()};
}

class CertPebbleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "/certpebble-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    if (access("/usr/bin/pebble-challtestsrv", X_OK) != 0) GTEST_SKIP() << "pebble-challtestsrv is not installed";

    const int dnsPort = nstest::FreeLoopbackPort(), mgmtPort = nstest::FreeLoopbackPort();
    challMgmt_ = Sprintf("http://127.0.0.1:%d", mgmtPort);
    nstest::RunOptions ro;
    ro.stdout_path = dir_ + "/challtestsrv.log";
    Result<nstest::Process> chall = nstest::Process::Start(
        {"/usr/bin/pebble-challtestsrv", "-dns01", Sprintf("127.0.0.1:%d", dnsPort), "-management",
         Sprintf("127.0.0.1:%d", mgmtPort), "-http01", "", "-https01", "", "-tlsalpn01", "", "-defaultIPv6", ""},
        ro);
    ASSERT_TRUE(chall.ok()) << chall.error().Message();
    chall_ = std::make_unique<nstest::Process>(std::move(*chall));

    // Bound before pebble starts, so that its TLS-ALPN-01 port stays ours.
    Result<std::shared_ptr<netio::Listener>> front = netio::ListenTCP(netip::MustParseAddrPort("127.0.0.1:0"));
    ASSERT_TRUE(front.ok()) << front.error().Message();
    frontLn_ = *front;
    const std::string skip = pebble_.Start(
        {.dns_server = Sprintf("127.0.0.1:%d", dnsPort), .tls_port = frontLn_->LocalAddr().ip.port()});
    if (!skip.empty()) GTEST_SKIP() << skip;
    // Trust pebble's listener, the root it issues under, and the test CA.
    std::string pebbleRoot;
    ASSERT_FALSE(nstest::Run({"curl", "-sfk", "--max-time", "10", pebble_.RootsURL()}, &pebbleRoot));
    std::ofstream(dir_ + "/roots.pem") << pebbletest::ReadFileText(pebble_.ListenerCA()) << pebbleRoot << "\n"
                                       << pebbletest::ReadFileText(ca_.RootPath());
    envknob::Setenv("QV_DEBUG_ACME_CA_ROOTS", dir_ + "/roots.pem");
    envknob::Setenv("QV_DEBUG_ACME_DIRECTORY_URL", pebble_.DirURL());

    Result<std::unique_ptr<devzuzu::TestRelay>> relay = devzuzu::TestRelay::Start("127.0.0.1");
    ASSERT_TRUE(relay.ok()) << relay.error().Message();
    relay_ = std::move(*relay);
    devcontrol::ServerOptions so;
    so.zuzu_map = *devzuzu::TestMap({devzuzu::TestRegion(*relay_)});
    Result<std::shared_ptr<const devcontrol::Policy>> pol = devcontrol::Policy::Parse(
        R"({"acls":[{"action":"accept","src":["*"],"dst":["*:*"]}],)"
        R"("nodeAttrs":[{"target":["*"],"attr":["dns-subdomain-resolve"]}]})");
    ASSERT_TRUE(pol.ok()) << pol.error().Message();
    so.policy = *pol;
    so.txt_sink = [this](const std::string& name, const std::string& value) -> Error {
      const std::string fqdn = name.ends_with('.') ? name : name + ".";
      return nstest::Run({"curl", "-sf", "-o", "/dev/null", "--max-time", "10", "-X", "POST", "--data",
                          Sprintf(R"({"host":"%s","value":"%s"})", fqdn, value), challMgmt_ + "/set-txt"});
    };
    fs::create_directories(dir_ + "/control");
    Result<devcontrol::LoopbackServer> ctl = devcontrol::LoopbackServer::Start(dir_ + "/control", std::move(so));
    ASSERT_TRUE(ctl.ok()) << ctl.error().Message();
    ctl_ = std::move(*ctl);

    node_ = std::make_unique<Server>();
    node_->Dir = dir_ + "/node";
    node_->ControlURL = ctl_.url;
    node_->DisableLogtail = true;
    node_->Hostname = "certnode";
    node_->extra_root_cas = relay_->tls.ca_pem;
    node_->Logf = logger::Discard;
    node_->UserLogf = logger::Discard;
    Result<devcontrol::NewAuthKey> k = ctl_.server->CreateAuthKey("alice@devnet", {.Preauthorized = true});
    ASSERT_TRUE(k.ok());
    node_->AuthKey = k->Key;
    auto [ctx, cancel] = WithTimeout(Background(), kCertWait);
    Result<ipnstate::Status> up = node_->Up(ctx);
    cancel();
    ASSERT_TRUE(up.ok()) << up.error().Message();
    ASSERT_TRUE(up->CertDomains && !up->CertDomains->empty());
    name_ = (*up->CertDomains)[0];
    Result<local::Client*> lc = node_->LocalClient();
    ASSERT_TRUE(lc.ok());
    lc_ = *lc;
  }
  void TearDown() override {
    if (frontLn_) (void)frontLn_->Close();
    front_.Join();
    {
      // A client that never hangs up must not hold the test.
      MutexLock l(frontMu_);
      for (auto& c : frontOpen_) (void)c->Close();
    }
    frontConns_.Wait();
    if (node_) (void)node_->Close();
    ctl_.Stop();
    relay_.reset();
    envknob::Setenv("QV_DEBUG_ACME_DIRECTORY_URL", "");
    envknob::Setenv("QV_DEBUG_ACME_CA_ROOTS", "");
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  int64_t DNS01Orders() { return acme::counters().dns01Start->Value(); }
  int64_t TLSALPN01Orders() { return acme::counters().tlsALPN01Start->Value(); }

  // POSTs a JSON body to challtestsrv's management interface.
  Error ChallSet(const std::string& path, const std::string& body) {
    return nstest::Run({"curl", "-sf", "-o", "/dev/null", "--max-time", "10", "-X", "POST", "--data", body,
                        challMgmt_ + path});
  }

  // Serves the front: each connection goes to the node's serve handler as a
  // Revira ingress connection for target. The first one (pebble's
  // validation) waits until `first` has run, so that it can look at the
  // challenge while the issuance waits for pebble.
  void ServeFront(const std::string& target, std::function<void()> first) {
    std::shared_ptr<ipnlocal::LocalBackend> b = node_->backend_for_test();
    front_ = Go("cert-front", [this, b, target, first] {
      for (bool isFirst = true;; isFirst = false) {
        Result<std::shared_ptr<netio::Conn>> c = frontLn_->Accept();
        if (!c.ok()) return;
        std::shared_ptr<netio::Conn> conn = *c;
        {
          MutexLock l(frontMu_);
          frontOpen_.push_back(conn);
        }
        frontConns_.Go("cert-front-conn", [b, target, conn, run = isFirst ? first : nullptr] {
          if (run) run();
          ipnlocal::serveGlue::HandleIngressTCPConn(
              *b, {}, target, conn->RemoteAddr().ip,
              [conn, target]() -> std::pair<std::shared_ptr<ipn::FunnelConn>, bool> {
                return {std::make_shared<ipn::FunnelConn>(conn, target, conn->RemoteAddr().ip), true};
              },
              [conn] { (void)conn->Close(); });
          (void)conn->Close();
        });
      }
    });
  }
  // The certificate directory in the node's state directory.
  std::string CertsDir() {
    for (const auto& e : fs::recursive_directory_iterator(dir_ + "/node")) {
      if (e.is_directory() && e.path().filename() == "certs") return e.path().string();
    }
    return "";
  }

  std::string dir_, challMgmt_, name_;
  acmetest::TestCA ca_;
  std::unique_ptr<nstest::Process> chall_;
  pebbletest::PebbleServer pebble_;
  std::unique_ptr<devzuzu::TestRelay> relay_;
  devcontrol::LoopbackServer ctl_;
  std::unique_ptr<Server> node_;
  local::Client* lc_ = nullptr;
  std::shared_ptr<netio::Listener> frontLn_;
  Task front_;
  TaskGroup frontConns_;
  Mutex frontMu_;
  std::vector<std::shared_ptr<netio::Conn>> frontOpen_ HV_GUARDED_BY(frontMu_);
  // What the first connection's probe saw.
  std::string probeOut_ HV_GUARDED_BY(frontMu_);
  std::string probeCert_ HV_GUARDED_BY(frontMu_);
};

TEST_F(CertPebbleTest, DNS01ThroughTheCoordinationServerThenFromTheStore) {
  const int64_t before = DNS01Orders();
  auto [code, body] = CertTestGet(*lc_, "cert/" + name_ + "?type=pair");
  ASSERT_EQ(code, 200) << body;
  EXPECT_EQ(body.rfind("-----BEGIN EC PRIVATE KEY-----", 0), 0u) << body.substr(0, 40);
  const size_t keyEnd = body.find("-----END EC PRIVATE KEY-----\n");
  ASSERT_NE(keyEnd, std::string::npos);
  EXPECT_EQ(body.find("-----BEGIN CERTIFICATE-----"), keyEnd + 29);
  EXPECT_EQ(DNS01Orders(), before + 1);

  const std::string certs = CertsDir();
  ASSERT_FALSE(certs.empty());
  EXPECT_EQ(CertTestMode(certs), 0700);
  EXPECT_EQ(CertTestMode(certs + "/" + name_ + ".crt"), 0644);
  EXPECT_EQ(CertTestMode(certs + "/" + name_ + ".key"), 0600);
  EXPECT_EQ(CertTestMode(certs + "/acme-account.key.pem"), 0600);

  // From the store: no new order.
  auto [code2, cert] = CertTestGet(*lc_, "cert/" + name_);
  ASSERT_EQ(code2, 200) << cert;
  EXPECT_EQ(cert, body.substr(keyEnd + 29));
  EXPECT_EQ(DNS01Orders(), before + 1);

  // Two requests wanting more validity than a short-lived stored pair has
  // left: one order, and both get its pair.
  acmetest::TestCA::Leaf shortLived = ca_.Issue({name_}, 10);
  std::ofstream(certs + "/" + name_ + ".crt") << shortLived.cert_pem;
  std::ofstream(certs + "/" + name_ + ".key") << shortLived.key_pem;
  const int64_t mid = DNS01Orders();
  std::pair<int, std::string> r1, r2;
  std::thread t1([&] { r1 = CertTestGet(*lc_, "cert/" + name_ + "?min_validity=720h"); });
  std::thread t2([&] { r2 = CertTestGet(*lc_, "cert/" + name_ + "?min_validity=720h"); });
  t1.join();
  t2.join();
  ASSERT_EQ(r1.first, 200) << r1.second;
  ASSERT_EQ(r2.first, 200) << r2.second;
  EXPECT_EQ(r1.second, r2.second);
  EXPECT_NE(r1.second, shortLived.cert_pem);
  EXPECT_EQ(DNS01Orders(), mid + 1);
}

// A name exposed through Revira on 443 gets its first certificate through
// DNS-01 and a renewal through TLS-ALPN-01, answered by the serve TLS
// handler; while pebble waits on its validation a client offering
// "acme-tls/1" sees the challenge certificate.
TEST_F(CertPebbleTest, TLSALPN01RenewalThroughTheServeListener) {
  auto [code, first] = CertTestGet(*lc_, "cert/" + name_);
  ASSERT_EQ(code, 200) << first;

  ipn::ServeConfig sc;
  const std::string hp = name_ + ":443";
  ASSERT_FALSE(wire::Unmarshal(Sprintf(R"({"TCP":{"443":{"HTTPS":true}},"Web":{"%s":{"Handlers":{"/":{"Text":"hi"}}}},)"
                                       R"("AllowFunnel":{"%s":true}})",
                                       hp, hp),
                               &sc));
  ASSERT_FALSE(node_->backend_for_test()->SetServeConfig(sc, ""));
  ASSERT_FALSE(ChallSet("/add-a", Sprintf(R"({"host":"%s.","addresses":["127.0.0.1"]})", name_)));

  const std::string port = std::to_string(frontLn_->LocalAddr().ip.port());
  // Members, not locals: a connection task may outlive a failed test body.
  ServeFront(hp, [this, port] {
    std::string out, text;
    (void)nstest::Run({"openssl", "s_client", "-connect", "127.0.0.1:" + port, "-servername", name_, "-alpn",
                       "acme-tls/1"},
                      &out, {.timeout_seconds = 20});
    const size_t b = out.find("-----BEGIN CERTIFICATE-----");
    const size_t e = out.find("-----END CERTIFICATE-----");
    if (b != std::string::npos && e != std::string::npos) {
      std::ofstream(dir_ + "/challenge.pem") << out.substr(b, e + 25 - b) << "\n";
      (void)nstest::Run({"openssl", "x509", "-in", dir_ + "/challenge.pem", "-noout", "-text"}, &text);
    }
    MutexLock l(frontMu_);
    probeOut_ = std::move(out);
    probeCert_ = std::move(text);
  });

  const int64_t dns = DNS01Orders(), alpn = TLSALPN01Orders(),
                alpnFailed = acme::counters().tlsALPN01Failure->Value();
  // More validity than any pebble certificate has: a renewal now.
  auto [code2, renewed] = CertTestGet(*lc_, "cert/" + name_ + "?min_validity=87600h");
  ASSERT_EQ(code2, 200) << renewed;
  EXPECT_NE(renewed, first);
  EXPECT_EQ(TLSALPN01Orders(), alpn + 1);
  EXPECT_EQ(acme::counters().tlsALPN01Failure->Value(), alpnFailed);
  EXPECT_EQ(DNS01Orders(), dns) << "fell back to dns-01";

  {
    MutexLock l(frontMu_);
    EXPECT_NE(probeOut_.find("ALPN protocol: acme-tls/1"), std::string::npos) << probeOut_;
    // The challenge certificate: the name, and the critical acmeIdentifier
    // extension (1.3.6.1.5.5.7.1.31) that a served certificate never has.
    EXPECT_NE(probeCert_.find("DNS:" + name_), std::string::npos) << probeCert_;
    EXPECT_NE(probeCert_.find("1.3.6.1.5.5.7.1.31: critical"), std::string::npos) << probeCert_;
  }

  // A client that trusts pebble gets the page through the same listener.
  std::string page;
  ASSERT_FALSE(nstest::Run({"curl", "-sf", "--max-time", "20", "--cacert", dir_ + "/roots.pem", "--resolve",
                            Sprintf("%s:%s:127.0.0.1", name_, port), "-H", "Host: " + name_,
                            Sprintf("https://%s:%s/", name_, port)},
                           &page))
      << page;
  EXPECT_EQ(page, "hi");
}

// A wildcard certificate (the node holds "dns-subdomain-resolve") is one
// order for the wildcard and its base name, proven through DNS-01: two TXT
// values for one record name.
TEST_F(CertPebbleTest, WildcardIsOneDNS01OrderForTwoNames) {
  const int64_t dns = DNS01Orders(), alpn = TLSALPN01Orders();
  envknob::Setenv("QV_DEBUG_ACME", "true");
  ::testing::internal::CaptureStderr();
  auto [code, cert] = CertTestGet(*lc_, "cert/*." + name_);
  const std::string debug = ::testing::internal::GetCapturedStderr();
  envknob::Setenv("QV_DEBUG_ACME", "");
  ASSERT_EQ(code, 200) << cert;
  EXPECT_EQ(DNS01Orders(), dns + 1);
  EXPECT_EQ(TLSALPN01Orders(), alpn);

  // The order as first printed names both identifiers (in pebble's order).
  const size_t o = debug.find("acme *acme.Order: ");
  ASSERT_NE(o, std::string::npos) << debug;
  const std::string order = debug.substr(o, debug.find("\n}", o) - o);
  const size_t wild = order.find(Sprintf(R"("value": "*.%s")", name_));
  const size_t base = order.find(Sprintf(R"("value": "%s")", name_));
  EXPECT_NE(wild, std::string::npos) << order;
  EXPECT_NE(base, std::string::npos) << order;
  size_t authz = 0;
  for (size_t at = debug.find("acme *acme.Authorization: "); at != std::string::npos;
       at = debug.find("acme *acme.Authorization: ", at + 1)) {
    ++authz;
  }
  EXPECT_EQ(authz, 2u);

  std::ofstream(dir_ + "/wild.pem") << cert;
  std::string text;
  ASSERT_FALSE(nstest::Run({"openssl", "x509", "-in", dir_ + "/wild.pem", "-noout", "-ext", "subjectAltName"}, &text));
  std::set<std::string> sans;
  for (size_t at = text.find("DNS:"); at != std::string::npos; at = text.find("DNS:", at + 1)) {
    sans.insert(text.substr(at + 4, text.find_first_of(",\n", at) - at - 4));
  }
  EXPECT_EQ(sans, (std::set<std::string>{"*." + name_, name_})) << text;
}

}  // namespace
}  // namespace halvern::qvnet
