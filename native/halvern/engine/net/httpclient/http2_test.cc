// The multiplexed client against this code base's HTTP/2 server over
// in-memory pipes: flow control in both directions, streams ending early.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>

#include "gtest/gtest.h"
#include "net/http2serve/server.h"
#include "net/httpclient/http2.h"
#include "net/httpclient/transport.h"
#include "net/netio/pipe.h"
#include "net/tlsconn/conn.h"
#include "net/tlsconn/tlstest/tlstest.h"
#include "runtime/chan.h"
#include "runtime/task.h"

namespace halvern::httpclient::http2 {
namespace {

class H2ClientPipe : public ::testing::Test {
 protected:
  void Start(http2serve::Handler h, http2serve::Options opts = {}) {
    srv_ = std::make_unique<http2serve::Server>(std::move(h), opts);
    auto [client, server] = netio::Pipe(64 << 10);
    serve_ = Go("h2c-serve", [this, server = server] { srv_->ServeConn(server); });
    Result<std::shared_ptr<ClientConn>> cc = ClientConn::New(client);
    ASSERT_TRUE(cc.ok());
    cc_ = *cc;
    // Guards against a hang only: the slowest test needs about 6 s under
    // ThreadSanitizer on a quiet machine, and CI runs eight of those at once.
    std::tie(ctx_, cancel_) = WithTimeout(Background(), 120 * kSecond);
    started_ = std::chrono::steady_clock::now();
  }
  void TearDown() override {
    if (srv_) srv_->Close();
    serve_.Join();
    cancel_();
    std::printf("took %lld ms of the 120 s bound\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - started_)
                                           .count()));
  }

  Result<Response> Send(const std::string& method, const std::string& path, std::string body = "") {
    HV_ASSIGN_OR_RETURN(Request req, NewRequest(ctx_, method, "http://h" + path));
    if (!body.empty()) {
      req.content_length = static_cast<int64_t>(body.size());
      req.body = StringBody(std::move(body));
    }
    return cc_->RoundTrip(req);
  }

  std::unique_ptr<http2serve::Server> srv_;
  Task serve_;
  std::shared_ptr<ClientConn> cc_;
  Context ctx_;
  CancelFunc cancel_ = [] {};
  std::chrono::steady_clock::time_point started_;
};

// Both bodies are several windows long: request DATA waits for the
// server's WINDOW_UPDATEs, the response for ours, sent as we read.
TEST_F(H2ClientPipe, BodiesLargerThanTheWindowsFlowBothWays) {
  http2serve::Options opts;
  opts.max_request_body_bytes = 8 << 20;
  opts.response_queue_bytes = 8 << 20;
  Start([](http2serve::Request r, std::shared_ptr<http2serve::ResponseWriter> w) {
    (void)w->Write(std::string(ReadAll(*r.body, 8 << 20)->size() * 2, 'r'));
  }, opts);
  Result<Response> res = Send("POST", "/", std::string(3 << 20, 'q'));
  ASSERT_TRUE(res.ok()) << res.error().Message();
  EXPECT_EQ(res->status_code, 200);
  Result<std::string> body = ReadAll(*res->body, 16 << 20);
  ASSERT_TRUE(body.ok()) << body.error().Message();
  EXPECT_EQ(body->size(), size_t{6} << 20);
}

// Bodies closed unread give their buffered bytes back to the connection's
// window; otherwise the later streams would stall once it ran out. A small
// exchange before each close lets the big body's window fill up first.
TEST_F(H2ClientPipe, BodiesClosedUnreadDoNotStallTheConnection) {
  http2serve::Options opts;
  opts.response_queue_bytes = 2 << 20;
  Start([](http2serve::Request r, std::shared_ptr<http2serve::ResponseWriter> w) {
    (void)w->Write(r.path == "/big" ? std::string(kStreamWindowBytes + 100, 'x') : "ok");
  }, opts);
  // Each close leaves some hundred KiB behind when they leak: four times
  // the connection's window in stream windows exhausts it.
  for (uint32_t i = 0; i < 4 * kConnWindowBytes / kStreamWindowBytes; ++i) {
    Result<Response> big = Send("GET", "/big");
    ASSERT_TRUE(big.ok()) << i << ": " << big.error().Message();
    uint8_t b[1];
    ASSERT_TRUE(big->body->Read(b).ok()) << i;
    Result<Response> small = Send("GET", "/small");
    ASSERT_TRUE(small.ok()) << i << ": " << small.error().Message();
    EXPECT_EQ(*ReadAll(*small->body, 10), "ok");
    (void)big->body->Close();
  }
}

// A request whose context ends is reset alone; the connection carries on.
TEST_F(H2ClientPipe, ContextEndResetsOnlyItsStream) {
  Chan<std::shared_ptr<http2serve::ResponseWriter>> held(2);
  Start([&](http2serve::Request, std::shared_ptr<http2serve::ResponseWriter> w) {
    (void)w->Write("head");
    held.Send(std::move(w));
  });
  auto [ctx, cancel] = WithCancel(ctx_);
  Result<Request> req = NewRequest(ctx, "GET", "http://h/slow");
  Result<Response> slow = cc_->RoundTrip(*req);
  ASSERT_TRUE(slow.ok());
  std::shared_ptr<http2serve::ResponseWriter> w = held.Recv();
  uint8_t buf[16];
  ASSERT_TRUE(slow->body->Read(buf).ok());
  cancel();
  Result<size_t> n = slow->body->Read(buf);
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error(), ErrContextCanceled());

