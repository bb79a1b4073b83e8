// Concurrency of the store and the extension, for ThreadSanitizer: puts
// against the waiting-files check and notifications, a profile swap under
// running puts, and the deleter's timer against Insert and Remove.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "feature/corvdrop/corvdrop_test_util.h"
#include "feature/corvdrop/extension.h"
#include "qvtime/fake_clock.h"

namespace halvern::corvdrop {
namespace {

// Three putters, a checker and a profile swapper share one extension. Results of the puts are
// ignored, since a swap may come at any moment; what counts is that the threads finish and
// Shutdown succeeds.
TEST(CorvdropRaceTest, PutsAgainstWaitingCheckAndProfileSwap) {
  TempRoot root;
  FakeSafeBackend sb(root.dir());
  FakeHost host;
  host.profile = testProfile(7, "u@x");
  auto ext = std::make_shared<Extension>(logger::Discard, sb);
  ASSERT_FALSE(ext->Init(host));
  std::atomic<bool> stop{false};
  std::vector<std::thread> putters;
  for (int p = 0; p < 3; p++) {
    putters.emplace_back([&, p] {
      for (int i = 0; i < 40; i++) {
        // Fetched anew each round so that later puts meet the swapped manager; a round that finds
        // none is skipped.
        auto m = ext->manager();
        if (!m) continue;
        auto body = httpapi::StringBody(std::string(1000 + i, 'x'));
        (void)m->PutFile("n" + std::to_string(p), "f" + std::to_string(i % 5), *body, 0, 1000 + i);
      }
    });
  }
  std::thread checker([&] {
    while (!stop) {
      ipn::Notify n;
      for (auto& f : host.hooks.MutateNotifyLocked) f(n);
      (void)ext->WaitingFiles();
      if (auto m = ext->manager()) (void)m->IncomingFiles();
    }
  });
  std::thread swapper([&] {
    for (int i = 0; i < 20; i++) {
      // Alternates between profiles 7 and 8, so each call after the first brings a real change.
      for (auto& f : host.hooks.ProfileStateChange) f(testProfile(7 + i % 2, "u@x"), {}, false);
    }
  });
  // The checker is stopped last, so it runs against the puts and swaps to their end.
  for (auto& t : putters) t.join();
  swapper.join();
  stop = true;
  checker.join();
  EXPECT_FALSE(ext->Shutdown());
}

TEST(CorvdropRaceTest, DeleterTimerAgainstInsertAndRemove) {
  TempRoot root;
  auto clock = qvtime::FakeClock::New();
  auto ops = std::make_shared<fsFileOps>(root.dir());
  fileDeleter d;
  d.Init({logger::Discard, clock, ops, false, nullptr}, nullptr);
  std::atomic<bool> stop{false};
  std::thread advancer([&] {
    while (!stop) clock->Advance(10 * kMinute);
  });
  std::vector<std::thread> users;
  for (int u = 0; u < 3; u++) {
    users.emplace_back([&, u] {
      for (int i = 0; i < 200; i++) {
        // The prefix keeps each user to its own seven names, which it writes and inserts again and
        // again while the timer may be deleting them.
        const std::string name = "p" + std::to_string(u) + "-" + std::to_string(i % 7) + ".partial";
        root.write(name, "x");
        d.Insert(name);
        if (i % 3 == 0) d.Remove(name);
      }
    });
  }
  for (auto& t : users) t.join();
  stop = true;
  // The clock stops moving before Shutdown.
  advancer.join();
  d.Shutdown();
}

}  // namespace
}  // namespace halvern::corvdrop
