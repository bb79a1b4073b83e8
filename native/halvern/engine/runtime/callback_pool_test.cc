#include "runtime/callback_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "runtime/chan.h"

namespace halvern {
namespace {

void Await(const DoneChan& c) {
  Unit u;
  c.Recv(&u);
}

// Two workers at most: a blocked function holds one, the other keeps serving;
// once both are blocked, later functions wait in order and no third worker
// starts.
TEST(CallbackPoolTest, BlockedFunctionHoldsOneWorkerAndTheRestQueueInOrder) {
  const int64_t started_before = TasksStarted();
  DoneChan release_a(0), release_c(0), b_ran(0), e_ran(0);
  Mutex mu;
  std::vector<char> order;
  auto record = [&](char c) {
    MutexLock lk(mu);
    order.push_back(c);
  };
  CallbackPool pool({.name = "pool-test", .max_workers = 2});  // joined before the above go
  pool.Submit([&] {
    Await(release_a);
    record('a');
  });
  pool.Submit([&] {
    record('b');
    b_ran.Close();
  });
  Await(b_ran);  // served while a blocks
  pool.Submit([&] {
    Await(release_c);
    record('c');
  });
  pool.Submit([&] { record('d'); });
  pool.Submit([&] {
    record('e');
    e_ran.Close();
  });
  {
    MutexLock lk(mu);
    EXPECT_EQ(order, std::vector<char>{'b'});  // both workers are blocked
  }
  EXPECT_EQ(pool.Workers(), 2u);
  release_a.Close();
  Await(e_ran);
  release_c.Close();
  {
    MutexLock lk(mu);
    EXPECT_EQ(std::vector<char>(order.begin(), order.begin() + 4), (std::vector<char>{'b', 'a', 'd', 'e'}));
  }
  EXPECT_EQ(TasksStarted() - started_before, 2);
}

TEST(CallbackPoolTest, IdleWorkersRetireAndTheDestructorRunsWhatIsQueued) {
  auto pool = std::make_unique<CallbackPool>(
      CallbackPool::Options{.name = "pool-test", .max_workers = 1, .idle_timeout = kMillisecond});
  DoneChan ran(0);
  const std::thread::id submitter = std::this_thread::get_id();
  pool->Submit([&] {
    EXPECT_NE(std::this_thread::get_id(), submitter);
    ran.Close();
  });
  Await(ran);
  while (pool->Workers() != 0) std::this_thread::yield();

  // A function whose captures submit again when destroyed: the pool must not
  // hold its lock while dropping them.
  struct Resubmit {
    Resubmit(CallbackPool* p, std::atomic<int>* c) : pool(p), count(c) {}
    CallbackPool* pool;
    std::atomic<int>* count;
    ~Resubmit() {
      pool->Submit([c = count] { ++*c; });
    }
  };
  std::atomic<int> count{0};
  DoneChan gate(0);
  pool->Submit([&, r = std::make_shared<Resubmit>(pool.get(), &count)] { Await(gate); });
  for (int i = 0; i < 3; ++i) pool->Submit([&] { ++count; });
  gate.Close();
  pool.reset();
  EXPECT_EQ(count, 4);
}

TEST(CallbackPoolTest, CloseJoinsEveryWorkerAndLaterFunctionsAreDroppedUnrun) {
  const int64_t live_before = LiveTasks();
  CallbackPool pool({.name = "pool-test", .max_workers = 3, .idle_timeout = kHour});
  DoneChan gate(0);
  std::atomic<int> ran{0};
  for (int i = 0; i < 3; ++i) {
    pool.Submit([&] {
      Await(gate);
      ++ran;
    });
  }
  gate.Close();
  pool.Close();
  EXPECT_EQ(ran, 3);
  EXPECT_EQ(LiveTasks(), live_before);

  auto held = std::make_shared<int>(0);
  pool.Submit([&ran, held] { ++ran; });
  EXPECT_EQ(held.use_count(), 1) << "the dropped function is destroyed at once";
  EXPECT_EQ(ran, 3);
  EXPECT_EQ(pool.Workers(), 0u);
}

}  // namespace
}  // namespace halvern
