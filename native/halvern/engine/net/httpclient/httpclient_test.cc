// The test server uses Asio's blocking sockets only; its io_context never
// runs handlers, so the fences ThreadSanitizer cannot model are never hit.
#if defined(__SANITIZE_THREAD__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <mutex>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "net/httpclient/transport.h"
#include "qvtime/fake_clock.h"
#include "runtime/chan.h"
#include "util/httpbody/httpbody.h"

namespace halvern::httpclient {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// A Beast HTTP server on 127.0.0.1; each connection is served by `handler`
// on a thread of its own until it returns.
class TestServer {
 public:
  using Handler = std::function<void(tcp::socket& s, beast::flat_buffer& buf)>;

  explicit TestServer(Handler handler)
      : handler_(std::move(handler)), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    accept_thread_ = std::thread([this] { AcceptLoop(); });
  }
  ~TestServer() {
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    accept_thread_.join();
    {
      std::lock_guard l(mu_);
      for (auto& s : sockets_) ::shutdown(s->native_handle(), SHUT_RDWR);
    }
    for (auto& t : conn_threads_) t.join();
  }

  std::string URL(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + std::string(path);
  }
  int connections() const { return connections_; }

 private:
  void AcceptLoop() {
    while (true) {
      auto s = std::make_shared<tcp::socket>(io_);
      boost::system::error_code ec;
      acceptor_.accept(*s, ec);
      if (ec) return;
      ++connections_;
      std::lock_guard l(mu_);
      sockets_.push_back(s);
      conn_threads_.emplace_back([this, s] {
        beast::flat_buffer buf;
        handler_(*s, buf);
        ::shutdown(s->native_handle(), SHUT_RDWR);
      });
    }
  }

  Handler handler_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread accept_thread_;
  std::mutex mu_;
  std::vector<std::shared_ptr<tcp::socket>> sockets_;
  std::vector<std::thread> conn_threads_;
  std::atomic<int> connections_{0};
};

// Serves requests until the client goes away: the reply's body is the
// request's method, transfer coding and body, or the target's text for GET.
void EchoHandler(tcp::socket& s, beast::flat_buffer& buf) {
  while (true) {
    http::request<http::string_body> req;
    boost::system::error_code ec;
    http::read(s, buf, req, ec);
    if (ec) return;
    if (req.method() == http::verb::head) {
      http::response<http::empty_body> head{http::status::ok, 11};
      head.content_length(42);
      http::write(s, head, ec);
      if (ec) return;
      continue;
    }
    http::response<http::string_body> res{http::status::ok, 11};
    if (req.method() == http::verb::get) {
      res.body() = std::string(req.target());
    } else {
      res.body() = std::string(req.method_string()) + (req.chunked() ? " chunked " : " sized ") + req.body();
    }
    if (req.target() == "/chunked") res.chunked(true);
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    http::write(s, res, ec);
    if (ec || !req.keep_alive()) return;
  }
}

Result<std::string> Fetch(Transport& t, Request req) {
  HV_ASSIGN_OR_RETURN(Response res, t.RoundTrip(std::move(req)));
  if (res.status_code != 200) return Errorf("status %s", res.status);
  return ReadAll(*res.body, 1 << 20);
}

Request MustRequest(std::string method, const std::string& url, const Context& ctx = Background()) {
  Result<Request> r = NewRequest(ctx, std::move(method), url);
  EXPECT_TRUE(r.ok()) << r.error().Message();
  return std::move(*r);
}

