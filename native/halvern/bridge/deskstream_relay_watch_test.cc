#include "halvern/bridge/deskstream_relay_watch.h"

#include <gtest/gtest.h>

#include <vector>

namespace halvern::bridge {
namespace {
namespace relay_watch_test {

TEST(DeskRelayWatch, SeverityFromPongAge) {
  EXPECT_EQ(deskRelaySeverityOf(7 * kSecond), deskRelaySeverity::healthy);
  EXPECT_EQ(deskRelaySeverityOf(7 * kSecond + kNanosecond), deskRelaySeverity::suspect);
  EXPECT_EQ(deskRelaySeverityOf(15 * kSecond), deskRelaySeverity::suspect);
  EXPECT_EQ(deskRelaySeverityOf(15 * kSecond + kNanosecond), deskRelaySeverity::dead);
  EXPECT_EQ(deskRelaySeverityOf(Duration(int64_t(1) << 62)), deskRelaySeverity::dead);
}

using S = deskRelaySeverity;
using A = deskRelayAction;

// Observations once a second from t0 + at (seconds); the actions that are
// not "none", with the second they came at.
std::vector<std::pair<int, A>> Observe(deskRelayWatchState& w, int from, int to, S sev) {
  const Time t0 = Time::Unix(1700000000, 0);
  std::vector<std::pair<int, A>> out;
  for (int at = from; at <= to; at++) {
    const A a = w.step(t0.Add(at * kSecond), sev);
    if (a != A::none) out.emplace_back(at, a);
  }
  return out;
}

using Acts = std::vector<std::pair<int, A>>;

TEST(DeskRelayWatch, SuspectForAMinuteReregistersOnce) {
  deskRelayWatchState w;
  EXPECT_EQ(Observe(w, 0, 60, S::suspect), (Acts{{0, A::reregister}}));
}

TEST(DeskRelayWatch, DeadRedialsThenTCPAt45s) {
  deskRelayWatchState w;
  EXPECT_EQ(Observe(w, 0, 0, S::suspect), (Acts{{0, A::reregister}}));
  EXPECT_EQ(Observe(w, 1, 100, S::dead), (Acts{{1, A::redial}, {45, A::tcp}}));
}

TEST(DeskRelayWatch, ASecondSpellSoonAfterSkipsTheReregister) {
  deskRelayWatchState w;
  EXPECT_EQ(Observe(w, 0, 0, S::dead), (Acts{{0, A::reregister}}));
  EXPECT_EQ(Observe(w, 1, 1, S::healthy), Acts{});
  // 5 s after the re-register: no second one; dead, and no redial yet, so redial.
  EXPECT_EQ(Observe(w, 5, 5, S::dead), (Acts{{5, A::redial}}));
  EXPECT_EQ(Observe(w, 6, 6, S::healthy), Acts{});
  // Another spell at 20 s: re-registered again (10 s since), but the redial of
  // 5 s waits until 35 s.
  EXPECT_EQ(Observe(w, 20, 40, S::dead), (Acts{{20, A::reregister}, {35, A::redial}}));
  EXPECT_EQ(w.since, Time::Unix(1700000000, 0).Add(20 * kSecond));
  EXPECT_EQ(Observe(w, 41, 70, S::dead), (Acts{{65, A::tcp}})) << "45 s after the spell began";
  EXPECT_EQ(Observe(w, 71, 200, S::dead), Acts{}) << "stage 3 stays";
}

}  // namespace relay_watch_test
}  // namespace
}  // namespace halvern::bridge
