/*
 * Runs answerC2NPing against a local HTTP server and checks what arrives there and what is logged.
 * C2NSink records the posts and supplies a client, c2nPing builds the ping, and lineCollector
 * gathers log lines under a mutex the test owns. answerC2NPing returns only after its client call
 * has ended, so the tests can inspect posts and lines straight after it. Deadlines are checked on
 * a fake clock, and failed posts with a client that only returns an error.
 */
#include "feature/c2n/c2n.h"

#include <boost/beast/http.hpp>

#include <thread>

#include "feature/feature.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "ipn/c2n/c2n_test_util.h"
#include "net/httpclient/transport.h"
#include "net/httpstub/httpstub.h"

namespace halvern::c2n {
namespace {

namespace http = boost::beast::http;

// A sink for posted answers and a client for it.
class C2NSink {
 public:
  C2NSink() {
    // Port 0 lets the system pick a free port, so sinks do not collide; URL() reads the chosen one
    // back.
    server_ = *httpstub::Server::Start(netip::MustParseAddrPort("127.0.0.1:0"), [this](const httpstub::Request& r) {
      MutexLock l(mu_);
      posts_.push_back(r);
      return httpstub::Reply{.body = "ignored"};
    });
  }
  std::string URL() const { return "http://" + server_->Addr().String() + "/c2n/answer"; }
  controlclient::PingHTTPClient Client() {
    // The function holds its own share of the transport, so it stays usable on its own, and
    // clients from one sink use the same transport.
    return [t = transport_](httpclient::Request req) { return t->RoundTrip(std::move(req)); };
  }
  std::vector<httpstub::Request> Posts() {
    // Returns a copy made under the lock, since the server's handler may still be appending.
    MutexLock l(mu_);
    return posts_;
  }

 private:
  std::shared_ptr<httpclient::Transport> transport_ = std::make_shared<httpclient::Transport>();
  Mutex mu_;
  std::vector<httpstub::Request> posts_ HV_GUARDED_BY(mu_);
  // Declared last and so destroyed first, while mu_ and posts_, which its handler uses, still
  // exist.
  std::unique_ptr<httpstub::Server> server_;
};

corvcfg::PingRequest c2nPing(const std::string& url, std::string_view payload, bool log = true) {
  corvcfg::PingRequest pr;
  pr.URL = url;
  pr.Types = "c2n";
  pr.Log = log;
  pr.Payload.assign(payload.begin(), payload.end());
  return pr;
}

// Keeps references to lines and mu, so both must outlive the returned logger; tests take mu before
// reading lines.
logger::Logf lineCollector(std::vector<std::string>& lines, Mutex& mu) {
  return logger::FromLines([&](std::string_view l) {
    MutexLock g(mu);
    lines.emplace_back(l);
  });
}

TEST(AnswerC2NPing, EchoIsPostedAsHTTPResponse) {
  RegisterCoreHandlers();
  FakeC2NBackend b;
  const httpapi::Handler h = [&b](httpapi::ResponseWriter& w, const httpapi::Request& r) { Dispatch(b, w, r); };
  C2NSink sink;
  Mutex mu;
  std::vector<std::string> lines;
  answerC2NPing(lineCollector(lines, mu), h, sink.Client(),
                c2nPing(sink.URL(), "PUT /echo HTTP/1.1\r\nHost: node\r\nContent-Length: 5\r\n\r\nhello"));
  const std::vector<httpstub::Request> posts = sink.Posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].method, "POST");
  EXPECT_EQ(posts[0].target, "/c2n/answer");

  http::response_parser<http::string_body> p;
  boost::system::error_code ec;
  // Without eager the parser stops after the header, and a single put would not reach the body.
  p.eager(true);
  p.put(boost::asio::buffer(posts[0].body), ec);
  ASSERT_FALSE(ec) << ec.message() << "\n" << posts[0].body;
  ASSERT_TRUE(p.is_done());
  EXPECT_EQ(p.get().version(), 11);
  EXPECT_EQ(p.get().result_int(), 200u);
  EXPECT_EQ(p.get().body(), "hello");
  MutexLock l(mu);
  EXPECT_THAT(lines, ::testing::Contains("answerC2NPing: got c2n request for /echo ..."));
  EXPECT_THAT(lines, ::testing::Contains("answerC2NPing: sending POST ping to " + sink.URL() + " ..."));
  EXPECT_THAT(lines, ::testing::Contains(::testing::StartsWith("answerC2NPing complete to " + sink.URL())));
}

