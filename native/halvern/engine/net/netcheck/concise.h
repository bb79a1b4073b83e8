// File: net/netcheck/concise.h
//
// The one-line summary of a report that each run logs.
#pragma once

#include <string>

#include "corvcfg/zuzu.h"
#include "net/netcheck/report.h"

namespace halvern::netcheck {

// "udp=true v6=false v6os=false mapvarydest=false portmap=? v4a=... zuzu=1
// zuzudist=1v4:12ms,..."; `force` is the client's forced region (0: none).
std::string ConciseReport(const Report& r, const corvcfg::ZUZUMap& map, RegionID force);

}  // namespace halvern::netcheck
