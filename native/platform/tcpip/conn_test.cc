// Stack endpoints through the runtime's Conn and PacketConn interfaces.
#include "platform/tcpip/conn.h"

#include <gtest/gtest.h>

#include "platform/tcpip/netip_conv.h"
#include "platform/tcpip/test_util.h"

namespace halvern::tcpip {
namespace {

using testing::TwoStacks;

struct ConnPair {
  std::shared_ptr<netio::Conn> client, server;
};

// The reference form of dynamic_cast throws std::bad_cast if c is not a TcpConn, so a wrong type
// fails the test at once.
TcpEndpoint& Endpoint(netio::Conn& c) { return dynamic_cast<TcpConn&>(c).endpoint(); }

// Listens on t.b, dials from t.a and returns both ends. Accept blocks, so it runs in its own task
// while this one dials. Either end is null on failure, which is why callers assert both before
// use.
ConnPair Dial(TwoStacks& t, const std::string& to) {
  auto l = ListenTCP(*t.b, netip::MustParseAddrPort(to));
  EXPECT_TRUE(l.ok());
  Chan<std::shared_ptr<netio::Conn>> acc(1);
  Task at = Go("accept", [&] {
    auto c = (*l)->Accept();
    // A failed accept still sends, as null, so that the Recv below cannot wait forever.
    acc.Send(c.ok() ? *c : nullptr);
  });
  auto c = DialTCP(*t.a, Background(), netip::AddrPort(), netip::MustParseAddrPort(to));
  EXPECT_TRUE(c.ok()) << c.error().String();
  auto s = acc.Recv();
  // The task captures l and acc by reference, so it must finish before they go out of scope.
  at.Join();
  (void)(*l)->Close();
  return {c.ok() ? std::shared_ptr<netio::Conn>(*c) : nullptr, s};
}

TEST(ConnTest, StreamContractOverTheStack) {
  // The tests here block in Accept and Read and never call Pump, so the stacks have to run without
  // being driven by hand.
  TwoStacks t(TcpSettings{}, /*manual=*/false);
  auto [c, s] = Dial(t, "[fd00::2]:8080");
  ASSERT_TRUE(c && s);
  EXPECT_EQ(c->RemoteAddr().ip, netip::MustParseAddrPort("[fd00::2]:8080"));
  EXPECT_EQ(s->LocalAddr().ip, netip::MustParseAddrPort("[fd00::2]:8080"));
  // The client's port was left to the stack, so the two ends are compared with each other instead
  // of with a constant.
  EXPECT_EQ(s->RemoteAddr().ip, c->LocalAddr().ip);
  EXPECT_EQ(c->LocalAddr().network, "tcp");

  ASSERT_TRUE(c->Write("hello").ok());
  std::vector<uint8_t> buf(5);
  // A stream read may return fewer bytes than asked for, so ReadFull loops until buf is full. A
  // false Error is success.
  ASSERT_FALSE(netio::ReadFull(*s, buf));
  EXPECT_EQ(std::string(buf.begin(), buf.end()), "hello");

  // Half-close: the server reads EOF and can still answer.
  ASSERT_FALSE(c->CloseWrite());
  EXPECT_TRUE(Is(s->Read(buf).error(), netio::ErrEOF()));
  ASSERT_TRUE(s->Write("bye").ok());
  buf.resize(3);
  ASSERT_FALSE(netio::ReadFull(*c, buf));
  EXPECT_EQ(std::string(buf.begin(), buf.end()), "bye");

  // A deadline in the past fails reads with netio's timeout until moved.
  ASSERT_FALSE(s->SetReadDeadline(Time::Unix(1, 0)));
  EXPECT_TRUE(Is(s->Read(buf).error(), netio::ErrTimeout()));
  ASSERT_FALSE(s->SetReadDeadline(Time()));

  // Close from another task wakes a blocked read with ErrClosed.
  Chan<Error> got(1);
  // c is a structured binding; the init-capture gives the lambda an ordinary reference to it.
  Task reader = Go("reader", [&, &c = c] { got.Send(c->Read(buf).error()); });
  // Without this wait, Close could run before the read starts, and the test would pass without
  // ever waking a blocked reader.
  testing::AwaitParkedRead(Endpoint(*c));
  ASSERT_FALSE(c->Close());
  EXPECT_TRUE(Is(got.Recv(), netio::ErrClosed()));
  // Closing twice is reported as ErrClosed, not as success.
  EXPECT_TRUE(Is(c->Close(), netio::ErrClosed()));
}

TEST(ConnTest, ReadContextGivesUpWhenTheContextEnds) {
  TwoStacks t(TcpSettings{}, /*manual=*/false);
  auto [c, s] = Dial(t, "10.0.0.2:80");
  ASSERT_TRUE(c && s);
  auto [ctx, cancel] = WithCancel(Background());
  Chan<Error> got(1);
  Task reader = Go("reader", [&, &c = c, ctx = ctx] {
    uint8_t b[1];
    got.Send(netio::ReadContext(ctx, *c, b).error());
  });
  testing::AwaitParkedRead(Endpoint(*c));
  cancel();
  // The reader must see the context's own error, not a timeout or a closed connection.
  EXPECT_TRUE(Is(got.Recv(), ErrContextCanceled()));
  // The connection is still usable afterwards.
  ASSERT_TRUE(s->Write("x").ok());
  uint8_t b[1];
  EXPECT_EQ(*c->Read(b), 1u);
}

TEST(ConnTest, UdpIsAPacketConnAndAConnectedConn) {
  TwoStacks t(TcpSettings{}, /*manual=*/false);
  auto srv = ListenUDP(*t.b, netip::MustParseAddrPort("10.0.0.2:53"));
  ASSERT_TRUE(srv.ok());
  auto cli = DialUDP(*t.a, netip::AddrPort(), netip::MustParseAddrPort("10.0.0.2:53"));
  ASSERT_TRUE(cli.ok());
  // UdpConn inherits from both interfaces; these references make the client go through Conn and
  // the server through PacketConn.
  netio::Conn& stream = **cli;
  ASSERT_TRUE(stream.Write("q").ok());
  netio::PacketConn& pc = **srv;
  uint8_t buf[16];
  netip::AddrPort from;
  ASSERT_EQ(*pc.ReadFrom(buf, &from), 1u);
  // The client gave no local address, so this checks that the one it reports is the one its
  // datagram really carried.
  EXPECT_EQ(from, stream.LocalAddr().ip);
  // The length 3 leaves out the literal's terminating NUL.
  ASSERT_TRUE(pc.WriteTo(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("ans"), 3), from).ok());
  EXPECT_EQ(*stream.Read(buf), 3u);
  EXPECT_FALSE(stream.CloseWrite().ok());
}

TEST(NetipConvTest, RoundTrips) {
  // The IPv4-mapped address must come back as IPv6 and not collapse to 1.2.3.4.
  for (const char* s : {"1.2.3.4", "fd7a:115c:a1e0::53", "::ffff:1.2.3.4", "::"}) {
    const auto a = netip::MustParseAddr(s);
    EXPECT_EQ(ToNetip(FromNetip(a)), a) << s;
  }
  // DialTCP and DialUDP rely on this: an empty local AddrPort has to reach the stack as an invalid
  // address, meaning none was chosen.
  EXPECT_FALSE(FromNetip(netip::Addr()).IsValid());
  EXPECT_TRUE(FromNetip(netip::MustParseAddr("::ffff:1.2.3.4")).Is6());
}

}  // namespace
}  // namespace halvern::tcpip
