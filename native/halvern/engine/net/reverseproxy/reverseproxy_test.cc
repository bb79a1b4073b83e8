/*
 * Drives the proxy over real loopback sockets: a backend server runs a handler chosen by the test,
 * a Front server forwards to it, and a client talks to the front through curl, a Transport or a
 * raw TCP connection. The path joining of SetURL and the read-ahead buffer are tested on their
 * own, without servers. Handlers may capture test locals by reference, so those locals are
 * declared before the server that uses them and outlive it.
 */
#include "net/reverseproxy/reverseproxy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "net/httpclient/transport.h"
#include "net/httpserve/httpserve.h"
#include "net/httpserve/httpserve_test_util.h"
#include "net/netio/socket.h"
#include "net/reverseproxy/read_ahead.h"
#include "runtime/chan.h"

namespace halvern::reverseproxy {
namespace {

// Port 0 lets the system choose a free port, so tests do not collide; callers read the real one
// from Addr().
std::unique_ptr<httpserve::Server> ServeLoopback(httpapi::Handler h) {
  auto ln = netio::ListenTCP(*netip::ParseAddrPort("127.0.0.1:0"));
  EXPECT_TRUE(ln.ok());
  return std::make_unique<httpserve::Server>(*ln, std::move(h));
}

// A front server whose handler proxies to `backend`.
struct Front {
  // The transport is initialised before the constructor body runs, and the round-trip lambda holds
  // its own reference to it. Members are destroyed in reverse order, so the server goes first,
  // before this struct lets go of the proxy and transport that its handler uses.
  std::shared_ptr<httpclient::Transport> transport = std::make_shared<httpclient::Transport>();
  std::shared_ptr<ReverseProxy> proxy;
  std::unique_ptr<httpserve::Server> server;

