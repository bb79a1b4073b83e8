// The server driven by this code base's HTTP/2 client over in-memory pipes,
// and the session fed bytes directly.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/sprintf.h"
#include "gtest/gtest.h"
#include "net/http2serve/server.h"
#include "net/httpclient/http2.h"
#include "net/netio/pipe.h"
#include "runtime/chan.h"
#include "runtime/task.h"

namespace halvern::http2serve {
namespace {

using httpclient::http2::ClientConn;

// A server and one client connection to it over a pipe.
// `wrap` may stand between the server and its end of the pipe.
class H2ServerPipe {
 public:
  using Wrap = std::function<std::shared_ptr<netio::Conn>(std::shared_ptr<netio::Conn>)>;
  // Runs ServeConn straight on a task, with no listener or port involved. client() dereferences
  // client_, which stays null if the client handshake fails, so a test may use it only after that
  // succeeded.
  explicit H2ServerPipe(Handler h, Options opts = {}, const Wrap& wrap = {}) : srv_(std::move(h), opts) {
    auto [client, server] = netio::Pipe(64 << 10);
    if (wrap) server = wrap(server);
    // The init capture gives the task its own reference to the connection, because the local
    // binding is gone once the constructor returns while ServeConn is still running.
    serve_ = Go("h2-serve-conn", [this, server = server] { srv_.ServeConn(server); });
    Result<std::shared_ptr<ClientConn>> cc = ClientConn::New(client);
    if (cc.ok()) client_ = *cc;
  }
  // Close has to come before Join: it closes the connection, which ends the read that ServeConn is
  // blocked in. With Join first, an open stream could keep the reader going and the destructor
  // waiting.
  ~H2ServerPipe() {
    srv_.Close();
    serve_.Join();
  }

  Server& srv() { return srv_; }
  ClientConn& client() { return *client_; }

 private:
  Server srv_;
  std::shared_ptr<ClientConn> client_;
  Task serve_;
};

// Holds back each write from a task other than the one that reads, as a
// busy handler's task or a slow link does.
class SlowWriteConn final : public netio::Conn {
 public:
  SlowWriteConn(std::shared_ptr<netio::Conn> c, Duration delay) : c_(std::move(c)), delay_(delay) {}
  Result<size_t> Read(std::span<uint8_t> buf) override {
    // Noted on each read, so Write can tell the reader from a handler's worker. Before the first
    // read reader_ equals no running thread's id, so a write made that early is delayed too.
    reader_ = std::this_thread::get_id();
    return c_->Read(buf);
  }
  Result<size_t> Write(std::span<const uint8_t> buf) override {
    if (std::this_thread::get_id() != reader_) std::this_thread::sleep_for(delay_);
    return c_->Write(buf);
  }
  Error Close() override { return c_->Close(); }
  Error CloseWrite() override { return c_->CloseWrite(); }
  Error SetReadDeadline(Time t) override { return c_->SetReadDeadline(t); }
  Error SetWriteDeadline(Time t) override { return c_->SetWriteDeadline(t); }
  netio::Addr LocalAddr() const override { return c_->LocalAddr(); }
  netio::Addr RemoteAddr() const override { return c_->RemoteAddr(); }

