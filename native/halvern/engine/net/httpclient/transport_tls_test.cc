// https against `openssl s_server -WWW`, which serves files of its working
// directory over HTTP/1.0 and closes each connection after one answer.
#include <chrono>
#include <fstream>
#include <optional>
#include <thread>

#include "gtest/gtest.h"
#include "net/httpclient/transport.h"
#include "net/tlsconn/certificate.h"
#include "net/tlsconn/tlstest/tlstest.h"
#include "platform/nstest/nstest.h"

namespace halvern::httpclient {
namespace {

// Each test gets its own server, whose "leaf" certificate is signed by "ca". The second root,
// "other", signs nothing the server uses, so trusting it alone must make verification fail.
class TLSServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (nstest::Run({"openssl", "version"})) GTEST_SKIP() << "openssl is not installed";
    auto certs = tlstest::CertDir::Create();
    ASSERT_TRUE(certs.ok()) << certs.error().Message();
    certs_ = std::move(*certs);
    // Make returns an Error, which converts to true on failure, hence ASSERT_FALSE.
    ASSERT_FALSE(certs_->Make("ca", {.subject = "/CN=Test Root", .ca = true}));
    ASSERT_FALSE(certs_->Make("leaf", {.subject = "/CN=localhost", .dns_names = {"localhost"}}, "ca"));
    ASSERT_FALSE(certs_->Make("other", {.subject = "/CN=Other Root", .ca = true}));
    std::ofstream(certs_->dir() + "/hello.txt") << "hello over TLS\n";

    std::string out = certs_->dir() + "/s_server.out";
    // Port 0 lets the system pick a free port, so parallel runs do not collide. "env -C" sets the
    // working directory in which -WWW looks for hello.txt.
    auto server = nstest::Process::Start({"env", "-C", certs_->dir(), "openssl", "s_server", "-accept", "127.0.0.1:0",
                                          "-cert", certs_->Cert("leaf"), "-key", certs_->Key("leaf"), "-WWW"},
                                         {.stdout_path = out});
    ASSERT_TRUE(server.ok()) << server.error().Message();
    server_ = std::move(*server);
    // s_server prints "ACCEPT 127.0.0.1:<port>" once it listens.
    for (int i = 0; i < 200 && port_.empty(); ++i) {
      // At most 200 reads with 50 ms pauses, so a server that does not start fails the test after
      // about 10 seconds.
      std::string text = tlstest::ReadFile(out);
      // The newline is required because the file may be read while the line is half written, which
      // would give a cut-off port.
      if (size_t at = text.find("ACCEPT 127.0.0.1:");
          at != std::string::npos && text.find('\n', at) != std::string::npos) {
        port_ = text.substr(at + 17, text.find('\n', at) - at - 17);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    ASSERT_FALSE(port_.empty()) << "s_server did not start";
  }

  std::shared_ptr<const tlsconn::Config> Roots(const std::string& ca) {
    auto pool = tlsconn::CertPool::FromPEM(certs_->PEM(ca));
    // ASSERT_TRUE returns without a value, so it cannot be used in a function that returns one.
    EXPECT_TRUE(pool.ok());
    auto cfg = std::make_shared<tlsconn::Config>();
    cfg->root_cas = *pool;
    return cfg;
  }

  Result<std::string> Get(Transport& t, const std::string& host) {
    HV_ASSIGN_OR_RETURN(Request req, NewRequest(Background(), "GET", "https://" + host + ":" + port_ + "/hello.txt"));
    HV_ASSIGN_OR_RETURN(Response res, t.RoundTrip(std::move(req)));
    if (res.status_code != 200) return Errorf("status %s", res.status);
    return ReadAll(*res.body, 1 << 20);
  }

  // Members are destroyed in reverse order, so the server object goes before the certificate
  // directory it works in.
  std::unique_ptr<tlstest::CertDir> certs_;
  nstest::Process server_;
  std::string port_;
};

TEST_F(TLSServerTest, FetchesAFileVerifiedAgainstTheGivenRoots) {
  Transport t;
  t.tls_client_config = Roots("ca");
  // The second round has to dial again, since the server ended the first connection.
  for (int i = 0; i < 2; ++i) {
    Result<std::string> body = Get(t, "localhost");
    ASSERT_TRUE(body.ok()) << body.error().Message();
    EXPECT_EQ(*body, "hello over TLS\n");
  }
  EXPECT_EQ(t.IdleConnCount(), 0u);  // HTTP/1.0 answers end their connection
}

// Each case changes one thing from the working setup, the trusted root or the host name, so the
// expected text shows which check failed.
TEST_F(TLSServerTest, VerificationFailures) {
  struct {
    const char* name;
    std::string root;
    std::string host;
    std::string want;
  } cases[] = {
      {"unknown root", "other", "localhost", "x509: "},
      {"name not in certificate", "ca", "127.0.0.1", "not 127.0.0.1"},
  };
  for (const auto& c : cases) {
    Transport t;
    t.tls_client_config = Roots(c.root);
    Result<std::string> body = Get(t, c.host);
    ASSERT_FALSE(body.ok()) << c.name;
    EXPECT_NE(body.error().Message().find(c.want), std::string::npos) << c.name << ": " << body.error().Message();
  }
}

}  // namespace
}  // namespace halvern::httpclient
