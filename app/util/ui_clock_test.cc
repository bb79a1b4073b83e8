#include "app/util/ui_clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "app/util/test_wait.h"

namespace velmora::util {
namespace {

using std::chrono::milliseconds;

// Code that runs on a timer checks whether its delay has passed (a speed
// sampled once a second, a time limit); an early timer finds it has not.
TEST(QtUiClockTest, ATimerNeverRunsBeforeItsDelayHasPassed) {
  QtUiClock clock;
  const milliseconds start = clock.Now();
  std::vector<milliseconds> early;
  int ran = 0, started = 0;
  for (milliseconds d(100); d <= milliseconds(1000); d += milliseconds(45), ++started) {
    clock.After(d, [&, d] {
      if (clock.Now() - start < d) early.push_back(d);
      ++ran;
    });
  }
  // Three times what the longest timer needs.
  ASSERT_TRUE(WaitUntil([&] { return ran == started; }, milliseconds(3000)));
  EXPECT_TRUE(early.empty()) << early.size() << " timers ran early, the first of " << early.front().count() << " ms";
}

}  // namespace
}  // namespace velmora::util
