// An httpapi handler on the HTTP/2 server: streamed request bodies without
// the size limit, responses larger than the queue, and a start from bytes
// already read.
#include <string>

#include "gtest/gtest.h"
#include "net/http2serve/httpapi_handler.h"
#include "net/httpclient/http2.h"
#include "net/netio/pipe.h"
#include "runtime/task.h"

namespace halvern::http2serve {
namespace {

using httpclient::http2::ClientConn;

constexpr std::string_view kClientPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// A server whose connection task reads the client preface itself, then
// hands the connection over with those bytes.
class PrefaceReadingPipe {
 public:
  PrefaceReadingPipe(httpapi::Handler h, Options opts) : srv_(HTTPAPIHandler(std::move(h)), opts) {
    auto [client, server] = netio::Pipe(64 << 10);
    serve_ = Go("h2-serve-from", [this, server = server] {
      std::string got(kClientPreface.size(), '\0');
      size_t off = 0;
      while (off < got.size()) {
        auto n = server->Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(got.data()) + off, got.size() - off));
        if (!n.ok()) return;
        off += *n;
      }
      preface_ok_ = got == kClientPreface;
      srv_.ServeConnFrom(server, got);
    });
    auto cc = ClientConn::New(client);
    if (cc.ok()) client_ = *cc;
  }
  ~PrefaceReadingPipe() {
    srv_.Close();
    serve_.Join();
  }
  ClientConn& client() { return *client_; }
  bool preface_ok() const { return preface_ok_; }

 private:
  Server srv_;
  std::shared_ptr<ClientConn> client_;
  Task serve_;
  std::atomic<bool> preface_ok_{false};
};

Result<httpclient::Response> PostTo(ClientConn& c, const std::string& path, std::string body) {
  HV_ASSIGN_OR_RETURN(httpclient::Request req, httpclient::NewRequest(Background(), "POST", "http://h" + path));
  req.content_length = static_cast<int64_t>(body.size());
  req.body = httpclient::StringBody(std::move(body));
  return c.RoundTrip(req);
}

TEST(Http2HTTPAPIHandler, StreamsBodiesBeyondTheLimitBothWays) {
  Options opts;
  opts.stream_request_bodies = true;
  opts.max_request_body_bytes = 1024;
  opts.response_queue_bytes = 32 << 10;
  PrefaceReadingPipe p(
      [](httpapi::ResponseWriter& w, const httpapi::Request& r) {
        if (r.path == "/ignore") {
          w.Write("ignored");
          return;
        }
        std::vector<uint8_t> buf(7000);
        int64_t total = 0;
        for (;;) {
          auto n = r.body->Read(buf);
          if (!n.ok()) break;
          total += int64_t(*n);
        }
        w.Header().Set("X-Got", std::to_string(total) + "/" + std::to_string(r.content_length));
        w.WriteHeader(201);
        w.Write(std::string(3 << 20, 'r'));
      },
      opts);
  // A handler that leaves its body unread gives its window back: the
  // connection keeps carrying bodies afterwards.
  auto ignored = PostTo(p.client(), "/ignore", std::string(1 << 20, 'i'));
  ASSERT_TRUE(ignored.ok()) << ignored.error().Message();
  EXPECT_EQ(*httpclient::ReadAll(*ignored->body, 1 << 20), "ignored");

  auto res = PostTo(p.client(), "/read", std::string(3 << 20, 'q'));
  ASSERT_TRUE(res.ok()) << res.error().Message();
  EXPECT_TRUE(p.preface_ok());
  EXPECT_EQ(res->status_code, 201);
  EXPECT_EQ(res->header.Get("X-Got"), std::to_string(3 << 20) + "/" + std::to_string(3 << 20));
  auto body = httpclient::ReadAll(*res->body, 8 << 20);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(body->size(), size_t(3) << 20);
}

}  // namespace
}  // namespace halvern::http2serve
