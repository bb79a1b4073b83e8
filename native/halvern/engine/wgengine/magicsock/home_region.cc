// The relay map and the node's home relay region: installing a map
// (closing only the connections of regions whose definition changed),
// choosing the home from NAT reports with a stable per-socket fallback,
// and home-less mode.
#include "base/sprintf.h"
#include "envknob/envknob.h"
#include "types/wire/codec.h"
#include "wgengine/magicsock/magicsock.h"

namespace halvern::magicsock {
namespace {

std::string UseZuzuAddr() {
  static const std::function<std::string()> knob = envknob::RegisterString("QV_DEBUG_USE_ZUZU_ADDR");
  return knob();
}

// Every relay connection to one debug server at `host`.
std::shared_ptr<const corvcfg::ZUZUMap> DebugZuzuMap(const std::string& host) {
  auto node = corvcfg::ZUZUNode();
  node.Name = "999dev";
  node.RegionID = corvcfg::ZUZURegionID(999);
  node.HostName = host;
  node.ZUZUPort = zuzuhttp::UseHTTP() ? 3340 : 443;
  corvcfg::ZUZURegion region;
  region.RegionID = corvcfg::ZUZURegionID(999);
  region.Nodes.emplace().emplace_back(std::move(node));
  auto m = std::make_shared<corvcfg::ZUZUMap>();
  m->OmitDefaultRegions = true;
  m->Regions.emplace()[corvcfg::ZUZURegionID(999)] = std::move(region);
  return m;
}

bool SameMap(const std::shared_ptr<const corvcfg::ZUZUMap>& a, const std::shared_ptr<const corvcfg::ZUZUMap>& b) {
  if (!a || !b) return !a && !b;
  return wire::DeepEqual(*a, *b);
}

// splitmix64: a stable stream from one seed.
uint64_t Mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

}  // namespace

void Conn::SetZUZUMap(std::shared_ptr<const corvcfg::ZUZUMap> m, bool rediscover) {
  MutexLock l(mu_);
  if (const std::string host = UseZuzuAddr(); !host.empty()) {
    // Every relay connection then goes to one host of the environment's
    // choosing: never silently.
    logf_("magicsock: warning: QV_DEBUG_USE_ZUZU_ADDR replaces the relay map with %s", host);
    m = DebugZuzuMap(host);
  }
  if (SameMap(m, zuzu_map_)) return;
  {
    MutexLock ml(zuzu_map_mu_);
    zuzu_map_atomic_ = m;
  }
  std::shared_ptr<const corvcfg::ZUZUMap> old = std::move(zuzu_map_);
  zuzu_map_ = m;
  if (!m) {
    CloseAllZuzuLocked("zuzu-disabled");
    return;
  }
  if (old) {
    bool changed = false;
    for (const auto& [id, region] : *old->Regions) {
      auto it = m->Regions->find(id);
      if (it != m->Regions->end() && wire::DeepEqual(region, it->second)) continue;
      changed = true;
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
      relay_metrics_.zuzu_home_no_change_no_control++;
      return home;
    }
    if (candidate == 0) candidate = PickZUZUFallbackLocked();
  }
  auto ms = [&](int region) -> int64_t {
    auto it = report.RegionLatency.find(corvcfg::ZUZURegionID(region));
    return it == report.RegionLatency.end() ? 0 : int64_t(it->second.count() / kMillisecond.count());
  };
  if (candidate != home) {
    logf_("magicsock: home ZUZU changing from zuzu-%d [%dms] to zuzu-%d [%dms] (forced=%t)", home, ms(home),
          candidate, ms(candidate), force);
  }
  if (!SetNearestZUZU(candidate)) return 0;
  if (candidate != home) home_changed_pub_->Publish(HomeZUZUChanged{home, candidate});
  return candidate;
}

int Conn::PickZUZUFallbackLocked() {
  if (!zuzu_map_ || zuzu_map_->Regions->empty()) return 0;
  if (my_zuzu_ != 0) return my_zuzu_;
  relay_metrics_.zuzu_home_fallback++;
  const std::vector<corvcfg::ZUZURegionID> ids = zuzu_map_->RegionIDs();
  // Seeded by this socket's identity: it keeps picking the same region for
  // the same map.
  const uint64_t seed = Mix(reinterpret_cast<uintptr_t>(this));
  return int(ids[seed % ids.size()].value());
}

bool Conn::SetNearestZUZU(int region) {
  MutexLock l(mu_);
  if (!zuzu_map_ || homeless_) {
    my_zuzu_ = 0;
    opts_.HealthTracker.SetMagicSockZUZUHome(0, homeless_);
    return false;
  }
  if (region == my_zuzu_) return true;
  if (my_zuzu_ != 0 && region != 0) relay_metrics_.zuzu_home_change++;
  my_zuzu_ = region;
  opts_.HealthTracker.SetMagicSockZUZUHome(region, homeless_);
  if (private_key_.IsZero()) return true;
  if (const corvcfg::ZUZURegion* r = FindRegion(*zuzu_map_, region)) {
    logf_("magicsock: home is now zuzu-%v (%v)", region, r->RegionCode);
  } else {
    logf_("[unexpected] magicsock: zuzuMap.Regions[%v] is nil", region);
  }
  for (const auto& [r, ad] : active_zuzu_) {
    GoRelayTask("zuzu-preferred", [dc = ad.c, preferred = r == region] { dc->NotePreferred(preferred); });
  }
  GoZuzuConnect(region);
  return true;
}

void Conn::SetHomeless(bool v) {
  MutexLock l(mu_);
  homeless_ = v;
  if (v && my_zuzu_ != 0) {
    const int home = my_zuzu_;
    my_zuzu_ = 0;
    CloseZuzuLocked(home, "set-homeless");
  } else if (!v) {
    GoRelayTask("update-endpoints", [this] { UpdateEndpoints("set-homeless-disabled"); });
  }
}

}  // namespace halvern::magicsock
