// File: net/netio/conn_contract_test_util.h
//
// The behaviour every netio::Conn shares, as parameterised tests: a test
// program includes this header once and instantiates `ConnContractTest` with
// functions that make connected pairs of its own kind:
//
//   INSTANTIATE_TEST_SUITE_P(Mem, ConnContractTest, ::testing::Values(MemPair));
#pragma once

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <thread>

#include "net/netio/conn.h"
#include "runtime/context.h"
#include "runtime/task.h"

namespace halvern::netio::conntest {

inline std::span<uint8_t> Bytes(std::string& s) { return {reinterpret_cast<uint8_t*>(s.data()), s.size()}; }

// The scheduler state of one of our threads ('R', 'S', ...); 0 once it is gone.
inline char ThreadState(pid_t tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const size_t paren = stat.rfind(')');
  return paren == std::string::npos || paren + 2 >= stat.size() ? 0 : stat[paren + 2];
}

// Starts op on a task and returns once that task sleeps inside op, so that
// what the test does next happens to a blocked operation. Fails the test if op
// returns without having blocked.
inline Task GoBlocked(std::function<void()> op) {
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

// Two connected ends; `keep` holds whatever must outlive them (a listener).
struct Pair {
  std::shared_ptr<Conn> a, b;
  std::shared_ptr<void> keep;
};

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

}  // namespace halvern::netio::conntest
