/*
 * Checks the tracker's counters and its done callbacks. Each test reads its totals after the block
 * that holds the tracker, because the tracker's destructor waits for the tasks and callbacks that
 * add to them.
 */
#include "util/tasks/tracker.h"

#include <atomic>
#include <latch>
#include <memory>

#include <gtest/gtest.h>

namespace halvern::tasks {
namespace {

TEST(TrackerTest, CountsTasksAndRunsCallbackPerEndingTask) {
  std::atomic<int> callbacks{0};
  // Outlive the tracker, whose end waits for the tasks using them.
  std::latch release(1);
  // Lets the test wait until all three tasks are inside their function; they then block on
  // release, so both counts are exactly 3 when checked.
  std::latch all_running(3);
  {
    Tracker t;
    t.AddDoneCallback([&] { callbacks.fetch_add(1); });
    for (int i = 0; i < 3; ++i) {
      t.Start([&] {
        all_running.count_down();
        release.wait();
      });
    }
    all_running.wait();
    EXPECT_EQ(t.StartedTasks(), 3);
    EXPECT_EQ(t.RunningTasks(), 3);
    release.count_down();
  }  // waits for the tasks and their callbacks
  EXPECT_EQ(callbacks.load(), 3);
}

TEST(TrackerTest, RemovedCallbackIsNotStartedAgain) {
  std::atomic<int> removed_runs{0}, kept_runs{0};
  {
    Tracker t;
    auto remove = t.AddDoneCallback([&] { removed_runs.fetch_add(1); });
    t.AddDoneCallback([&] { kept_runs.fetch_add(1); });
    remove();
    remove();  // a second removal does nothing
    t.Start([] {});
  }
  EXPECT_EQ(removed_runs.load(), 0);
  EXPECT_EQ(kept_runs.load(), 1);
}

// The callback takes the tracker's lock itself, so running it with that lock held would hang this
// test.
TEST(TrackerTest, CallbackMayRegisterAndRemoveCallbacks) {
  std::atomic<int> inner{0};
  {
    Tracker t;
    t.AddDoneCallback([&] {
      auto remove = t.AddDoneCallback([&] { inner.fetch_add(1); });
      remove();
    });
    t.Start([] {});
    t.Start([] {});
  }
  EXPECT_EQ(inner.load(), 0);
}

}  // namespace
}  // namespace halvern::tasks