TEST(AnswerC2NPing, BadPayloadOrHandlerPostsNothing) {
  C2NSink sink;
  Mutex mu;
  std::vector<std::string> lines;
  const httpapi::Handler h = [](httpapi::ResponseWriter& w, const httpapi::Request&) { w.Write("x"); };
  // Four ways to fail in readRequest: no bytes, no valid request line, a header without its
  // closing blank line, and 5 body bytes where 10 were declared. Each logs one line.
  for (std::string_view payload : {"", "garbage\r\n\r\n", "GET /echo HTTP/1.1\r\nHost: x", 
                                   "POST /echo HTTP/1.1\r\nContent-Length: 10\r\n\r\nshort"}) {
    answerC2NPing(lineCollector(lines, mu), h, sink.Client(), c2nPing(sink.URL(), payload));
  }
  // The payload is valid here, so the missing handler alone stops the ping. It adds the fifth
  // line.
  answerC2NPing(lineCollector(lines, mu), nullptr, sink.Client(), c2nPing(sink.URL(), "GET / HTTP/1.1\r\n\r\n"));
  EXPECT_TRUE(sink.Posts().empty());
  MutexLock l(mu);
  ASSERT_EQ(lines.size(), 5u) << ::testing::PrintToString(lines);
  for (size_t i = 0; i < 4; i++) EXPECT_THAT(lines[i], ::testing::StartsWith("answerC2NPing: ReadRequest: "));
  EXPECT_EQ(lines[4], "answerC2NPing: c2nHandler not defined");
}

TEST(AnswerC2NPing, HandlerDeadlineFromHeader) {
  struct Case {
    std::string header;  // empty: no header
    Duration want;
  };
  // "abc" does not parse and leaves no time; the empty string stands for a request without the
  // header and gets the default of 60 seconds.
  const Case cases[] = {{"abc", Duration(0)}, {"2s", 2 * kSecond}, {"1m30s", 90 * kSecond}, {"", 60 * kSecond}};
  C2NSink sink;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    auto clock = qvtime::FakeClock::New();
    std::optional<Time> deadline;
    bool doneAtStart = false;
    const httpapi::Handler h = [&](httpapi::ResponseWriter& w, const httpapi::Request& r) {
      deadline = r.ctx.Deadline();
      // Must be read inside the handler, because the context is cancelled as soon as the handler
      // returns.
      doneAtStart = r.ctx.IsDone();
      w.WriteHeader(204);
    };
    std::string payload = "GET /t HTTP/1.1\r\nHost: x\r\n";
    if (!c.header.empty()) payload += "C2n-Handler-Timeout: " + c.header + "\r\n";
    payload += "\r\n";
    answerC2NPingWithClock(logger::Logf(), h, sink.Client(), c2nPing(sink.URL(), payload, false), *clock);
    ASSERT_TRUE(deadline);
    // Nothing advances the fake clock during the ping, so the difference is exactly the limit.
    EXPECT_EQ(deadline->Sub(clock->Now()), c.want);
    EXPECT_EQ(doneAtStart, c.want == Duration(0));
  }
  // One post for each case, including "abc", whose handler began with an expired context.
  EXPECT_EQ(sink.Posts().size(), 4u);
}

TEST(AnswerC2NPing, FailedPostIsLogged) {
  Mutex mu;
  std::vector<std::string> lines;
  const httpapi::Handler h = [](httpapi::ResponseWriter& w, const httpapi::Request&) { w.Write("x"); };
  const controlclient::PingHTTPClient failing = [](httpclient::Request) -> Result<httpclient::Response> {
    return Error::New("connection refused");
  };
  // With Log off the progress lines are left out but failures are still logged, so each of these
  // two calls adds exactly one line.
  answerC2NPing(lineCollector(lines, mu), h, failing, c2nPing("http://127.0.0.1:1/a", "GET / HTTP/1.1\r\n\r\n", false));
  // The URL is rejected while the POST is being built, so the failing client is not reached.
  answerC2NPing(lineCollector(lines, mu), h, failing, c2nPing("::bad url", "GET / HTTP/1.1\r\n\r\n", false));
  MutexLock l(mu);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], ::testing::StartsWith("answerC2NPing error: connection refused to http://127.0.0.1:1/a (after "));
  EXPECT_THAT(lines[1], ::testing::StartsWith("answerC2NPing: NewRequestWithContext: "));
}

TEST(AnswerC2NPing, ConcurrentPingsEachAnswered) {
  RegisterCoreHandlers();
  FakeC2NBackend b;
  const httpapi::Handler h = [&b](httpapi::ResponseWriter& w, const httpapi::Request& r) { Dispatch(b, w, r); };
  C2NSink sink;
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; i++) {
    // i is captured by value because the loop changes it; the rest is shared by reference and
    // outlives the threads, which are joined below.
    ts.emplace_back([&, i] {
      // "n0" to "n3" are two bytes each, matching the fixed Content-Length of 2.
      const std::string body = "n" + std::to_string(i);
      answerC2NPing(logger::Logf(), h, sink.Client(),
                    c2nPing(sink.URL(), "POST /echo HTTP/1.1\r\nContent-Length: 2\r\n\r\n" + body, false));
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(sink.Posts().size(), 4u);
}

TEST(AnswerC2NPing, InitSetsTheHook) {
  // The hook is global to the process and stays set for tests that run later in this program.
  Init();
  EXPECT_TRUE(feature::IsRegistered("c2n"));
  EXPECT_TRUE(controlclient::HookAnswerC2NPing.IsSet());
}

}  // namespace
}  // namespace halvern::c2n
