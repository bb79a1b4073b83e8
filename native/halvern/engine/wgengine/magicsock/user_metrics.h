// File: wgengine/magicsock/user_metrics.h
//
// A socket's traffic counters as the owner's metrics: packets and bytes per
// direction, labelled by path, and the outbound drops caused by send errors.
#pragma once

#include <memory>
#include <string>
#include <tuple>

#include "metrics/metrics.h"
#include "util/usermetric/usermetric.h"
#include "wgengine/magicsock/metrics.h"

namespace halvern::magicsock {

// The label of the traffic families: "direct_ipv4", "direct_ipv6", "zuzu",
// "peer_relay_ipv4" or "peer_relay_ipv6".
struct PathLabel {
  std::string Path;
  static constexpr auto LabelFields() { return std::tuple{metrics::Field("Path", &PathLabel::Path)}; }
};

// Makes the four traffic families in r and binds their values, and the
// "error" drop reason, to m's counters; the registry shares m.
void RegisterUserMetrics(usermetric::Registry& r, const std::shared_ptr<const Metrics>& m);

// The home relay region's ID (0: none) as a gauge in r.
std::shared_ptr<usermetric::Gauge> NewHomeRegionGauge(usermetric::Registry& r);

}  // namespace halvern::magicsock
