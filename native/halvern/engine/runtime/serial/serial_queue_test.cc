#include "runtime/serial/serial_queue.h"

#include <gtest/gtest.h>

#include <future>
#include <vector>

#include "qvtime/fake_clock.h"

namespace halvern {
namespace {

TEST(SerialQueue, RunsInOrderAndDelayedTasksOnItsClock) {
  auto clock = qvtime::FakeClock::New();
  // Written on the queue's thread only; read once it has handed over (the
  // promise) or ended (the destructor joins it).
  std::vector<int> trace;
  std::promise<void> done;
  {
    SerialQueue q("test-serial", clock);
    q.AsyncAfter(100 * kMillisecond, [&] { trace.push_back(100); });
    q.AsyncAfter(100 * kMillisecond, [&] { trace.push_back(101); });
    for (int i = 0; i < 50; i++) q.Async([&, i] {
        EXPECT_TRUE(q.IsCurrent());
        trace.push_back(i);
      });
    EXPECT_FALSE(q.IsCurrent());
    clock->Advance(99 * kMillisecond);
    q.Async([&] { done.set_value(); });
    done.get_future().wait();
    EXPECT_EQ(trace.size(), 50u);
    clock->Advance(kMillisecond);
  }  // the destructor runs what was queued
  std::vector<int> want;
  for (int i = 0; i < 50; i++) want.push_back(i);
  want.push_back(100);
  want.push_back(101);
  EXPECT_EQ(trace, want);
}

}  // namespace
}  // namespace halvern
