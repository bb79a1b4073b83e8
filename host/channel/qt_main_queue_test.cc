#include "host/channel/qt_main_queue.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "qvtime/clock.h"

namespace velmora::channel {
namespace {

using halvern::kMillisecond;
using halvern::kSecond;

// A real event loop on the test's thread, which is the GUI thread.
class QtMainQueueTest : public ::testing::Test {
 protected:
  // Runs the event loop until a task calls Quit; false when it had not by
  // the guard, which only stops a hang.
  bool RunLoop() {
    constexpr int kGuardMs = 10000;
    bool guard_hit = false;
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [&] {
      guard_hit = true;
      QCoreApplication::quit();
    });
    guard.start(kGuardMs);
    const auto start = std::chrono::steady_clock::now();
    QCoreApplication::exec();
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    std::printf("event loop ran %lld ms (guard %d ms)\n", static_cast<long long>(ms), kGuardMs);
    return !guard_hit;
  }
  static void Quit() { QCoreApplication::quit(); }

  int argc_ = 1;
  char arg0_[16] = "qt_main_queue";
  char* argv_[2] = {arg0_, nullptr};
  QCoreApplication app_{argc_, argv_};
  void SetUp() override { ASSERT_NE(q_, nullptr); }

  std::shared_ptr<MainQueue> q_ = NewQtMainQueue(std::make_shared<halvern::qvtime::StdClock>());
};

TEST_F(QtMainQueueTest, PostsFromAnotherThreadRunOnTheGUIThreadInOrder) {
  const std::thread::id gui = std::this_thread::get_id();
  std::vector<int> seen;
  bool on_gui = true;
  std::thread poster([&] {
    EXPECT_FALSE(q_->IsMain());
    for (int i = 0; i < 100; i++) {
      q_->Post([&, i] {
        on_gui = on_gui && std::this_thread::get_id() == gui && q_->IsMain();
        seen.push_back(i);
        if (i == 99) Quit();
      });
    }
  });
  EXPECT_TRUE(RunLoop());
  poster.join();
  EXPECT_TRUE(on_gui);
  ASSERT_EQ(seen.size(), 100u);
  for (int i = 0; i < 100; i++) EXPECT_EQ(seen[i], i);
}

TEST_F(QtMainQueueTest, PostAfterFiresOnTheGUIThread) {
  bool on_gui = false;
  const auto start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration waited{};
  q_->PostAfter(50 * kMillisecond, [&] {
    waited = std::chrono::steady_clock::now() - start;
    on_gui = q_->IsMain();
    Quit();
  });
  EXPECT_TRUE(RunLoop());
  EXPECT_TRUE(on_gui);
  EXPECT_GE(waited, std::chrono::milliseconds(50));
}

TEST_F(QtMainQueueTest, RunOnMainSyncFromAWorkerWhileTheLoopRuns) {
  std::atomic<bool> ran_on_gui{false};
  bool ok = false;
  std::thread worker([&] {
    ok = q_->RunOnMainSync([&] { ran_on_gui = q_->IsMain(); }, 30 * kSecond);
    q_->Post(Quit);
  });
  EXPECT_TRUE(RunLoop());
  worker.join();
  EXPECT_TRUE(ok);
  EXPECT_TRUE(ran_on_gui);
}

TEST_F(QtMainQueueTest, RunOnMainSyncGivesUpWhileTheGUIThreadIsBlocked) {
  std::atomic<bool> ran{false};
  bool ok = true;
  // The GUI thread waits here for the worker instead of running its loop.
  std::thread worker([&] { ok = q_->RunOnMainSync([&] { ran = true; }, 50 * kMillisecond); });
  worker.join();
  EXPECT_FALSE(ok);
  // Once the loop runs again, the abandoned task is drained but not run.
  q_->Post(Quit);
  EXPECT_TRUE(RunLoop());
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace velmora::channel
