#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "net/netio/conn.h"
#include "net/netio/conn_contract_test_util.h"
#include "net/netio/pipe.h"
#include "net/netio/socket.h"
#include "runtime/task.h"

namespace halvern::netio {
namespace {

using conntest::Bytes;
using conntest::ConnContractTest;
using conntest::GoBlocked;
using conntest::Pair;

Pair TCPPair() {
  auto ln = ListenTCP(netip::MustParseAddrPort("127.0.0.1:0"));
  EXPECT_TRUE(ln.ok()) << ln.error().Message();
  Pair p;
  p.keep = *ln;
  Task t = Go("accept", [&] { p.b = *(*ln)->Accept(); });
  p.a = *DialTCP(Background(), (*ln)->LocalAddr().ip);
  t.Join();
  return p;
}

Pair UnixPair() {
  const std::string path = "/tmp/netio-test-" + std::to_string(::getpid()) + ".sock";
  ::unlink(path.c_str());
  auto ln = ListenUnix(path);
  EXPECT_TRUE(ln.ok()) << ln.error().Message();
  Pair p;
  p.keep = *ln;
  Task t = Go("accept", [&] { p.b = *(*ln)->Accept(); });
  p.a = *DialUnix(Background(), path);
  t.Join();
  return p;
}

Pair PipePair() {
  auto [a, b] = Pipe(0);
  return {a, b, nullptr};
}

Pair BufferedPipePair() {
  auto [a, b] = Pipe(1 << 16);
  return {a, b, nullptr};
}

INSTANTIATE_TEST_SUITE_P(Kinds, ConnContractTest,
                         ::testing::Values(TCPPair, UnixPair, PipePair, BufferedPipePair));

TEST(SocketTest, DialRefusedAndCancelledDial) {
  auto ln = ListenTCP(netip::MustParseAddrPort("127.0.0.1:0"));
  ASSERT_TRUE(ln.ok());
  const netip::AddrPort addr = (*ln)->LocalAddr().ip;
  (*ln)->Close();
  auto r = DialTCP(Background(), addr);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Message().find("dial tcp 127.0.0.1:"), std::string::npos);

  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  auto c = DialTCP(ctx, netip::MustParseAddrPort("127.0.0.1:9"));
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(Is(c.error(), ErrContextCanceled()));
}

// A dial whose SYN goes unanswered (the listener's accept queue is full) is
// still connecting when its deadline wakes it, and must not count as made.
TEST(SocketTest, DialStillConnectingAtItsDeadlineFails) {
  const int ln = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(sin);
  ASSERT_EQ(::bind(ln, reinterpret_cast<sockaddr*>(&sin), len), 0);
  ASSERT_EQ(::listen(ln, 0), 0);
  ASSERT_EQ(::getsockname(ln, reinterpret_cast<sockaddr*>(&sin), &len), 0);
  const netip::AddrPort addr(netip::MustParseAddr("127.0.0.1"), ntohs(sin.sin_port));
  std::vector<std::shared_ptr<Conn>> queued;
  for (int i = 0; i < 2; i++) {
    auto [ctx, cancel] = WithTimeout(Background(), 200 * kMillisecond);
    auto c = DialTCP(ctx, addr);
    if (c.ok()) queued.push_back(*c);
  }
  ASSERT_FALSE(queued.empty()) << "the listener took no connection at all";
  auto [ctx, cancel] = WithTimeout(Background(), 200 * kMillisecond);
  auto c = DialTCP(ctx, addr);
  EXPECT_FALSE(c.ok()) << "connected with " << queued.size() << " queued";
  ::close(ln);
}

TEST(SocketTest, AcceptWakesOnClose) {
  auto ln = ListenTCP(netip::MustParseAddrPort("127.0.0.1:0"));
  ASSERT_TRUE(ln.ok());
  Task t = GoBlocked([&] {
    auto c = (*ln)->Accept();
    EXPECT_TRUE(!c.ok() && Is(c.error(), ErrClosed()));
  });
  (*ln)->Close();
  t.Join();
}

TEST(SocketTest, UDPRoundTripOnBothFamilies) {
  for (const char* at : {"127.0.0.1:0", "[::1]:0"}) {
    auto a = ListenUDP(netip::MustParseAddrPort(at));
    auto b = ListenUDP(netip::MustParseAddrPort(at));
    ASSERT_TRUE(a.ok() && b.ok()) << at;
    std::string msg = "ping";
    ASSERT_TRUE((*a)->WriteTo(Bytes(msg), (*b)->LocalAddr().ip).ok());
    std::string buf(16, '\0');
    netip::AddrPort from;
    auto n = (*b)->ReadFrom(Bytes(buf), &from);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(buf.substr(0, *n), "ping");
    EXPECT_EQ(from, (*a)->LocalAddr().ip);
    EXPECT_FALSE((*b)->SetReadDeadline(Time::Now().Add(5 * kMillisecond)));
    auto none = (*b)->ReadFrom(Bytes(buf), &from);
    EXPECT_TRUE(!none.ok() && Is(none.error(), ErrTimeout()));
  }
}

// Neither a second socket on the same address nor a more specific one may
// share a UDP port: it would take the first one's datagrams.
TEST(SocketTest, UDPPortsAreNotShared) {
  auto wildcard = ListenUDP(netip::MustParseAddrPort("0.0.0.0:0"));
  ASSERT_TRUE(wildcard.ok());
  const uint16_t port = (*wildcard)->LocalAddr().ip.port();
  for (const char* addr : {"0.0.0.0", "127.0.0.1"}) {
    auto again = ListenUDP(netip::AddrPort(netip::MustParseAddr(addr), port));
    EXPECT_FALSE(again.ok()) << addr << ":" << port;
  }
  // A TCP listener still takes its port back while a closed connection of
  // it lingers.
  auto ln = ListenTCP(netip::MustParseAddrPort("127.0.0.1:0"));
  ASSERT_TRUE(ln.ok());
  const netip::AddrPort at = (*ln)->LocalAddr().ip;
  auto client = DialTCP(Background(), at);
  ASSERT_TRUE(client.ok());
  auto served = (*ln)->Accept();
  ASSERT_TRUE(served.ok());
  (void)(*served)->Close();  // the listener's side closes first: TIME_WAIT
  (void)(*client)->Close();
  (void)(*ln)->Close();
  EXPECT_TRUE(ListenTCP(at).ok());
}

}  // namespace
}  // namespace halvern::netio
