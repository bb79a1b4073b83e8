/*
 * Checks the bytes clients get back for good, malformed, oversized and cut-short requests, and
 * what the server leaves behind when connections or accepting end. The framing tests share one
 * path: ExchangeOverMem sends a whole request on an in-memory connection and returns everything up
 * to the close, while ShapeHandler picks the form of the answer from the path. Other tests use
 * curl or plain TCP, and brokenListener stands in where accepts must fail. Handlers and callbacks
 * run on the server's tasks, so state they change for a test is locked, atomic or passed through a
 * channel.
 */
#include "net/httpserve/httpserve.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "net/httpserve/httpserve_test_util.h"
#include "net/httpserve/stream_test_util.h"
#include "net/memnet/listener.h"
#include "net/netio/socket.h"
#include "runtime/runtimetest/footprint.h"
#include "runtime/chan.h"
#include "runtime/task.h"

namespace halvern::httpserve {
namespace {

TEST(ServerTest, HandlersSeeRequestsAndShapeResponses) {
  if (!HaveCurl()) GTEST_SKIP() << "curl is not installed";
  Result<std::shared_ptr<netio::Listener>> ln = netio::ListenTCP(netip::MustParseAddrPort("127.0.0.1:0"));
  ASSERT_TRUE(ln.ok());
  // Guards peers, which the handler fills on connection tasks. Both are declared before the
  // server, so they outlive the tasks its destructor waits for.
  Mutex mu;
  std::vector<std::string> peers;
  Server server(*ln, [&](httpapi::ResponseWriter& w, const httpapi::Request& r) {
    {
      MutexLock lk(mu);
      peers.push_back(r.remote_addr);
    }
    w.Header().Set("X-Seen", r.method + " " + r.path + " ? " + r.raw_query + " | " + r.header.Get("X-Test"));
    if (r.path == "/empty") {
      w.WriteHeader(204);
      return;
    }
    // Settles the status and the handler's headers, yet the length can still be added: the two
    // short writes are counted together, 6 + 5 = 11.
    w.WriteHeader(201);
    w.Write("hello ");
    w.Write("world");
    w.Header().Set("X-Late", "ignored");  // after the status: not sent
  });

  CurlReply r = Curl(server.Addr(), "/a/b?x=1&y", {"-H", "X-Test: yes"});
  EXPECT_EQ(r.code, 201);
  EXPECT_EQ(r.Header("x-seen"), "GET /a/b ? x=1&y | yes");
  EXPECT_EQ(r.Header("content-length"), "11");
  EXPECT_EQ(r.Header("x-late"), "<none>");
  EXPECT_EQ(r.body, "hello world");

  // With -I curl sends HEAD. The handler runs and writes as before, so the length is still 11, but
  // the body is not sent.
  CurlReply head = Curl(server.Addr(), "/h", {"-I"});
  EXPECT_EQ(head.code, 201);
  EXPECT_EQ(head.Header("content-length"), "11");
  EXPECT_TRUE(head.body.empty());
  EXPECT_EQ(Curl(server.Addr(), "/empty").code, 204);

  // Two requests in one curl run share the connection.
  const std::string base = "http://" + server.Addr().String();
  {
    MutexLock lk(mu);
    // Drops the addresses left by the earlier curl runs, so that exactly two are expected.
    peers.clear();
  }
  (void)Curl(server.Addr(), "/second", {base + "/first"});
  MutexLock lk(mu);
  ASSERT_EQ(peers.size(), 2u);
  // The address includes the client's port, so equal values mean that one connection carried both
  // requests.
  EXPECT_EQ(peers[0], peers[1]);
}

// A server that lives long and answers one connection after another holds
// no thread or stack for connections that ended.
TEST(ServerTest, EndedConnectionsLeaveNoTasks) {
  Result<std::shared_ptr<netio::Listener>> ln = netio::ListenTCP(netip::MustParseAddrPort("127.0.0.1:0"));
  ASSERT_TRUE(ln.ok());
  Server server(*ln, [](httpapi::ResponseWriter& w, const httpapi::Request&) { w.Write("ok"); });
  const netip::AddrPort at = server.Addr().ip;
  // Asks the server to close after its answer, which is what ends the read loop below.
  const std::string request = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  // Returns the status line, or the error's message on failure, so a failed comparison shows what
  // went wrong.
  auto exchange = [&] {
    Result<std::shared_ptr<netio::Conn>> c = netio::DialTCP(Background(), at);
    if (!c.ok()) return c.error().Message();
    if (Result<size_t> w = (*c)->Write(request); !w.ok()) return w.error().Message();
    std::string reply;
    uint8_t buf[512];
    for (Result<size_t> n; (n = (*c)->Read(buf)).ok();) reply.append(reinterpret_cast<char*>(buf), *n);
    (void)(*c)->Close();
    return reply.substr(0, reply.find("\r\n"));
  };
  // One exchange before measuring, so that whatever is set up on first use is not taken for
  // growth.
  ASSERT_EQ(exchange(), "HTTP/1.1 200 OK");
  const runtimetest::Footprint before = runtimetest::ReadFootprint();
  // With two mappings kept per connection, 3000 connections would add 6000, far above the 300
  // allowed for noise.
  constexpr int kConns = 3000;
  for (int i = 0; i < kConns; ++i) ASSERT_EQ(exchange(), "HTTP/1.1 200 OK") << "connection " << i;
  const runtimetest::Footprint after = runtimetest::ReadFootprint();
  std::printf("%d connections: before %s; after %s\n", kConns, before.String().c_str(), after.String().c_str());
  // A stack kept per ended connection would add two mappings each.
  EXPECT_LT(after.mappings - before.mappings, 300);
  EXPECT_LT(after.threads - before.threads, 10);
}

// Sends `request` on a fresh in-memory connection, ends the client's side
// and returns everything the server answered until it closed.
std::string ExchangeOverMem(memnet::Listener& ln, const std::string& request) {
  Result<std::shared_ptr<netio::Conn>> c = ln.Dial(Background(), "tcp", ln.LocalAddr().name);
  if (!c.ok()) return c.error().Message();
  // The server may answer and close before it has read everything.
  Task send = Go("send", [&] {
    // The half-close tells the server that no further request is coming, so it closes after the
    // last answer and the read below ends without waiting for the idle timeout.
    if ((*c)->Write(request).ok()) (void)(*c)->CloseWrite();
  });
  // Runs beside the sending task, so an early refusal is read even while a large request is still
  // being written.
  std::string out = RawClient(*c).ReadToEOF();
  (void)(*c)->Close();
  return out;
}

// Answers what the request asks for: "/stream" writes 10000 bytes in ten
// writes, "/length" the same with Content-Length set, "/over" writes three
// large pieces past the length it announces, "/ignore" leaves the body
// unread, anything else echoes the body.
void ShapeHandler(httpapi::ResponseWriter& w, const httpapi::Request& r) {
  if (r.path == "/over") {
    w.Header().Set("Content-Length", "20000");
    // 3 * 8192 = 24576 bytes against 20000 announced: the first two pieces fit, and 20000 - 16384
    // leaves room for 3616 of the third.
    for (char c : {'a', 'b', 'c'}) w.Write(std::string(8192, c));
    return;
  }
  if (r.path == "/stream" || r.path == "/length") {
    if (r.path == "/length") w.Header().Set("Content-Length", "10000");
    // Each write has its own letter, 'a' to 'j', so a test can recognise the first and last pieces
    // in the answer.
    for (int i = 0; i < 10; ++i) w.Write(std::string(1000, static_cast<char>('a' + i)));
    return;
  }
  if (r.path == "/ignore") {
    w.Write("ignored");
    return;
  }
  std::string body;
  uint8_t buf[4096];
  // Reading is also what brings out the 100 Continue for a client that asked for one.
  for (Result<size_t> n; (n = r.body->Read(buf)).ok();) body.append(reinterpret_cast<char*>(buf), *n);
  w.Write(body);
}

TEST(ServerTest, HeadsBodiesAndFraming) {
  std::shared_ptr<memnet::Listener> ln = memnet::Listen("shapes.sock:80");
  Server server(ln, ShapeHandler);
  // The run of 'h' alone is as long as the default limit of 1 << 20, so the rest of the head
  // pushes it over.
  const std::string big_head = "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1 << 20, 'h') + "\r\n\r\n";
  // The second request shows whether the connection was reused: an answer to /after would mean the
  // server had read through all 300000 bytes.
  const std::string unread_big = "POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 300000\r\n\r\n" +
                                 std::string(300000, 'b') + "GET /after HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    std::string name;
    std::string request;
    std::vector<std::string> want;     // in this order in the answer
    std::vector<std::string> refused;  // nowhere in the answer
  };
  // Most requests end in a half-close after complete input, so the answers show the framing alone.
  // The length case for "/over" pins both sides of the cut: 3616 'c's must appear and 3617 must
  // not. For HTTP/1.0 neither chunks nor a length may appear, since the close itself marks the end
  // of the body.
  const std::vector<Case> cases = {
      {"malformed request line", "GET\r\n\r\n", {"HTTP/1.1 400 Bad Request\r\n", "Connection: close"}, {}},
      {"bad header", "GET / HTTP/1.1\r\nNo colon\r\n\r\n", {"HTTP/1.1 400 Bad Request\r\n"}, {}},
      {"head above 1 MiB", big_head, {"HTTP/1.1 431 Request Header Fields Too Large\r\n"}, {"200 OK"}},
      {"head cut short", "GET / HTTP/1.1\r\nHost:", {}, {"HTTP"}},
      {"long answer is chunked", "GET /stream HTTP/1.1\r\nHost: x\r\n\r\n",
       {"Transfer-Encoding: chunked", "\r\n\r\n", "aaaa", "jjjj\r\n0\r\n\r\n"}, {"Content-Length"}},
      {"announced length is kept", "GET /length HTTP/1.1\r\nHost: x\r\n\r\n",
       {"Content-Length: 10000", "\r\n\r\naaaa", "jjjj"}, {"chunked"}},
      {"large writes stop at the announced length", "GET /over HTTP/1.1\r\nHost: x\r\n\r\n",
       {"Content-Length: 20000", "\r\n\r\n" + std::string(8192, 'a') + std::string(8192, 'b') + std::string(3616, 'c')},
       {std::string(3617, 'c')}},
      {"HTTP/1.0 answer ends with the connection", "GET /stream HTTP/1.0\r\n\r\n",
       {"HTTP/1.1 200 OK\r\n", "Connection: close", "\r\n\r\naaaa", "jjjj"}, {"chunked", "Content-Length"}},
      {"HEAD counts the body", "HEAD /ignore HTTP/1.1\r\nHost: x\r\n\r\n", {"Content-Length: 7\r\n"}, {"ignored"}},
      {"unread small body is skipped",
       "POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nabcdeGET /after HTTP/1.1\r\nHost: x\r\n\r\n",
       {"ignored", "HTTP/1.1 200 OK"}, {"abcde"}},
      {"unread large body closes the connection", unread_big, {"ignored"}, {"HTTP/1.1 200 OK\r\n\r\n", "/after"}},
      {"continue is sent when the body is read",
       "POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\nping",
       {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n", "ping"}, {}},
      {"no continue for a body left unread",
       "POST /ignore HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n"
       "pingGET /after HTTP/1.1\r\nHost: x\r\n\r\n",
       {"HTTP/1.1 200 OK", "Connection: close", "ignored"}, {"100 Continue", "/after"}},
  };
  for (const Case& c : cases) {
    const std::string got = ExchangeOverMem(*ln, c.request);
    // The search for the next text starts where the previous match ended, which checks the order
    // too; a missing text leaves the position alone, so the rest are still looked for.
    size_t at = 0;
    for (const std::string& w : c.want) {
      const size_t found = got.find(w, at);
      EXPECT_NE(found, std::string::npos) << c.name << ": no " << w << " in\n" << got.substr(0, 400);
      if (found != std::string::npos) at = found + w.size();
    }
    for (const std::string& r : c.refused) {
      EXPECT_EQ(got.find(r), std::string::npos) << c.name << ": " << r << " in\n" << got.substr(0, 400);
    }
  }
}

// The other 42 bytes of the head hardly matter: 60 KiB stays under the 64 KiB limit and 65 KiB
// passes it. Both are far below the default, so the 431 can only come from the option.
TEST(ServerTest, HeadLimitIsPerServer) {
  std::shared_ptr<memnet::Listener> ln = memnet::Listen("limit.sock:80");
  Server server(ln, ShapeHandler, {.max_header_bytes = 64 * 1024});
  auto head = [](size_t n) { return "GET /length HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(n, 'h') + "\r\n\r\n"; };
  EXPECT_TRUE(ExchangeOverMem(*ln, head(60 * 1024)).starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_TRUE(ExchangeOverMem(*ln, head(65 * 1024)).starts_with("HTTP/1.1 431 Request Header Fields Too Large\r\n"));
}

// A listener whose accepts fail, as when the process is out of
// descriptors, until it is closed.
class brokenListener final : public netio::Listener {
 public:
  Result<std::shared_ptr<netio::Conn>> Accept() override {
    // ErrClosed is what ends the accept loop; if failures went on after Close, the server's
    // destructor would wait for its accept task forever.
    if (closed_.load()) return netio::ErrClosed();
    failures_++;
    return Error::New("accept: too many open files");
  }
  Error Close() override {
    closed_ = true;
    return Error();
  }
  netio::Addr LocalAddr() const override { return netio::Addr(); }
  int failures() const { return failures_.load(); }

 private:
  // Atomic because the accept task uses them while the test polls the count and the server's owner
  // closes the listener.
  std::atomic<bool> closed_{false};
  std::atomic<int> failures_{0};
};

TEST(ServerTest, ServeEndReportsHowAcceptingEnded) {
  // Has room for a report without a receiver: the destructor joins the accept task, which sends
  // it, before the test gets to Recv. Without a buffer the two would wait for each other.
  Chan<Error> ends(2);
  const auto report = [&](const Error& err) { ends.Send(err); };
  const httpapi::Handler noop = [](httpapi::ResponseWriter&, const httpapi::Request&) {};
  {
    // Failed accepts are retried, logged once, and do not end serving.
    auto broken = std::make_shared<brokenListener>();
    // TrySend into a buffer keeps the log callback from holding up the accept loop once the test
    // stops reading lines.
    Chan<std::string> lines(16);
    Server s(broken, noop, {.log = [&](std::string_view l) { (void)lines.TrySend(std::string(l)); }}, report);
    EXPECT_EQ(lines.Recv(), "http: accept failed: accept: too many open files; retrying (1 failures since the last "
                            "report, 1 in all)");
    // Polls for up to about three seconds, as the time between retries is up to the accept loop.
    for (int i = 0; i < 3000 && broken->failures() < 3; i++) usleep(1000);
    EXPECT_GE(broken->failures(), 3);
  }
  // The listener itself answered ErrClosed, but the destructor had set the shutdown flag before
  // closing it, and the flag decides what is reported.
  EXPECT_TRUE(Is(ends.Recv(), ErrServerClosed()));
  {
    Server s(memnet::Listen("local-serve-end.sock:80"), noop, {}, report);
  }
  EXPECT_TRUE(Is(ends.Recv(), ErrServerClosed()));
  {
    Server s(memnet::Listen("local-serve-end.sock:80"), noop, {}, report);
    // Shutdown joins the accept task, so the report is already in the channel when it returns,
    // before the destructor runs.
    EXPECT_FALSE(s.Shutdown(Background()));
    EXPECT_TRUE(Is(ends.Recv(), ErrServerClosed()));
  }
}

}  // namespace
}  // namespace halvern::httpserve
