// CONNECT tunnels through tinyproxy with Basic credentials to an
// `openssl s_server`, all inside a namespace of the test's own:
//
//   client --> tinyproxy 127.0.0.1:18888 --> s_server 198.18.0.1:4433
//                                             (veth hpa 198.18.0.1 <-> hpb 198.18.0.2)
//
// The target is not loopback, so the environment chooser sends it through
// the proxy, and tinyproxy (which resolves names itself) reaches it.
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "gtest/gtest.h"
#include "net/netio/socket.h"
#include "net/qvhttpproxy/qvhttpproxy.h"
#include "net/tlsconn/certificate.h"
#include "net/tlsconn/tlstest/tlstest.h"
#include "platform/nstest/nstest.h"

namespace halvern::qvhttpproxy {
namespace {

constexpr char kPassword[] = "s3cret-Pw";

class ProxyInteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = nstest::Unavailable({"tinyproxy", "openssl", "env"});
    if (!why.empty()) GTEST_SKIP() << "proxy interop tests skipped: " << why;
    auto ns = nstest::Namespace::Create("hvhp-" + nstest::UniqueSuffix());
    ASSERT_TRUE(ns.ok()) << ns.error().Message();
    ns_.emplace(std::move(*ns));
    for (std::vector<std::string> cmd :
         std::vector<std::vector<std::string>>{{"ip", "link", "set", "lo", "up"},
                                               {"ip", "link", "add", "hpa", "type", "veth", "peer", "name", "hpb"},
                                               {"ip", "addr", "add", "198.18.0.1/24", "dev", "hpa"},
                                               {"ip", "addr", "add", "198.18.0.2/24", "dev", "hpb"},
                                               {"ip", "link", "set", "hpa", "up"},
                                               {"ip", "link", "set", "hpb", "up"}}) {
      Error err = ns_->Exec(cmd);
      ASSERT_FALSE(err) << err.Message();
    }

