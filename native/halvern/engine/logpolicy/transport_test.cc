/*
 * Tests the upload transport against loopback servers: the local 200 answers, the bootstrap retry
 * of a failed dial, and the TLS 1.3 minimum. The two dial tests bypass New and give
 * MakeDialFuncFrom their own parts, so no real DNS is needed. The others go through New, which
 * reads the environment at that moment; the first test therefore sets its variable before the call
 * and clears it at the end.
 */
#include "logpolicy/transport.h"

#include <gtest/gtest.h>

#include <atomic>

#include "envknob/envknob.h"
#include "logtail/collector_test_util.h"
#include "logtail/logger.h"
#include "net/netio/dialer.h"
#include "net/tlsconn/certificate.h"
#include "net/tlsconn/tlstest/tlstest.h"

namespace halvern::logpolicy {
namespace {

TEST(TransportTest, NoLogsNoSupportAnswersLocally) {
  envknob::Setenv("QV_NO_LOGS_NO_SUPPORT", "true");
  // A live server that should stay untouched: its request count is checked to be 0 at the end.
  logtail::Collector collector;
  std::shared_ptr<logtail::RoundTripper> t = TransportOptions{}.New();

  Result<httpclient::Request> req = httpclient::NewRequest(Background(), "POST", collector.URL() + "/c/x/y");
  ASSERT_TRUE(req.ok());
  req->body = httpclient::StringBody("[{}]");
  // The length of "[{}]".
  req->content_length = 4;
  Result<httpclient::Response> res = t->RoundTrip(std::move(*req));
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->status_code, 200);
  EXPECT_EQ(res->status, "200 OK");
  EXPECT_EQ(*httpclient::ReadAll(*res->body, 1 << 20), "");

