// The streaming server over both kinds of connection it serves: in-memory
// pipes and TCP on 127.0.0.1.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "net/httpserve/httpserve.h"
#include "net/httpserve/stream_test_util.h"
#include "net/memnet/listener.h"
#include "net/netio/socket.h"
#include "runtime/task.h"

namespace halvern::httpserve {
namespace {

// Stops at the first failed read, end of body or otherwise, so a body cut short comes back as the
// part that arrived; callers compare the text to notice.
std::string ReadAllBody(httpapi::Body& body) {
  std::string out;
  uint8_t buf[1024];
  for (Result<size_t> n; (n = body.Read(buf)).ok();) out.append(reinterpret_cast<char*>(buf), *n);
  return out;
}

// What a test needs to run over one kind of connection. The two functions belong together: dial
// may rely on the concrete type of listener that its own listen made.
struct Transport {
  std::string name;
  std::function<std::shared_ptr<netio::Listener>()> listen;
  std::function<Result<std::shared_ptr<netio::Conn>>(netio::Listener&)> dial;
};

// GoogleTest finds this by its name and argument and prints the parameter by name in failure
// messages, not as raw bytes.
void PrintTo(const Transport& t, std::ostream* os) { *os << t.name; }

Transport MemTransport() {
  return {"mem", [] { return std::shared_ptr<netio::Listener>(memnet::Listen("local-test.sock:80")); },
          [](netio::Listener& ln) {
            // The cast holds because the fixture passes dial the listener that this same Transport
            // created.
            return static_cast<memnet::Listener&>(ln).Dial(Background(), "tcp", "local-test.sock:80");
          }};
}

// Port 0 lets the system pick a free port; dial therefore asks the listener for its real address.
Transport TCPTransport() {
  return {"tcp",
          [] { return *netio::ListenTCP(netip::MustParseAddrPort("127.0.0.1:0")); },
          [](netio::Listener& ln) { return netio::DialTCP(Background(), ln.LocalAddr().ip); }};
}

// Each test runs once per Transport, with the server on that transport's listener.
class StreamServerTest : public ::testing::TestWithParam<Transport> {
 protected:
  void Serve(httpapi::Handler h) {
    ln_ = GetParam().listen();
    server_ = std::make_unique<Server>(ln_, std::move(h));
  }
  RawClient Dial() {
    Result<std::shared_ptr<netio::Conn>> c = GetParam().dial(*ln_);
    // ASSERT_TRUE cannot be used here, since it returns without a value and this function has to
    // return a client.
    EXPECT_TRUE(c.ok()) << c.error().Message();
    return RawClient(c.ok() ? *c : nullptr);
  }

