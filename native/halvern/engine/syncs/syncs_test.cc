/*
 * Exercises the concurrency blocks both alone and under real contention. The single-task tests pin
 * what empty cells, absent keys and spent tokens give back. The racing tests start tasks, wait for
 * them to finish, and only then check totals that no interleaving may change. TrySelect serves as
 * a probe that does not wait: 0 names its sole case as ready, -1 means nothing was ready.
 */
#include "syncs/syncs.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "runtime/task.h"

namespace halvern::syncs {
namespace {

TEST(AtomicValueTest, EmptyCellAndZeroValues) {
  AtomicValue<std::string> s;
  EXPECT_EQ(s.Load(), "");
  EXPECT_FALSE(s.LoadOk().second);

  // A null function is a value: once stored, the cell counts as set.
  AtomicValue<std::function<void()>> f;
  EXPECT_FALSE(f.LoadOk().second);
  f.Store(nullptr);
  auto [fn, ok] = f.LoadOk();
  EXPECT_TRUE(ok);
  EXPECT_FALSE(fn);
}

TEST(AtomicValueTest, SwapAndCompareAndSwap) {
  AtomicValue<int> v;
  // Swap on an empty cell has no old box to read, so it reports the zero int.
  EXPECT_EQ(v.Swap(7), 0);
  EXPECT_EQ(v.Load(), 7);
  EXPECT_EQ(v.Swap(8), 7);

  AtomicValue<int> empty;
  EXPECT_TRUE(empty.CompareAndSwap(0, 5));  // zero old matches the empty cell
  EXPECT_EQ(empty.Load(), 5);
  EXPECT_FALSE(empty.CompareAndSwap(0, 6));  // now holds 5, not zero
  EXPECT_FALSE(empty.CompareAndSwap(4, 6));
  EXPECT_TRUE(empty.CompareAndSwap(5, 6));
  EXPECT_EQ(empty.Load(), 6);

  AtomicValue<int> zero_stored;
  zero_stored.Store(0);
  EXPECT_TRUE(zero_stored.CompareAndSwap(0, 1));  // compares values, not boxes
}

TEST(AtomicValueTest, WideValuesAreNeverTorn) {
  using Key = std::array<uint8_t, 32>;
  // The writer gives all 32 bytes of a key the same value, so a byte that differs from the first
  // would betray a mix of two stores. A load before the first store yields an all-zero key, which
  // is uniform too.
  AtomicValue<Key> cell;
  std::atomic<bool> stop{false};
  Task writer = Go("writer", [&] {
    for (int i = 0; i < 20000; i++) {
      Key k;
      k.fill(static_cast<uint8_t>(i));
      cell.Store(k);
    }
    stop = true;
  });
  int torn = 0;
  while (!stop) {
    Key k = cell.Load();
    for (uint8_t b : k) torn += (b != k[0]);
  }
  writer.Join();
  EXPECT_EQ(torn, 0);
}

TEST(MapTest, ZeroMapAndAbsentKeys) {
  Map<std::string, int> m;
  EXPECT_EQ(m.Len(), 0u);
  // Deleting an absent key must be harmless and must not create an entry.
  m.Delete("nope");
  EXPECT_EQ(m.Len(), 0u);
  EXPECT_EQ(m.Swap("a", 1), 0);
  EXPECT_EQ(m.Swap("a", 2), 1);
  EXPECT_EQ(m.Load("a"), std::make_pair(2, true));
  EXPECT_EQ(m.Load("b"), std::make_pair(0, false));

  // Starts as true so that the check below fails if the callback is never run.
  bool seen_found = true;
  m.LoadFunc("b", [&](int v, bool found) {
    EXPECT_EQ(v, 0);
    seen_found = found;
  });
  EXPECT_FALSE(seen_found);
}

TEST(MapTest, LoadOrInitRunsInitOnceUnderRace) {
  for (int round = 0; round < 50; round++) {
    Map<int, std::string> m;
    std::atomic<int> inits{0};
    std::array<std::pair<std::string, bool>, 2> got;
    {
      TaskGroup g;
      for (int i = 0; i < 2; i++) {
        // Each task writes only its own slot of got, so the results need no lock. They are read
        // after the group's scope has ended, by which time both tasks must be done.
        g.Go("init", [&, i] {
          got[i] = m.LoadOrInit(1, [&] {
            inits++;
            return std::string("v") + std::to_string(i);
          });
        });
      }
    }
    ASSERT_EQ(inits.load(), 1);
    EXPECT_EQ(got[0].first, got[1].first);
    EXPECT_NE(got[0].second, got[1].second);  // exactly one caller created it
  }
}

TEST(MapTest, IterationStopsAndReleasesTheLock) {
  Map<int, int> m;
  for (int i = 0; i < 5; i++) m.Store(i, i * 10);
  int visits = 0;
  m.All([&](int, int) {
    visits++;
    return false;
  });
  EXPECT_EQ(visits, 1);
  m.Store(9, 90);  // would deadlock if the read lock were still held
  int keys = 0;
  m.Keys([&](int) {
    keys++;
    return true;
  });
  // Five keys from the loop plus key 9 make six.
  EXPECT_EQ(keys, 6);
}

TEST(WaitGroupChanTest, RaisesWhenCountReachesZero) {
  auto empty = NewWaitGroupChan();
  empty->Add(0);
  EXPECT_EQ(TrySelect(Recv(empty->DoneChan())), 0);

  auto wg = NewWaitGroupChan();
  wg->Add(3);
  wg->Decr();
  wg->Decr();
  // 3 - 1 - 1 leaves 1, so the signal must still be down.
  EXPECT_EQ(TrySelect(Recv(wg->DoneChan())), -1);
  // Capturing the shared pointer by value keeps the group alive for as long as the task may touch
  // it.
  Task t = Go("decr", [wg] { wg->Decr(); });
  wg->Wait();
  t.Join();
  EXPECT_EQ(TrySelect(Recv(wg->DoneChan())), 0);
}

TEST(SemaphoreTest, GrantsExactlyNTokens) {
  Semaphore s = NewSemaphore(20);
  for (int i = 0; i < 20; i++) ASSERT_TRUE(s.TryAcquire()) << i;
  EXPECT_FALSE(s.TryAcquire());
  s.Release();
  // One release makes room for exactly one more acquire, so the next attempt fails again.
  EXPECT_TRUE(s.TryAcquire());
  EXPECT_FALSE(s.TryAcquire());
}

TEST(ShardedIntTest, SumsAddsFromManyTasks) {
  ShardedInt n = NewShardedInt();
  {
    TaskGroup g;
    for (int i = 0; i < 8; i++) {
      g.Go("add", [&] {
        for (int j = 0; j < 1000; j++) n.Add(1);
      });
    }
  }
  n.Add(-8);
  // 8 tasks times 1000 adds, less 8, is 7992, whichever shards the adds landed on.
  EXPECT_EQ(n.Value(), 7992);
}

TEST(ClosedChanTest, IsAlreadyRaised) {
  EXPECT_EQ(TrySelect(Recv(ClosedChan())), 0);
  EXPECT_EQ(ClosedChan(), ClosedChan());
}

TEST(AssertLockedTest, HeldByAnyTaskPasses) {
  Mutex mu;
  mu.lock();
  AssertLocked(mu);
  EXPECT_TRUE(mu.HeldByCurrentThread());  // still held by us
  mu.unlock();

  // Held by another task also counts.
  Chan<Unit> locked(0), release(0);
  Task holder = Go("holder", [&] {
    MutexLock lk(mu);
    locked.Send(Unit{});
    release.Recv();
  });
  // The holder sends only once it has the lock and then blocks on release, so mu is surely held by
  // the other task during the check.
  locked.Recv();
  AssertLocked(mu);
  release.Send(Unit{});
  holder.Join();
}

TEST(AssertLockedDeathTest, FreeMutexAborts) {
  // The threadsafe style runs the death test in a re-executed process instead of carrying on after
  // a plain fork, which matters once other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Mutex mu;
  EXPECT_DEATH(AssertLocked(mu), "mutex is not locked");
  EXPECT_FALSE(mu.IsLocked());
  // The abort happens in the child process, so this process's mutex must still be free to take.
  if (mu.try_lock()) {
    mu.unlock();
  } else {
    ADD_FAILURE() << "mutex left locked";
  }
}

}  // namespace
}  // namespace halvern::syncs
