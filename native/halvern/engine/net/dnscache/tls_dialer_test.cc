#include "net/dnscache/tls_dialer.h"

#include <gtest/gtest.h>

#include <string>

#include "net/netio/pipe.h"
#include "net/tlsconn/conn.h"
#include "net/tlsconn/tlstest/tlstest.h"
#include "runtime/task.h"

namespace halvern::dnscache {
namespace {

using ConnResult = Result<std::shared_ptr<netio::Conn>>;

// A root and leaves for "a.test" and "b.test"; "a.test" and "b.test" both
// resolve to 192.0.2.1, where a TLS server with the chosen leaf answers.
class TLSDialerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::move(*tlstest::CertDir::Create()).release();
    ASSERT_FALSE(dir_->Make("root", {.subject = "/CN=Dialer Test Root", .ca = true}));
    for (const char* name : {"a.test", "b.test"}) {
      ASSERT_FALSE(dir_->Make(name, {.subject = std::string("/CN=") + name, .dns_names = {name}}, "root"));
    }
  }
  static void TearDownTestSuite() { delete dir_; }

  TLSDialerTest() {
    res->SingleHost = "a.test";
    res->SingleHostStaticResult = {netip::MustParseAddr("192.0.2.1")};
  }

  // Dials `address` with a server presenting `leaf`; the server's handshake
  // error goes to server_err.
  ConnResult Dial(const std::string& leaf, tlsconn::Config config, const std::string& address = "a.test:443") {
    config.root_cas = *tlsconn::CertPool::FromPEM(dir_->PEM("root"));
    auto [client_end, server_end] = netio::Pipe(1 << 16);
    raw = client_end;
    tlsconn::Config sc;
    sc.certificate = std::make_shared<const tlsconn::KeyPair>(
        *tlsconn::KeyPair::FromPEM(dir_->PEM(leaf), tlstest::ReadFile(dir_->Key(leaf))));
    std::shared_ptr<tlsconn::Conn> server = *tlsconn::Server(server_end, sc);
    Task t = Go("server", [&] { server_err = server->Handshake(); });
    netx::DialFunc fwd = [c = client_end](const Context&, const std::string&, const std::string& addr) -> ConnResult {
      EXPECT_EQ(addr, "192.0.2.1:443");
      return c;
    };
    ConnResult r = TLSDialer(fwd, res, config)(Background(), "tcp", address);
    t.Join();
    return r;
  }

  static tlstest::CertDir* dir_;
  std::shared_ptr<Resolver> res = std::make_shared<Resolver>();
  Error server_err;
  std::shared_ptr<netio::Conn> raw;  // the client's side under TLS
};

tlstest::CertDir* TLSDialerTest::dir_ = nullptr;

TEST_F(TLSDialerTest, ServerNameFromAddressUnlessConfigured) {
  ConnResult c = Dial("a.test", {});
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ(std::dynamic_pointer_cast<tlsconn::Conn>(*c)->State().server_name, "a.test");

  tlsconn::Config cfg;
  cfg.server_name = "b.test";
  c = Dial("b.test", cfg);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ(std::dynamic_pointer_cast<tlsconn::Conn>(*c)->State().server_name, "b.test");
}

TEST_F(TLSDialerTest, HandshakeFailureClosesRawConnection) {
  // The server's certificate names b.test, the client asks for a.test.
  ConnResult c = Dial("b.test", {});
  ASSERT_FALSE(c.ok());
  EXPECT_NE(As<tlsconn::HostnameError>(c.error()), nullptr) << c.error().Message();
  EXPECT_TRUE(server_err);
  Result<size_t> n = raw->Write("x");
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(Is(n.error(), netio::ErrClosed())) << n.error().Message();
}

TEST_F(TLSDialerTest, AddressErrorsComeBackUnchanged) {
  netx::DialFunc dial = TLSDialer(nullptr, res);
  ConnResult c = dial(Background(), "tcp", "a.test");
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Message(), "address a.test: missing port in address");
}

}  // namespace
}  // namespace halvern::dnscache