  // The target is parsed once and captured by value, so the backend string need not outlive the
  // constructor.
  Front(const std::string& backend, RewriteFunc extra = nullptr) {
    const httpclient::URL target = *httpclient::ParseURL(backend);
    proxy = std::make_shared<ReverseProxy>(Options{
        .transport = [t = transport](httpclient::Request r) { return t->RoundTrip(std::move(r)); },
        .rewrite =
            [target, extra](ProxyRequest& pr) {
              // Routing comes first, so an extra hook sees the request with its final URL and may
              // still change its fields; the hook's error becomes the result of the whole rewrite.
              pr.SetURL(target);
              return extra ? extra(pr) : Error();
            },
    });
    server = ServeLoopback([p = proxy](httpapi::ResponseWriter& w, const httpapi::Request& r) { p->ServeHTTP(w, r); });
  }
};

// Echoes the request line and header fields as the body.
void EchoHandler(httpapi::ResponseWriter& w, const httpapi::Request& r) {
  std::string out = r.method + " " + r.path + "?" + r.raw_query + "\n";
  for (const auto& [name, values] : r.header.Fields()) {
    for (const auto& v : values) out += name + ": " + v + "\n";
  }
  // Naming X-Drop in Connection makes it a hop-by-hop field of this answer, which the proxy has to
  // remove, while X-Keep is an ordinary field and has to pass.
  w.Header().Set("Connection", "X-Drop");
  w.Header().Set("X-Drop", "1");
  w.Header().Set("X-Keep", "1");
  w.Write(out);
}

TEST(ReverseProxyTest, RoutesAndStripsHeaders) {
  auto backend = ServeLoopback(EchoHandler);
  Front front("http://" + backend->Addr().String() + "/base?a=1", [](ProxyRequest& pr) {
    pr.out.header.Set("X-Forwarded-For", "set-by-hook");
    return Error();
  });
  // The fields cover each reason for removal: X-Custom is named by Connection, Keep-Alive is
  // hop-by-hop by itself, and X-Forwarded-Host and Forwarded are forwarding claims of the client.
  // X-Other has no such reason and must arrive.
  auto reply = httpserve::Curl(front.server->Addr(), "/x/y?b=2",
                               {"-H", "Connection: X-Custom", "-H", "X-Custom: gone", "-H", "Keep-Alive: 5", "-H",
                                "X-Forwarded-Host: forged", "-H", "Forwarded: for=1.2.3.4", "-H", "X-Other: kept"});
  ASSERT_EQ(reply.code, 200);
  // Target "/base?a=1" and request "/x/y?b=2" give path "/base/x/y" and query "a=1&b=2", with the
  // target's part first in both.
  EXPECT_NE(reply.body.find("GET /base/x/y?a=1&b=2\n"), std::string::npos) << reply.body;
  EXPECT_NE(reply.body.find("X-Other: kept"), std::string::npos);
  EXPECT_NE(reply.body.find("X-Forwarded-For: set-by-hook"), std::string::npos);
  // The colon in "Forwarded:" matters: without it the search would match inside the
  // X-Forwarded-For field that the hook set on purpose.
  for (const char* gone : {"X-Custom", "Keep-Alive", "X-Forwarded-Host", "Forwarded:"}) {
    EXPECT_EQ(reply.body.find(gone), std::string::npos) << gone << "\n" << reply.body;
  }
  EXPECT_EQ(reply.Header("x-drop"), "<none>");
  EXPECT_EQ(reply.Header("x-keep"), "1");
}

TEST(ReverseProxyTest, FailuresAnswer502And500) {
  // A port that was just free: nothing answers there.
  std::string dead;
  {
    auto ln = netio::ListenTCP(*netip::ParseAddrPort("127.0.0.1:0"));
    dead = (*ln)->LocalAddr().String();
  }
  // The refused connection is a transport failure and so gives 502, unlike the hook error below,
  // which stops the exchange before anything is sent and gives 500.
  Front front("http://" + dead);
  EXPECT_EQ(httpserve::Curl(front.server->Addr(), "/").code, 502);

  auto backend = ServeLoopback(EchoHandler);
  Front refusing("http://" + backend->Addr().String(), [](ProxyRequest&) { return Error::New("no way"); });
  auto reply = httpserve::Curl(refusing.server->Addr(), "/");
  EXPECT_EQ(reply.code, 500);
  EXPECT_EQ(reply.body, "no way\n");
}

// A body of unknown length reaches the client piece by piece: the backend
// sends its second part only after the client has read the first.
TEST(ReverseProxyTest, StreamsResponses) {
  // Room for one value lets the test send its signal without waiting for the handler to be
  // receiving.
  Chan<bool> first_seen(1);
  auto backend = ServeLoopback([&](httpapi::ResponseWriter& w, const httpapi::Request&) {
    w.Write("first;");
    (void)w.flusher()->Flush();
    // The handler stays here until the client has seen the first part. A proxy that collected the
    // whole body before answering would therefore hang this test rather than fail an expectation.
    first_seen.Recv();
    w.Write("second");
  });
  Front front("http://" + backend->Addr().String());
  httpclient::Transport client;
  auto req = httpclient::NewRequest(Background(), "GET", "http://" + front.server->Addr().String() + "/");
  auto res = client.RoundTrip(std::move(*req));
  ASSERT_TRUE(res.ok()) << res.error().Message();
  std::string got;
  uint8_t buf[64];
  // One read may return only part of "first;", so the text is gathered until it is complete.
  while (got.find("first;") == std::string::npos) {
    auto n = res->body->Read(buf);
    ASSERT_TRUE(n.ok());
    got.append(reinterpret_cast<char*>(buf), *n);
  }
  first_seen.Send(true);
  got += *httpclient::ReadAll(*res->body, 100);
  EXPECT_EQ(got, "first;second");
}

// A 101 answer turns both connections into one byte stream.
TEST(ReverseProxyTest, PassesUpgradesThrough) {
  auto backend = ServeLoopback([](httpapi::ResponseWriter& w, const httpapi::Request& r) {
    // Without the Upgrade field the backend answers 400, so the 101 seen by the client also shows
    // that the proxy kept the field on the way in.
    if (r.header.Get("Upgrade") != "echo") return httpapi::Error(w, "want upgrade", 400);
    w.Header().Set("Connection", "Upgrade");
    w.Header().Set("Upgrade", "echo");
    w.WriteHeader(101);
    auto hc = w.hijacker()->Hijack();
    if (!hc.ok()) return;
    // Bytes that arrived together with the request head were already read by the server and sit in
    // the hijacked buffer. They are echoed before the first read from the connection, or "hi;"
    // could be lost.
    std::string pending = hc->buffered;
    uint8_t buf[256];
    for (;;) {
      if (!pending.empty()) {
        if (!hc->conn->Write(std::string_view(pending)).ok()) break;
        pending.clear();
      }
      auto n = hc->conn->Read(buf);
      if (!n.ok()) break;
      pending.assign(reinterpret_cast<char*>(buf), *n);
    }
    hc->conn->Close();
  });
  Front front("http://" + backend->Addr().String());
  auto c = netio::DialTCP(Background(), front.server->Addr().ip);
  ASSERT_TRUE(c.ok());
  // The payload "hi;" travels in the same write as the request head, so the front may read it
  // before the upgrade is done; the relay must still pass it on.
  ASSERT_TRUE((*c)->Write(std::string_view("GET / HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\nhi;"))
                  .ok());
  std::string got;
  uint8_t buf[512];
  while (got.find("hi;") == std::string::npos) {
    auto n = (*c)->Read(buf);
    ASSERT_TRUE(n.ok()) << got;
    got.append(reinterpret_cast<char*>(buf), *n);
  }
  EXPECT_TRUE(got.starts_with("HTTP/1.1 101")) << got;
  EXPECT_NE(got.find("Upgrade: echo"), std::string::npos) << got;
  ASSERT_TRUE((*c)->Write(std::string_view("again")).ok());
  // Dropping the head and the first echo means that the five bytes gathered next must be exactly
  // "again".
  got.clear();
  while (got.size() < 5) {
    auto n = (*c)->Read(buf);
    ASSERT_TRUE(n.ok());
    got.append(reinterpret_cast<char*>(buf), *n);
  }
  EXPECT_EQ(got, "again");
  (*c)->Close();
}

TEST(ReverseProxyTest, SetURLJoinsPathsAndQueries) {
  struct Case {
    const char* target;
    const char* path;
    const char* query;
    const char* want;
  };
  // The second row has a slash on both sides of the join and keeps one. In the fourth, the path
  // "/" counts as a path, so "/base" becomes "/base/".
  const Case cases[] = {
      {"http://b/base", "/x", "", "http://b/base/x"},
      {"http://b/base/", "/x", "q=1", "http://b/base/x?q=1"},
      {"http://b/base", "", "", "http://b/base"},
      {"http://b/base?a=1", "/", "b=2", "http://b/base/?a=1&b=2"},
      {"http://b", "/x", "", "http://b/x"},
  };
  for (const Case& c : cases) {
    httpapi::Request in;
    httpclient::Request out;
    out.url.path = c.path;
    out.url.raw_query = c.query;
    ProxyRequest pr{in, out};
    pr.SetURL(*httpclient::ParseURL(c.target));
    EXPECT_EQ(out.url.String(), c.want) << c.target << " " << c.path;
  }
}

// A body large enough to be read ahead arrives whole and in order, sized and
// through a HEAD request without a body.
TEST(ReverseProxyTest, LargeBodyArrivesWhole) {
  // The extra 17 bytes keep the size from being a multiple of a power-of-two buffer, so the last
  // piece is a short one.
  std::string big(3 * 1024 * 1024 + 17, '\0');
  // The letters alone repeat every 26 bytes, so 4 KiB blocks that lie 13 apart would be equal; i /
  // 4096 shifts each block by one more letter. Byte 4096 is 'v' where it would otherwise be 'u',
  // which helps to expose swapped or repeated blocks.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  auto backend = ServeLoopback([&big](httpapi::ResponseWriter& w, const httpapi::Request&) {
    w.Header().Set("Content-Length", std::to_string(big.size()));
    w.Write(big);
  });
  Front front("http://" + backend->Addr().String());
  httpclient::Transport client;
  for (const char* method : {"GET", "HEAD"}) {
    SCOPED_TRACE(method);
    auto req = httpclient::NewRequest(Background(), method, "http://" + front.server->Addr().String() + "/");
    auto res = client.RoundTrip(std::move(*req));
    ASSERT_TRUE(res.ok()) << res.error().Message();
    // HEAD must report the same length as GET although its body is empty.
    EXPECT_EQ(res->content_length, static_cast<int64_t>(big.size()));
    // The limit is one byte above the expected size, so a body that is too long can show up as a
    // mismatch.
    auto got = httpclient::ReadAll(*res->body, big.size() + 1);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    // Comparing inside EXPECT_TRUE keeps megabytes of text out of a failure message, which prints
    // only the size.
    EXPECT_TRUE(*got == (std::string(method) == "GET" ? big : std::string())) << got->size();
  }
}

