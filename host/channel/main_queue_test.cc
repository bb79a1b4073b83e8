#include "host/channel/main_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "qvtime/fake_clock.h"

namespace velmora::channel {
namespace {

using halvern::kMillisecond;

TEST(MainQueue, RunsPostsInOrderIncludingNestedOnes) {
  auto clock = halvern::qvtime::FakeClock::New();
  auto q = ManualMainQueue::New(clock);
  std::vector<int> seen;
  q->Post([&] {
    seen.push_back(1);
    q->Post([&] { seen.push_back(3); });
  });
  q->Post([&] { seen.push_back(2); });
  q->PostAfter(50 * kMillisecond, [&] { seen.push_back(4); });
  q->RunPending();
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
  clock->Advance(50 * kMillisecond);
  q->RunPending();
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3, 4}));
}

TEST(MainQueue, RunOnMainSyncRunsAtOnceOnTheMainThread) {
  auto q = ManualMainQueue::New(halvern::qvtime::FakeClock::New());
  bool ran = false;
  EXPECT_TRUE(q->RunOnMainSync([&] { ran = true; }, kMillisecond));
  EXPECT_TRUE(ran);
}

TEST(MainQueue, RunOnMainSyncWaitsForTheMainThread) {
  auto q = ManualMainQueue::New(halvern::qvtime::FakeClock::New());
  std::atomic<bool> ran{false}, ok{false}, returned{false};
  std::thread caller([&] {
    EXPECT_FALSE(q->IsMain());
    ok = q->RunOnMainSync([&] { ran = true; }, 30 * halvern::kSecond);
    returned = true;
  });
  while (!returned) {
    q->RunPending();
    std::this_thread::yield();
  }
  caller.join();
  EXPECT_TRUE(ok);
  EXPECT_TRUE(ran);
}

TEST(MainQueue, RunOnMainSyncGivesUpOnABlockedLoopAndTheTaskNeverRuns) {
  auto q = ManualMainQueue::New(halvern::qvtime::FakeClock::New());
  std::atomic<bool> ran{false};
  bool ok = true;
  std::thread caller([&] { ok = q->RunOnMainSync([&] { ran = true; }, 20 * kMillisecond); });
  caller.join();  // the loop is "blocked": nothing drains it meanwhile
  EXPECT_FALSE(ok);
  q->RunPending();
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace velmora::channel