    dir_ = std::filesystem::temp_directory_path() / ("hvhp-" + nstest::UniqueSuffix());
    std::filesystem::create_directories(dir_ / "www");
    std::ofstream(dir_ / "www" / "hello.txt") << "hello through the tunnel\n";
    std::ofstream(dir_ / "tinyproxy.conf") << "Port 18888\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\n"
                                           << "ConnectPort 4433\nBasicAuth user " << kPassword << "\n";
    Error err =
        nstest::Run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                     "-days", "1", "-subj", "/CN=hv-proxy-test", "-addext", "subjectAltName=IP:198.18.0.1", "-keyout",
                     (dir_ / "key.pem").string(), "-out", (dir_ / "cert.pem").string()});
    ASSERT_FALSE(err) << err.Message();

    auto proxy = nstest::Process::Start(ns_->ExecArgv({"tinyproxy", "-d", "-c", (dir_ / "tinyproxy.conf").string()}),
                                        {.stdout_path = (dir_ / "tinyproxy.log").string()});
    ASSERT_TRUE(proxy.ok()) << proxy.error().Message();
    proxy_ = std::move(*proxy);
    auto server =
        nstest::Process::Start(ns_->ExecArgv({"env", "-C", (dir_ / "www").string(), "openssl", "s_server", "-quiet",
                                              "-accept", "198.18.0.1:4433", "-cert", (dir_ / "cert.pem").string(),
                                              "-key", (dir_ / "key.pem").string(), "-WWW"}),
                               {.stdout_path = (dir_ / "s_server.log").string()});
    ASSERT_TRUE(server.ok()) << server.error().Message();
    server_ = std::move(*server);
    ASSERT_TRUE(WaitListening("127.0.0.1:18888"));
    ASSERT_TRUE(WaitListening("198.18.0.1:4433"));

    qvhttpproxy_internal::ResetForTest();
    SetLogf(logger::FromLines([this](std::string_view line) {
      std::lock_guard l(mu_);
      lines_.emplace_back(line);
    }));
  }

  void TearDown() override {
    SetLogf(logger::Discard);
    unsetenv("HTTPS_PROXY");
    server_.Stop();
    proxy_.Stop();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // Waits (a bounded number of tries) until something accepts at addr.
  bool WaitListening(const std::string& addr) {
    for (int i = 0; i < 200; ++i) {
      bool ok = false;
      (void)nstest::InNamespace(ns_->name(), [&]() -> Error {
        auto c = netio::DialTCP(Background(), netip::MustParseAddrPort(addr));
        if (c.ok()) (*c)->Close();
        ok = c.ok();
        return Error();
      });
      if (ok) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // Sends a GET for the file through a transport set up as the engine sets
  // its own, from inside the namespace.
  Result<httpclient::Response> Get(const std::string& proxy_url) {
    setenv("HTTPS_PROXY", proxy_url.c_str(), 1);
    qvhttpproxy_internal::ResetForTest();
    Result<httpclient::Response> res = Error::New("not run");
    Error err = nstest::InNamespace(ns_->name(), [&]() -> Error {
      httpclient::Transport t;
      HV_ASSIGN_OR_RETURN(auto roots, tlsconn::CertPool::FromPEM(tlstest::ReadFile((dir_ / "cert.pem").string())));
      auto tls = std::make_shared<tlsconn::Config>();
      tls->root_cas = roots;
      t.tls_client_config = tls;
      t.proxy = ProxyFromEnvironment;
      SetTransportGetProxyConnectHeader(t);
      HV_ASSIGN_OR_RETURN(httpclient::Request req,
                          httpclient::NewRequest(Background(), "GET", "https://198.18.0.1:4433/hello.txt"));
      res = t.RoundTrip(std::move(req));
      return Error();
    });
    if (err) return err;
    return res;
  }

  std::vector<std::string> Lines() {
    std::lock_guard l(mu_);
    return lines_;
  }

  void ExpectNoCredentialLogged() {
    std::string basic = httpclient::BasicAuth("user", kPassword).substr(6);
    for (const std::string& line : Lines()) {
      EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
      EXPECT_EQ(line.find(basic), std::string::npos) << line;
    }
  }

  std::optional<nstest::Namespace> ns_;
  std::filesystem::path dir_;
  nstest::Process proxy_, server_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(ProxyInteropTest, ConnectWithBasicAuthReachesTheServer) {
  Result<httpclient::Response> res = Get(std::string("http://user:") + kPassword + "@127.0.0.1:18888");
  std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "qvhttpproxy: using proxy \"http://user:xxxxx@127.0.0.1:18888\" for URL: "
            "\"https://198.18.0.1:4433/hello.txt\"");
  // tinyproxy answers 200 only once it has connected to the server.
  EXPECT_NE(lines[1].find(": 200 "), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("sent Proxy-Authorization: true"), std::string::npos) << lines[1];
  ExpectNoCredentialLogged();
  ASSERT_TRUE(res.ok()) << res.error().Message();
  EXPECT_EQ(res->status_code, 200);
  EXPECT_EQ(*httpclient::ReadAll(*res->body, 1 << 20), "hello through the tunnel\n");
}

TEST_F(ProxyInteropTest, NoCredentialGets407) {
  Result<httpclient::Response> res = Get("http://127.0.0.1:18888");
  ASSERT_FALSE(res.ok());
  EXPECT_NE(res.error().Message().find("407"), std::string::npos) << res.error().Message();
  std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("sent Proxy-Authorization: false"), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find(": 407 "), std::string::npos) << lines[1];
}

TEST_F(ProxyInteropTest, WrongPasswordIsRefusedAndNotLogged) {
  Result<httpclient::Response> res = Get(std::string("http://user:not-") + kPassword + "@127.0.0.1:18888");
  ASSERT_FALSE(res.ok());
  // tinyproxy says 401 to a wrong password.
  EXPECT_NE(res.error().Message().find("proxy CONNECT to 198.18.0.1:4433: 40"), std::string::npos)
      << res.error().Message();
  for (const std::string& line : Lines()) EXPECT_EQ(line.find("not-"), std::string::npos) << line;
  ExpectNoCredentialLogged();
}

}  // namespace
}  // namespace halvern::qvhttpproxy
