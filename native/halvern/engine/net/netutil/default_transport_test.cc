#include "net/netutil/default_transport.h"

#include <stdlib.h>

#include <thread>

#include "gtest/gtest.h"
#include "net/netio/socket.h"

namespace halvern::netutil {
namespace {

TEST(DefaultTransportTest, SettingsAndLoopbackBypassesTheProxy) {
  // A proxy that refuses every connection: the request only works direct.
  setenv("HTTP_PROXY", "http://127.0.0.1:1", 1);
  auto l = netio::ListenTCP(netip::MustParseAddrPort("127.0.0.1:0"));
  ASSERT_TRUE(l.ok());
  std::thread server([&] {
    auto c = (*l)->Accept();
    if (!c.ok()) return;
    std::string head;
    uint8_t buf[1024];
    while (head.find("\r\n\r\n") == std::string::npos) {
      auto n = (*c)->Read(buf);
      if (!n.ok()) return;
      head.append(reinterpret_cast<char*>(buf), *n);
    }
    (void)(*c)->Write(std::string_view("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
  });

  std::unique_ptr<httpclient::Transport> t = NewDefaultTransport();
  EXPECT_EQ(t->max_idle_conns, 100u);
  EXPECT_EQ(t->idle_conn_timeout, 90 * kSecond);
  EXPECT_EQ(t->tls_handshake_timeout, 10 * kSecond);
  EXPECT_EQ(t->expect_continue_timeout, 1 * kSecond);
  EXPECT_FALSE(t->disable_keep_alives);

  auto req = httpclient::NewRequest(Background(), "GET", "http://" + (*l)->LocalAddr().String() + "/");
  ASSERT_TRUE(req.ok());
  Result<httpclient::Response> res = t->RoundTrip(std::move(*req));
  server.join();
  ASSERT_TRUE(res.ok()) << res.error().Message();
  EXPECT_EQ(*httpclient::ReadAll(*res->body, 1 << 20), "ok");
  unsetenv("HTTP_PROXY");
}

}  // namespace
}  // namespace halvern::netutil
