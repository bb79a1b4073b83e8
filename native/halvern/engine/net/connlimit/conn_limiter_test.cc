/*
 * Exercises the limiter's caps, permit lifetime, refusal logging and behaviour under concurrent
 * use. The logging test drives a fake clock, so its one-minute limits pass without waiting.
 */
#include "net/connlimit/conn_limiter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qvtime/fake_clock.h"
#include "runtime/task.h"

namespace halvern::connlimit {
namespace {

// Collects formatted log lines. The Logf it hands out captures this object, so it must outlive the
// limiter that logs through it.
struct RefusalLog {
  Mutex mu;
  std::vector<std::string> lines HV_GUARDED_BY(mu);
  logger::Logf Logf() {
    return logger::Logf([this](std::string_view f, logger::Args a) {
      std::string line;
      fmt_internal::Format(line, f, a, nullptr);
      MutexLock lk(mu);
      lines.push_back(std::move(line));
    });
  }
  size_t Size() {
    MutexLock lk(mu);
    return lines.size();
  }
};

TEST(ConnLimiterTest, CapsPerSourceAndInTotal) {
  Limiter l("test", {.max_total = 3, .max_per_source = 2});
  Permit a1 = l.Acquire("a"), a2 = l.Acquire("a");
  EXPECT_TRUE(a1 && a2);
  EXPECT_FALSE(l.Acquire("a")) << "per-source cap";
  Permit b1 = l.Acquire("b");
  EXPECT_TRUE(b1);
  // Two permits for a and one for b fill the total of 3, so c is refused though it holds none.
  EXPECT_FALSE(l.Acquire("c")) << "total cap";
  EXPECT_EQ(l.Active(), 3u);
  EXPECT_EQ(l.Refused(), 2u);

  a1.Release();
  a1.Release();  // a second release gives nothing back twice
  EXPECT_EQ(l.Active(), 2u);
  // The temporary permit dies with this statement, so the count falls back to 2.
  EXPECT_TRUE(l.Acquire("c")) << "a released slot serves another source";
  {
    // Moving leaves a2 empty, so the slot is given back once, when moved goes out of scope.
    Permit moved = std::move(a2);
    EXPECT_EQ(l.Active(), 2u);
  }
  EXPECT_EQ(l.Active(), 1u);
}

TEST(ConnLimiterTest, MappedAddressesCountAsTheirIPv4Address) {
  Limiter l("test", {.max_total = 10, .max_per_source = 1});
  Permit p = l.Acquire(*netip::ParseAddr("192.0.2.1"));
  ASSERT_TRUE(p);
  EXPECT_FALSE(l.Acquire(*netip::ParseAddr("::ffff:192.0.2.1")));
}

TEST(ConnLimiterTest, PermitsOutliveTheLimiter) {
  Permit p;
  {
    Limiter l("test", {.max_total = 1, .max_per_source = 1});
    p = l.Acquire("a");
  }
  EXPECT_TRUE(p);
  p.Release();
}

TEST(ConnLimiterTest, RefusalsAreLoggedOnceAMinutePerSource) {
  auto clock = qvtime::FakeClock::New();
  RefusalLog log;
  Limiter l("peerapi", {.max_total = 10, .max_per_source = 1}, log.Logf(), clock);
  Permit a = l.Acquire("a"), b = l.Acquire("b");
  for (int i = 0; i < 5; i++) {
    EXPECT_FALSE(l.Acquire("a"));
    EXPECT_FALSE(l.Acquire("b"));
  }
  EXPECT_EQ(log.Size(), 2u);
  clock->Advance(kMinute - kSecond);
  EXPECT_FALSE(l.Acquire("a"));
  EXPECT_EQ(log.Size(), 2u);
  // The full minute is now up: a line is held back only while less than a minute has passed since
  // the source's last one.
  clock->Advance(kSecond);
  EXPECT_FALSE(l.Acquire("a"));
  EXPECT_EQ(log.Size(), 3u);
  // Ten refusals in the loop and one after each clock step.
  EXPECT_EQ(l.Refused(), 12u);
  // A refusal for another reason shares the count and the once-a-minute rule.
  l.Refuse("a", Error::New("no task"));
  // This one is logged because c is a new source; a had its line just before, so its refusal only
  // raises the count.
  l.Refuse("c", Error::New("no task"));
  EXPECT_EQ(l.Refused(), 14u);
  MutexLock lk(log.mu);
  EXPECT_EQ(log.lines[0], "peerapi: refused a connection from a (2 open in all, at most 1 per source and 10 in all; 1 refused so far)");
  ASSERT_EQ(log.lines.size(), 4u);
  EXPECT_EQ(log.lines[3], "peerapi: refused a connection from c: no task (14 refused so far)");
}

TEST(ConnLimiterTest, ConcurrentAcquiresNeverExceedTheCaps) {
  Limiter l("test", {.max_total = 8, .max_per_source = 3});
  std::atomic<int> held{0}, most{0};
  std::vector<Task> tasks;
  for (int t = 0; t < 8; t++) {
    tasks.push_back(Go("connlimit-test", [&, t] {
      for (int i = 0; i < 2000; i++) {
        Permit p = l.Acquire(std::to_string((t + i) % 4));
        if (!p) continue;
        const int now = ++held;
        int m = most.load();
        // Raises most to now unless another task has recorded more; a failed exchange reloads m.
        while (now > m && !most.compare_exchange_weak(m, now)) {
        }
        // Counted down before p gives its slot back, so held never exceeds the permits really out.
        --held;
      }
    }));
  }
  for (Task& t : tasks) t.Join();
  EXPECT_LE(most.load(), 8);
  EXPECT_EQ(l.Active(), 0u);
}

}  // namespace
}  // namespace halvern::connlimit
