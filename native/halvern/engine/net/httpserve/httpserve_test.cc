#include "net/httpserve/httpserve.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "net/httpserve/httpserve_test_util.h"
#include "net/netio/socket.h"
#include "runtime/runtimetest/footprint.h"

namespace halvern::httpserve {
namespace {

TEST(ServerTest, HandlersSeeRequestsAndShapeResponses) {
  if (!HaveCurl()) GTEST_SKIP() << "curl is not installed";
  Result<std::shared_ptr<netio::Listener>> ln = netio::ListenTCP(netip::MustParseAddrPort("127.0.0.1:0"));
  ASSERT_TRUE(ln.ok());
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

  CurlReply head = Curl(server.Addr(), "/h", {"-I"});
  EXPECT_EQ(head.code, 201);
  EXPECT_EQ(head.Header("content-length"), "11");
  EXPECT_TRUE(head.body.empty());
  EXPECT_EQ(Curl(server.Addr(), "/empty").code, 204);

  // Two requests in one curl run share the connection.
  const std::string base = "http://" + server.Addr().String();
  {
    MutexLock lk(mu);
    peers.clear();
  }
  (void)Curl(server.Addr(), "/second", {base + "/first"});
  MutexLock lk(mu);
  ASSERT_EQ(peers.size(), 2u);
  EXPECT_EQ(peers[0], peers[1]);
}

// A server that lives long and answers one connection after another holds
// no thread or stack for connections that ended.
TEST(ServerTest, EndedConnectionsLeaveNoTasks) {
  Result<std::shared_ptr<netio::Listener>> ln = netio::ListenTCP(netip::MustParseAddrPort("127.0.0.1:0"));
  ASSERT_TRUE(ln.ok());
  Server server(*ln, [](httpapi::ResponseWriter& w, const httpapi::Request&) { w.Write("ok"); });
  const netip::AddrPort at = server.Addr().ip;
  const std::string request = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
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
  ASSERT_EQ(exchange(), "HTTP/1.1 200 OK");
  const runtimetest::Footprint before = runtimetest::ReadFootprint();
  constexpr int kConns = 3000;
  for (int i = 0; i < kConns; ++i) ASSERT_EQ(exchange(), "HTTP/1.1 200 OK") << "connection " << i;
  const runtimetest::Footprint after = runtimetest::ReadFootprint();
  std::printf("%d connections: before %s; after %s\n", kConns, before.String().c_str(), after.String().c_str());
  // A stack kept per ended connection would add two mappings each.
  EXPECT_LT(after.mappings - before.mappings, 300);
  EXPECT_LT(after.threads - before.threads, 10);
}

}  // namespace
}  // namespace halvern::httpserve