  std::string err;
  // The same transport now serves a real logger. A zero flush delay keeps the test from waiting on
  // batching.
  auto lg = logtail::NewLogger({.collection = "c",
                                .private_id = *logid::NewPrivateID(),
                                .base_url = collector.URL(),
                                .http_client = t,
                                .stderr_func = [&err](std::string_view s) { err.append(s); },
                                .flush_delay_fn = [] { return Duration(0); }});
  lg->Logf("hello");
  EXPECT_FALSE(lg->Close());
  // The logger counts at least one request made and prints no upload complaint, while the
  // collector has seen none: the transport answered them itself.
  EXPECT_GE(lg->HTTPRequests(), 1);
  EXPECT_EQ(err.find("upload"), std::string::npos) << err;
  EXPECT_EQ(collector.Requests(), 0);
  // The variable belongs to the whole process; left set, it would make New in RefusesTLSBelow13
  // return the local transport.
  envknob::Setenv("QV_NO_LOGS_NO_SUPPORT", "");
}

// Stands for a system resolver that cannot find the host, which leaves the bootstrap lookup as the
// one source of an address.
class FailingResolver final : public netio::SystemResolver {
 public:
  Result<std::vector<netip::Addr>> LookupNetIP(const Context&, const std::string& host) override {
    return Errorf("lookup %s: no such host", host);
  }
};

TEST(TransportTest, DialRetriesThroughBootstrap) {
  logtail::Collector collector;
  const uint16_t port = collector.Port();
  std::atomic<int> bound_calls{0};
  std::vector<std::string> bootstrap_hosts;
  std::vector<std::string> lines;
  DialParts parts;
  parts.bound = [&bound_calls](const Context& ctx, const std::string& network, const std::string& address)
      -> Result<std::shared_ptr<netio::Conn>> {
    ++bound_calls;
    if (address.rfind("logs.test:", 0) == 0) return Error::New("no such host");
    return netio::Dialer{}.DialContext(ctx, network, address);
  };
  parts.forward = std::make_shared<FailingResolver>();
  parts.bootstrap = [&bootstrap_hosts](const Context&, const std::string& host) -> Result<std::vector<netip::Addr>> {
    bootstrap_hosts.push_back(host);
    return std::vector<netip::Addr>{netip::MustParseAddr("127.0.0.1")};
  };
  netx::DialFunc dial =
      MakeDialFuncFrom(std::move(parts), logger::FromLines([&](std::string_view l) { lines.emplace_back(l); }));

  const std::string address = "logs.test:" + std::to_string(port);
  Result<std::shared_ptr<netio::Conn>> c = dial(Background(), "tcp", address);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  (*c)->Close();
  // One call with the name, which fails, and one with the address from the bootstrap lookup.
  EXPECT_EQ(bound_calls.load(), 2);
  EXPECT_EQ(bootstrap_hosts, std::vector<std::string>{"logs.test"});
  ASSERT_EQ(lines.size(), 2u);
  // The time taken varies, so the line is checked by its start and its end around it.
  EXPECT_EQ(lines[0].rfind("logtail: dial \"" + address + "\" failed: no such host (in ", 0), 0u) << lines[0];
  EXPECT_TRUE(lines[0].ends_with("), trying bootstrap...")) << lines[0];
  EXPECT_EQ(lines[1], "logtail: bootstrap dial succeeded");
}

// With both attempts failing, the caller sees the bootstrap error and not "refused" from the first
// dial.
TEST(TransportTest, BootstrapFailureIsReturned) {
  DialParts parts;
  parts.bound = [](const Context&, const std::string&, const std::string&) -> Result<std::shared_ptr<netio::Conn>> {
    return Error::New("refused");
  };
  parts.forward = std::make_shared<FailingResolver>();
  parts.bootstrap = [](const Context&, const std::string&) -> Result<std::vector<netip::Addr>> {
    return Error::New("no bootstrap answer");
  };
  Result<std::shared_ptr<netio::Conn>> c = MakeDialFuncFrom(std::move(parts), logger::Discard)(Background(), "tcp",
                                                                                                "logs.test:443");
  ASSERT_FALSE(c.ok());
  // Searched for anywhere in the message, which leaves room for text added around it.
  EXPECT_NE(c.error().Message().find("no bootstrap answer"), std::string::npos) << c.error().Message();
}

TEST(TransportTest, RefusesTLSBelow13) {
  auto dir = tlstest::CertDir::Create();
  ASSERT_TRUE(dir.ok()) << dir.error().Message();
  ASSERT_FALSE((*dir)->Make("ca", {.subject = "/CN=Test Root", .ca = true}));
  // Signed by "ca", so that one has to be made first.
  ASSERT_FALSE((*dir)->Make("leaf", {.dns_names = {"localhost"}}, "ca"));
  auto base = std::make_shared<tlsconn::Config>();
  // Trusting the test root lets the TLS 1.3 handshake succeed. Without it both versions would
  // fail, and the 1.2 refusal would prove nothing about the version.
  base->root_cas = *tlsconn::CertPool::FromPEM((*dir)->PEM("ca"));
  const std::shared_ptr<logtail::RoundTripper> t =
      TransportOptions{.Logf = logger::Discard, .TLSClientConfig = base}.New();
  // TLS 1.3 goes first as the control: same certificate, same client, and just the server's
  // version differs in the second pass.
  for (const std::string version : {"-tls1_3", "-tls1_2"}) {
    SCOPED_TRACE(version);
    auto server = tlstest::SServer::Start(**dir, (*dir)->Cert("leaf"), (*dir)->Key("leaf"), {"-www", version});
    ASSERT_TRUE(server.ok()) << server.error().Message();
    Result<httpclient::Request> req =
        httpclient::NewRequest(Background(), "GET", "https://localhost:" + std::to_string((*server)->port()) + "/");
    ASSERT_TRUE(req.ok());
    Result<httpclient::Response> res = t->RoundTrip(std::move(*req));
    if (version == "-tls1_3") {
      ASSERT_TRUE(res.ok()) << res.error().Message();
      EXPECT_EQ(res->status_code, 200);
      (void)res->body->Close();
    } else {
      EXPECT_FALSE(res.ok());
    }
    // The transport is reused for the next pass, so connections to this pass's server are dropped
    // before that server goes away.
    t->CloseIdleConnections();
  }
}

}  // namespace
}  // namespace halvern::logpolicy
