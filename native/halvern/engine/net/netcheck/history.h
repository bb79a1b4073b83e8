// File: net/netcheck/history.h
//
// The reports of the last five minutes and the choice of the home relay
// region from them. Not synchronised: the client holds it under its mutex.
//
// The choice uses each region's best latency over the whole history rather
// than one run's, scaled by the relay map's region scores, and keeps the
// current home unless a candidate is clearly better (two thirds of its
// latency and at least 10 ms faster) or while relay traffic still arrives
// there.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "base/time.h"
#include "corvcfg/zuzu.h"
#include "net/netcheck/report.h"

namespace halvern::netcheck {

// Reports older than this (by finish time) leave the history.
inline constexpr Duration kMaxHistoryAge = 5 * kMinute + 5 * kSecond;
// Relay traffic this recent keeps a home that a faster region would take.
inline constexpr Duration kActiveRecently = 8 * kSecond;
// Relay traffic this recent keeps a home when no region answered at all.
inline constexpr Duration kKeepHomeWhenSilent = 120 * kSecond;
// A new home must beat the old one by at least this much.
inline constexpr Duration kMinHomeImprovement = 10 * kMillisecond;

// Time of the last relay frame from a region; the zero time for none.
using LastActivityFunc = std::function<Time(RegionID)>;

// What a choice reads besides the history.
struct HomeChoice {
  const corvcfg::ZUZUMap* map = nullptr;  // for the region scores
  Time start;                             // when the run began
  LastActivityFunc last_activity;         // may be absent
  RegionID forced;                        // 0: none
};

class ReportHistory {
 public:
  // Stamps `r` with `now` (UTC), stores it, prunes the history and sets its
  // PreferredZUZU from the history.
  void AddAndChooseHome(Time now, const std::shared_ptr<Report>& r, const HomeChoice& choice);
  // Stamps and stores `r` and prunes, without a choice.
  void Add(Time now, std::shared_ptr<Report> r);

  // The newest report; nullptr before the first.
  const std::shared_ptr<const Report>& last() const { return last_; }
  // Per region, the lowest latency any stored report measured, unscaled.
  RegionLatency RecentRegionLatency() const;

 private:
  // Finish time (Unix nanoseconds) -> report.
  std::multimap<int64_t, std::shared_ptr<const Report>> prev_;
  std::shared_ptr<const Report> last_;
};

}  // namespace halvern::netcheck
