// File: net/routecheck/routecheck.h
//
// The switch that decides whether peer reachability comes from a client-side
// route check rather than from the coordination server's online flags.
#pragma once

#include "corvcfg/ids.h"
#include "corvcfg/node.h"

namespace halvern::routecheck {

// The self node's capabilities that ask for client-side reachability, and
// for the route check on top of it.
const corvcfg::nodecap::Cap& CapClientSideReachability();
const corvcfg::nodecap::Cap& CapClientSideReachabilityRoutecheck();

// "QV_DEBUG_FORCE_CLIENT_SIDE_REACHABILITY_ROUTECHECK" set to true or false
// decides alone; otherwise the self node must be valid and hold both
// capabilities.
bool IsEnabled(const corvcfg::NodeView& self);

}  // namespace halvern::routecheck
