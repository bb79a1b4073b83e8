#include "net/httpserve/httpserve.h"

#include <gtest/gtest.h>

#include "net/httpserve/httpserve_test_util.h"
#include "net/netio/socket.h"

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

}  // namespace
}  // namespace halvern::httpserve
