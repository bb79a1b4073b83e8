// The relay map and the node's home relay region: installing a map
// (closing only the connections of regions whose definition changed),
// choosing the home from NAT reports with a stable per-socket fallback,
// and home-less mode.
#include "base/sprintf.h"
#include "wgengine/magicsock/client_metrics.h"
#include "wgengine/magicsock/knobs.h"
#include "types/wire/codec.h"
#include "wgengine/magicsock/magicsock.h"

namespace halvern::magicsock {
namespace {

// Every relay connection to one debug server at `host`.
std::shared_ptr<const corvcfg::ZUZUMap> DebugZuzuMap(const std::string& host) {
  auto node = corvcfg::ZUZUNode();
  node.Name = "999dev";
  node.RegionID = corvcfg::ZUZURegionID(999);
  node.HostName = host;
  node.ZUZUPort = Knobs().use_zuzu_http() ? 3340 : 443;
  corvcfg::ZUZURegion region;
  region.RegionID = corvcfg::ZUZURegionID(999);
  region.Nodes.emplace().emplace_back(std::move(node));
  auto m = std::make_shared<corvcfg::ZUZUMap>();
  m->OmitDefaultRegions = true;
  m->Regions.emplace()[corvcfg::ZUZURegionID(999)] = std::move(region);
  return m;
}

// Two null maps are equal. Otherwise the contents are compared, so a fresh copy of the same map
// counts as no change.
bool SameMap(const std::shared_ptr<const corvcfg::ZUZUMap>& a, const std::shared_ptr<const corvcfg::ZUZUMap>& b) {
  if (!a || !b) return !a && !b;
  return wire::DeepEqual(*a, *b);
}

// splitmix64: a stable stream from one seed.
uint64_t Mix(uint64_t x) {
  // Each step can be undone, so different inputs give different results. Pointers need the mixing:
  // alignment keeps their low bits constant, and those weigh heavily in a modulo.
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

}  // namespace

void Conn::SetZUZUMap(std::shared_ptr<const corvcfg::ZUZUMap> m, bool rediscover) {
  MutexLock l(mu_);
  if (const std::string host = Knobs().use_zuzu_addr(); !host.empty()) {
    // Every relay connection then goes to one host of the environment's
    // choosing: never silently.
    logf_("magicsock: warning: QV_DEBUG_USE_ZUZU_ADDR replaces the relay map with %s", host);
    m = DebugZuzuMap(host);
  }
  // Compared after the replacement above: with the debug host set, a new map from outside changes
  // nothing once the debug map is installed.
  if (SameMap(m, zuzu_map_)) return;
  {
    // Taken inside mu_. Code that held zuzu_map_mu_ and then waited for mu_ could deadlock with
    // this.
    MutexLock ml(zuzu_map_mu_);
    zuzu_map_atomic_ = m;
  }
  std::shared_ptr<const corvcfg::ZUZUMap> old = std::move(zuzu_map_);
  zuzu_map_ = m;
  // The home number is left as it is; the next SetNearestZUZU finds no map and clears it.
  if (!m) {
    CloseAllZuzuLocked("zuzu-disabled");
    return;
  }
  if (old) {
    bool changed = false;
    // Walking the old regions is enough, since a region new in `m` has no connection to close.
    // From {1, 2} to {1, 3} with 1 unchanged, only 2 is closed; a removed region counts as
    // redefined.
    for (const auto& [id, region] : *old->Regions) {
      auto it = m->Regions->find(id);
      if (it != m->Regions->end() && wire::DeepEqual(region, it->second)) continue;
      changed = true;
      // Without this, choosing the same region again would hit the early return in SetNearestZUZU
      // and never reconnect.
      if (int(id.value()) == my_zuzu_) my_zuzu_ = 0;
      CloseZuzuLocked(int(id.value()), "zuzu-region-redefined");
    }
    if (changed) LogActiveZuzuLocked();
  }
  if (rediscover) GoRelayTask("restun-zuzu-map", [this] { ReSTUN("zuzu-map-update"); });
}

int Conn::HomeZUZU() const {
  MutexLock l(mu_);
  return my_zuzu_;
}

// Returns the home in force afterwards, or 0 if there can be none. mu_ is released before
// SetNearestZUZU, which takes it itself.
int Conn::MaybeSetNearestZUZU(const netcheck::Report& report, bool force) {
  const bool connected = opts_.HealthTracker.GetInPollNetMap();
  int home = 0;
  int candidate = int(report.PreferredZUZU.value());
  {
    MutexLock l(mu_);
    home = my_zuzu_;
    if (!connected && !force && home != 0) {
      // Out of touch with the coordination server, peers could not learn
      // a new home: keep the one they know.
      Bump(relay_metrics_.zuzu_home_no_change_no_control, Client().zuzu_home_no_change_no_control);
      return home;
    }
    // 0 means the report has no preference.
    if (candidate == 0) candidate = PickZUZUFallbackLocked();
  }
  // Used for the log line alone; a region without a measurement shows as 0 ms.
  auto ms = [&](int region) -> int64_t {
    auto it = report.RegionLatency.find(corvcfg::ZUZURegionID(region));
    return it == report.RegionLatency.end() ? 0 : int64_t(it->second.count() / kMillisecond.count());
  };
  if (candidate != home) {
    logf_("magicsock: home ZUZU changing from zuzu-%d [%dms] to zuzu-%d [%dms] (forced=%t)", home, ms(home),
          candidate, ms(candidate), force);
  }
  if (!SetNearestZUZU(candidate)) return 0;
  // Published only once the home was accepted, so a homeless socket announces nothing.
  if (candidate != home) home_changed_pub_->Publish(HomeZUZUChanged{home, candidate});
  return candidate;
}

int Conn::PickZUZUFallbackLocked() {
  if (!zuzu_map_ || zuzu_map_->Regions->empty()) return 0;
  // A current home wins over the seeded pick, so a report without preference does not move the
  // node. The fallback metric therefore counts real picks only.
  if (my_zuzu_ != 0) return my_zuzu_;
  Bump(relay_metrics_.zuzu_home_fallback, Client().zuzu_home_fallback);
  const std::vector<corvcfg::ZUZURegionID> ids = zuzu_map_->RegionIDs();
  // Seeded by this socket's identity: it keeps picking the same region for
  // the same map.
  const uint64_t seed = Mix(reinterpret_cast<uintptr_t>(this));
  // With five regions and a remainder of 3, the fourth ID is taken. A different list of regions
  // may give a different pick.
  return int(ids[seed % ids.size()].value());
}

// False means that no home is possible, for want of a map or in home-less mode; any earlier home
// is then cleared.
bool Conn::SetNearestZUZU(int region) {
  MutexLock l(mu_);
  if (!zuzu_map_ || homeless_) {
    my_zuzu_ = 0;
    opts_.HealthTracker.SetMagicSockZUZUHome(0, homeless_);
    if (home_zuzu_gauge_) home_zuzu_gauge_->Set(0);
    return false;
  }
  if (region == my_zuzu_) return true;
  // Counts moves between two homes: 2 to 3 counts, the first choice from 0 to 2 does not.
  if (my_zuzu_ != 0 && region != 0) Bump(relay_metrics_.zuzu_home_change, Client().zuzu_home_change);
  my_zuzu_ = region;
  opts_.HealthTracker.SetMagicSockZUZUHome(region, homeless_);
  if (home_zuzu_gauge_) home_zuzu_gauge_->Set(region);
  // Without a private key the choice is recorded, but no relay is connected.
  if (private_key_.IsZero()) return true;
  if (const corvcfg::ZUZURegion* r = FindRegion(*zuzu_map_, region)) {
    logf_("magicsock: home is now zuzu-%v (%v)", region, r->RegionCode);
  } else {
    logf_("[unexpected] magicsock: zuzuMap.Regions[%v] is nil", region);
  }
  for (const auto& [r, ad] : active_zuzu_) {
    // Every open connection is told, so the former home learns it is no longer preferred. The task
    // holds its own copy of the client handle.
    GoRelayTask("zuzu-preferred", [dc = ad.c, preferred = r == region] { dc->NotePreferred(preferred); });
  }
  GoZuzuConnect(region);
  return true;
}

void Conn::SetHomeless(bool v) {
  MutexLock l(mu_);
  homeless_ = v;
  // The flag alone makes SetNearestZUZU refuse later homes; the existing one has to be dropped
  // here. Leaving the mode picks no home itself but starts a discovery run to find one.
  if (v && my_zuzu_ != 0) {
    const int home = my_zuzu_;
    my_zuzu_ = 0;
    CloseZuzuLocked(home, "set-homeless");
  } else if (!v) {
    ReSTUNLocked("set-homeless-disabled");
  }
}

Error Conn::DebugPickNewZUZU() {
  MutexLock l(mu_);
  if (!zuzu_map_) return Error::New("no zuzumap");
  if (!net_info_last_) return Error::New("no netinfo");
  for (const auto& [id, region] : *zuzu_map_->Regions) {
    // Takes the first region in the map's order that is not the home.
    if (int(id.value()) == my_zuzu_) continue;
    logf_("magicsock: [debug] switching zuzu home to random %v (%v)", id.value(),
          region ? region->RegionCode : std::string());
    return DebugMoveHomeLocked(int(id.value()));
  }
  return Error::New("too few regions");
}

// Prefers the fastest other region lately measured. With home 1 and latencies of 10, 40 and 25 ms
// for regions 1, 2 and 3, it moves to 3.
Result<int> Conn::DebugFailoverZUZU() {
  const netcheck::RegionLatency latency = net_checker_ ? net_checker_->RecentRegionLatency() : netcheck::RegionLatency();
  MutexLock l(mu_);
  if (!zuzu_map_) return Error::New("no zuzumap");
  if (!net_info_last_) return Error::New("no netinfo");
  int best = 0;
  Duration best_latency{0};
  for (const auto& [id, d] : latency) {
    const int r = int(id.value());
    // Skips the home, regions without a positive measurement, and regions the current map no
    // longer has.
    if (r == my_zuzu_ || d <= Duration::zero() || !FindRegion(*zuzu_map_, r)) continue;
    if (best == 0 || d < best_latency) {
      best = r;
      best_latency = d;
    }
  }
  if (best != 0) {
    logf_("magicsock: failover: switching zuzu home from %v to %v (alt latency %v)", my_zuzu_, best,
          SimpleDur(best_latency));
  } else {
    for (const auto& [id, region] : *zuzu_map_->Regions) {
      if (int(id.value()) == my_zuzu_) continue;
      best = int(id.value());
      break;
    }
    if (best == 0) return Error::New("too few regions");
    logf_("magicsock: failover: switching zuzu home from %v to %v (no netcheck latency data)", my_zuzu_, best);
  }
  HV_RETURN_IF_ERROR(DebugMoveHomeLocked(best));
  return best;
}

// Needs mu_ held and net_info_last_ set, which both callers check. The move runs as a task because
// SetNearestZUZU takes mu_ itself, so success means scheduled, not done. The callback gets a copy
// of the last NetInfo naming the new region.
Error Conn::DebugMoveHomeLocked(int region) {
  if (closed_) return Error::New("Conn closed");
  GoRelayTask("debug-zuzu-home", [this, region] { (void)SetNearestZUZU(region); });
  corvcfg::NetInfo ni = *net_info_last_;
  ni.PreferredZUZU = corvcfg::ZUZURegionID(region);
  CallNetInfoCallbackLocked(ni);
  return Error();
}

void Conn::DebugForcePreferZUZU(int region) {
  MutexLock l(mu_);
  logf_("magicsock: [debug] force preferred ZUZU set to: %d", region);
  // Only the checker is told; my_zuzu_ does not change here.
  if (net_checker_) net_checker_->SetForcePreferredZUZU(corvcfg::ZUZURegionID(region));
}

}  // namespace halvern::magicsock