TEST(TransportTest, SizedAndChunkedBodiesBothWays) {
  TestServer server(EchoHandler);
  Transport t;
  struct Case {
    std::string path;
    std::string body;
    int64_t length;  // -1: sent chunked; -2: no body
    std::string want;
  } cases[] = {
      {"/sized", "", -2, "/sized"},
      {"/chunked", "", -2, "/chunked"},
      {"/p", "hello", 5, "POST sized hello"},
      {"/p", std::string(100000, 'x'), -1, "POST chunked " + std::string(100000, 'x')},
      {"/chunked", "abc", -1, "POST chunked abc"},
  };
  for (const Case& c : cases) {
    Request req = MustRequest(c.length == -2 ? "GET" : "POST", server.URL(c.path));
    if (c.length != -2) {
      req.body = StringBody(c.body);
      req.content_length = c.length;
    }
    Result<std::string> got = Fetch(t, std::move(req));
    ASSERT_TRUE(got.ok()) << c.path << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.path;
  }
  // HEAD announces a length but sends no body.
  Result<Response> head = t.RoundTrip(MustRequest("HEAD", server.URL("/h")));
  ASSERT_TRUE(head.ok()) << head.error().Message();
  EXPECT_EQ(head->content_length, 42);
  EXPECT_EQ(*ReadAll(*head->body, 1 << 20), "");
  ASSERT_TRUE(Fetch(t, MustRequest("GET", server.URL("/after-head"))).ok());
  EXPECT_EQ(server.connections(), 1);  // every exchange reused the first connection
}

TEST(TransportTest, HTTPProxyGetsAbsoluteFormWithCredentials) {
  // Answers with the request target and the proxy credentials it got.
  TestServer proxy([](tcp::socket& s, beast::flat_buffer& buf) {
    http::request<http::empty_body> req;
    boost::system::error_code ec;
    http::read(s, buf, req, ec);
    if (ec) return;
    http::response<http::string_body> res{http::status::ok, 11};
    res.body() = std::string(req.target()) + "|" + std::string(req[http::field::proxy_authorization]) + "|" +
                 std::string(req[http::field::host]);
    res.prepare_payload();
    http::write(s, res, ec);
  });
  Transport t;
  t.proxy = [&](const Request& req) -> Result<std::optional<URL>> {
    EXPECT_EQ(req.url.Hostname(), "origin.test");
    HV_ASSIGN_OR_RETURN(URL u, ParseURL("http://user:pw@" + proxy.URL("").substr(7)));
    return std::optional<URL>(u);
  };
  Result<std::string> got = Fetch(t, MustRequest("GET", "http://me:secret@origin.test:8080/p?q=1"));
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, "http://origin.test:8080/p?q=1|" + BasicAuth("user", "pw") + "|origin.test:8080");
}

