// File: ipn/ipnlocal/serve_hooks.h
//
// The backend's serve slots and the control-to-node route table. The serve
// feature fills the slots once per process (registerServeHooks, run by
// registerPackage before any backend exists); the backend's intercepted-port
// computation and its host-information updates call them, each with the
// backend's mu_ held. Afterwards the slots are only read.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "corvcfg/hostinfo.h"
#include "feature/feature.h"
#include "ipn/prefs.h"
#include "net/httpapi/httpapi.h"
#include "net/netip/netip.h"

namespace halvern::ipnlocal {

class LocalBackend;

// The serve ports to intercept on the node's own addresses; reloads and
// applies the stored configuration on the way.
inline feature::Hook<std::vector<uint16_t>(LocalBackend& b, const ipn::PrefsView& prefs)>
    hookServeSetTCPPortsInterceptedFromNetmapAndPrefsLocked;
// Sets the service-address predicate to "never" (invalid preferences).
inline feature::Hook<void(LocalBackend& b)> hookServeClearVIPServicesTCPPortsInterceptedLocked;
// Host-information mutators; each reports whether it changed hi.
inline feature::Hooks<bool(LocalBackend& b, corvcfg::Hostinfo& hi, const ipn::PrefsView& prefs)>
    hookMaybeMutateHostinfoLocked;

// "etag mismatch": the local API's value, which it answers with 412.
const Error& ErrETagMismatch();

// Fills the slots above and registers the control-to-node route "GET
// /vip-services"; once per process.
void registerServeHooks();

// A port test built once: membership in ports (sorted and deduplicated in
// place); an empty list never matches.
std::function<bool(uint16_t)> generateInterceptTCPPortFunc(std::vector<uint16_t>& ports);

// Which connections to service addresses the userspace stack takes: one
// lookup of the destination address, then that service's port test.
struct VipPredicate {
  std::unordered_map<netip::Addr, std::function<bool(uint16_t)>> byAddr;

  bool operator()(const netip::AddrPort& dst) const {
    auto it = byAddr.find(dst.addr());
    return it != byAddr.end() && it->second(dst.port());
  }
};

}  // namespace halvern::ipnlocal