  // Kept beside the server so that a test can still dial after Shutdown has closed the listener.
  std::shared_ptr<netio::Listener> ln_;
  std::unique_ptr<Server> server_;
};

// The handler gets the first bytes of a body while the client still holds
// back the rest, so the body is not gathered before the handler runs.
TEST_P(StreamServerTest, RequestBodyIsStreamed) {
  DoneChan got_first(0);
  Serve([&](httpapi::ResponseWriter& w, const httpapi::Request& r) {
    // A chunked request announces no total, which the handler sees as -1.
    EXPECT_EQ(r.content_length, -1);
    uint8_t buf[64];
    // Must return with the 5 bytes of "first" although the buffer has room for 64; waiting to fill
    // it would block, as the client sends more only after got_first closes.
    Result<size_t> n = r.body->Read(buf);
    ASSERT_TRUE(n.ok());
    std::string seen(reinterpret_cast<char*>(buf), *n);
    got_first.Close();
    seen += ReadAllBody(*r.body);
    w.Write(seen);
  });
  RawClient c = Dial();
  ASSERT_TRUE(c.Send("PUT /up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nfirst\r\n"));
  ASSERT_TRUE(AwaitLatch(got_first, "the first piece of the body"));
  // A chunk of 7 bytes, then the zero chunk that ends the body. With the first 5 that makes the 12
  // bytes expected below; the handler never flushes, so the server can still count them and send a
  // length.
  ASSERT_TRUE(c.Send("7\r\n second\r\n0\r\n\r\n"));
  EXPECT_NE(c.ReadHead().find("Content-Length: 12"), std::string::npos);
  EXPECT_EQ(c.ReadN(12), "first second");
}

// Each flushed line reaches the client before the handler writes the next.
TEST_P(StreamServerTest, FlushedLinesArriveOneByOne) {
  // One latch per line: the client closes it after reading that line, which lets the handler go on
  // to the next.
  std::vector<DoneChan> seen = {DoneChan(0), DoneChan(0), DoneChan(0)};
  Serve([&](httpapi::ResponseWriter& w, const httpapi::Request&) {
    ASSERT_NE(w.flusher(), nullptr);
    w.Header().Set("Content-Type", "application/json");
    for (size_t k = 0; k < seen.size(); ++k) {
      w.Write("{\"line\":" + std::to_string(k) + "}\n");
      EXPECT_FALSE(w.flusher()->Flush());
      if (!AwaitLatch(seen[k], "the client to read a line")) return;
    }
  });
  RawClient c = Dial();
  ASSERT_TRUE(c.Send("GET /watch HTTP/1.1\r\nHost: x\r\n\r\n"));
  const std::string head = c.ReadHead();
  EXPECT_NE(head.find("HTTP/1.1 200 OK"), std::string::npos) << head;
  // The first flush sends the head before the total is known, so the body has to be chunked.
  EXPECT_NE(head.find("Transfer-Encoding: chunked"), std::string::npos) << head;
  for (size_t k = 0; k < seen.size(); ++k) {
    EXPECT_EQ(c.ReadChunk(), "{\"line\":" + std::to_string(k) + "}\n");
    seen[k].Close();
  }
  // An empty chunk is the end marker, sent once the handler returns.
  EXPECT_EQ(c.ReadChunk(), "");
}

// A taken-over connection starts with the bytes the client sent right after
// the head, whether the server had read them or not.
TEST_P(StreamServerTest, HijackHandsOverEarlyBytesThenTheConnection) {
  Serve([&](httpapi::ResponseWriter& w, const httpapi::Request& r) {
    EXPECT_EQ(r.header.Get("Upgrade"), "qv-dial");
    w.Header().Set("Upgrade", "qv-dial");
    w.Header().Set("Connection", "upgrade");
    // The handler sends the 101 head itself before it takes the connection; what follows on the
    // wire is its own protocol.
    w.WriteHeader(101);
    ASSERT_NE(w.hijacker(), nullptr);
    Result<httpapi::HijackedConn> h = w.hijacker()->Hijack();
    ASSERT_TRUE(h.ok()) << h.error().Message();
    // How much of "EARLY" is here depends on how far the server had read past the head. If it
    // holds "EA", the loop below reads the other 3 bytes from the connection.
    std::string early = h->buffered;
    // Bytes lost in the hand-over would leave this read waiting; fail instead.
    EXPECT_FALSE(h->conn->SetReadDeadline(Time::Now().Add(10 * kSecond)));
    while (early.size() < 5) {
      uint8_t buf[16];
      Result<size_t> n = h->conn->Read(buf);
      ASSERT_TRUE(n.ok()) << "after " << early.size() << " early bytes: " << n.error().Message();
      early.append(reinterpret_cast<char*>(buf), *n);
    }
    EXPECT_EQ(early, "EARLY");
    EXPECT_TRUE(h->conn->Write("late:" + early).ok());
    (void)h->conn->Close();
  });
  RawClient c = Dial();
  ASSERT_TRUE(c.Send("POST /dial HTTP/1.1\r\nHost: x\r\nConnection: upgrade\r\nUpgrade: qv-dial\r\n\r\nEARLY"));
  const std::string head = c.ReadHead();
  // The status line with its line end is 34 characters long, so this compares all of it.
  EXPECT_EQ(head.substr(0, 34), "HTTP/1.1 101 Switching Protocols\r\n") << head;
  EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
  EXPECT_EQ(c.ReadToEOF(), "late:EARLY");
}

// Closing the client's end ends the context of a handler waiting on it, with
// and without a request body.
TEST_P(StreamServerTest, ClientLeavingCancelsTheRequest) {
  for (const std::string request : {"GET /wait HTTP/1.1\r\nHost: x\r\n\r\n",
                                    "POST /wait HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"}) {
    DoneChan entered(0), cancelled(0);
    Serve([&](httpapi::ResponseWriter&, const httpapi::Request& r) {
      // Reads to the end of the body before waiting; for the GET that end comes at once and the
      // text is empty.
      EXPECT_EQ(ReadAllBody(*r.body), r.method == "POST" ? "abc" : "");
      entered.Close();
      if (AwaitLatch(r.ctx.Done(), "the request's context to end")) cancelled.Close();
    });
    RawClient c = Dial();
    ASSERT_TRUE(c.Send(request));
    ASSERT_TRUE(AwaitLatch(entered, "the handler"));
    (void)c.conn().Close();
    EXPECT_TRUE(AwaitLatch(cancelled, "the cancellation")) << request;
    // The handler refers to this round's latches, so the server has to be gone, its tasks waited
    // for, before they go out of scope.
    server_.reset();
  }
}

TEST_P(StreamServerTest, PipelinedRequestsAreAnsweredInOrder) {
  Serve([&](httpapi::ResponseWriter& w, const httpapi::Request& r) { w.Write(r.path + ":" + ReadAllBody(*r.body)); });
  RawClient c = Dial();
  // Both requests go out in one write. Content-Length 2 makes "xy" the first body, and the second
  // request begins at the very next byte.
  ASSERT_TRUE(
      c.Send("POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nxyGET /b HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_NE(c.ReadHead().find("Content-Length: 5"), std::string::npos);
  EXPECT_EQ(c.ReadN(5), "/a:xy");
  EXPECT_NE(c.ReadHead().find("Content-Length: 3"), std::string::npos);
  EXPECT_EQ(c.ReadN(3), "/b:");
}

// The requests of one keep-alive connection share one watch for the client
// going away: after the first, they start no task.
TEST_P(StreamServerTest, KeepAliveRequestsStartNoTaskEach) {
  Serve([&](httpapi::ResponseWriter& w, const httpapi::Request& r) { w.Write(r.path); });
  RawClient c = Dial();
  // Reads the whole answer before returning, so the requests follow one another on the connection
  // and are not pipelined.
  auto get = [&](const std::string& path) {
    ASSERT_TRUE(c.Send("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_NE(c.ReadHead().find("Content-Length: " + std::to_string(path.size())), std::string::npos);
    EXPECT_EQ(c.ReadN(path.size()), path);
  };
  get("/first");
  // Counted from after the first request, which leaves out the tasks that serving the connection
  // itself needs.
  const int64_t started = TasksStarted();
  for (int i = 0; i < 20; ++i) get("/" + std::to_string(i));
  EXPECT_EQ(TasksStarted() - started, 0);
}

// Shutdown closes idle connections and refuses new ones at once, but lets
// an active request finish.
TEST_P(StreamServerTest, ShutdownWaitsForTheActiveRequest) {
  DoneChan entered(0), release(0);
  Serve([&](httpapi::ResponseWriter& w, const httpapi::Request&) {
    entered.Close();
    (void)AwaitLatch(release, "the test to release the handler");
    w.Write("done");
  });
  RawClient idle = Dial();
  RawClient active = Dial();
  ASSERT_TRUE(active.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(AwaitLatch(entered, "the handler"));
  DoneChan shut(0);
  // Starts as an error so that the check for success further down can pass only if Shutdown's
  // result was stored.
  Error shutdown_err = Error::New("not returned");
  // Shutdown blocks until the handler is released, and the Background context sets no limit, so it
  // needs a task of its own.
  Task shutdown = Go("shutdown", [&] {
    shutdown_err = server_->Shutdown(Background());
    shut.Close();
  });
  // This client has sent no request, so its connection is not marked active and the sweep closes
  // it; the client reads the end without a byte of answer.
  EXPECT_EQ(idle.ReadToEOF(), "");
  // The listener is closed once the idle connection is.
  Result<std::shared_ptr<netio::Conn>> late = GetParam().dial(*ln_);
  EXPECT_FALSE(late.ok());
  EXPECT_FALSE(shut.TryRecv(nullptr)) << "Shutdown returned with a request active";
  release.Close();
  shutdown.Join();
  // Read only after the join, which orders it after the write on the other task.
  EXPECT_FALSE(shutdown_err) << shutdown_err.Message();
  // The head is written after shutdown began, so it tells the client that the connection ends
  // here.
  EXPECT_NE(active.ReadHead().find("Connection: close"), std::string::npos);
  EXPECT_EQ(active.ReadToEOF(), "done");
  // The flag is already set, so a second call returns at once without waiting.
  EXPECT_TRUE(Is(server_->Shutdown(Background()), ErrServerClosed()));
}

// The transport's name becomes the last part of the test's name; GoogleTest accepts only letters,
// digits and underscores there.
INSTANTIATE_TEST_SUITE_P(Transports, StreamServerTest, ::testing::Values(MemTransport(), TCPTransport()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace halvern::httpserve