  Result<Response> other = Send("GET", "/other");
  ASSERT_TRUE(other.ok()) << other.error().Message();
  std::shared_ptr<http2serve::ResponseWriter> w2 = held.Recv();
  (void)w2->End();
  EXPECT_EQ(*ReadAll(*other->body, 100), "head");
  EXPECT_TRUE(cc_->CanTakeRequest());
}

// The connection failing fails every stream; one never answered may go
// again elsewhere.
TEST_F(H2ClientPipe, ConnectionLossFailsOpenStreams) {
  Chan<std::shared_ptr<http2serve::ResponseWriter>> held(1);
  Start([&](http2serve::Request, std::shared_ptr<http2serve::ResponseWriter> w) { held.Send(std::move(w)); });
  Chan<Result<Response>> got(1);
  Task t = Go("h2c-pending", [&] { got.Send(Send("GET", "/")); });
  std::shared_ptr<http2serve::ResponseWriter> w = held.Recv();
  (void)cc_->Close();
  Result<Response> res = got.Recv();
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(Is(res.error(), ErrNotProcessed())) << res.error().Message();
  EXPECT_FALSE(cc_->CanTakeRequest());
  res = Send("GET", "/");
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(Is(res.error(), ErrNotProcessed()));
}

// A transport whose TLS handshake chose "h2": the connection is pooled once
// a body is done, not while it is read, so neither the idle cleanup nor a
// second request's reuse cuts the first body short.
TEST(H2Transport, ConnectionReturnsToPoolWhenBodyIsDone) {
  if (nstest::Run({"openssl", "version"})) GTEST_SKIP() << "openssl is not installed";
  std::unique_ptr<tlstest::CertDir> certs = std::move(*tlstest::CertDir::Create());
  ASSERT_FALSE(certs->Make("ca", {.subject = "/CN=Test Root", .ca = true}));
  ASSERT_FALSE(certs->Make("leaf", {.subject = "/CN=h2.test", .dns_names = {"h2.test"}}, "ca"));
  tlsconn::Config server_tls;
  server_tls.certificate = std::make_shared<const tlsconn::KeyPair>(
      *tlsconn::KeyPair::FromPEM(certs->PEM("leaf"), tlstest::ReadFile(certs->Key("leaf"))));
  server_tls.next_protos = {"h2"};

  Chan<std::shared_ptr<http2serve::ResponseWriter>> held(1);
  http2serve::Server srv([&](http2serve::Request r, std::shared_ptr<http2serve::ResponseWriter> w) {
    (void)w->Write(r.path);
    if (r.path == "/slow") held.Send(std::move(w));
  });
  TaskGroup serving;
  std::atomic<int> dials{0};
  Transport t;
  t.dial_context = [&](const Context&, std::string_view, std::string_view) -> Result<std::shared_ptr<netio::Conn>> {
    ++dials;
    auto [client, server] = netio::Pipe(64 << 10);
    serving.Go("h2-tls-serve", [&srv, server = server, server_tls] {
      Result<std::shared_ptr<tlsconn::Conn>> tls = tlsconn::Server(server, server_tls);
      if (tls.ok() && !(*tls)->Handshake()) srv.ServeConn(*tls);
    });
    return client;
  };
  auto client_tls = std::make_shared<tlsconn::Config>();
  client_tls->root_cas = *tlsconn::CertPool::FromPEM(certs->PEM("ca"));
  client_tls->next_protos = {"h2", "http/1.1"};
  t.tls_client_config = client_tls;

  Result<Request> slow_req = NewRequest(Background(), "GET", "https://h2.test/slow");
  Result<Response> slow = t.RoundTrip(std::move(*slow_req));
  ASSERT_TRUE(slow.ok()) << slow.error().Message();
  std::shared_ptr<http2serve::ResponseWriter> w = held.Recv();
  EXPECT_EQ(t.IdleConnCount(), 0u);
  t.CloseIdleConnections();
  ASSERT_FALSE(w->Write("+more"));
  ASSERT_FALSE(w->End());
  EXPECT_EQ(*ReadAll(*slow->body, 100), "/slow+more");
  EXPECT_EQ(t.IdleConnCount(), 1u);

  Result<Request> again = NewRequest(Background(), "GET", "https://h2.test/again");
  Result<Response> res = t.RoundTrip(std::move(*again));
  ASSERT_TRUE(res.ok()) << res.error().Message();
  EXPECT_EQ(*ReadAll(*res->body, 100), "/again");
  EXPECT_EQ(dials, 1);
  t.CloseIdleConnections();
  srv.Close();
}

