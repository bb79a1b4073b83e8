/*
 * Runs in-memory connections through the shared netio contract suite, then tests what is
 * particular to this package: dial checks, buffer limits, deadlines and shutdown. Since a dial
 * completes only when an Accept takes it, the tests that connect through a listener run Accept on
 * a task of its own. An Error is true when it holds a failure, so EXPECT_FALSE around a call
 * expects success.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "net/memnet/conn.h"
#include "net/memnet/listener.h"
#include "net/memnet/pipe.h"
#include "net/netio/conn_contract_test_util.h"
#include "runtime/task.h"

namespace halvern::memnet {
namespace {

using netio::conntest::Bytes;
using netio::conntest::ConnContractTest;
using netio::conntest::GoBlocked;
using netio::conntest::Pair;

constexpr char kAddr[] = "local-test.sock:80";

Pair NewConnPair() {
  auto [a, b] = NewConn("pair", 4096);
  return {a, b, nullptr};
}

// Accept and Dial wait for each other, so one of them needs another task. The Join makes p.b ready
// before the pair is returned, and p.keep holds the listener for as long as the pair lives.
Pair DialledPair() {
  std::shared_ptr<Listener> ln = Listen(kAddr);
  Pair p;
  p.keep = ln;
  Task t = Go("accept", [&] { p.b = *ln->Accept(); });
  p.a = *ln->Dial(Background(), "tcp", kAddr);
  t.Join();
  return p;
}

// The same contract runs against ends made directly and ends that went through a listener.
INSTANTIATE_TEST_SUITE_P(Mem, ConnContractTest, ::testing::Values(NewConnPair, DialledPair));

TEST(ListenerTest, DialChecksNetworkAndAddress) {
  struct Case {
    const char* network;
    const char* address;
    const char* error;  // "" when the dial connects
  };
  const std::vector<Case> cases = {
      {"tcp", kAddr, ""},
      {"tcp4", kAddr, "dial tcp4: unknown network tcp4"},
      {"tcp6", kAddr, "dial tcp6: unknown network tcp6"},
      {"udp", kAddr, "dial udp: unknown network udp"},
      {"tcp", "other.sock:80", "dial tcp other.sock:80: invalid address"},
  };
  std::shared_ptr<Listener> ln = Listen(kAddr);
  for (const Case& c : cases) {
    std::shared_ptr<netio::Conn> accepted;
    Task t;
    // Started only for the case that connects; after a refused dial nothing would wake the Accept
    // and the Join would hang.
    if (*c.error == '\0') t = Go("accept", [&] { accepted = *ln->Accept(); });
    Result<std::shared_ptr<netio::Conn>> d = ln->Dial(Background(), c.network, c.address);
    if (t.Joinable()) t.Join();
    if (*c.error != '\0') {
      ASSERT_FALSE(d.ok()) << c.network << " " << c.address;
      EXPECT_EQ(d.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(d.ok()) << d.error().Message();
    EXPECT_EQ((*d)->LocalAddr().network, "mem");
    // Addresses name pipes: the dialler reads "|0" and writes "|1", and the accepted end shows the
    // two swapped.
    EXPECT_EQ((*d)->LocalAddr().String(), std::string(kAddr) + "|0");
    EXPECT_EQ((*d)->RemoteAddr().String(), std::string(kAddr) + "|1");
    EXPECT_EQ(accepted->LocalAddr().String(), std::string(kAddr) + "|1");
    EXPECT_EQ(accepted->RemoteAddr().String(), std::string(kAddr) + "|0");
  }
}

// A writer that finds the pipe full waits for the reader: a 300 KiB write
// into 256 KiB of room returns only once the reader has taken 44 KiB.
TEST(PipeTest, WriterWaitsForASlowReader) {
  constexpr size_t kTotal = 300 * 1024;
  std::shared_ptr<Listener> ln = Listen(kAddr);
  Pair p;
  Task accept = Go("accept", [&] { p.b = *ln->Accept(); });
  p.a = *ln->Dial(Background(), "tcp", kAddr);
  accept.Join();

  // The reader counts under `mu` what each read took, so the writer sees
  // every read that made room for it.
  Mutex mu;
  size_t taken = 0;
  Task reader = Go("slow-reader", [&] {
    std::string buf(4096, '\0');
    for (size_t got = 0; got < kTotal;) {
      {
        // The lock covers the Read and the count together. Otherwise the write could return
        // between the two and the check would see a count that is too low.
        MutexLock lk(mu);
        Result<size_t> n = p.b->Read(Bytes(buf));
        ASSERT_TRUE(n.ok()) << n.error().Message();
        got += *n;
        taken = got;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  std::string data(kTotal, 'x');
  ASSERT_TRUE(p.a->Write(data).ok());
  {
    MutexLock lk(mu);
    std::printf("the reader had taken %zu bytes when the write returned\n", taken);
    // 307200 - 262144 = 45056 bytes must have been taken, which is at least eleven reads of 4096.
    // The reader may already be further on, hence a lower bound.
    EXPECT_GE(taken, kTotal - kDialBufferSize);
  }
  reader.Join();
}

TEST(PipeTest, DeadlineInThePastFailsEvenWithBytesWaiting) {
  std::shared_ptr<Pipe> pipe = NewPipe("p", 16);
  const uint8_t x = 'x';
  ASSERT_TRUE(pipe->Write(std::span<const uint8_t>(&x, 1)).ok());
  EXPECT_FALSE(pipe->SetReadDeadline(Time::Now().Add(-kSecond)));
  uint8_t b[4];
  Result<size_t> n = pipe->Read(b);
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(Is(n.error(), netio::ErrTimeout())) << n.error().Message();
  EXPECT_EQ(n.error().Message(), "i/o timeout");
  // A zero Time removes the deadline. The byte written earlier is still there, so the timed-out
  // read consumed nothing.
  EXPECT_FALSE(pipe->SetReadDeadline(Time()));
  EXPECT_EQ(*pipe->Read(b), 1u);
  // The pipe is empty by now, yet a read into an empty span returns 0 at once instead of blocking.
  EXPECT_EQ(*pipe->Read(std::span<uint8_t>()), 0u);
}

TEST(PipeTest, AfterThePeerClosesBufferedBytesThenEOF) {
  auto [a, b] = NewConn("closing", 64);
  ASSERT_TRUE(b->Write("last words").ok());
  EXPECT_FALSE(b->Close());
  std::string got(64, '\0');
  Result<size_t> n = a->Read(Bytes(got));
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(got.substr(0, *n), "last words");
  Result<size_t> eof = a->Read(Bytes(got));
  ASSERT_FALSE(eof.ok());
  EXPECT_TRUE(Is(eof.error(), netio::ErrEOF()));
  // Closing b closed both pipes, so a can no longer write even though it was never closed itself.
  Result<size_t> w = a->Write("late");
  ASSERT_FALSE(w.ok());
  EXPECT_TRUE(Is(w.error(), netio::ErrClosed()));
}

// A writer blocked on a full pipe wakes when either end closes.
TEST(PipeTest, BlockedWriteWakesOnClose) {
  // Closing a ends the write through its own write pipe; closing b reaches the same pipe as the
  // one b reads.
  for (bool own_end : {false, true}) {
    auto [a, b] = NewConn("full", 8);
    Task t = GoBlocked([&, a = a] {
      // 21 bytes cannot fit in 8 bytes of room, and nobody reads, so only a close can end this
      // write.
      Result<size_t> w = a->Write("more than eight bytes");
      EXPECT_TRUE(!w.ok() && Is(w.error(), netio::ErrClosed())) << (w.ok() ? "ok" : w.error().Message());
    });
    EXPECT_FALSE((own_end ? a : b)->Close());
    t.Join();
  }
}

TEST(ListenerTest, CloseTwiceRunsOnCloseOnceAndFailsWaitingDial) {
  std::shared_ptr<Listener> ln = Listen(kAddr);
  int on_close = 0;
  ln->on_close = [&] { ++on_close; };
  Task dial = GoBlocked([&] {
    Result<std::shared_ptr<netio::Conn>> c = ln->Dial(Background(), "tcp", kAddr);
    EXPECT_TRUE(!c.ok() && Is(c.error(), netio::ErrClosed())) << (c.ok() ? "ok" : c.error().Message());
  });
  EXPECT_FALSE(ln->Close());
  dial.Join();
  // A second Close still succeeds but does not run the hook again, so the count stays at 1.
  EXPECT_FALSE(ln->Close());
  EXPECT_EQ(on_close, 1);
  Result<std::shared_ptr<netio::Conn>> a = ln->Accept();
  EXPECT_TRUE(!a.ok() && Is(a.error(), netio::ErrClosed()));
}

TEST(ListenerTest, DialWhoseContextEndsLeavesNoOpenEnd) {
  std::shared_ptr<Listener> ln = Listen(kAddr);
  std::vector<std::shared_ptr<netio::Conn>> made;
  // The factory keeps a reference to both ends, which stops their destructors from closing them
  // and hiding whether Dial did.
  ln->new_conn = [&](std::string_view, std::string_view address, size_t max_buf) {
    EXPECT_EQ(max_buf, kDialBufferSize);
    auto ends = NewConn(std::string(address), max_buf);
    made = {ends.first, ends.second};
    return ends;
  };
  // No Accept is running, so the dial can end only through the 20 ms timeout.
  auto [ctx, cancel] = WithTimeout(Background(), 20 * kMillisecond);
  Result<std::shared_ptr<netio::Conn>> c = ln->Dial(ctx, "tcp", kAddr);
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(Is(c.error(), ErrDeadlineExceeded())) << c.error().Message();
  ASSERT_EQ(made.size(), 2u);
  // Close answers ErrClosed on an end that is already closed, which shows that Dial closed both.
  for (const auto& end : made) EXPECT_TRUE(Is(end->Close(), netio::ErrClosed()));
}

}  // namespace
}  // namespace halvern::memnet