// Gives `pieces` one per read, then fails with `end`; or, with no end,
// gives the last piece forever.
class ScriptedBody final : public httpapi::Body {
 public:
  ScriptedBody(std::vector<std::string> pieces, Error end) : pieces_(std::move(pieces)), end_(std::move(end)) {}
  Result<size_t> Read(std::span<uint8_t> buf) override {
    // With an end error, next_ stays at the end and every further read fails the same way. Without
    // one, stepping back repeats the last piece, which needs at least one piece in the list.
    if (next_ == pieces_.size()) {
      if (end_) return end_;
      --next_;
    }
    const std::string& p = pieces_[next_++];
    // The copy does not check the size of buf, so each piece must fit into it.
    std::copy(p.begin(), p.end(), buf.begin());
    return p.size();
  }
  Error Close() override { return Error(); }

 private:
  std::vector<std::string> pieces_;
  size_t next_ = 0;
  Error end_;
};

TEST(ReadAheadTest, GivesPiecesInOrderThenTheError) {
  ScriptedBody body({"one", "two", "three"}, Error::New("backend went away"));
  ReadAhead ahead(body, 16, 2);
  std::string got;
  Result<std::span<const uint8_t>> piece = ahead.Next();
  // The bytes are copied before Next is called again, because a piece is only a view and does not
  // own its data.
  for (; piece.ok(); piece = ahead.Next()) got.append(piece->begin(), piece->end());
  EXPECT_EQ(got, "onetwothree");
  EXPECT_EQ(piece.error().Message(), "backend went away");
}

// A consumer that stops early ends the reader even if the body never does.
TEST(ReadAheadTest, StoppingEarlyEndsTheReader) {
  // This body never fails, so the reader cannot end through an error. The inner scope destroys the
  // ReadAhead while the body is still alive; if its destructor did not stop the reader, the test
  // would hang there.
  ScriptedBody body({"endless"}, Error());
  {
    ReadAhead ahead(body, 16, 3);
    auto piece = ahead.Next();
    ASSERT_TRUE(piece.ok());
    EXPECT_EQ(std::string(piece->begin(), piece->end()), "endless");
  }
}

}  // namespace
}  // namespace halvern::reverseproxy
