/*
 * Tests name lookups over DNS over HTTPS, both through a whole Dialer and on the connection
 * classes alone. The Dialer tests talk to a local HTTP stub that builds real DNS answers, and its
 * request count tells a cache hit from a new exchange. The last two tests need no server: one
 * inspects the context handed to an exchange, the other reads from a connection that was never
 * written to.
 */
#include "net/qvdial/dohclient.h"

#include <gtest/gtest.h>

#include <atomic>

#include "net/dnsmessage/message.h"
#include "net/httpstub/httpstub.h"
#include "net/netio/socket.h"
#include "net/qvdial/qvdial.h"

namespace halvern::qvdial {
namespace {

// An exit node's DNS-over-HTTPS endpoint: every name is 127.0.0.1 (A) and
// has no AAAA record, unless `mode` makes it misbehave.
class ExitNodeStub {
 public:
  // kWrongType still sends a well-formed DNS body, so only the check of the content type can
  // reject it.
  enum Mode { kAnswer, kWrongType, kUnavailable };
  // Atomic because a test changes it while the server is already running.
  std::atomic<Mode> mode{kAnswer};

  ExitNodeStub() {
    // Port 0 lets the system pick a free port; URL() reads back the one chosen.
    server_ = *httpstub::Server::Start(netip::MustParseAddrPort("127.0.0.1:0"),
                                       [this](const httpstub::Request& r) { return Serve(r); });
  }
  std::string URL() const { return "http://" + server_->Addr().String() + "/dns-query"; }
  int Requests() const { return server_->Requests(); }

 private:
  httpstub::Reply Serve(const httpstub::Request& r) {
    if (mode == kUnavailable) return {.status = 503, .reason = "Service Unavailable"};
    if (r.method != "POST" || r.header.Get("Content-Type") != "application/dns-message") {
      return {.status = 400, .reason = "Bad Request"};
    }
    auto q = dnsmessage::Message::Parse(std::span<const uint8_t>(
        reinterpret_cast<const uint8_t*>(r.body.data()), r.body.size()));
    if (!q.ok() || q->Questions.size() != 1) return {.status = 400, .reason = "Bad Request"};
    dnsmessage::Message a;
    // The copied header carries the query's ID, by which a DNS answer is matched to its question.
    a.Header = q->Header;
    a.Header.Response = true;
    a.Questions = q->Questions;
    // An AAAA question falls through with no answer records, which means "no such record" and not
    // a failure. The A record has a TTL of 60 seconds, long enough for the repeated lookups below
    // to be served from the cache.
    if (q->Questions[0].Type == dnsmessage::Type::A) {
      a.Answers.push_back({{q->Questions[0].Name, dnsmessage::Type::A, dnsmessage::Class::INET, 60, 0},
                           dnsmessage::AResource{{127, 0, 0, 1}}});
    }
    auto wire = *a.Build(true);
    return {.content_type = mode == kWrongType ? "text/plain" : "application/dns-message",
            .body = std::string(wire.begin(), wire.end())};
  }

  std::unique_ptr<httpstub::Server> server_;
};

class ExitDNSTest : public ::testing::Test {
 protected:
  void SetUp() override { d_->SetExitDNSDoH(stub_.URL()); }
  void TearDown() override { d_->Close(); }