TEST(TransportTest, ExpectContinue) {
  // "/go" gives the go-ahead, "/no" refuses before the body, "/quiet" never
  // answers until it has the body.
  TestServer server([](tcp::socket& s, beast::flat_buffer& buf) {
    while (true) {
      http::request_parser<http::string_body> p;
      boost::system::error_code ec;
      http::read_header(s, buf, p, ec);
      if (ec) return;
      std::string target(p.get().target());
      if (target == "/no") {
        http::response<http::string_body> res{http::status::expectation_failed, 11, "no"};
        res.prepare_payload();
        http::write(s, res, ec);
        return;
      }
      if (target == "/go") asio::write(s, asio::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")), ec);
      http::read(s, buf, p, ec);
      if (ec) return;
      http::response<http::string_body> res{http::status::ok, 11, target + " " + p.get().body()};
      res.prepare_payload();
      http::write(s, res, ec);
    }
  });
  Transport t;
  struct {
    const char* path;
    Duration wait;
    int status;
    std::string body;
  } cases[] = {
      {"/go", kHour, 200, "/go payload"},
      {"/quiet", kNanosecond, 200, "/quiet payload"},
      {"/no", kHour, 417, "no"},
      {"/go", kHour, 200, "/go payload"},
  };
  for (const auto& c : cases) {
    t.expect_continue_timeout = c.wait;
    Request req = MustRequest("PUT", server.URL(c.path));
    req.header.Set("Expect", "100-continue");
    req.body = StringBody("payload");
    req.content_length = 7;
    Result<Response> res = t.RoundTrip(std::move(req));
    ASSERT_TRUE(res.ok()) << c.path << ": " << res.error().Message();
    EXPECT_EQ(res->status_code, c.status) << c.path;
    EXPECT_EQ(*ReadAll(*res->body, 1 << 20), c.body) << c.path;
  }
  // The refused request's connection, which never got its body, was not reused.
  EXPECT_EQ(server.connections(), 2);
}

TEST(TransportTest, BodyLengthMismatchFailsAndDropsTheConnection) {
  TestServer server(EchoHandler);
  Transport t;
  for (int64_t length : {3, 10}) {
    Request req = MustRequest("POST", server.URL("/p"));
    req.body = StringBody("hello");
    req.content_length = length;
    Result<Response> res = t.RoundTrip(std::move(req));
    ASSERT_FALSE(res.ok()) << length;
    EXPECT_NE(res.error().Message().find("content length"), std::string::npos) << res.error().Message();
  }
  EXPECT_EQ(t.IdleConnCount(), 0u);
}

// A sized response body is read past the head straight from the connection:
// it ends at its length, whatever the server sends after it or before
// closing.
TEST(TransportTest, SizedResponseBodyEndsAtItsLength) {
  const std::string big(768 << 10, 'b');
  struct Case {
    std::string name;
    std::vector<std::string> writes;  // the server's answer, as separate writes
    std::string want;                 // the body; empty: the read fails
    bool reused;
  } cases[] = {
      {"in pieces", {"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\nbb", big.substr(2)},
       big, true},
      {"bytes after the body", {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcXYZ"}, "abc", false},
      {"cut short", {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"}, "", false},
  };
  for (const Case& c : cases) {
    TestServer server([&c](tcp::socket& s, beast::flat_buffer& buf) {
      for (;;) {
        http::request<http::empty_body> req;
        boost::system::error_code ec;
        http::read(s, buf, req, ec);
        if (ec) return;
        for (const std::string& w : c.writes) asio::write(s, asio::buffer(w), ec);
        if (c.want.empty()) return;
      }
    });
    Transport t;
    Result<std::string> got = Fetch(t, MustRequest("GET", server.URL("/")));
    if (c.want.empty()) {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_TRUE(Is(got.error(), netio::ErrUnexpectedEOF())) << c.name << ": " << got.error().Message();
    } else {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
      EXPECT_TRUE(*got == c.want) << c.name << ": " << got->size() << " bytes";
    }
    EXPECT_EQ(t.IdleConnCount(), c.reused ? 1u : 0u) << c.name;
  }
}

TEST(TransportTest, KeepAliveOffAndIdleConnectionsClosed) {
  TestServer server(EchoHandler);
  Transport off;
  off.disable_keep_alives = true;
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(Fetch(off, MustRequest("GET", server.URL("/a"))).ok());
  EXPECT_EQ(server.connections(), 2);
  EXPECT_EQ(off.IdleConnCount(), 0u);

  Transport on;
  ASSERT_TRUE(Fetch(on, MustRequest("GET", server.URL("/a"))).ok());
  EXPECT_EQ(on.IdleConnCount(), 1u);
  on.CloseIdleConnections();
  EXPECT_EQ(on.IdleConnCount(), 0u);
  ASSERT_TRUE(Fetch(on, MustRequest("GET", server.URL("/a"))).ok());
  EXPECT_EQ(server.connections(), 4);
}

TEST(TransportTest, IdleConnectionsTimeOutAndPoolLimitsHold) {
  TestServer server(EchoHandler);
  std::shared_ptr<qvtime::FakeClock> clock = qvtime::FakeClock::New();
  Transport t(clock);
  t.idle_conn_timeout = 90 * kSecond;
  t.max_idle_conns = 1;
  t.max_idle_conns_per_host = 1;
  // Two exchanges at once need two connections; one host keeps one.
  Result<Response> a = t.RoundTrip(MustRequest("GET", server.URL("/a")));
  Result<Response> b = t.RoundTrip(MustRequest("GET", server.URL("/b")));
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(*ReadAll(*a->body, 1 << 20), "/a");
  EXPECT_EQ(*ReadAll(*b->body, 1 << 20), "/b");
  EXPECT_EQ(t.IdleConnCount(), 1u);
  // Another host: the pool as a whole keeps one.
  std::string port = server.URL("").substr(std::string("http://127.0.0.1:").size());
  ASSERT_TRUE(Fetch(t, MustRequest("GET", "http://localhost:" + port + "/")).ok());
  EXPECT_EQ(t.IdleConnCount(), 1u);
  clock->Advance(89 * kSecond);
  EXPECT_EQ(t.IdleConnCount(), 1u);
  clock->Advance(1 * kSecond);
  EXPECT_EQ(t.IdleConnCount(), 0u);
  // Timed-out connections are gone, not reused.
  int before = server.connections();
  ASSERT_TRUE(Fetch(t, MustRequest("GET", server.URL("/"))).ok());
  EXPECT_EQ(server.connections(), before + 1);
}

TEST(TransportTest, BodyClosedEarlyIsNotReused) {
  TestServer server(EchoHandler);
  Transport t;
  Request req = MustRequest("POST", server.URL("/"));
  req.body = StringBody(std::string(100000, 'y'));
  req.content_length = -1;
  Result<Response> res = t.RoundTrip(std::move(req));
  ASSERT_TRUE(res.ok()) << res.error().Message();
  // An empty read neither ends the body nor gives the connection back.
  Result<size_t> none = res->body->Read({});
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, 0u);
  EXPECT_EQ(t.IdleConnCount(), 0u);
  uint8_t b[10];
  ASSERT_TRUE(res->body->Read(b).ok());
  res->body->Close();
  EXPECT_EQ(t.IdleConnCount(), 0u);
  ASSERT_TRUE(Fetch(t, MustRequest("GET", server.URL("/x"))).ok());
  EXPECT_EQ(server.connections(), 2);
}

TEST(TransportTest, StaleIdleConnectionIsReplaced) {
  // Answers one request per connection, then hangs up without saying so.
  TestServer server([](tcp::socket& s, beast::flat_buffer& buf) {
    http::request<http::string_body> req;
    boost::system::error_code ec;
    http::read(s, buf, req, ec);
    if (ec) return;
    http::response<http::string_body> res{http::status::ok, 11, "one"};
    res.prepare_payload();
    http::write(s, res, ec);
    s.shutdown(tcp::socket::shutdown_both, ec);
  });
  Transport t;
  for (int i = 0; i < 3; ++i) {
    Result<std::string> got = Fetch(t, MustRequest("GET", server.URL("/")));
    ASSERT_TRUE(got.ok()) << i << ": " << got.error().Message();
    EXPECT_EQ(*got, "one");
  }
}

TEST(TransportTest, UpgradeHandsBackConnectionAndBufferedBytes) {
  TestServer server([](tcp::socket& s, beast::flat_buffer& buf) {
    http::request<http::empty_body> req;
    boost::system::error_code ec;
    http::read(s, buf, req, ec);
    if (ec) return;
    // The head and the new protocol's first bytes in one write, so the
    // client's parser reads past the head.
    std::string out = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: echo\r\nConnection: Upgrade\r\n\r\nhello";
    asio::write(s, asio::buffer(out), ec);
    char c[4];
    asio::read(s, asio::buffer(c), ec);
    if (!ec) asio::write(s, asio::buffer(c), ec);
  });
  Transport t;
  Request req = MustRequest("GET", server.URL("/up"));
  req.header.Set("Upgrade", "echo");
  req.header.Set("Connection", "Upgrade");
  Result<Response> res = t.RoundTrip(std::move(req));
  ASSERT_TRUE(res.ok()) << res.error().Message();
  ASSERT_EQ(res->status_code, 101);
  ASSERT_NE(res->upgraded, nullptr);
  std::string got = res->upgraded_buffered;
  while (got.size() < 5) {
    uint8_t b[16];
    Result<size_t> n = res->upgraded->Read(b);
    ASSERT_TRUE(n.ok()) << n.error().Message();
    got.append(reinterpret_cast<char*>(b), *n);
  }
  EXPECT_EQ(got, "hello");
  ASSERT_TRUE(res->upgraded->Write(std::string_view("ping")).ok());
  uint8_t echo[4];
  ASSERT_FALSE(netio::ReadFull(*res->upgraded, echo));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(echo), 4), "ping");
  res->upgraded->Close();
  EXPECT_EQ(t.IdleConnCount(), 0u);
}

TEST(TransportTest, CancelledWhileWaitingForTheResponse) {
  Chan<int> got_request(1);
  TestServer server([&](tcp::socket& s, beast::flat_buffer& buf) {
    http::request<http::empty_body> req;
    boost::system::error_code ec;
    http::read(s, buf, req, ec);
    got_request.Send(1);
    char c;
    asio::read(s, asio::buffer(&c, 1), ec);  // until the client gives up
  });
  auto [ctx, cancel] = WithCancel(Background());
  std::thread canceller([&, cancel = cancel] {
    got_request.Recv();
    cancel();
  });
  Transport t;
  Result<Response> res = t.RoundTrip(MustRequest("GET", server.URL("/slow"), ctx));
  canceller.join();
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(Is(res.error(), ErrContextCanceled())) << res.error().Message();
}

TEST(TransportTest, CancelledWhileTheProxyHoldsTheConnect) {
  Chan<int> got_connect(1);
  TestServer proxy([&](tcp::socket& s, beast::flat_buffer& buf) {
    http::request<http::empty_body> req;
    boost::system::error_code ec;
    http::read(s, buf, req, ec);
    EXPECT_EQ(req.method(), http::verb::connect);
    EXPECT_EQ(req.target(), "origin.test:443");
    got_connect.Send(1);
    char c;
    asio::read(s, asio::buffer(&c, 1), ec);
  });
  auto [ctx, cancel] = WithCancel(Background());
  std::thread canceller([&, cancel = cancel] {
    got_connect.Recv();
    cancel();
  });
  Transport t;
  t.proxy = [&](const Request&) -> Result<std::optional<URL>> { return std::optional<URL>(*ParseURL(proxy.URL(""))); };
  Result<Response> res = t.RoundTrip(MustRequest("GET", "https://origin.test/", ctx));
  canceller.join();
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(Is(res.error(), ErrContextCanceled())) << res.error().Message();
}

TEST(TransportTest, CancelledWhileReadingTheBody) {
  TestServer server([](tcp::socket& s, beast::flat_buffer& buf) {
    http::request<http::empty_body> req;
    boost::system::error_code ec;
    http::read(s, buf, req, ec);
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nfirst";
    asio::write(s, asio::buffer(head), ec);
    char c;
    asio::read(s, asio::buffer(&c, 1), ec);
  });
  auto [ctx, cancel] = WithCancel(Background());
  Transport t;
  Result<Response> res = t.RoundTrip(MustRequest("GET", server.URL("/"), ctx));
  ASSERT_TRUE(res.ok()) << res.error().Message();
  uint8_t b[100];
  Result<size_t> n = res->body->Read(b);
  ASSERT_TRUE(n.ok());
  cancel();
  do {
    n = res->body->Read(b);
  } while (n.ok());
  EXPECT_TRUE(Is(n.error(), ErrContextCanceled())) << n.error().Message();
  EXPECT_EQ(t.IdleConnCount(), 0u);
}

TEST(TransportTest, ResponseHeaderLimit) {
  TestServer server([](tcp::socket& s, beast::flat_buffer& buf) {
    http::request<http::empty_body> req;
    boost::system::error_code ec;
    http::read(s, buf, req, ec);
    http::response<http::string_body> res{http::status::ok, 11, "x"};
    res.set("X-Big", std::string(4000, 'b'));
    res.prepare_payload();
    http::write(s, res, ec);
  });
  Transport t;
  t.max_response_header_bytes = 1024;
  Result<Response> res = t.RoundTrip(MustRequest("GET", server.URL("/")));
  ASSERT_FALSE(res.ok());
  EXPECT_NE(res.error().Message().find("response header too large"), std::string::npos) << res.error().Message();
}

// A body of `size` bytes of 'x' (endless when negative) that counts what
// was taken from it.
class CountingBody final : public Body {
 public:
  explicit CountingBody(int64_t size) : left_(size) {}
  Result<size_t> Read(std::span<uint8_t> buf) override {
    if (left_ == 0) return netio::ErrEOF();
    size_t n = buf.size();
    if (left_ > 0) {
      n = std::min<size_t>(n, static_cast<size_t>(left_));
      left_ -= static_cast<int64_t>(n);
    }
    std::fill_n(buf.begin(), n, 'x');
    taken += n;
    return n;
  }
  Error Close() override {
    closed = true;
    return Error();
  }

  size_t taken = 0;
  bool closed = false;

 private:
  int64_t left_;
};

TEST(ReadAllTest, ReadsNoFurtherThanOneBytePastTheLimit) {
  constexpr size_t kLimit = 40000;  // more than one read's buffer
  struct Case {
    int64_t size;  // negative: endless
    bool ok;
  };
  const Case cases[] = {{0, true}, {kLimit - 1, true}, {kLimit, true}, {kLimit + 1, false}, {10 << 20, false}, {-1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    CountingBody body(c.size);
    Result<std::string> r = ReadAll(body, kLimit);
    ASSERT_EQ(r.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(r->size(), static_cast<size_t>(c.size));
    } else {
      EXPECT_TRUE(Is(r.error(), httpbody::ErrTooLarge()));
      EXPECT_EQ(r.error().Message(), "response body too large: limit 40000 bytes");
    }
    EXPECT_LE(body.taken, kLimit + 1);
    EXPECT_TRUE(body.closed);
  }
}

TEST(URLTest, ParseAndForms) {
  struct Case {
    std::string in;
    std::string host, hostname, port, canonical, uri, redacted;
  } cases[] = {
      {"http://Example.COM/a?b=c", "Example.COM", "Example.COM", "", "example.com:80", "/a?b=c",
       "http://Example.COM/a?b=c"},
      {"https://u:p%40ss@h:8443", "h:8443", "h", "8443", "h:8443", "/", "https://u:xxxxx@h:8443"},
      {"http://[::1]:3128/#frag", "[::1]:3128", "::1", "3128", "[::1]:3128", "/", "http://[::1]:3128/"},
      {"http://user:@h", "h", "h", "", "h:80", "/", "http://user:xxxxx@h"},
  };
  for (const Case& c : cases) {
    Result<URL> u = ParseURL(c.in);
    ASSERT_TRUE(u.ok()) << c.in << ": " << u.error().Message();
    EXPECT_EQ(u->host, c.host) << c.in;
    EXPECT_EQ(u->Hostname(), c.hostname) << c.in;
    EXPECT_EQ(u->Port(), c.port) << c.in;
    EXPECT_EQ(u->CanonicalAddr(), c.canonical) << c.in;
    EXPECT_EQ(u->RequestURI(), c.uri) << c.in;
    EXPECT_EQ(u->Redacted(), c.redacted) << c.in;
  }
  Result<URL> u = ParseURL("https://u:p%40ss@h:8443");
  EXPECT_EQ(u->password, "p@ss");
  EXPECT_EQ(u->String(), "https://u:p%40ss@h:8443");
  for (const char* bad : {"no-scheme", "http://h:port", "http://[::1", "http://a:b:c", "http://u:%zz@h"}) {
    EXPECT_FALSE(ParseURL(bad).ok()) << bad;
  }
  EXPECT_EQ(BasicAuth("Aladdin", "open sesame"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
}

}  // namespace
}  // namespace halvern::httpclient
