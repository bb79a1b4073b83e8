/*
 * Runs TLSDialer against a real TLS server whose certificates are made once for the suite and
 * shared through dir_. The fixture's Dial joins the two over an in-memory pipe: the server
 * handshakes in its own task while the dialer resolves the host, takes the client end from the
 * forward dial and handshakes on the test's thread. The last test goes over loopback TCP instead
 * and checks which handshakes reach HookHostVerified.
 */
#include "net/dnscache/tls_dialer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/mutex.h"

#include "net/netio/pipe.h"
#include "net/netio/socket.h"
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
    // dir_ is a raw pointer released from its owner, so it lives until TearDownTestSuite deletes
    // it.
    dir_ = std::move(*tlstest::CertDir::Create()).release();
    // The root comes first because both leaves below are issued by it.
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

  static tlsconn::Config ServerConfig(const std::string& leaf) {
    tlsconn::Config sc;
    sc.certificate = std::make_shared<const tlsconn::KeyPair>(
        *tlsconn::KeyPair::FromPEM(dir_->PEM(leaf), tlstest::ReadFile(dir_->Key(leaf))));
    return sc;
  }

  // Dials `address` with a server presenting `leaf`; the server's handshake
  // error goes to server_err.
  ConnResult Dial(const std::string& leaf, tlsconn::Config config, const std::string& address = "a.test:443") {
    // The client gets the test's root as its trust store. `config` is taken by value, so the
    // caller's copy stays as it was.
    config.root_cas = *tlsconn::CertPool::FromPEM(dir_->PEM("root"));
    auto [client_end, server_end] = netio::Pipe(1 << 16);
    // Kept beside the dialer's own reference so that a test can probe the pipe after the dial has
    // returned.
    raw = client_end;
    std::shared_ptr<tlsconn::Conn> server = *tlsconn::Server(server_end, ServerConfig(leaf));
    // Each side of a handshake waits for the other's messages, so the server needs a task of its
    // own; run in sequence, the first side would block.
    Task t = Go("server", [&] { server_err = server->Handshake(); });
    netx::DialFunc fwd = [c = client_end](const Context&, const std::string&, const std::string& addr) -> ConnResult {
      EXPECT_EQ(addr, "192.0.2.1:443");
      return c;
    };
    ConnResult r = TLSDialer(fwd, res, config)(Background(), "tcp", address);
    // The task writes server_err and uses the local `server` by reference, so it has to end before
    // this function returns.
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
  // The address is still a.test:443, but the leaf names b.test; the handshake can pass only if the
  // configured name wins over the address's host.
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
  // `raw` is the pipe end that the dialer was given. ErrClosed on a write shows that this side was
  // closed, not merely that the handshake failed.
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

// What HookHostVerified was told; the hook is process-wide and set once.
Mutex verified_hosts_mu;
std::vector<std::string> verified_hosts HV_GUARDED_BY(verified_hosts_mu);

// Over loopback TCP, so the connection has the address the host was reached at.
TEST_F(TLSDialerTest, VerifiedHostIsReportedWithItsAddress) {
  // The hook outlasts this test, so the function captures nothing and writes to globals instead of
  // fixture members.
  HookHostVerified.Set([](const std::string& host, const netip::Addr& ip) {
    MutexLock l(verified_hosts_mu);
    verified_hosts.push_back(host + " at " + ip.String());
  });
  // Port 0 lets the system pick a free port, which is read back below for the address to dial.
  std::shared_ptr<netio::Listener> ln = *netio::ListenTCP(netip::MustParseAddrPort("127.0.0.1:0"));
  res->SingleHostStaticResult = {netip::MustParseAddr("127.0.0.1")};
  netx::DialFunc fwd = [](const Context& ctx, const std::string&, const std::string& addr) -> ConnResult {
    return netio::DialTCP(ctx, netip::MustParseAddrPort(addr));
  };
  const std::string address = "a.test:" + std::to_string(ln->LocalAddr().ip.port());
  struct Case {
    const char* leaf;
    bool insecure;
    bool want_ok;
  };
  // Only the first handshake verified the certificate.
  for (const Case& tc : {Case{"a.test", false, true}, Case{"b.test", false, false}, Case{"b.test", true, true}}) {
    tlsconn::Config config;
    config.root_cas = *tlsconn::CertPool::FromPEM(dir_->PEM("root"));
    config.insecure_skip_verify = tc.insecure;
    // Captures the loop's variables by reference, so it is joined within the same iteration. Each
    // iteration makes one dial for the one Accept.
    Task server = Go("server", [&] {
      Result<std::shared_ptr<netio::Conn>> c = ln->Accept();
      // The server's handshake result is dropped, since the second case is meant to fail; the
      // client's result is what counts.
      if (c.ok()) (void)(*tlsconn::Server(*c, ServerConfig(tc.leaf)))->Handshake();
    });
    ConnResult c = TLSDialer(fwd, res, config)(Background(), "tcp", address);
    server.Join();
    EXPECT_EQ(c.ok(), tc.want_ok) << tc.leaf << (c.ok() ? "" : ": " + c.error().Message());
  }
  MutexLock l(verified_hosts_mu);
  // Three handshakes leave one entry: the second fails on the name, and the third succeeds with
  // verification turned off.
  EXPECT_EQ(verified_hosts, std::vector<std::string>{"a.test at 127.0.0.1"});
}

}  // namespace
}  // namespace halvern::dnscache
