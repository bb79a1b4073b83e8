// File: wgengine/netstack/metrics.h
//
// The package's client metrics, registered once per process on first use.
#pragma once

#include "util/clientmetric/clientmetric.h"

namespace halvern::netstack {

// "netstack_tcp_forward_dropped_attempts_per_client"
clientmetric::Metric* MetricPerClientDropped();
// "netstack_via_host_scoped_dropped"
clientmetric::Metric* MetricViaHostScopedDropped();
// "netstack_mesh_dst_refused": flows to mesh addresses this node may not
// forward to its loopback.
clientmetric::Metric* MetricMeshDstRefused();

}  // namespace halvern::netstack
