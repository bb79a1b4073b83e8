/*
 * Drives a fileDeleter over a real temporary directory with a fake clock, so an hour passes by
 * Advance and not by waiting. The fixture's deleter reports through a callback that collects its
 * events under a lock, since the start-up scan runs beside the test. Most tests start the deleter,
 * queue files, move the clock and look at the disk; the scan test must lay out its files before it
 * starts the deleter. Failures are injected by name in the file operations.
 */
#include "feature/corvdrop/deleter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <vector>

#include "base/mutex.h"
#include "feature/corvdrop/corvdrop_test_util.h"
#include "qvtime/fake_clock.h"
#include "util/rofs/rofs.h"

namespace halvern::corvdrop {
namespace {

// File operations on a real root whose removals can be made to fail.
class flakyOps final : public FileOps {
 public:
  explicit flakyOps(std::string root) : fs_(std::move(root)) {}
  Result<std::vector<std::string>> ListFiles() override { return fs_.ListFiles(); }
  Result<std::unique_ptr<OSFile>> OpenReader(std::string_view n) override { return fs_.OpenReader(n); }
  Result<std::pair<std::unique_ptr<OSFile>, std::string>> OpenWriter(std::string_view n, int64_t o, mode_t m) override {
    return fs_.OpenWriter(n, o, m);
  }
  Error Remove(std::string_view n) override {
    {
      MutexLock l(mu);
      // A listed name fails before the real removal is tried, so the file stays on disk as if it
      // were in use.
      if (failing.count(std::string(n))) return rofs::NewPathError("remove", std::string(n), Error::New("busy"));
    }
    return fs_.Remove(n);
  }
  Result<std::string> Rename(std::string_view o, std::string_view n) override { return fs_.Rename(o, n); }
  Result<FileStat> Stat(std::string_view n) override { return fs_.Stat(n); }
  Result<uint64_t> AvailableBytes() override { return fs_.AvailableBytes(); }

  Mutex mu;
  std::set<std::string> failing HV_GUARDED_BY(mu);