  // Declared before d_, so the stub is destroyed after the dialer that uses its URL.
  ExitNodeStub stub_;
  std::shared_ptr<Dialer> d_ = std::make_shared<Dialer>();
};

// Follows the request count through the steps: 1 for the first dial, still 1 for a repeat and for
// setting the same URL, 2 after a new URL, 4 after a lookup of both families.
TEST_F(ExitDNSTest, UserDialResolvesThroughExitNodeAndCaches) {
  auto ln = *netio::ListenTCP(netip::MustParseAddrPort("127.0.0.1:0"));
  const std::string port = std::to_string(ln->LocalAddr().ip.port());

  auto c = d_->UserDial(Background(), "tcp4", "Web.Exit.test:" + port);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ((*c)->RemoteAddr().ip.String(), "127.0.0.1:" + port);
  EXPECT_EQ(stub_.Requests(), 1);  // tcp4: the A query only

  // The same question again, in another letter case, comes from the cache.
  auto plan = d_->UserDialPlan(Background(), "tcp4", "web.exit.test:80");
  ASSERT_TRUE(plan.ok()) << plan.error().Message();
  EXPECT_EQ(plan->addr.String(), "127.0.0.1:80");
  EXPECT_EQ(stub_.Requests(), 1);

  // The same URL keeps the cache; another one flushes it.
  d_->SetExitDNSDoH(stub_.URL());
  ASSERT_TRUE(d_->UserDialPlan(Background(), "tcp4", "web.exit.test:80").ok());
  EXPECT_EQ(stub_.Requests(), 1);
  // The query string makes the URL differ while it still reaches the same stub, so the count goes
  // on from 1.
  d_->SetExitDNSDoH(stub_.URL() + "?v=2");
  ASSERT_TRUE(d_->UserDialPlan(Background(), "tcp4", "web.exit.test:80").ok());
  EXPECT_EQ(stub_.Requests(), 2);

  // Both families: an A and an AAAA exchange.
  ASSERT_TRUE(d_->UserDialPlan(Background(), "tcp", "both.exit.test:80").ok());
  // A name not asked before, so the cache cannot help: 2 earlier requests plus one A and one AAAA.
  EXPECT_EQ(stub_.Requests(), 4);
}

// Both cases ask for the same name. The second still gets its own error from the stub, because
// Write returns before AddCacheEntry when an answer is refused.
TEST_F(ExitDNSTest, BadAnswersFailTheDial) {
  struct Case {
    ExitNodeStub::Mode mode;
    std::string want;
  } cases[] = {
      {ExitNodeStub::kWrongType, "unexpected response Content-Type \"text/plain\""},
      {ExitNodeStub::kUnavailable, "503 Service Unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    stub_.mode = c.mode;
    auto plan = d_->UserDialPlan(Background(), "tcp4", "bad.exit.test:80");
    ASSERT_FALSE(plan.ok());
    // Compared whole, so the error must come up from DoHConn::Write with nothing added on the way.
    EXPECT_EQ(plan.error().Message(), c.want);
  }
}

// A conn that records the context of its exchange and answers nothing.
class SilentConn final : public netio::Conn {
 public:
  // Claims the whole query was sent; the ErrEOF from Read then makes ReadAnswer return an empty
  // vector.
  Result<size_t> Write(std::span<const uint8_t> b) override { return b.size(); }
  Result<size_t> Read(std::span<uint8_t>) override { return netio::ErrEOF(); }
  Error Close() override { return {}; }
  Error CloseWrite() override { return {}; }
  Error SetReadDeadline(Time) override { return {}; }
  Error SetWriteDeadline(Time) override { return {}; }
  netio::Addr LocalAddr() const override { return {}; }
  netio::Addr RemoteAddr() const override { return {}; }
};

// Background() has no deadline, so the one seen here can only come from the timeout set in
// Exchange. That deadline is fixed between the two clock readings, so it must lie between each of
// them plus kDoHExchangeTimeout.
TEST(LookupOverConnsTest, EachExchangeHasItsOwnLimit) {
  std::optional<Time> deadline;
  const Time before = Time::Now();
  auto r = LookupOverConns(Background(), "ip4", "x.test", [&](const Context& ctx) {
    deadline = ctx.Deadline();
    return std::make_shared<SilentConn>();
  });
  EXPECT_FALSE(r.ok());  // an empty answer does not parse
  ASSERT_TRUE(deadline.has_value());
  EXPECT_LE(deadline->UnixNano(), Time::Now().Add(kDoHExchangeTimeout).UnixNano());
  EXPECT_GE(deadline->UnixNano(), before.Add(kDoHExchangeTimeout).UnixNano());
}

TEST(DoHConnTest, ReadHandsOutTheAnswerThenEOF) {
  auto cache = std::make_shared<dnscache::MessageCache>();
  // The null transport is never touched, since nothing is written.
  DoHConn c(Background(), "http://127.0.0.1:1/dns-query", nullptr, cache);
  uint8_t buf[8];
  EXPECT_TRUE(Is(c.Read(buf).error(), netio::ErrEOF()));
  // An empty buffer gives 0 even on a connection with no answer, where the Read above gave ErrEOF.
  EXPECT_EQ(*c.Read(std::span<uint8_t>()), 0u);
  EXPECT_EQ(c.LocalAddr().network, "unused");
  EXPECT_EQ(c.RemoteAddr().String(), "unused-todoAddr");
}

}  // namespace
}  // namespace halvern::qvdial
