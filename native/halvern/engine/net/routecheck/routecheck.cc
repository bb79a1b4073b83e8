/*
 * Answers whether the client-side route check is on, from a debug knob first and from two
 * capabilities of the self node otherwise. The knob and capability names live in function-local
 * statics, built on first use, so start-up code elsewhere can call in whatever the initialisation
 * order.
 */
#include "net/routecheck/routecheck.h"

#include <functional>

#include "envknob/envknob.h"
#include "types/opt/opt.h"
#include "util/clientmetric/clientmetric.h"

namespace halvern::routecheck {
namespace {

// Registers the knob on the first call, which kRegistered makes at start-up; later calls return
// the same reader.
const std::function<opt::Bool()>& ForceKnob() {
  static const auto knob = envknob::RegisterOptBool("QV_DEBUG_FORCE_CLIENT_SIDE_REACHABILITY_ROUTECHECK");
  return knob;
}

// Package start: the knobs and counters are listed from the first moment,
// although nothing here reads the debug knob or counts on the counters.
[[maybe_unused]] const bool kRegistered = [] {
  envknob::RegisterBool("QV_DEBUG_ROUTECHECK");
  ForceKnob();
  for (const char* name : {"routecheck_ping", "routecheck_ping_error", "routecheck_ping_reachable",
                           "routecheck_ping_timeout", "routecheck_probe", "routecheck_report",
                           "routecheck_needs_refresh", "routecheck_refresh"}) {
    clientmetric::NewCounter(name);
  }
  return true;
}();

}  // namespace

const corvcfg::nodecap::Cap& CapClientSideReachability() {
  static const corvcfg::nodecap::Cap c("client-side-reachability");
  return c;
}

const corvcfg::nodecap::Cap& CapClientSideReachabilityRoutecheck() {
  static const corvcfg::nodecap::Cap c("client-side-reachability-routecheck");
  return c;
}

bool IsEnabled(const corvcfg::NodeView& self) {
  // Here ok tells whether the knob is set at all, so a knob set to false switches the check off
  // even for a node with both capabilities.
  if (auto [forced, ok] = ForceKnob()().Get(); ok) return forced;
  return self.HasCap(CapClientSideReachability()) && self.HasCap(CapClientSideReachabilityRoutecheck());
}

}  // namespace halvern::routecheck
