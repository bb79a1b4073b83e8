// A session's data stream as a Conn on both ends: our client to our server
// over loopback TCP and the real transport.
#include "platform/ssh/channel_conn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "platform/ssh/client.h"
#include "platform/ssh/handshake_test_util.h"
#include "platform/ssh/sshtest/test_server.h"

namespace halvern::ssh {
namespace {

std::string ReadToEnd(netio::Conn& c) {
  std::string out;
  uint8_t buf[40000];
  while (true) {
    Result<size_t> n = c.Read(buf);
    if (!n.ok()) {
      EXPECT_EQ(n.error(), netio::ErrEOF());
      return out;
    }
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
}

// The server's handler echoes what it reads, after a line naming the
// client's address, and checks its stream's deadlines.
TEST(ChannelConn, CarriesASessionBothWays) {
  ServerOptions opts;
  opts.handler = [](Session& s) {
    std::shared_ptr<netio::Conn> c = s.DataStream();
    if (c->SetReadDeadline(Time()) || c->SetWriteDeadline(Time::Now()) != ErrNoDeadlines()) return 2;
    const std::string head = c->RemoteAddr().String() + "\n";
    if (c->Write(head).error()) return 3;
    const std::string got = ReadToEnd(*c);
    if (c->Write(got).error() || c->CloseWrite()) return 4;
    return 0;
  };
  auto srv = sshtest::TestServer::Start(std::move(opts), /*plaintext=*/false);
  ASSERT_TRUE(srv.ok()) << srv.error().Message();
  auto client = Dial(Background(), (*srv)->addr(), TestClientConfig());
  ASSERT_TRUE(client.ok()) << client.error().Message();
  auto session = (*client)->NewSession();
  ASSERT_TRUE(session.ok());
  ASSERT_FALSE((*session)->Shell());

  std::shared_ptr<netio::Conn> c = (*session)->DataStream();
  EXPECT_EQ(c->SetDeadline(Time::Now()), ErrNoDeadlines());
  // More than the channel window, in writes that span several packets.
  std::string sent;
  for (int i = 0; sent.size() < 3 * size_t{kChannelWindow}; i++) sent += std::string(100001, static_cast<char>(i));
  Task writer = Go("channel-conn-writer", [&] {
    auto n = c->Write(sent);
    EXPECT_TRUE(n.ok());
    EXPECT_EQ(*n, sent.size());
    EXPECT_FALSE(c->CloseWrite());
  });
  const std::string got = ReadToEnd(*c);
  writer.Join();
  const size_t line = got.find('\n');
  ASSERT_NE(line, std::string::npos);
  EXPECT_EQ(got.substr(0, 10), "127.0.0.1:");
  EXPECT_TRUE(got.substr(line + 1) == sent);
  EXPECT_EQ(*(*session)->Wait(), 0u);

  EXPECT_FALSE(c->Close());
  EXPECT_EQ(c->Close(), netio::ErrClosed());
  uint8_t b[1];
  EXPECT_EQ(c->Read(b).error(), netio::ErrClosed());
  EXPECT_EQ(c->Write("x").error(), netio::ErrClosed());
}

// A peer that closes without sending EOF first still ends the stream with
// EOF, not an error, however the close and a waiting reader meet.
TEST(ChannelConn, ThePeersCloseReadsAsEof) {
  constexpr int kRounds = 50;
  std::atomic<int> eof{0}, ended{0};
  ServerOptions opts;
  opts.handler = [&](Session& s) {
    std::shared_ptr<netio::Conn> c = s.DataStream();
    uint8_t buf[64];
    Result<size_t> n = size_t{0};
    while (n.ok()) n = c->Read(buf);
    if (n.error() == netio::ErrEOF()) eof++;
    ended++;
    return 0;
  };
  auto srv = sshtest::TestServer::Start(std::move(opts), /*plaintext=*/false);
  ASSERT_TRUE(srv.ok()) << srv.error().Message();
  auto client = Dial(Background(), (*srv)->addr(), TestClientConfig());
  ASSERT_TRUE(client.ok()) << client.error().Message();
  for (int i = 0; i < kRounds; i++) {
    auto session = (*client)->NewSession();
    ASSERT_TRUE(session.ok());
    ASSERT_FALSE((*session)->Shell());
    ASSERT_FALSE((*session)->DataStream()->Write("x").error());
    ASSERT_FALSE((*session)->Close());
    (void)(*session)->Wait();
  }
  ASSERT_TRUE(WaitUntil("every handler ended", [&] { return ended == kRounds; }));
  EXPECT_EQ(eof.load(), kRounds);
}

}  // namespace
}  // namespace halvern::ssh
