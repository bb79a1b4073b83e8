/*
 * Translates a node's attribute map into switches and the switches into debug JSON, both by
 * walking one table that ties a JSON name and an attribute to a field of Knobs. A new boolean
 * switch therefore needs a row in the table, and both directions follow. OneCGNAT has three states
 * and no row; the two loops handle it by hand when they reach its position. Nothing here locks:
 * each field is stored and loaded atomically on its own.
 */
#include "control/controlknobs/controlknobs.h"

#include <array>
#include <nlohmann/json.hpp>
#include <string_view>

namespace halvern::controlknobs {
namespace {

struct Switch {
  std::string_view name;
  std::string_view attr;  // the node attribute that sets it
  // A pointer to member, so one constexpr table serves whichever Knobs instance it is applied to.
  std::atomic<bool> Knobs::*field;
};

// Every boolean switch, in declaration order; OneCGNAT sits after the
// second.
constexpr std::array<Switch, 26> kSwitches = {{
    {"DisableUPnP", "debug-disable-upnp", &Knobs::DisableUPnP},
    {"RandomizeClientPort", "randomize-client-port", &Knobs::RandomizeClientPort},
    {"ForceBackgroundSTUN", "debug-always-stun", &Knobs::ForceBackgroundSTUN},
    {"DisableDeltaUpdates", "disable-delta-updates", &Knobs::DisableDeltaUpdates},
    {"PeerMTUEnable", "peer-mtu-enable", &Knobs::PeerMTUEnable},
    {"DisableDNSForwarderTCPRetries", "dns-forwarder-disable-tcp-retries", &Knobs::DisableDNSForwarderTCPRetries},
    {"SilentDisco", "silent-disco", &Knobs::SilentDisco},
    {"LinuxForceIPTables", "linux-netfilter?v=iptables", &Knobs::LinuxForceIPTables},
    {"LinuxForceNfTables", "linux-netfilter?v=nftables", &Knobs::LinuxForceNfTables},
    {"ProbeUDPLifetime", "probe-udp-lifetime", &Knobs::ProbeUDPLifetime},
    {"AppCStoreRoutes", "store-appc-routes", &Knobs::AppCStoreRoutes},
    {"UserDialUseRoutes", "user-dial-routes", &Knobs::UserDialUseRoutes},
    {"DisableSplitDNSWhenNoCustomResolvers", "disable-split-dns-when-no-custom-resolvers",
     &Knobs::DisableSplitDNSWhenNoCustomResolvers},
    {"DisableLocalDNSOverrideViaNRPT", "disable-local-dns-override-via-nrpt", &Knobs::DisableLocalDNSOverrideViaNRPT},
    {"DisableCaptivePortalDetection", "disable-captive-portal-detection", &Knobs::DisableCaptivePortalDetection},
    {"DisableSkipStatusQueue", "disable-skip-status-queue", &Knobs::DisableSkipStatusQueue},
    {"DisableHostsFileUpdates", "disable-hosts-file-updates", &Knobs::DisableHostsFileUpdates},
    {"ForceRegisterZividEZUIPv4Only", "force-register-zividezu-ipv4-only", &Knobs::ForceRegisterZividEZUIPv4Only},
    {"EmitRuntimeMetrics", "emit-runtime-metrics", &Knobs::EmitRuntimeMetrics},
    {"DisableUDPGRO", "disable-udp-gro", &Knobs::DisableUDPGRO},
    {"DisableUDPGSO", "disable-udp-gso", &Knobs::DisableUDPGSO},
    {"DisableTUNUDPGRO", "disable-tun-udp-gro", &Knobs::DisableTUNUDPGRO},
    {"DisableTUNTCPGRO", "disable-tun-tcp-gro", &Knobs::DisableTUNTCPGRO},
    {"NeverGSOEqualTail", "never-gso-equal-tail", &Knobs::NeverGSOEqualTail},
    {"CacheNetworkMaps", "cache-network-maps", &Knobs::CacheNetworkMaps},
    {"ScopeQuad100OnMacOS", "scope-quad100-macos", &Knobs::ScopeQuad100OnMacOS},
}};
// Index of the row before which OneCGNAT is handled, here ForceBackgroundSTUN. It has to move when
// a row is added or removed ahead of it, or the debug JSON no longer follows declaration order.
constexpr size_t kOneCGNATPosition = 2;

// Looks for the key alone. A name such as "linux-netfilter?v=iptables" is matched as a whole, with
// the part after "?" belonging to the key.
bool Has(const wire::Nullable<corvcfg::NodeCapMap>& attrs, std::string_view attr) {
  return corvcfg::Contains(attrs, corvcfg::nodecap::Cap(attr));
}

}  // namespace

opt::Bool AtomicOptBool::Load() const {
  // Loaded once into a local, so the test for unset and the value come from the same moment even
  // if a Store runs in between.
  const int8_t v = v_.load();
  return v < 0 ? opt::Bool() : opt::NewBool(v == 1);
}

void AtomicOptBool::Store(const opt::Bool& v) {
  auto [b, ok] = v.Get();
  // Unset becomes -1, false 0 and true 1; b counts only when ok is true.
  v_.store(ok ? static_cast<int8_t>(b) : int8_t{-1});
}

void UpdateFromNodeAttributes(Knobs* k, const wire::Nullable<corvcfg::NodeCapMap>& attrs) {
  if (!k) return;
  // All lookups finish before the first store, which keeps short the time in which a reader can
  // see a mix of old and new switches.
  std::array<bool, kSwitches.size()> on{};
  for (size_t i = 0; i < kSwitches.size(); ++i) on[i] = Has(attrs, kSwitches[i].attr);
  opt::Bool one_cgnat;
  // With both attributes present, true wins; with neither, one_cgnat stays unset and the store
  // below clears an earlier choice.
  if (Has(attrs, "one-cgnat?v=true")) {
    one_cgnat.Set(true);
  } else if (Has(attrs, "one-cgnat?v=false")) {
    one_cgnat.Set(false);
  }
  for (size_t i = 0; i < kSwitches.size(); ++i) {
    if (i == kOneCGNATPosition) k->OneCGNAT.Store(one_cgnat);
    (k->*kSwitches[i].field).store(on[i]);
  }
}

nlohmann::ordered_json AsDebugJSON(const Knobs* k) {
  if (!k) return nullptr;
  // ordered_json keeps insertion order, so the order of the loop is the order of the output.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (size_t i = 0; i < kSwitches.size(); ++i) {
    if (i == kOneCGNATPosition) {
      auto [b, ok] = k->OneCGNAT.Load().Get();
      // Both arms are spelled as ordered_json because a conditional needs one common type; an
      // unset value comes out as null, distinct from false.
      out["OneCGNAT"] = ok ? nlohmann::ordered_json(b) : nlohmann::ordered_json(nullptr);
    }
    out[std::string(kSwitches[i].name)] = (k->*kSwitches[i].field).load();
  }
  return out;
}

}  // namespace halvern::controlknobs
