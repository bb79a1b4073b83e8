/*
 * Keeps recent reports ordered by finish time and picks a home region for each new one.
 * AddAndChooseHome stores the report first, then takes the lowest scaled latency in the history
 * among the regions that answered this run. Three overrides follow in order: stay with the old
 * home, take the forced region, keep an active home when none was found. The choice is written
 * into the stored report, where the next run reads it as the old home.
 */
#include "net/netcheck/history.h"

namespace halvern::netcheck {

namespace {

// Multiplies d by the region's score where the relay map gives one above 0.
Duration Scaled(const corvcfg::ZUZUMap* map, RegionID id, Duration d) {
  if (!map || !map->HomeParams || !map->HomeParams->RegionScore) return d;
  const auto& scores = *map->HomeParams->RegionScore;
  const auto it = scores.find(id);
  if (it == scores.end() || it->second <= 0) return d;
  return Duration(static_cast<int64_t>(static_cast<double>(d.count()) * it->second));
}

Time LastActivity(const HomeChoice& c, RegionID id) {
  return c.last_activity ? c.last_activity(id) : Time();
}

bool ActiveSince(const HomeChoice& c, RegionID id, Time now, Duration window) {
  const Time t = LastActivity(c, id);
  // A run may outlast the window, so a frame since its start counts too.
  return t.After(c.start) || t.After(now.Add(-window));
}

}  // namespace

void ReportHistory::Add(Time now, std::shared_ptr<Report> r) {
  r->Now = now.UTC().StripMonotonic();
  const int64_t key = now.UnixNano();
  prev_.emplace(key, r);
  last_ = std::move(r);
  const int64_t oldest = now.Add(-kMaxHistoryAge).UnixNano();
  prev_.erase(prev_.begin(), prev_.lower_bound(oldest));
}

RegionLatency ReportHistory::RecentRegionLatency() const {
  RegionLatency best;
  for (const auto& [_, r] : prev_) {
    for (const auto& [id, d] : r->RegionLatency) UpdateLatency(best, id, d);
  }
  return best;
}

void ReportHistory::AddAndChooseHome(Time now, const std::shared_ptr<Report>& r, const HomeChoice& c) {
  // Must be read before Add, which replaces last_.
  const RegionID old_home = last_ ? last_->PreferredZUZU : RegionID();
  Add(now, r);

  RegionLatency best_recent = RecentRegionLatency();
  for (auto& [id, d] : best_recent) d = Scaled(c.map, id, d);

  Duration best{0};
  Duration old_home_cur{0};
  r->PreferredZUZU = RegionID();
  for (const auto& [id, raw] : r->RegionLatency) {
    if (id == old_home) old_home_cur = Scaled(c.map, id, raw);
    const Duration recent = best_recent[id];
    if (r->PreferredZUZU.IsZero() || recent < best) {
      r->PreferredZUZU = id;
      best = recent;
    }
  }

  const bool changing = !old_home.IsZero() && old_home != r->PreferredZUZU;
  const bool active = changing && ActiveSince(c, old_home, now, kActiveRecently);
  const bool old_home_answered = r->RegionLatency.contains(old_home);
  // An old home at 30 ms sets a bar of 20: a best of 20 switches, 21 does not. An active home that
  // did not answer leaves old_home_cur at 0, so the test holds and it stays.
  if (changing && (old_home_answered || active) &&
      (best > old_home_cur / 3 * 2 || old_home_cur - best < kMinHomeImprovement)) {
    r->PreferredZUZU = old_home;
  }

  if (!c.forced.IsZero() &&
      (r->RegionLatency.contains(c.forced) || ActiveSince(c, c.forced, now, kActiveRecently))) {
    r->PreferredZUZU = c.forced;
  }

  if (r->PreferredZUZU.IsZero() && !old_home.IsZero() &&
      LastActivity(c, old_home).After(now.Add(-kKeepHomeWhenSilent))) {
    r->PreferredZUZU = old_home;
  }
}

}  // namespace halvern::netcheck
