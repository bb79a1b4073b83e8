/*
 * Checks that lazy values and deferred initialisers run their functions once and keep the first
 * outcome, success or failure. The cases count runs with a captured counter or a trace string,
 * then ask again and compare the answers. One case races eight threads over a fresh record in each
 * of twenty rounds.
 */
#include "types/lazy/lazy.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace halvern::lazy {
namespace {

TEST(SyncValueTest, RunsOnceUnderRacingThreads) {
  for (int round = 0; round < 20; round++) {
    SyncValue<std::string> v;
    std::atomic<int> runs{0};
    // Holds the threads back until all eight are started, so that their first calls to Get are
    // likely to overlap.
    std::atomic<bool> go{false};
    std::array<const std::string*, 8> got{};
    std::vector<std::thread> threads;
    for (size_t i = 0; i < got.size(); i++) {
      threads.emplace_back([&, i] {
        while (!go) std::this_thread::yield();
        got[i] = &v.Get([&] {
          runs++;
          return std::string("value");
        });
      });
    }
    go = true;
    for (auto& t : threads) t.join();
    ASSERT_EQ(runs.load(), 1);
    for (const std::string* p : got) {
      // Equal addresses show that the callers share the one stored string, not copies of it.
      ASSERT_EQ(p, got[0]);
      ASSERT_EQ(*p, "value");
    }
  }
}

TEST(SyncValueTest, GetErrStoresTheFirstOutcome) {
  SyncValue<int> failing;
  int runs = 0;
  auto fail = [&]() -> Result<int> {
    runs++;
    return Error::New("no value");
  };
  Result<int> first = failing.GetErr(fail);
  Result<int> second = failing.GetErr(fail);
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error(), second.error());  // the same error, not a retry
  EXPECT_EQ(runs, 1);

  SyncValue<int> working;
  EXPECT_EQ(*working.GetErr([]() -> Result<int> { return 4; }), 4);
  // The second function would give 5, but it is not run and the stored 4 comes back.
  EXPECT_EQ(*working.GetErr([]() -> Result<int> { return 5; }), 4);
}

TEST(SyncValueTest, ExceptionIsStoredAndNeverRetried) {
  int runs = 0;
  SyncValue<int> viaErr;
  auto thrower = [&]() -> Result<int> {
    runs++;
    throw std::runtime_error("disk on fire");
  };
  Result<int> r1 = viaErr.GetErr(thrower);
  Result<int> r2 = viaErr.GetErr(thrower);
  ASSERT_FALSE(r1.ok());
  EXPECT_NE(r1.error().Message().find("disk on fire"), std::string::npos);
  EXPECT_EQ(r1.error(), r2.error());
  EXPECT_EQ(runs, 1);

  SyncValue<int> viaGet;
  auto get_thrower = [&]() -> int {
    runs++;
    throw std::runtime_error("again");
  };
  EXPECT_THROW(viaGet.Get(get_thrower), std::runtime_error);
  EXPECT_THROW(viaGet.Get(get_thrower), std::runtime_error);
  // The counter carries on from the GetErr part: one run there and one for both Get calls.
  EXPECT_EQ(runs, 2);
}

TEST(DeferredInitTest, NoInitialisersSucceedsForever) {
  DeferredInit d;
  EXPECT_FALSE(d.Do());
  EXPECT_FALSE(d.Do());
}

TEST(DeferredInitTest, StopsAtFirstFailureAndKeepsIt) {
  DeferredInit d;
  std::string ran;
  const Error b_err = Error::New("B failed");
  d.Funcs({
      [&] {
        ran += "A";
        return Error();
      },
      [&] {
        ran += "B";
        return b_err;
      },
      [&] {
        ran += "C";
        return Error();
      },
  });
  EXPECT_EQ(d.Do(), b_err);
  EXPECT_EQ(d.Do(), b_err);
  // B's failure ends the first Do before C, and the second Do runs nothing, so the trace stays at
  // two letters.
  EXPECT_EQ(ran, "AB");
}

}  // namespace
}  // namespace halvern::lazy
