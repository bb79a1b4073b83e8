// Relay maps for tests: regions of literal-address nodes.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/sprintf.h"
#include "corvcfg/zuzu.h"

namespace halvern::netcheck {

// The host name is built from n.Name because `name` has already been moved from.
inline corvcfg::ZUZUNode TestNode(int region, std::string name, std::string v4, std::string v6 = "none") {
  corvcfg::ZUZUNode n;
  n.Name = std::move(name);
  n.RegionID = region;
  n.HostName = n.Name + ".relay.test";
  n.IPv4 = std::move(v4);
  n.IPv6 = std::move(v6);
  return n;
}

// Region `id` with `n` dual-stack nodes named "<id>a", "<id>b", ...
inline corvcfg::ZUZURegion TestRegion(int id, int n = 1) {
  corvcfg::ZUZURegion r;
  r.RegionID = id;
  r.RegionCode = Sprintf("r%d", id);
  r.Nodes.emplace();
  for (int i = 0; i < n; ++i) {
    r.Nodes->push_back(TestNode(id, Sprintf("%d%c", id, 'a' + i), Sprintf("192.0.2.%d", id * 10 + i),
                                Sprintf("2001:db8::%d", id * 10 + i)));
  }
  return r;
}

inline std::shared_ptr<const corvcfg::ZUZUMap> TestMap(std::vector<corvcfg::ZUZURegion> regions) {
  auto m = std::make_shared<corvcfg::ZUZUMap>();
  m->Regions.emplace();
  // A repeated region ID replaces the earlier region.
  for (auto& r : regions) (*m->Regions)[r.RegionID] = std::move(r);
  return m;
}

}  // namespace halvern::netcheck