 private:
  const std::shared_ptr<netio::Conn> c_;
  const Duration delay_;
  // Atomic because the reader stores it while a handler's worker may be comparing it in Write.
  std::atomic<std::thread::id> reader_{};
};

// Sends one request on c and returns once the response header is in; the body is read separately
// with Body. A non-empty body is sent only when post is true.
Result<httpclient::Response> Get(ClientConn& c, const std::string& target, Context ctx = Background(),
                                 std::string body = "", bool post = false) {
  HV_ASSIGN_OR_RETURN(httpclient::Request req, httpclient::NewRequest(ctx, post ? "POST" : "GET", "http://h" + target));
  if (post) {
    // The size is taken before the next line moves the string away.
    req.content_length = static_cast<int64_t>(body.size());
    req.body = httpclient::StringBody(std::move(body));
  }
  return c.RoundTrip(req);
}

Result<std::string> Body(httpclient::Response& res) { return httpclient::ReadAll(*res.body, 64 << 20); }

TEST(Http2Server, HandlerSeesRequestAndAnswers) {
  H2ServerPipe p([](Request r, std::shared_ptr<ResponseWriter> w) {
    httpapi::Header h;
    // Packs what the handler saw into one response header, so the client side can compare it in a
    // single string. The query arrives encoded as x%20y and FormValue yields "x y".
    h.Set("X-Seen", Sprintf("%s %s q=%s host=%s agent=%s body=%s/%d remote=%v proto=%d", r.method, r.path,
                            r.FormValue("q"), r.host, r.header.Get("User-Agent"), *httpclient::ReadAll(*r.body, 100),
                            static_cast<int>(r.content_length), !r.remote_addr.empty(), r.proto_major));
    // An Error converts to true when it holds a failure, so EXPECT_FALSE means that the call
    // succeeded. The handler never calls End; the stream ends when the last reference to the
    // writer is dropped.
    EXPECT_FALSE(w->WriteHeader(201, h));
    EXPECT_TRUE(w->WriteHeader(202));  // only once
    EXPECT_FALSE(w->Write("done"));
  });
  Result<httpclient::Request> req = httpclient::NewRequest(Background(), "PUT", "http://h/a/b?q=x%20y");
  ASSERT_TRUE(req.ok());
  req->header.Set("User-Agent", "t/1");
  req->body = httpclient::StringBody("payload");
  // Matches the seven bytes of "payload"; the server reports the number of bytes it collected,
  // which appears as body=payload/7.
  req->content_length = 7;
  Result<httpclient::Response> res = p.client().RoundTrip(*req);
  ASSERT_TRUE(res.ok()) << res.error().Message();
  EXPECT_EQ(res->status_code, 201);
  EXPECT_EQ(res->header.Get("X-Seen"), "PUT /a/b q=x y host=h agent=t/1 body=payload/7 remote=true proto=2");
  EXPECT_EQ(*Body(*res), "done");
}

TEST(Http2Server, ManyConcurrentRequestsShareOneConnection) {
  H2ServerPipe p([](Request r, std::shared_ptr<ResponseWriter> w) { (void)w->Write(r.path); });
  std::atomic<int> ok{0};
  {
    // The group lives in its own block so that its tasks are finished before ok is read below.
    // Each task compares the body with its own path, so answers swapped between streams would
    // lower the count.
    TaskGroup g;
    for (int i = 0; i < 40; ++i) {
      g.Go("h2-req", [&, i] {
        Result<httpclient::Response> res = Get(p.client(), Sprintf("/%d", i));
        if (res.ok() && *Body(*res) == Sprintf("/%d", i)) ++ok;
      });
    }
  }
  EXPECT_EQ(ok, 40);
}

// The handler returns at once; another task answers in pieces, each sent
// before the next is written.
TEST(Http2Server, WriterOutlivesHandlerAndStreams) {
  // Room for one element lets the handler hand over the writer and return without waiting for the
  // test to take it.
  Chan<std::shared_ptr<ResponseWriter>> held(1);
  H2ServerPipe p([&](Request, std::shared_ptr<ResponseWriter> w) { held.Send(std::move(w)); });
  Chan<Result<httpclient::Response>> got(1);
  Task t = Go("h2-longpoll", [&] { got.Send(Get(p.client(), "/poll")); });
  std::shared_ptr<ResponseWriter> w = held.Recv();
  // The first Write also submits the 200 header, which is what lets Get return while the response
  // is still unfinished.
  ASSERT_FALSE(w->Write("one,"));
  Result<httpclient::Response> res = got.Recv();
  ASSERT_TRUE(res.ok()) << res.error().Message();
  uint8_t buf[64];
  Result<size_t> n = res->body->Read(buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "one,");
  // "one," has already been consumed by the Read above, so reading the rest of the body must give
  // "two" alone.
  ASSERT_FALSE(w->Write("two"));
  ASSERT_FALSE(w->End());
  EXPECT_EQ(*Body(*res), "two");
  // End set the stream's ended flag, so Write refuses even though the connection is still open.
  EXPECT_EQ(w->Write("late"), ErrStreamClosed());
}

TEST(Http2Server, WriterErrorsWhenQueueFullOrStreamReset) {
  Chan<std::shared_ptr<ResponseWriter>> held(1);
  Chan<Context> ctxs(1);
  Options opts;
  // The limit counts unsent bytes plus the new piece: 0 + 9 > 8 is refused, while 0 + 8 would be
  // accepted.
  opts.response_queue_bytes = 8;
  H2ServerPipe p(
      [&](Request r, std::shared_ptr<ResponseWriter> w) {
        ctxs.Send(r.ctx);
        held.Send(std::move(w));
      },
      opts);
  auto [ctx, cancel] = WithCancel(Background());
  Task t = Go("h2-reset", [&, ctx = ctx] { (void)Get(p.client(), "/", ctx); });
  std::shared_ptr<ResponseWriter> w = held.Recv();
  Context req_ctx = ctxs.Recv();
  // Nine bytes never fit, whatever the peer has read.
  EXPECT_EQ(w->Write("123456789"), ErrQueueFull());
  cancel();  // the client resets the stream
  // The session marks the stream closed before it cancels this context, both under its mutex.
  // Waiting here therefore means that the reset has been processed and the writes below meet a
  // closed stream.
  req_ctx.Done().Recv();
  t.Join();
  Error err;
  for (int i = 0; i < 1000 && !err; ++i) err = w->Write("x");
  EXPECT_EQ(err, ErrStreamClosed());
}

TEST(Http2Server, LimitsAnswer413And431WithoutHandler) {
  std::atomic<int> calls{0};
  Options opts;
  opts.max_request_body_bytes = 1000;
  opts.max_header_list_bytes = 300;
  H2ServerPipe p([&](Request, std::shared_ptr<ResponseWriter> w) { ++calls, (void)w->Write("ok"); }, opts);

  // One byte over the limit of 1000. The answer comes from the session itself, so the handler's
  // counter stays at zero.
  Result<httpclient::Response> res = Get(p.client(), "/", Background(), std::string(1001, 'b'), true);
  ASSERT_TRUE(res.ok()) << res.error().Message();
  EXPECT_EQ(res->status_code, 413);
  Result<httpclient::Request> big = httpclient::NewRequest(Background(), "GET", "http://h/");
  // This field alone counts 5 + 400 + 32 = 437 bytes, the 32 being the per-field overhead, and so
  // exceeds 300. The other requests in this test must keep their whole header list within 300.
  big->header.Set("X-Big", std::string(400, 'h'));
  res = p.client().RoundTrip(*big);
  ASSERT_TRUE(res.ok()) << res.error().Message();
  EXPECT_EQ(res->status_code, 431);
  EXPECT_EQ(calls, 0);

  // The size check is a strict comparison, so exactly 1000 bytes pass. It also shows that the two
  // refusals left the connection usable.
  res = Get(p.client(), "/", Background(), std::string(1000, 'b'), true);  // at the limit
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->status_code, 200);
  EXPECT_EQ(calls, 1);
}

TEST(Http2Server, HandlersRunOnBoundedPool) {
  Options opts;
  opts.handler_workers = 2;
  std::atomic<int> running{0}, peak{0};
  // started has room for all five handlers, so reporting never blocks them; release has no room,
  // so each Send waits until a handler takes it.
  Chan<Unit> started(5), release(0);
  H2ServerPipe p(
      [&](Request, std::shared_ptr<ResponseWriter> w) {
        int now = ++running;
        // Raises peak to now unless it is already that high. A failed exchange reloads seen, so if
        // another handler stored 2 while this one holds now = 1, the loop ends without lowering
        // it.
        for (int seen = peak; now > seen && !peak.compare_exchange_weak(seen, now);) {
        }
        started.Send(Unit{});
        release.Recv();
        --running;
        (void)w->Write("ok");
      },
      opts);
  TaskGroup g;
  for (int i = 0; i < 5; ++i) g.Go("h2-pool-req", [&] { (void)Get(p.client(), "/"); });
  // Two starts are seen before anything is released, so both workers are known to be inside the
  // handler together and peak has reached 2.
  started.Recv();
  started.Recv();
  for (int i = 0; i < 5; ++i) {
    release.Send(Unit{});
    // Five requests minus the two already started leave three more starts, one after each of the
    // first three releases. A fourth wait would block for good.
    if (i < 3) started.Recv();
  }
  g.Wait();
  // Equality checks both sides: the pool did run two handlers at once, and never a third.
  EXPECT_EQ(peak, 2);
}

TEST(Http2Server, ShutdownLetsOpenStreamsFinishAndRefusesNewOnes) {
  Chan<std::shared_ptr<ResponseWriter>> held(1);
  H2ServerPipe p([&](Request, std::shared_ptr<ResponseWriter> w) { held.Send(std::move(w)); });
  Chan<Result<httpclient::Response>> got(1);
  Task t = Go("h2-open", [&] { got.Send(Get(p.client(), "/")); });
  std::shared_ptr<ResponseWriter> w = held.Recv();
  Chan<Error> shut(1);
  // Shutdown blocks until the connection is gone, which needs the stream to finish, so it gets its
  // own task while the test completes the response.
  Task s = Go("h2-shutdown", [&] { shut.Send(p.srv().Shutdown(Background())); });
  // GOAWAY reaches the client, which then takes no new requests.
  for (int i = 0; i < 100000 && p.client().CanTakeRequest(); ++i) std::this_thread::yield();
  EXPECT_FALSE(p.client().CanTakeRequest());
  Error err;
  // Nothing received yet means that Shutdown is still waiting for the open stream.
  EXPECT_FALSE(shut.TryRecv(&err));
  ASSERT_FALSE(w->Write("bye"));
  ASSERT_FALSE(w->End());
  w.reset();
  Result<httpclient::Response> res = got.Recv();
  ASSERT_TRUE(res.ok()) << res.error().Message();
  EXPECT_EQ(*Body(*res), "bye");
  EXPECT_FALSE(shut.Recv());
  // The client has seen GOAWAY, so this request has to fail with the error that says the server
  // did not process it.
  Result<httpclient::Response> late = Get(p.client(), "/");
  ASSERT_FALSE(late.ok());
  EXPECT_TRUE(Is(late.error(), httpclient::http2::ErrNotProcessed())) << late.error().Message();
}

TEST(Http2Server, ShutdownGivesUpWhenContextEnds) {
  Chan<std::shared_ptr<ResponseWriter>> held(1);
  H2ServerPipe p([&](Request, std::shared_ptr<ResponseWriter> w) { held.Send(std::move(w)); });
  Task t = Go("h2-stuck", [&] { (void)Get(p.client(), "/"); });
  std::shared_ptr<ResponseWriter> w = held.Recv();
  auto [ctx, cancel] = WithCancel(Background());
  // Cancelled before the call, so Shutdown skips its wait, closes the connection by force and
  // returns the context's error.
  cancel();
  EXPECT_EQ(p.srv().Shutdown(ctx), ErrContextCanceled());
  // ServeConn closes the session before it leaves the live set, and Shutdown waits for that set to
  // empty, so the writer is already dead here.
  EXPECT_EQ(w->Write("x"), ErrStreamClosed());
}

// A protocol error costs only its own connection.
TEST(Http2Server, BadPrefaceGetsGoawayOtherConnectionsGoOn) {
  H2ServerPipe p([](Request, std::shared_ptr<ResponseWriter> w) { (void)w->Write("fine"); });
  auto [client, server] = netio::Pipe(64 << 10);
  // A second connection on the same server, served beside the one that the fixture opened.
  Task bad = Go("h2-bad", [&, server = server] { p.srv().ServeConn(server); });
  ASSERT_TRUE(client->Write(std::string_view("GET / HTTP/1.1\r\n\r\n")).ok());
  std::string got;
  uint8_t buf[256];
  // Reads until the server closes its end; if it kept the connection open after the bad input,
  // this loop would not finish.
  for (Result<size_t> n = client->Read(buf); n.ok(); n = client->Read(buf)) got.append(reinterpret_cast<char*>(buf), *n);
  // Three length bytes giving 8, type 7, flags 0. The explicit size of 5 is needed because the
  // literal contains NUL bytes.
  EXPECT_NE(got.find(std::string("\x00\x00\x08\x07\x00", 5)), std::string::npos);  // GOAWAY
  bad.Join();
  Result<httpclient::Response> res = Get(p.client(), "/");
  ASSERT_TRUE(res.ok()) << res.error().Message();
  EXPECT_EQ(*Body(*res), "fine");
}

// DATA on stream 0 is a connection error: GOAWAY, then the session is done.
TEST(Http2Session, ProtocolErrorQueuesGoawayAndEnds) {
  // on_request fails the test if it is ever called, and on_output does nothing, so output stays in
  // the session until the test takes it.
  Result<std::shared_ptr<Session>> s = Session::New(
      {}, "x", [](Request, std::shared_ptr<ResponseWriter>) { ADD_FAILURE() << "no request expected"; }, [] {});
  ASSERT_TRUE(s.ok());
  // The fixed client preface followed by an empty SETTINGS frame: length 0, type 4, flags 0,
  // stream 0, nine bytes in all.
  const std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + std::string("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9);
  // Length 1, type 0 (DATA), flags 0, stream 0 and the payload x: nine header bytes plus one.
  const std::string data0("\x00\x00\x01\x00\x00\x00\x00\x00\x00x", 10);
  for (const std::string& in : {preface, data0}) {
    (void)(*s)->Receive(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(in.data()), in.size()));
  }
  EXPECT_FALSE((*s)->WantsClose());  // GOAWAY still to send
  std::string out = (*s)->TakeOutput();
  // GOAWAY (type 7) naming stream 0, PROTOCOL_ERROR (1).
  EXPECT_NE(out.find(std::string("\x07\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x01", 14)), std::string::npos);
  EXPECT_TRUE((*s)->WantsClose());
}

// The server's first SETTINGS frame carries the session's limits; with a
// small window and no header table a large upload and its answer still go
// through.
TEST(Http2Session, SettingsKeepAnIdleSessionSmall) {
  const Options opts{.initial_window_bytes = 1024, .header_table_bytes = 0};
  Result<std::shared_ptr<Session>> s = Session::New(opts, "x", [](Request, std::shared_ptr<ResponseWriter>) {}, [] {});
  ASSERT_TRUE(s.ok());
  const std::string out = (*s)->TakeOutput();
  ASSERT_GE(out.size(), 9u);
  ASSERT_EQ(out[3], '\x04');  // SETTINGS
  // The frame length is a 24-bit big-endian number. The casts keep bytes of 0x80 and above from
  // being sign-extended.
  const size_t len = (static_cast<uint8_t>(out[0]) << 16) | (static_cast<uint8_t>(out[1]) << 8) | static_cast<uint8_t>(out[2]);
  ASSERT_GE(out.size(), 9 + len);
  std::map<int, uint32_t> got;
  // Each setting takes six bytes, a 16-bit id and a 32-bit value, both big-endian. For example 00
  // 04 00 00 04 00 reads as id 4, value 1024.
  for (size_t i = 9; i + 6 <= 9 + len; i += 6) {
    auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<uint8_t>(out[i + k])); };
    got[static_cast<int>(b(0) << 8 | b(1))] = b(2) << 24 | b(3) << 16 | b(4) << 8 | b(5);
  }
  // Ids 1, 3, 4 and 6 are the header table size, concurrent streams, initial window and header
  // list size. opts sets only the first and third, so 250 and 65536 are the defaults of Options.
  EXPECT_EQ(got, (std::map<int, uint32_t>{{1, 0}, {3, 250}, {4, 1024}, {6, 64 << 10}}));

  H2ServerPipe p(
      [](Request r, std::shared_ptr<ResponseWriter> w) {
        httpapi::Header h;
        h.Set("X-Len", std::to_string(httpclient::ReadAll(*r.body, 1 << 20)->size()));
        (void)w->WriteHeader(200, h);
        (void)w->Write("ok");
      },
      opts);
  // 102400 bytes are a hundred windows of 1024, so the upload completes only if window is handed
  // back all along. The second round shows that the first left the connection's own window usable.
  for (int i = 0; i < 2; i++) {
    Result<httpclient::Response> res = Get(p.client(), "/up", Background(), std::string(100 << 10, 'u'), true);
    ASSERT_TRUE(res.ok()) << res.error().Message();
    EXPECT_EQ(res->header.Get("X-Len"), std::to_string(100 << 10));
    EXPECT_EQ(*Body(*res), "ok");
  }
}

}  // namespace
}  // namespace halvern::http2serve