 private:
  fsFileOps fs_;
};

class DeleterTest : public ::testing::Test {
 protected:
  void start(bool scan = false, UnlessTransferringFunc unless = nullptr) {
    d_.Init({logger::Logf(), clock_, ops_, scan, std::move(unless)}, [this](const std::string& e) {
      MutexLock l(mu_);
      events_.push_back(e);
    });
  }
  std::vector<std::string> deleted() {
    MutexLock l(mu_);
    std::vector<std::string> out;
    for (const auto& e : events_) {
      // This tests for a prefix: "deleted a.partial" gives "a.partial" once its first 8 characters
      // are cut, while "start full-scan" is skipped.
      if (e.rfind("deleted ", 0) == 0) out.push_back(e.substr(8));
    }
    return out;
  }
  TempRoot root_;
  std::shared_ptr<qvtime::FakeClock> clock_ = qvtime::FakeClock::New();
  std::shared_ptr<flakyOps> ops_ = std::make_shared<flakyOps>(root_.dir());
  Mutex mu_;
  std::vector<std::string> events_ HV_GUARDED_BY(mu_);
  // Declared last so that it is destroyed first: its Shutdown waits for the scan, whose callback
  // still needs mu_ and events_.
  fileDeleter d_;
};

TEST_F(DeleterTest, DeletesAfterOneHour) {
  start();
  root_.write("a.partial", "x");
  d_.Insert("a.partial");
  // Stops at 3599 s; the next step lands on exactly 3600 s, so the file must go at the delay
  // itself and not after it.
  clock_->Advance(kDeleteDelay - kSecond);
  EXPECT_TRUE(root_.exists("a.partial"));
  clock_->Advance(kSecond);
  EXPECT_FALSE(root_.exists("a.partial"));
  EXPECT_EQ(deleted(), std::vector<std::string>{"a.partial"});
}

TEST_F(DeleterTest, FailedRemovalIsRetriedAnHourLater) {
  start();
  root_.write("a.partial", "x");
  {
    MutexLock l(ops_->mu);
    ops_->failing.insert("a.partial");
  }
  d_.Insert("a.partial");
  clock_->Advance(kDeleteDelay);
  EXPECT_TRUE(root_.exists("a.partial"));
  {
    MutexLock l(ops_->mu);
    ops_->failing.clear();
  }
  // The retry counts from the failure at 3600 s: the file is still there at 7199 s and gone at
  // 7200 s.
  clock_->Advance(kDeleteDelay - kSecond);
  EXPECT_TRUE(root_.exists("a.partial"));
  clock_->Advance(kSecond);
  EXPECT_FALSE(root_.exists("a.partial"));
}

TEST_F(DeleterTest, SecondInsertKeepsItsTimeAndRemoveThenInsertRestarts) {
  start();
  root_.write("a.partial", "x");
  root_.write("b.partial", "x");
  d_.Insert("a.partial");
  d_.Insert("b.partial");
  // At minute 30 only b is queued anew, so a is due at minute 60 and b at minute 90.
  clock_->Advance(30 * kMinute);
  d_.Insert("a.partial");  // already queued: keeps its time
  d_.Remove("b.partial");
  d_.Insert("b.partial");  // counts from now
  clock_->Advance(30 * kMinute);
  EXPECT_FALSE(root_.exists("a.partial"));
  EXPECT_TRUE(root_.exists("b.partial"));
  clock_->Advance(30 * kMinute);
  EXPECT_FALSE(root_.exists("b.partial"));
  EXPECT_EQ(deleted(), (std::vector<std::string>{"a.partial", "b.partial"}));
}

TEST_F(DeleterTest, RemoveOfTheLastEntryEndsTheWait) {
  start();
  root_.write("a.partial", "x");
  d_.Insert("a.partial");
  d_.Remove("a.partial");
  // Taking out the last entry must stop the timer too, not just leave it to fire on an empty
  // queue.
  EXPECT_EQ(clock_->PendingTimers(), 0u);
  clock_->Advance(2 * kDeleteDelay);
  EXPECT_TRUE(root_.exists("a.partial"));
}

TEST_F(DeleterTest, ShutdownWhileWaitingDeletesNothing) {
  start();
  root_.write("a.partial", "x");
  d_.Insert("a.partial");
  d_.Shutdown();
  clock_->Advance(2 * kDeleteDelay);
  EXPECT_TRUE(root_.exists("a.partial"));
  // An Insert that armed a timer here would leave one pending after Shutdown, which the next check
  // would catch.
  d_.Insert("b.partial");  // ignored after shutdown
  EXPECT_EQ(clock_->PendingTimers(), 0u);
}

TEST_F(DeleterTest, StartupScanSkipsALiveTransferAndClearsMarkers) {
  root_.write("live.txt.n1.partial", "x");
  root_.write("dead.txt.n2.partial", "x");
  root_.write("noid.partial", "x");
  root_.write("gone.txt", "x");
  root_.write("gone.txt.deleted", "");
  root_.write("orphan.txt.deleted", "");  // its file is already gone
  root_.write("keep.txt", "x");
  // Plays the transfer table with one live transfer: for ID n1 and base name live.txt fn is not
  // run, so that partial file is not queued.
  start(true, [](const std::string& id, const std::string& name, const std::function<void()>& fn) {
    if (!(id == "n1" && name == "live.txt")) fn();
  });
  auto scanEnded = [this] {
    MutexLock l(mu_);
    return std::find(events_.begin(), events_.end(), "end full-scan") != events_.end();
  };
  for (int i = 0; i < 3000 && !scanEnded(); i++) ::usleep(1000);  // a hang guard only
  ASSERT_TRUE(scanEnded());
  // Ends the first deleter before the clock moves, so that the removals after the hour are the
  // work of d2 alone.
  d_.Shutdown();
  // The clock has not moved yet: a file with a marker is removed by the scan itself, together with
  // the marker, without the hour's delay.
  EXPECT_FALSE(root_.exists("gone.txt"));
  EXPECT_FALSE(root_.exists("gone.txt.deleted"));
  EXPECT_TRUE(root_.exists("orphan.txt.deleted"));  // queued: removal of its file failed
  {
    MutexLock l(mu_);
    EXPECT_EQ(events_.front(), "start full-scan");
  }
  // A fresh deleter after the scan queues only what is not live.
  std::atomic<bool> scanned{false};
  // Declared after scanned, which its callback writes, so it is destroyed before the flag.
  fileDeleter d2;
  d2.Init({logger::Logf(), clock_, ops_, true,
           [](const std::string& id, const std::string& name, const std::function<void()>& fn) {
             if (!(id == "n1" && name == "live.txt")) fn();
           }},
          [&](const std::string& e) {
            if (e == "end full-scan") scanned = true;
          });
  // Let the scan finish (a hang guard only), then run the hour.
  for (int i = 0; i < 3000 && !scanned; i++) ::usleep(1000);
  ASSERT_TRUE(scanned);
  clock_->Advance(kDeleteDelay);
  EXPECT_TRUE(root_.exists("live.txt.n1.partial"));
  EXPECT_FALSE(root_.exists("dead.txt.n2.partial"));
  EXPECT_FALSE(root_.exists("noid.partial"));
  EXPECT_FALSE(root_.exists("orphan.txt.deleted"));  // the next run clears it
  EXPECT_TRUE(root_.exists("keep.txt"));
  d2.Shutdown();
}

}  // namespace
}  // namespace halvern::corvdrop
