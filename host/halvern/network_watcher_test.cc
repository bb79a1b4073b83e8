#include "host/halvern/network_watcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "qvtime/fake_clock.h"

namespace velmora::core {
namespace {

using halvern::kMillisecond;
using halvern::Mutex;
using halvern::MutexLock;

// Delivers the paths a test gives it; the first on Start.
class ScriptedMonitor final : public PathMonitor {
 public:
  explicit ScriptedMonitor(NetworkPath first) : first_(std::move(first)) {}
  void Start(Update update) override {
    MutexLock l(mu_);
    update_ = std::move(update);
    update_(first_);
  }
  void Cancel() override {
    MutexLock l(mu_);
    update_ = nullptr;
  }
  void Push(const NetworkPath& p) {
    MutexLock l(mu_);
    if (update_) update_(p);
  }

 private:
  Mutex mu_;
  const NetworkPath first_;
  Update update_ HV_GUARDED_BY(mu_);
};

NetworkPath Usable(std::vector<PathInterface> ifs) { return {true, std::move(ifs)}; }

struct WatcherFixture : ::testing::Test {
  std::shared_ptr<halvern::qvtime::FakeClock> clock = halvern::qvtime::FakeClock::New();
  Mutex mu;
  std::vector<std::string> lines HV_GUARDED_BY(mu);
  int rebinds HV_GUARDED_BY(mu) = 0;
  ScriptedMonitor* monitor = nullptr;
  std::unique_ptr<NetworkWatcher> watcher;

  void Make(NetworkPath first) {
    auto m = std::make_unique<ScriptedMonitor>(std::move(first));
    monitor = m.get();
    watcher = std::make_unique<NetworkWatcher>(
        std::move(m),
        [this] {
          MutexLock l(mu);
          rebinds++;
          return std::string(R"({"ok":true})");
        },
        clock, halvern::logger::FromLines([this](std::string_view line) {
          MutexLock l(mu);
          lines.emplace_back(line);
        }));
  }
  int Rebinds() {
    MutexLock l(mu);
    return rebinds;
  }
  // Waits until n rebinds happened; a hang guard, not a timing check.
  void WaitRebinds(int n) {
    const auto start = std::chrono::steady_clock::now();
    while (Rebinds() < n) {
      ASSERT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // Everything queued before has been handled once the stop is logged.
  std::vector<std::string> StopAndLines() {
    watcher->Stop();
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
      {
        MutexLock l(mu);
        if (!lines.empty() && lines.back() == "network watcher stopped") return lines;
      }
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
};

TEST_F(WatcherFixture, StartingRebindsOnceAsARecovery) {
  Make(Usable({{"eth0", "wiredEthernet"}, {"lo", "loopback"}}));
  watcher->Start();
  watcher->Start();
  WaitRebinds(1);
  monitor->Push(Usable({{"lo", "loopback"}, {"eth0", "wiredEthernet"}}));  // same set, reordered
  clock->Advance(600 * kMillisecond);
  monitor->Push(Usable({{"lo", "loopback"}, {"eth0", "wiredEthernet"}}));
  EXPECT_EQ(StopAndLines(), (std::vector<std::string>{
                                "network watcher started",
                                "network path changed (eth0=wiredEthernet,lo=loopback [recovered]); rebinding magicsock",
                                R"(rebind result: {"ok":true})", "network watcher stopped"}));
  EXPECT_EQ(Rebinds(), 1);
}

TEST_F(WatcherFixture, AChangeInsideTheIntervalIsHandledByOneRecheck) {
  Make(Usable({{"eth0", "wiredEthernet"}}));
  watcher->Start();
  WaitRebinds(1);
  clock->Advance(200 * kMillisecond);
  monitor->Push(Usable({{"eth0", "wiredEthernet"}, {"wlan0", "wifi"}}));
  // Handled: the re-check is armed for the end of the interval.
  const auto start = std::chrono::steady_clock::now();
  while (clock->PendingTimers() == 0) {
    ASSERT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  clock->Advance(299 * kMillisecond);
  EXPECT_EQ(Rebinds(), 1);
  clock->Advance(kMillisecond);
  WaitRebinds(2);
  auto got = StopAndLines();
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[3], "network path changed (eth0=wiredEthernet,wlan0=wifi); rebinding magicsock");
}

TEST_F(WatcherFixture, AnOutageThenTheSameInterfacesRebindsAgain) {
  Make(Usable({{"eth0", "wiredEthernet"}}));
  watcher->Start();
  WaitRebinds(1);
  clock->Advance(600 * kMillisecond);
  monitor->Push({false, {}});
  monitor->Push(Usable({{"eth0", "wiredEthernet"}}));
  WaitRebinds(2);
  auto got = StopAndLines();
  EXPECT_EQ(got[3], "network path changed (eth0=wiredEthernet [recovered]); rebinding magicsock");
}

TEST(NetworkWatcherStop, NeverStartedLogsNothing) {
  std::vector<std::string> lines;
  Mutex mu;
  {
    NetworkWatcher w(std::make_unique<ScriptedMonitor>(NetworkPath{}), [] { return std::string(); },
                     halvern::qvtime::FakeClock::New(), halvern::logger::FromLines([&](std::string_view l) {
                       MutexLock lock(mu);
                       lines.emplace_back(l);
                     }));
    w.Stop();
  }  // the destructor finishes the queued stop
  MutexLock lock(mu);
  EXPECT_TRUE(lines.empty());
}

}  // namespace
}  // namespace velmora::core
