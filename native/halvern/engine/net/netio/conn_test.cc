#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "net/netio/conn.h"
#include "net/netio/pipe.h"
#include "net/netio/socket.h"
#include "runtime/task.h"

namespace halvern::netio {
namespace {

std::span<uint8_t> Bytes(std::string& s) { return {reinterpret_cast<uint8_t*>(s.data()), s.size()}; }

// The scheduler state of one of our threads ('R', 'S', ...); 0 once it is gone.
char ThreadState(pid_t tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const size_t paren = stat.rfind(')');
  return paren == std::string::npos || paren + 2 >= stat.size() ? 0 : stat[paren + 2];
}

// Starts op on a task and returns once that task sleeps inside op, so that
// what the test does next happens to a blocked operation. Fails the test if op
// returns without having blocked.
Task GoBlocked(std::function<void()> op) {
  struct Shared {
    std::atomic<pid_t> tid{0};
    std::atomic<bool> returned{false};
  };
  auto sh = std::make_shared<Shared>();
  Task t = Go("blocked-op", [sh, op = std::move(op)] {
    sh->tid = static_cast<pid_t>(::syscall(SYS_gettid));
    op();
    sh->returned = true;
  });
  while (sh->tid == 0) std::this_thread::yield();
  while (ThreadState(sh->tid) != 'S') {
    if (sh->returned) {
      ADD_FAILURE() << "the operation returned before it blocked";
      break;
    }
    std::this_thread::yield();
  }
  return t;
}

// A connected pair of each kind, so every contract test runs on all of them.
struct Pair {
  std::shared_ptr<Conn> a, b;
  std::shared_ptr<Listener> keep;
};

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

class ConnContractTest : public ::testing::TestWithParam<std::function<Pair()>> {};

TEST_P(ConnContractTest, EchoAndHalfClose) {
  Pair p = GetParam()();
  Task echo = Go("echo", [&] {
    std::string buf(64, '\0');
    for (;;) {
      auto r = p.b->Read(Bytes(buf));
      if (!r.ok()) {
        EXPECT_TRUE(Is(r.error(), ErrEOF())) << r.error().Message();
        break;
      }
      ASSERT_TRUE(p.b->Write(std::string_view(buf.data(), *r)).ok());
    }
    EXPECT_FALSE(p.b->CloseWrite());
  });
  ASSERT_TRUE(p.a->Write("hello").ok());
  std::string got(5, '\0');
  EXPECT_FALSE(ReadFull(*p.a, Bytes(got)));
  EXPECT_EQ(got, "hello");
  EXPECT_FALSE(p.a->CloseWrite());
  echo.Join();
  std::string more(1, '\0');
  auto r = p.a->Read(Bytes(more));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrEOF()));
}

TEST_P(ConnContractTest, BlockedReadWakesOnDeadline) {
  Pair p = GetParam()();
  std::string buf(8, '\0');
  EXPECT_FALSE(p.a->SetReadDeadline(Time::Now().Add(20 * kMillisecond)));
  auto r = p.a->Read(Bytes(buf));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrTimeout()));
  // Moving the deadline away makes the connection usable again.
  EXPECT_FALSE(p.a->SetReadDeadline(Time()));
  Task w = Go("writer", [&] { EXPECT_TRUE(p.b->Write("x").ok()); });
  EXPECT_EQ(*p.a->Read(Bytes(buf)), 1u);
}

TEST_P(ConnContractTest, BlockedReadWakesWhenDeadlineMovesIntoPast) {
  Pair p = GetParam()();
  Task t = GoBlocked([&] {
    std::string buf(8, '\0');
    auto r = p.a->Read(Bytes(buf));
    EXPECT_TRUE(!r.ok() && Is(r.error(), ErrTimeout()));
  });
  EXPECT_FALSE(p.a->SetReadDeadline(Time::Unix(1, 0)));
  t.Join();
}

TEST_P(ConnContractTest, BlockedReadWakesOnCloseFromAnotherTask) {
  Pair p = GetParam()();
  Task t = GoBlocked([&] {
    std::string buf(8, '\0');
    auto r = p.a->Read(Bytes(buf));
    EXPECT_TRUE(!r.ok() && Is(r.error(), ErrClosed())) << (r.ok() ? "ok" : r.error().Message());
  });
  EXPECT_FALSE(p.a->Close());
  t.Join();
  EXPECT_TRUE(Is(p.a->Close(), ErrClosed()));
}

TEST_P(ConnContractTest, ReadContextWakesOnCancel) {
  Pair p = GetParam()();
  auto [ctx, cancel] = WithCancel(Background());
  Task t = GoBlocked([&, ctx = ctx] {
    std::string buf(8, '\0');
    auto r = ReadContext(ctx, *p.a, Bytes(buf));
    EXPECT_TRUE(!r.ok() && Is(r.error(), ErrContextCanceled()));
  });
  cancel();
  t.Join();
  // The connection still works after a cancelled read.
  Task w = Go("writer", [&] { EXPECT_TRUE(p.b->Write("y").ok()); });
  std::string buf(1, '\0');
  EXPECT_EQ(*p.a->Read(Bytes(buf)), 1u);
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

}  // namespace
}  // namespace halvern::netio
