#include "runtime/waitgroup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "runtime/chan.h"
#include "runtime/task.h"

namespace halvern {
namespace {

// Once closed, no new work is counted, and a wait still covers the work
// counted before.
TEST(ClosingWaitGroupTest, RefusesWorkAfterCloseAndWaitsForEarlierWork) {
  WaitGroup wg;
  ASSERT_TRUE(wg.TryAdd());
  std::atomic<bool> finished{false};
  DoneChan release(0);
  Task t = Go("wg-work", [&] {
    release.Recv();
    finished = true;
    wg.Done();
  });
  wg.Close();
  EXPECT_FALSE(wg.TryAdd());
  release.Close();
  wg.Wait();
  EXPECT_TRUE(finished);
  EXPECT_FALSE(wg.TryAdd()) << "closed for good";
}

// A member of the group waiting for its siblings returns once only its own
// piece is left.
TEST(ClosingWaitGroupTest, MemberWaitsForOthersOnly) {
  WaitGroup wg;
  ASSERT_TRUE(wg.TryAdd());  // the waiting member
  ASSERT_TRUE(wg.TryAdd());  // its sibling
  std::atomic<bool> sibling_done{false};
  DoneChan release(0);
  Task sibling = Go("wg-sibling", [&] {
    release.Recv();
    sibling_done = true;
    wg.Done();
  });
  // Released only once the wait below has begun (most likely).
  Task releaser = Go("wg-releaser", [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    release.Close();
  });
  wg.WaitForOthers(1);
  EXPECT_TRUE(sibling_done);
  wg.Done();
  wg.Wait();
}

}  // namespace
}  // namespace halvern
