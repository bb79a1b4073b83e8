/*
 * Checks order, independence and limits of the lanes with real worker threads and a hand-drained
 * main queue. Answers run inside PumpUntil on the test's thread, so the lists and counters they
 * fill need no lock; what the jobs themselves touch does, hence Trace and the atomic. Jobs and
 * answers refer to the test's locals, so each test pumps until every accepted job has answered.
 */
#include "host/channel/lanes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "qvtime/fake_clock.h"

namespace velmora::channel {
namespace {

using halvern::kMillisecond;
using halvern::Mutex;
using halvern::MutexLock;

// Orders seen from several threads.
class Trace {
 public:
  void Add(int v) {
    MutexLock l(mu_);
    seen_.push_back(v);
  }
  std::vector<int> Get() {
    MutexLock l(mu_);
    return seen_;
  }

 private:
  Mutex mu_;
  std::vector<int> seen_ HV_GUARDED_BY(mu_);
};

// Drains main until done() holds; a hang guard, not a timing check.
template <typename F>
void PumpUntil(ManualMainQueue& main, F done) {
  const auto start = std::chrono::steady_clock::now();
  while (!done()) {
    main.RunPending();
    // A failed ASSERT leaves only this function, so the test goes on and still reaches the line
    // that releases its blocked jobs.
    ASSERT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

struct LanesFixture : ::testing::Test {
  std::shared_ptr<halvern::qvtime::FakeClock> clock = halvern::qvtime::FakeClock::New();
  std::shared_ptr<ManualMainQueue> main = ManualMainQueue::New(clock);
  // Declared last, so it is destroyed first and its remaining jobs can still post to main.
  Lanes lanes{main, clock};
};

TEST_F(LanesFixture, AnswersOnTheMainThreadAndKeepsEachWindowsOrder) {
  std::vector<int64_t> answers;
  for (int64_t i = 0; i < 20; i++) {
    // Tokens alternate between 0 and 1: lane 0 gets 0, 2 up to 18 and lane 1 gets 1, 3 up to 19.
    // The two may interleave, so each is checked by itself.
    lanes.OnWindow(i % 2, [i] { return Value(i); }, [&](Value v) {
      EXPECT_TRUE(main->IsMain());
      answers.push_back(*v.As<int64_t>());
    });
  }
  PumpUntil(*main, [&] { return answers.size() == 20; });
  std::vector<int64_t> even, odd;
  for (int64_t a : answers) (a % 2 ? odd : even).push_back(a);
  EXPECT_TRUE(std::is_sorted(even.begin(), even.end()));
  EXPECT_TRUE(std::is_sorted(odd.begin(), odd.end()));
  lanes.CloseWindow(0);
  // The lane is already out of the map, so the second close returns early.
  lanes.CloseWindow(0);
}

TEST_F(LanesFixture, ABlockedWindowDelaysNeitherOtherWindowsNorDirectCalls) {
  std::promise<void> release;
  // Shared, because a Job is a std::function and needs a copyable lambda, which a plain future
  // would prevent.
  std::shared_future<void> released = release.get_future().share();
  std::vector<std::string> answers;
  auto note = [&](Value v) { answers.push_back(*v.As<std::string>()); };
  lanes.OnWindow(1, [released] { released.wait(); return Value("w1"); }, note);
  lanes.OnWindow(2, [] { return Value("w2"); }, note);
  lanes.Direct([] { return Value("direct"); }, note);
  // Two answers can arrive only if neither waits for window 1, whose job is still blocked.
  PumpUntil(*main, [&] { return answers.size() == 2; });
  release.set_value();
  PumpUntil(*main, [&] { return answers.size() == 3; });
  EXPECT_EQ(answers.back(), "w1");
}

TEST_F(LanesFixture, LifecycleCallsRunOneAtATimeInArrivalOrder) {
  Trace trace;
  std::atomic<int> running{0};
  int answered = 0;
  for (int i = 0; i < 12; i++) {
    lanes.Lifecycle(
        [&, i] {
          // fetch_add returns the count before it, so 0 means no other lifecycle job is inside.
          // The direct pool has four threads, so without the strand jobs could overlap here.
          EXPECT_EQ(running.fetch_add(1), 0);
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          trace.Add(i);
          running.fetch_sub(1);
          return Value();
        },
        [&](Value) { answered++; });
  }
  PumpUntil(*main, [&] { return answered == 12; });
  EXPECT_EQ(trace.Get(), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
}

TEST_F(LanesFixture, TheTransferQueueIsBounded) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  int answered = 0;
  size_t accepted = 0;
  // Makes 4 + 64 + 10 = 78 attempts. With all workers busy 68 fit; if none has taken a job yet, 64
  // do. So at least ten are refused.
  for (size_t i = 0; i < Lanes::kTransferThreads + Lanes::kTransferQueue + 10; i++) {
    if (lanes.Transfer([released] { released.wait(); return Value(); }, [&](Value) { answered++; })) accepted++;
  }
  // Until the workers have taken theirs, fewer than threads + queue fit.
  EXPECT_GE(accepted, Lanes::kTransferQueue);
  EXPECT_LE(accepted, Lanes::kTransferThreads + Lanes::kTransferQueue);
  EXPECT_LT(accepted, Lanes::kTransferThreads + Lanes::kTransferQueue + 10);
  release.set_value();
  // A refused job never answers, so the count must stop exactly at accepted.
  PumpUntil(*main, [&] { return answered == static_cast<int>(accepted); });
}

}  // namespace
}  // namespace velmora::channel