// Prior knowledge over plain TCP: HTTP/2 at once, connections reused, the
// Host header as :authority, and nothing but "http" targets.
TEST(H2Transport, PriorKnowledgeOverPlainConnections) {
  http2serve::Server srv([&](http2serve::Request r, std::shared_ptr<http2serve::ResponseWriter> w) {
    (void)w->Write(r.host + r.path);
  });
  TaskGroup serving;
  std::atomic<int> dials{0};
  Transport t;
  t.h2c_prior_knowledge = true;
  t.dial_context = [&](const Context&, std::string_view, std::string_view) -> Result<std::shared_ptr<netio::Conn>> {
    ++dials;
    auto [client, server] = netio::Pipe(64 << 10);
    serving.Go("h2c-serve", [&srv, server = server] { srv.ServeConn(server); });
    return client;
  };
  for (const char* path : {"/a", "/b"}) {
    Result<Request> req = NewRequest(Background(), "GET", std::string("http://backend:1") + path);
    req->header.Set("Host", "front.test");
    Result<Response> res = t.RoundTrip(std::move(*req));
    ASSERT_TRUE(res.ok()) << res.error().Message();
    EXPECT_EQ(*ReadAll(*res->body, 100), std::string("front.test") + path);
  }
  EXPECT_EQ(dials, 1);
  Result<Request> tls = NewRequest(Background(), "GET", "https://backend/");
  EXPECT_FALSE(t.RoundTrip(std::move(*tls)).ok());
  t.CloseIdleConnections();
  srv.Close();
}

}  // namespace
}  // namespace halvern::httpclient::http2
