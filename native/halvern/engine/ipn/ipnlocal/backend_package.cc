#include "ipn/ipnlocal/backend_package.h"

#include <mutex>

#include "envknob/envknob.h"
#include "feature/feature.h"
#include "ipn/c2n/c2n.h"
#include "ipn/ipnlocal/drive_hooks.h"
#include "ipn/ipnlocal/serve_hooks.h"
#include "types/key/hardware_attestation.h"
#include "types/key/util.h"
#include "util/clientmetric/clientmetric.h"

namespace halvern::ipnlocal {

namespace {

struct warnables {
  const health::Warnable* invalidPacketFilter = health::Register({
      .Code = "invalid-packet-filter",
      .Title = "Invalid packet filter",
      .Text = health::StaticMessage("The coordination server sent an invalid packet filter permitting traffic to "
                                    "unlocked nodes; rejecting all packets for safety"),
      .Severity = "high",
  });
  const health::Warnable* syncDisabled = health::Register({
      .Code = "sync-disabled",
      .Title = "Corvane Sync is Disabled",
      .Text = health::StaticMessage(
          "Corvane control plane syncing is disabled; run `corvane set --sync` to restore"),
      .Severity = "high",
  });
  const health::Warnable* sshSELinux = health::Register({
      .Code = "ssh-unavailable-selinux-enabled",
      .Title = "Corvane SSH and SELinux",
      .Text = health::StaticMessage("SELinux is enabled; Corvane SSH may not work."),
      .Severity = "low",
  });
  const health::Warnable* noSNATExitNode = health::Register({
      .Code = "nosnat-with-advertised-exit-node",
      .Title = "Exit node advertising may not work correctly",
      .Text = health::StaticMessage("snat-subnet-routes is disabled while advertising as an exit node; internet "
                                    "traffic through this exit node may not work as expected"),
      .Severity = "medium",
  });
  const health::Warnable* noLockStateDir = health::Register({
      .Code = "no-corvnet-lock-state-dir",
      .Title = "No statedir for Corvnet Lock",
      .Text = health::StaticMessage("Corvnet Lock state is only being stored in-memory. Set --statedir to store "
                                    "state on disk, which is more secure."),
      .Severity = "medium",
  });
};

const warnables& w() {
  static const warnables& v = *new warnables();
  return v;
}

const char* const kKnobs[] = {"QV_DEBUG_WHOIS", "QV_DEBUG_PANIC_MACHINE_KEY", "QV_ALLOW_SELF_INGRESS",
                              "QV_DEBUG_PROFILES", "QV_SERVE_ALLOW_ALL_INTERFACES"};

// The metrics of later behaviour, registered with the package; the watch
// metrics live with the watchers.
const char* const kGauges[] = {"localbackend_peer_wireguard_state_handshake",
                               "localbackend_peer_wireguard_state_established",
                               "localbackend_peer_wireguard_state_expired"};
const char* const kCounters[] = {
    "localbackend_ip_forwarding_check_error", "localbackend_netmap_delta_peer_upserted",
    "localbackend_netmap_delta_peer_removed", "localbackend_netmap_delta_peer_patched",
    "localbackend_update_packet_filter",      "localbackend_update_user_profiles",
    "peerapi_invalid_requests",               "peerapi_dns",
    "peerapi_ingress",                        "prefs_exit_node_enabled",
    "prefs_exit_node_enabled_suggested",      "prefs_exit_node_enabled_mullvad",
    "prefs_want_running_enabled",             "prefs_want_running_disabled"};

}  // namespace

void registerPackage() {
  static std::once_flag once;
  std::call_once(once, [] {
    (void)w();
    (void)envknob::RegisterString("QV_DEBUG_CONTROL_FLAGS");
    for (const char* k : kKnobs) (void)envknob::RegisterBool(k);
    for (const char* g : kGauges) (void)clientmetric::NewGauge(g);
    for (const char* c : kCounters) (void)clientmetric::NewCounter(c);
    feature::HookGenerateAttestationKeyIfEmpty.Set(generateAttestationKeyIfEmpty);
    c2n::RegisterCoreHandlers();
    registerDriveHooks();
    registerServeHooks();
    registerCertC2N();
  });
}

std::vector<std::string> getControlDebugFlags() {
  static const auto knob = envknob::RegisterString("QV_DEBUG_CONTROL_FLAGS");
  const std::string v = knob();
  std::vector<std::string> out;
  if (v.empty()) return out;
  size_t start = 0;
  for (;;) {
    const size_t comma = v.find(',', start);
    out.push_back(v.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

const health::Warnable* invalidPacketFilterWarnable() { return w().invalidPacketFilter; }
const health::Warnable* warnSyncDisabled() { return w().syncDisabled; }
const health::Warnable* warnSSHSELinux() { return w().sshSELinux; }
const health::Warnable* warnNoSNATExitNode() { return w().noSNATExitNode; }
const health::Warnable* noCorvnetLockStateDirWarnable() { return w().noLockStateDir; }

Result<bool> generateAttestationKeyIfEmpty(persist::Persist& st, logger::Logf logf) {
  if (const auto* k = st.AttestationKey.get(); k != nullptr && !k->IsZero()) return false;
  auto k = key::NewHardwareAttestationKey();
  if (!k.ok()) {
    if (!Is(k.error(), key::ErrUnsupported())) logf("failed to create hardware attestation key: %v", k.error());
    return false;
  }
  logf("using new hardware attestation key: %x", (*k)->Public().uncompressed);
  st.AttestationKey = persist::OwnedAttestationKey(std::move(*k));
  return true;
}

}  // namespace halvern::ipnlocal