namespace halvern::http2serve {
namespace {

// A client that never finishes its preface, or idles with no stream open, is
// closed; a stream open longer than the idle timeout keeps its connection.
TEST(Http2Server, SilentAndIdleConnectionsAreClosed) {
  // Long enough that a loaded machine still sends its SETTINGS in time.
  static constexpr Duration kShort = 1000 * kMillisecond;
  // Closing the channel, rather than sending on it, is what lets the waiting handler go on.
  DoneChan release(0);
  H2ServerPipe p(
      [release](Request r, std::shared_ptr<ResponseWriter> w) {
        if (r.path == "/long") release.Recv();
        (void)w->Write("done");
      },
      {.settings_timeout = kShort, .idle_timeout = kShort});
  auto timed = [](const char* what, const std::function<void()>& f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    std::printf("%s: %lld ms\n", what, static_cast<long long>(took.count()));
    return took;
  };

  Task release_later = Go("h2-release", [release] {
    std::this_thread::sleep_for(3 * kShort);
    release.Close();
  });
  // The reader times out about once a second during this request, and carries on because a stream
  // is still open.
  const auto long_took = timed("stream longer than the idle timeout", [&] {
    Result<httpclient::Response> res = Get(p.client(), "/long");
    ASSERT_TRUE(res.ok()) << res.error().Message();
    EXPECT_EQ(*Body(*res), "done");
  });
  EXPECT_GE(long_took, 3 * kShort);
  release_later.Join();
  // Now idle: the next request finds the connection closed.
  std::this_thread::sleep_for(4 * kShort);
  EXPECT_FALSE(Get(p.client(), "/").ok()) << "idle connection still open";

  auto [client, server] = netio::Pipe(64 << 10);
  // The client end stays in scope and sends nothing, so only the server's SETTINGS deadline can
  // end this connection.
  Task silent = Go("h2-silent", [&, server = server] { p.srv().ServeConn(server); });
  const auto silent_took = timed("silent connection closed", [&] { silent.Join(); });
  // The deadline is one second; the bound of six leaves room for a slow machine.
  EXPECT_LT(silent_took, 3 * 2 * kShort);
}

TEST(Http2Server, AResponseThatEndsAsTheConnectionGoesIdleIsSentBeforeTheClose) {
  // The handler's task writes slowly. While its last frame, which ends the
  // stream, is on its way, the server's read times out with no stream open.
  static constexpr Duration kIdle = 100 * kMillisecond;
  H2ServerPipe p([](Request, std::shared_ptr<ResponseWriter> w) { (void)w->Write("the-last-frames"); },
                 {.idle_timeout = kIdle}, [](std::shared_ptr<netio::Conn> c) {
                   // Each write by a worker takes 500 ms against an idle timeout of 100 ms, so the
                   // reader gives up while the last frame is still held back.
                   return std::make_shared<SlowWriteConn>(std::move(c), 5 * kIdle);
                 });
  Result<httpclient::Response> res = Get(p.client(), "/");
  ASSERT_TRUE(res.ok()) << res.error().Message();
  Result<std::string> body = Body(*res);
  // Closing without waiting for the worker's write would cut the stream short, and the client
  // would get an error here instead of a complete body.
  ASSERT_TRUE(body.ok()) << body.error().Message();
  EXPECT_EQ(*body, "the-last-frames");
}

}  // namespace
}  // namespace halvern::http2serve
