// The peer API's caps and deadlines, over the userspace stack's hand-off
// (ServeConn, as the intercept feeds it) and over a host socket (a TUN
// device): idle connections past a peer's cap are refused while another peer
// is served, a connection that sends nothing is closed within its deadline,
// and once the flood ends the tasks go back to what they were.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

#include "ipn/peerapi/peerapi_test_util.h"
#include "net/netio/pipe.h"
#include "net/netio/server_test_util.h"
#include "runtime/runtimetest/task_baseline.h"
#include "runtime/task.h"

namespace halvern::peerapi {
namespace {

using testing::AwaitClose;
using testing::CountClosed;
using testing::Eventually;
using testing::Hello;

constexpr connlimit::Limits kCapsForTest{.max_total = 12, .max_per_source = 4};

netip::Addr PeerAddr(int peer) { return netip::MustParseAddr("127.0.0." + std::to_string(peer)); }

// Opens a connection to the server as peer 127.0.0.<peer> (peer 2 is the
// owner's, peer 3 another user's).
using DialAs = std::function<std::shared_ptr<netio::Conn>(int peer)>;

struct Served {
  std::shared_ptr<Server> ps;
  std::shared_ptr<Listener> ln;
  DialAs dial;
};

Served OverServeConn(const std::shared_ptr<testing::FakeBackend>& b, Server::Options opts) {
  auto ps = Server::New(b, logger::Logf(), std::move(opts));
  const netip::Addr ip = PeerAddr(1);
  auto ln = std::make_shared<Listener>(ps, ip, std::make_shared<fakePeerAPIListener>(ip, 4242), 4242);
  auto port = std::make_shared<std::atomic<uint16_t>>(20000);
  DialAs dial = [ln, port](int peer) {
    auto [client, server] = netio::Pipe(64 << 10);
    ln->ServeConn(netip::AddrPort(PeerAddr(peer), (*port)++), server);
    return client;
  };
  return {ps, ln, dial};
}

Served OverHostSocket(const std::shared_ptr<testing::FakeBackend>& b, Server::Options opts) {
  auto [ps, ln] = testing::StartLoopbackServer(b, std::move(opts));
  if (!ln) return {ps, ln, nullptr};
  const netip::AddrPort at(PeerAddr(1), ln->port);
  DialAs dial = [at](int peer) { return netio::testing::DialTCPFrom(PeerAddr(peer).String(), at); };
  return {ps, ln, dial};
}

struct ServerKind {
  const char* name;
  Served (*start)(const std::shared_ptr<testing::FakeBackend>&, Server::Options);
};
constexpr ServerKind kKinds[] = {{"userspace stack", OverServeConn}, {"host socket", OverHostSocket}};

TEST(PeerAPICapsTest, IdleConnectionsPastAPeersCapAreRefusedAndAnotherPeerIsServed) {
  for (const ServerKind& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    const int64_t baseline = runtimetest::TaskBaseline();
    {
      auto b = std::make_shared<testing::FakeBackend>();
      Server::Options opts;
      opts.limiter = connlimit::Limiter("peerapi", kCapsForTest);
      Served s = kind.start(b, std::move(opts));
      ASSERT_TRUE(s.dial) << "cannot listen";
      // Peer 3 floods with connections that send nothing.
      std::vector<std::shared_ptr<netio::Conn>> idle;
      for (int i = 0; i < 20; i++) idle.push_back(s.dial(3));
      ASSERT_TRUE(Eventually([&] { return s.ps->limiter().Refused() == 16; })) << s.ps->limiter().Refused();
      EXPECT_EQ(s.ps->limiter().Active(), 4u);
      EXPECT_EQ(CountClosed(idle), 16) << "the refused ones are closed, the admitted ones wait";
      const std::string reply = Hello(*s.dial(2));
      EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK")) << reply;
      for (auto& c : idle) (void)c->Close();
      s.ln->Close();
    }
    // Idle pool workers retire after 10 s.
    EXPECT_TRUE(Eventually([&] { return LiveTasks() <= baseline; })) << LiveTasks() << " > " << baseline;
  }
}

TEST(PeerAPICapsTest, AConnectionThatSendsNothingIsClosedWithinItsDeadline) {
  constexpr Duration kTimeout = 300 * kMillisecond;
  for (const ServerKind& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    auto b = std::make_shared<testing::FakeBackend>();
    Server::Options opts;
    opts.http1.header_timeout = kTimeout;
    Served s = kind.start(b, std::move(opts));
    ASSERT_TRUE(s.dial) << "cannot listen";
    const std::chrono::milliseconds silent = AwaitClose(*s.dial(2));
    // Past the preface, a head that stops half way.
    std::shared_ptr<netio::Conn> half = s.dial(2);
    ASSERT_TRUE(half->Write(std::string_view("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n")).ok());
    const std::chrono::milliseconds cut = AwaitClose(*half);
    std::printf("%s: silent connection closed after %lld ms, a head cut short after %lld ms\n", kind.name,
                static_cast<long long>(silent.count()), static_cast<long long>(cut.count()));
    EXPECT_LT(silent, 3 * 2 * kTimeout);
    EXPECT_LT(cut, 3 * 2 * kTimeout);
    s.ln->Close();
  }
}

}  // namespace
}  // namespace halvern::peerapi
